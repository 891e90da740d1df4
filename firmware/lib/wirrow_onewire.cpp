#include "lib/wirrow_onewire.h"

#include <cstring>

#include "global.h"
#include "lib/onewire_master.h"
#include "lib/print.h"
#include "lib/wirrow_global.h"
#include "lib/wirrow_oled.h"
#include "platform/gpio.h"

namespace fw {

namespace {

// The mode of this pin is switched here directly, so it has to be the pin the 1-Wire driver works
// on.
constexpr uint32_t kPort = GPIOC;
constexpr uint16_t kPin = GPIO9;

// Kept for the whole run: the next dialogue offers them as defaults.
bool wirrow_onewire_embedded_pullup = true;
bool wirrow_onewire_power = false;
// The question that the next line answers. NONE makes setup start with the first question,
// whatever the line holds.
wirrow_onewire_setting_t wirrow_onewire_setting = WIRROW_ONEWIRE_SETTING_NONE;

// A writable array, because setup hands it out through a char**, which cannot take a string
// literal.
char onewire_prompt[] = "1-Wire";

const char* power_text() { return wirrow_onewire_power ? " and provide power on data line" : ""; }

// Between transactions a powered line is pushed to 3.3 V; during one the
// pin is open-drain, as the driver needs it.
void line_powered(bool powered) {
    // Only the mode changes. The level comes from the output register, so the line is driven high
    // only while the pin's bit is set, as it is for a released open-drain line.
    gpio_set_mode(kPort, GPIO_MODE_OUTPUT_50_MHZ, powered ? GPIO_CNF_OUTPUT_PUSHPULL : GPIO_CNF_OUTPUT_OPENDRAIN,
                  kPin);
}

void transaction_begins() {
    // The pin has to be open-drain before the level is read: driven push-pull it would read high
    // even without a pull-up. A low level gives only a warning and the transaction goes on.
    if (wirrow_onewire_power) line_powered(false);
    if (gpio_get(kPort, kPin) == 0) printf("WARNING: data line does not seem to be pulled up\n");
}

bool report_presence() {
    const bool presence = onewire_master_reset();
    printf("slave presence %sdetected\n", presence ? "" : "not ");
    return presence;
}

// An answer of exactly one character, 1 or 2; an empty line keeps `current`.
// Returns 0 for a rejected answer.
int choice(const char* line, int current) {
    if (line[0] == '\0') return current;
    // line[1] is read only after line[0] proved not to be the terminator. "12" fails on its second
    // character, "3" on its first.
    if (line[1] != '\0' || (line[0] != '1' && line[0] != '2')) return 0;
    return line[0] - '0';
}

void print_actions() {
    printf("available actions (separated by space or ,):\n");
    printf("[\tstart transaction: send reset pulse and detect slave presence\n");
    printf("]\tend transaction%s\n", power_text());
    printf("0\twrite decimal byte\n");
    printf("0x0\twrite hexadecimal byte\n");
    printf("0b0\twrite binary byte\n");
    printf("\"a\"/'a'\twrite ASCII characters\n");
    printf("r\tread byte\n");
    printf("u/m\twait 1 us/ms\n");
    printf(":n\trepeat action n times\n");
}

// Writes one byte and reports it.
void wirrow_onewire_write(uint8_t value);

void write_repeated(uint8_t value, uint32_t repetition) {
    for (uint32_t i = 0; i < repetition && !wirrow_global_repeat_stops(i); ++i) wirrow_onewire_write(value);
}

void wirrow_onewire_write(uint8_t value) {
    printf("write: 0x%02x", value);
    wirrow_led_blue_pulse(100);
    const bool written = onewire_master_write_byte(value);
    // A parasite-powered part starts converting or copying at once and
    // wants the strong pull-up within 10 us: the powered line comes back
    // right away instead of at the end of the transaction. The next bus
    // operation makes the pin open-drain again.
    if (wirrow_onewire_power) line_powered(true);
    // The result is printed only after the power is back, since printing first would use up the 10
    // us.
    if (!written) printf(" (error)");
    printf("\n");
}

// The action handler: "[" reset and presence, "]" end of transaction, bytes
// (decimal, 0x hexadecimal, 0b binary, quoted text), "r" read, "u"/"m" waits.
bool wirrow_onewire_action(const char* action, uint32_t repetition, bool perform) {
    if (action == nullptr || action[0] == '\0') return false;
    if (action[0] == '[' && action[1] == '\0') {
        if (perform) {
            transaction_begins();
            printf("start transaction: ");
            (void)report_presence();
        }
        return true;
    }
    if (action[0] == ']' && action[1] == '\0') {
        if (perform) {
            printf("end transaction%s\n", power_text());
            if (wirrow_onewire_power) line_powered(true);
        }
        return true;
    }
    const wirrow_global_action_t parsed = wirrow_global_action_parse(action);
    if (!perform) return parsed.kind != WIRROW_GLOBAL_ACTION_OTHER;
    switch (parsed.kind) {
        case WIRROW_GLOBAL_ACTION_VALUE: write_repeated(static_cast<uint8_t>(parsed.value & 0xFFu), repetition); break;
        case WIRROW_GLOBAL_ACTION_TEXT:
            for (uint32_t i = 0; i < repetition && !wirrow_global_repeat_stops(i); ++i)
                for (uint32_t c = 0; c < parsed.length; ++c) wirrow_onewire_write(static_cast<uint8_t>(parsed.text[c]));
            break;
        case WIRROW_GLOBAL_ACTION_READ:
            for (uint32_t i = 0; i < repetition && !wirrow_global_repeat_stops(i); ++i) {
                wirrow_led_blue_pulse(100);
                uint8_t value = 0;
                const bool ok = onewire_master_read_byte(&value);
                printf("read: 0x%02x%s\n", value, ok ? "" : " (error)");
            }
            break;
        case WIRROW_GLOBAL_ACTION_WAIT_US:
        case WIRROW_GLOBAL_ACTION_WAIT_MS: (void)wirrow_global_action_wait(parsed.kind, repetition); break;
        default: return false;
    }
    return true;
}

void wirrow_onewire_command_actions(void* argument) {
    wirrow_global_action_command(static_cast<char*>(argument), wirrow_onewire_action, print_actions, false);
}

// Lists the ROM codes on the bus; "alarm" lists only the devices in alarm.
void wirrow_onewire_rom_search(void* argument) {
    const char* text = static_cast<const char*>(argument);
    const bool alarm = text != nullptr && std::strcmp(text, "alarm") == 0;
    const char* alarm_text = alarm ? " with alarm" : "";
    transaction_begins();
    if (report_presence()) {
        uint64_t code = 0;
        uint64_t count = 0;
        printf("searching ROM codes%s:\n", alarm_text);
        bool more = true;
        bool presence = true;
        while (more && presence) {
            wirrow_led_blue_pulse(100);
            more = onewire_master_rom_search(&code, alarm);
            const onewire_search_outcome_t outcome = onewire_master_search_outcome();
            if (more) presence = onewire_master_reset();
            // Only a whole code with its CRC is a device found; the others
            // are shown for what they are, and not counted.
            switch (outcome) {
                case ONEWIRE_SEARCH_FOUND:
                    printf("0x%016X\n", code);
                    ++count;
                    break;
                case ONEWIRE_SEARCH_CRC_ERROR: printf("0x%016X (CRC error)\n", code); break;
                case ONEWIRE_SEARCH_ENDED_EARLY: printf("0x%016X (search ended early)\n", code); break;
                case ONEWIRE_SEARCH_NO_ANSWER: break;
            }
        }
        printf("%U ROM code(s)%s found\n", count, alarm_text);
    }
    if (wirrow_onewire_power) line_powered(true);
}

const menu_command_t wirrow_onewire_commands[] = {
    {'a', "action", "perform protocol actions", MENU_ARGUMENT_STRING, "[actions]", wirrow_onewire_command_actions},
    {'s', "search", "perform ROM search", MENU_ARGUMENT_STRING, "[alarm]", wirrow_onewire_rom_search},
};

// A null line starts the dialogue, then each call takes one answer. False means that another line
// is expected, true that the mode is ready.
bool wirrow_onewire_setup(char** prefix, const char* line) {
    if (line == nullptr || wirrow_onewire_setting == WIRROW_ONEWIRE_SETTING_NONE) {
        wirrow_onewire_setting = WIRROW_ONEWIRE_SETTING_PULLUP;
        printf("1) use embedded pull-up resistor (2kO)\n");
        printf("2) use external pull-up resistor\n");
        // The prompt lives in a shared buffer that `prefix` points into, so it holds only until
        // the buffer is next written.
        snprintf(wirrow_global_string, sizeof(wirrow_global_string), "pull-up mode (1,2) [%c]",
                 wirrow_onewire_embedded_pullup ? '1' : '2');
        *prefix = wirrow_global_string;
        return false;
    }
    switch (wirrow_onewire_setting) {
        case WIRROW_ONEWIRE_SETTING_PULLUP: {
            const int answer = choice(line, wirrow_onewire_embedded_pullup ? 1 : 2);
            // A rejected answer changes neither the state nor the prompt, so the next line answers
            // the same question.
            if (answer == 0) return false;
            wirrow_onewire_embedded_pullup = answer == 1;
            wirrow_onewire_setting = WIRROW_ONEWIRE_SETTING_POWER;
            printf("1) don't drive 1-wire data line (target uses external or parasitic power)\n");
            printf("2) power 1-wire data line at 3.3V when not communicating (not multi-master compatible)\n");
            snprintf(wirrow_global_string, sizeof(wirrow_global_string), "power source (1,2) [%c]",
                     wirrow_onewire_power ? '2' : '1');
            *prefix = wirrow_global_string;
            return false;
        }
        case WIRROW_ONEWIRE_SETTING_POWER: {
            const int answer = choice(line, wirrow_onewire_power ? 2 : 1);
            if (answer == 0) return false;
            wirrow_onewire_power = answer == 2;
            wirrow_onewire_setting = WIRROW_ONEWIRE_SETTING_DONE;
            break;
        }
        default: wirrow_onewire_setting = WIRROW_ONEWIRE_SETTING_NONE; return false;
    }

    onewire_master_setup();
    // After the driver's setup, so that the push-pull mode is the last one set on the pin.
    if (wirrow_onewire_power) line_powered(true);
    if (wirrow_onewire_embedded_pullup) {
        if (!wirrow_onewire_power) (void)wirrow_embedded_pullup(true);
        printf("use LV to set pull-up voltage\n");
    }
    wirrow_led_blue_off();
    // The next entry into the mode starts again with the first question.
    wirrow_onewire_setting = WIRROW_ONEWIRE_SETTING_NONE;
    *prefix = onewire_prompt;
    wirrow_oled_text_left("1-Wire");
    // Six labels for ten entries: the rest are null, so pins 7 to 10 are drawn as crosses like pin
    // 5.
    static const char* const io_labels[10] = {"GND", "5V", "3V3", "LV", nullptr, "1WR"};
    for (unsigned pin = 0; pin < 10; ++pin) wirrow_global_pinout_io[pin] = io_labels[pin];
    if (wirrow_full) {
        wirrow_global_pinout_rscan[0] = "HV";
        for (unsigned pin = 1; pin < 5; ++pin) wirrow_global_pinout_rscan[pin] = nullptr;
    }
    wirrow_oled_text_pinout(wirrow_global_pinout_io, true);
    wirrow_oled_update();
    return true;
}

void wirrow_onewire_exit() {
    // Done whatever was chosen in setup, so exit needs no look at the settings.
    onewire_master_release();
    (void)wirrow_embedded_pullup(false);
}

}  // namespace

const wirrow_mode_t wirrow_onewire_mode = {
    "1-wire",
    "1-Wire",
    false,
    wirrow_onewire_setup,
    wirrow_onewire_commands,
    sizeof(wirrow_onewire_commands) / sizeof(wirrow_onewire_commands[0]),
    wirrow_onewire_exit,
};

}  // namespace fw
