// The console on USART1 (921600 baud 8N1, no flow control): transmit from a
// 64-byte ring that the interrupt drains and that never drops (a byte that
// finds the ring empty and the transmitter free goes straight out),
// received bytes into the input queue.
#pragma once

namespace fw {

void uart_setup();
// Queues one byte; waits only while the ring is full.
void uart_putchar_nonblocking(char c);
// Waits until every queued byte has left the pin, the last stop bit included.
void uart_flush();

}  // namespace fw

extern "C" void usart1_isr();
