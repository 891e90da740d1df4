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

bool wirrow_rs485_setup(char** prefix, const char* line);
void wirrow_rs485_exit();
bool wirrow_rs485_action(const char* action, uint32_t repetition, bool perform);
void wirrow_rs485_read();
void wirrow_rs485_write(uint16_t value);

extern const menu_command_t wirrow_rs485_commands[];
void wirrow_rs485_command_actions(void* argument);
void wirrow_rs485_command_receive(void* argument);
void wirrow_rs485_command_transmit(void* argument);
void wirrow_rs485_command_transceive(void* argument);
void wirrow_rs485_command_error(void* argument);

}  // namespace fw
