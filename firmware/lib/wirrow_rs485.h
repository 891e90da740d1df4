// RS-485/422 mode (full flavour): a half-duplex serial port on the pair A/B
// of the RS/CAN connector (pins 3 and 4), USART2 (TX PA2, RX PA3) through
// the board's RS-485 transceiver: its driver (PC14 high) is on only while
// the adapter sends and its receiver (PC13 low) only while it listens, so
// that the adapter never drives over a device that answers and never hears
// itself. After each written character the receiver listens for the answer
// from the end of its stop bit until the next transfer or the end of the
// command. RS-232 mode's line without flow control.
#pragma once

#include <cstdint>

#include "application.h"

namespace fw {

extern const wirrow_mode_t wirrow_rs485_mode;

}  // namespace fw
