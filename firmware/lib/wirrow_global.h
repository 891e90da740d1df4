// Board services that every mode shares: the pin map and safe state, the
// board flavour, the connector labels, and the action-string interpreter
// behind each mode's `action` command.
#pragma once

#include <cstdint>

namespace fw {

// ---------------------------------------------------------------- board

// True on the full flavour (HV regulator, RS/CAN connector). Fixed by
// wirrow_setup until reset.
extern bool wirrow_full;

// Scratch buffer in which a setup dialogue formats its current question.
extern char wirrow_global_string[64];

// Labels of the connector pins in the current mode, index 0 = pin 1; null
// means no signal on that pin.
extern const char* wirrow_global_pinout_io[10];
extern const char* wirrow_global_pinout_rscan[5];

// The I/O signal pins: each of the six signals reaches the connector through
// two or three micro-controller pins, which share one number in the groups.
constexpr unsigned kWirrowIoCount = 13;
extern const char* const wirrow_io_names[kWirrowIoCount];
extern const uint32_t wirrow_io_ports[kWirrowIoCount];
extern const uint16_t wirrow_io_pins[kWirrowIoCount];
extern const uint8_t wirrow_io_groups[kWirrowIoCount];

// Once at start-up: safe state, then the board flavour.
void wirrow_setup();
// Every pin the firmware drives back to its harmless idle state.
void wirrow_safe_state();

// ---------------------------------------------------------------- actions

// A mode's action handler. `action` is one action's text, never empty, without
// its separator and ":n" suffix (a quoted action keeps its quotes);
// `repetition` is 1 without suffix, else the suffix's count (0 stays 0).
// With `perform` false it only says whether the action is valid, touching
// nothing; with `perform` true it carries the action out. Returning false
// stops the string.
using wirrow_global_action_handler_t = bool (*)(const char* action, uint32_t repetition, bool perform);

// Cuts `actions` in place into actions (separated by exactly one space or
// comma; a quoted text is one action; ":n" repeats) and hands each to the
// handler. Returns true when the end was reached with every action accepted;
// false on a syntax error or as soon as the handler refuses one. The string
// is left cut into pieces and cannot be interpreted again.
bool wirrow_global_actions(char* actions, bool perform, wirrow_global_action_handler_t action_handler);

// What every mode's `action` command does with its argument: without one it
// calls `print_actions`; otherwise it checks the whole string on a copy, so a
// malformed string causes no bus activity at all, and then performs it on
// `argument` itself (which is cut up). With `until_key` (the serial modes)
// it announces that a key stops the run and afterwards removes that key from
// the input queue.
void wirrow_global_action_command(char* argument, wirrow_global_action_handler_t action_handler,
                                  void (*print_actions)(), bool until_key);

}  // namespace fw
