// The console over USB: a CDC-ACM serial port (interfaces 0 and 1) and a
// DFU run-time interface (2) through which host tools send the board into
// its bootloader. Output collects in a 256-byte ring that keeps the newest
// bytes, and flows once a host has opened the port for the first time.
#pragma once

#include <cstdint>

namespace fw {

// The host's last SET_CONTROL_LINE_STATE had DTR or RTS set.
extern volatile bool usb_cdcacm_connecting;

void usb_cdcacm_setup();
// Queues one byte for the host; never waits for it. Main context only.
void usb_cdcacm_putchar(char c);

}  // namespace fw

extern "C" void usb_lp_can_rx0_isr();
