// Board services that every mode shares: the pin map and safe state, the
// board flavour and version, the power rails and their measurement, the
// status LEDs, the connector labels with the pinout command, the board
// command tables, and the action-string interpreter behind each mode's
// `action` command.
#pragma once

#include <cstdint>

#include "lib/menu.h"

namespace fw {

// ---------------------------------------------------------------- board

// True on the full flavour (HV regulator, RS/CAN connector). Fixed by
// wirrow_setup until reset.
extern bool wirrow_full;
// Hardware version, '0' unless the version pin says otherwise. Fixed by
// wirrow_setup until reset.
extern char wirrow_version;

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

// Once at start-up: safe state, board flavour and version, ADC (calibrated),
// DAC and the LED timer.
void wirrow_setup();
// Every pin the firmware drives back to its harmless idle state.
void wirrow_safe_state();

// ---------------------------------------------------------------- rails

// The voltage on ADC channel 8 (version pin), 9 (5V), 11 (LV), 12 (3V3) or
// 15 (HV), measured against the internal reference; NaN for any other
// channel or when the converter does not answer.
[[nodiscard]] float wirrow_vreg_get(uint8_t channel);
// Switches the 5V and 3V3 outputs; true when both rails measure within
// their bounds 1 ms later.
bool wirrow_vout_switch(bool on);
// Sets the LV rail (off at or below 0.3 V, the 5V rail above 4.85 V, else
// the regulator); returns the LV voltage measured 50 ms later.
float wirrow_lv_set(float voltage);
// Sets the HV rail (off below 3.3 V, at most 24 V); returns the HV voltage
// measured 100 ms later, NaN on the light flavour.
float wirrow_hv_set(float voltage);
// The DAC code for `voltage` with the 3V3 rail at `reference` volts as the
// DAC's reference, right-aligned 12-bit (the nearest end of the range when
// a broken rail puts it outside).
uint16_t wirrow_global_dac_code(double voltage, double reference);
// Connects or disconnects the embedded pull-ups (fed from LV); returns the
// LV voltage.
float wirrow_embedded_pullup(bool on);

// ---------------------------------------------------------------- LEDs

void wirrow_led_blue_on();
void wirrow_led_blue_off();
void wirrow_led_red_on();
void wirrow_led_red_off();
void wirrow_leds_off();
// Lights blue for `ms` milliseconds (0: blue off).
void wirrow_led_blue_pulse(uint32_t ms);
// Alternates blue and red: `period` 0..6 in units of 65535 timer counts / 6
// (0: one colour steadily), `duty` 0..1 the share of blue. Arguments out of
// range change nothing.
void wirrow_leds_blink(double period, double duty);
// Red while any power output is on, as the control pins tell.
void wirrow_global_power_led_update();

// ---------------------------------------------------------------- commands

void wirrow_global_pinout(void* argument);
void wirrow_global_power(void* argument);
void wirrow_global_lv(void* argument);
void wirrow_global_hv(void* argument);

// Offered in every mode; the full table only on the full flavour.
extern const menu_command_t wirrow_global_commands[];
extern const uint8_t wirrow_global_commands_nb;
extern const menu_command_t wirrow_global_full_commands[];
extern const uint8_t wirrow_global_full_commands_nb;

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
// The lexical forms every mode's handler shares: a number ("0", a leading
// zero dropped before a digit, "b" or "x"; "x" hexadecimal, "b" binary,
// decimal), quoted text, and the single letters "r", "u" and "m". A number
// beyond 2147483647 saturates there, as a 32-bit strtol does.
enum wirrow_global_action_kind_t : uint8_t {
    WIRROW_GLOBAL_ACTION_OTHER = 0,  // none of the shared forms
    WIRROW_GLOBAL_ACTION_VALUE,      // `value`
    WIRROW_GLOBAL_ACTION_TEXT,       // `text`, `length` characters between the quotes
    WIRROW_GLOBAL_ACTION_READ,       // "r"
    WIRROW_GLOBAL_ACTION_WAIT_US,    // "u"
    WIRROW_GLOBAL_ACTION_WAIT_MS,    // "m"
};
struct wirrow_global_action_t {
    wirrow_global_action_kind_t kind;
    uint32_t value;
    const char* text;
    uint32_t length;
};
wirrow_global_action_t wirrow_global_action_parse(const char* action);
// The waits every mode performs alike: "wait for N us" or "wait for N ms",
// then the delay, which in the bus modes (I2C, SPI, 1-Wire) Ctrl-C ends.
// False for any other kind (nothing done).
bool wirrow_global_action_wait(wirrow_global_action_kind_t kind, uint32_t repetition);

// Whether the running action line is to stop: in the serial modes once a
// key is waiting (it stays queued, the command takes it at the end); in the
// bus modes once Ctrl-C (0x03) has been typed, which is taken out of the
// queue (every other key stays for the next line) and drops the rest of
// the line.
bool wirrow_global_action_stopped();
// For a repetition loop: from its second pass on, whether to stop there
// (the first pass always runs, so that a serial mode's read still reports).
inline bool wirrow_global_repeat_stops(uint32_t pass) { return pass != 0 && wirrow_global_action_stopped(); }

void wirrow_global_action_command(char* argument, wirrow_global_action_handler_t action_handler,
                                  void (*print_actions)(), bool until_key);

}  // namespace fw

extern "C" void tim1_up_isr();
