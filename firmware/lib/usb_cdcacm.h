// The console over USB: a CDC-ACM serial port (interfaces 0 and 1) and a
// DFU run-time interface (2) through which host tools send the board into
// its bootloader. Output collects in a 256-byte ring and flows once a host
// has opened the port for the first time; while the port is open, output
// that finds the ring full waits up to 2 s for the host to take some (as
// long as the bus runs), otherwise the newest bytes win. Input is flow-controlled: the OUT
// endpoint NAKs while the input queue cannot take a whole packet, and lets
// the next one in as soon as a character taken leaves room for it.
#pragma once

#include <cstdint>

namespace fw {

// The host's last SET_CONTROL_LINE_STATE had DTR or RTS set.
extern volatile bool usb_cdcacm_connecting;

void usb_cdcacm_setup();
// Queues one byte for the host. Main context only.
void usb_cdcacm_putchar(char c);
// Queues bytes for the host without dropping any, in whole packets (a
// short one only at usb_cdcacm_write_end): waits while the ring is full.
// False, with the rest left unqueued, when the host has closed the port or
// took nothing for 2 s. Main context only; nothing else may print meanwhile.
bool usb_cdcacm_write(const uint8_t* data, uint16_t length);
// Sends what usb_cdcacm_write left in the ring: the last packet short, or
// a zero-length one after a full one, so that the host's read ends there.
void usb_cdcacm_write_end();
// Takes the board off the bus: the USB block stopped, D+ held low long
// enough for the host to see the device leave. Before a reset into the
// bootloader.
void usb_cdcacm_leave_bus();

}  // namespace fw

extern "C" void usb_lp_can_rx0_isr();
