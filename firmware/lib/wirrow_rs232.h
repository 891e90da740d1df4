// RS-232 mode (full flavour): an asynchronous serial port at RS-232 levels
// on the RS/CAN connector, USART2 (TX PA2, RX PA3, RTS PA1, CTS PA0)
// through the board's RS-232 transceiver (on while PB5 is low and PC15
// high). The USART frames in hardware: 8- or 9-bit words, the parity bit
// (none, even, odd) one of them.
//
// RS-485/422 mode is this mode on the same USART with another transceiver
// and without flow control; it shares the serial line below and brings its
// own settings and the hooks that switch its transceiver around every
// transfer.
#pragma once

#include <cstdint>

#include "application.h"
#include "lib/wirrow_global.h"

namespace fw {

extern const wirrow_mode_t wirrow_rs232_mode;

// ------------------------------------------------ the shared serial line

// Questions of the dialogue, in order; a mode without flow control ends
// after the stop bits.
enum wirrow_rs232_setting_t : uint8_t {
    WIRROW_RS232_SETTING_NONE = 0,
    WIRROW_RS232_SETTING_BAUDRATE = 1,
    WIRROW_RS232_SETTING_DATABITS = 2,
    WIRROW_RS232_SETTING_PARITY = 3,
    WIRROW_RS232_SETTING_STOPBITS = 4,
    WIRROW_RS232_SETTING_HWFLOWCTL = 5,
    WIRROW_RS232_SETTING_DONE = 6,
};

// A mode's settings on USART2 and how it switches its transceiver. The
// switches are null where the transceiver stays on: `listen` turns the
// receiver on or off, `talk` the driver (switched off only once the last
// stop bit has left).
struct wirrow_rs232_line_t {
    uint32_t* baudrate;
    uint8_t* databits;  // the word length, 8 or 9, parity bit included
    uint32_t* parity;   // USART_PARITY_NONE, _EVEN or _ODD
    uint32_t* stopbits;
    bool* hwflowctl;    // null: no flow control question
    void (*listen)(bool on);
    void (*talk)(bool on);
};

// The pending question's prompt into wirrow_global_string (with the choice
// list printed first); an answer stored, false when it is not valid.
void wirrow_rs232_line_prompt(const wirrow_rs232_line_t& line, wirrow_rs232_setting_t question, char** prefix);
bool wirrow_rs232_line_answer(const wirrow_rs232_line_t& line, wirrow_rs232_setting_t question, const char* answer);
// USART2 set up from the settings and TX/RX (and RTS/CTS with flow control)
// on their pins; the USART is enabled by wirrow_rs232_line_enable once the
// transceiver is set.
void wirrow_rs232_line_configure(const wirrow_rs232_line_t& line);
void wirrow_rs232_line_enable();
// USART2 off and its pins floating (RTS and CTS as well with flow control).
void wirrow_rs232_line_release(bool flow_pins);
// The modes' operations on the line.
bool wirrow_rs232_line_action(const wirrow_rs232_line_t& line, const char* action, uint32_t repetition,
                              bool perform);
// The `action` command on the line with its mode's handler (which calls
// wirrow_rs232_line_action): afterwards the receiver is off, between
// frames, and USART2 holds nothing a later read would take for an answer.
void wirrow_rs232_line_actions(const wirrow_rs232_line_t& line, char* argument,
                               wirrow_global_action_handler_t handler);
void wirrow_rs232_line_receive(const wirrow_rs232_line_t& line, const char* display);
void wirrow_rs232_line_transmit(const wirrow_rs232_line_t& line, const char* text);
void wirrow_rs232_line_transceive(const wirrow_rs232_line_t& line);
void wirrow_rs232_line_error(const wirrow_rs232_line_t& line);
// The RS/CAN picture's ten labels (RS/CAN pins 1-5 at the even entries, the
// I/O connector's upper row at the odd ones) drawn under the mode's title.
void wirrow_rs232_line_show(const char* title, const char* const rscan[5]);

}  // namespace fw
