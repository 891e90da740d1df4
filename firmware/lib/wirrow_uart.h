// UART mode: an asynchronous serial port on the I/O connector (USART3: TX
// PB10 = pin 6, RX PB11 = pin 5, RTS PB14 = pin 7, CTS PB13 = pin 8) with
// 5-8 data bits and no, even, odd, mark or space parity, driven with action
// strings and the receive, transmit, transceive and error commands.
#pragma once

#include <cstdint>

#include "application.h"

namespace fw {

extern const wirrow_mode_t wirrow_uart_mode;

// Waits for one of the status flags in `flags` of `usart` or a key; the
// status last read. The key is looked at every millisecond; the RS-232 and
// RS-485/422 modes wait the same way on USART2.
uint32_t wirrow_uart_wait_for(uint32_t usart, uint32_t flags);

// The help lines of `action` without argument; the RS-232 and RS-485/422
// modes take the same actions.
void wirrow_uart_print_actions();

}  // namespace fw
