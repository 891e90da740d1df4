/*
 * Runs an I2C master on I2C2 from typed commands: a dialogue sets the bus up, action strings
 * become bus operations, and a scan probes the addresses in turn. A string passes through
 * wirrow_i2c_action twice, first to check it and plan its runs of reads, then to perform it. The
 * plan is needed because the driver must be told with each byte read how many follow and what ends
 * the run. Both passes share the read_run variables, which are reset before each string. The
 * dialogue takes one answer per call and keeps its place in wirrow_i2c_setting.
 */
#include "lib/wirrow_i2c.h"

#include <cstdlib>
#include <cstring>

#include "global.h"
#include "lib/print.h"
#include "lib/wirrow_global.h"
#include "lib/wirrow_oled.h"
#include "platform/i2c.h"

namespace fw {

namespace {

// One byte of a read run: `later` bytes of the run follow, `end` comes
// after its last byte.
i2c_master_rc wirrow_i2c_read(i2c_master_read_end_t end, uint32_t later);

// Settings: kept while the board runs, the next dialogue's defaults.
uint16_t wirrow_i2c_speed = 100;
uint8_t wirrow_i2c_addressbits = 7;
bool wirrow_i2c_embedded_pullup = true;
// The question that the next line answers. NONE means that no dialogue is under way, so the next
// setup call starts one.
wirrow_i2c_setting_t wirrow_i2c_setting = WIRROW_I2C_SETTING_NONE;

// Not const, because the dialogue hands it out through a char**. It has storage of its own since
// the questions share wirrow_global_string, which each new question overwrites.
char i2c_prompt[] = "I2C";

bool address_10bit() { return wirrow_i2c_addressbits == 10; }

// ---------------------------------------------------------------- reports

// Result texts by driver result: select, write, read (a read's success is
// the byte itself).
constexpr const char* kBusErrorText = "error detected on bus (reset I2C peripheral to correct)";
// The rows follow the numeric values of i2c_master_rc, so a change to that enum must be matched
// here. A successful read has no text (nullptr): ask for a read's text only after a failure.
const char* result_text(i2c_master_rc rc, unsigned operation) {
    static const char* const texts[][3] = {
        {"selected", "ack", nullptr},
        {"error", "error", "error"},  // start or stop still in progress
        {"can't become master", "slave not selected", "slave not selected"},
        {"not in transmit mode", "not in transmit mode", "error"},
        {"not in receive mode", "error", "not in receive mode"},
        {"error", "slave not ready", "slave not ready"},
        {"no such slave", "nack", "error"},
        {kBusErrorText, kBusErrorText, kBusErrorText},
    };
    if (rc >= sizeof texts / sizeof texts[0]) return "error";
    return texts[rc][operation];
}
constexpr unsigned kSelectText = 0, kWriteText = 1, kReadText = 2;

void pulse() { wirrow_led_blue_pulse(100); }

// ---------------------------------------------------------------- action forms

enum class action_kind : uint8_t { invalid, start, stop, read, wait_us, wait_ms, write, select, text };

// Starts out invalid, so parse can return it at any point where the text turns out not to fit. The
// repeat count is not part of it but travels separately as `repetition`.
struct action_t {
    action_kind kind = action_kind::invalid;
    uint32_t value = 0;      // write: the value; select: the address
    bool write = false;      // select: for writing
    bool once = false;       // select: once whatever the count ("0r", "0w")
    const char* text = nullptr;  // text: between the quotes
    size_t text_length = 0;
};

// Tries the brackets first, then the forms of the shared parser, then the addresses; what fits
// none comes back as invalid. "0x50" is a write of that value, "0x50w" a selection for writing.
action_t parse(const char* action) {
    action_t a;
    const size_t length = std::strlen(action);
    if (length == 1 && (action[0] == '[' || action[0] == ']')) {
        a.kind = action[0] == '[' ? action_kind::start : action_kind::stop;
        return a;
    }
    const wirrow_global_action_t shared = wirrow_global_action_parse(action);
    switch (shared.kind) {
        case WIRROW_GLOBAL_ACTION_VALUE:
            a.kind = action_kind::write;
            a.value = shared.value;
            return a;
        case WIRROW_GLOBAL_ACTION_TEXT:
            a.kind = action_kind::text;
            a.text = shared.text;
            a.text_length = shared.length;
            return a;
        case WIRROW_GLOBAL_ACTION_READ: a.kind = action_kind::read; return a;
        case WIRROW_GLOBAL_ACTION_WAIT_US: a.kind = action_kind::wait_us; return a;
        case WIRROW_GLOBAL_ACTION_WAIT_MS: a.kind = action_kind::wait_ms; return a;
        case WIRROW_GLOBAL_ACTION_OTHER: break;
    }
    // The address forms: a number followed by "r" or "w". Leading zeros go
    // as for the numbers; what is then exactly "0r" or "0w" selects address
    // 0 once whatever the count, and a bare "x" or "b" before the suffix
    // means 0 too.
    const char last = length >= 2 ? action[length - 1] : '\0';
    if (last != 'r' && last != 'w') return a;
    // "0x50r" is cut to "x50r", so the shared parser gets "x50"; "007r" becomes "7r". The last
    // zero of "00r" stays because "r" follows it, which leaves exactly "0r".
    while (action[0] == '0' && ((action[1] >= '0' && action[1] <= '9') || action[1] == 'x' || action[1] == 'b'))
        ++action;
    // The number without its suffix, for the shared parser: as long as the
    // longest line the editor takes.
    static char number[1024];
    const size_t digits = std::strlen(action) - 1;
    if (digits == 0 || digits >= sizeof number) return a;
    std::memcpy(number, action, digits);
    number[digits] = '\0';
    uint32_t value = 0;
    // Reached by "0xr" or "0br", where no digits follow the prefix.
    if (digits == 1 && (number[0] == 'x' || number[0] == 'b')) {
        value = 0;
    } else {
        const wirrow_global_action_t address = wirrow_global_action_parse(number);
        if (address.kind != WIRROW_GLOBAL_ACTION_VALUE) return a;
        value = address.value;
    }
    a.kind = action_kind::select;
    a.value = value;
    a.write = last == 'w';
    // Only a plain zero counts: "0r" with a count of 0 still selects once, while "0x0r" (number
    // "x0") with that count selects nothing.
    a.once = digits == 1 && number[0] == '0';
    return a;
}

// Actions that leave the bus as it is: waits, and anything done 0 times.
bool leaves_bus_alone(const action_t& a, uint32_t repetition) {
    if (a.kind == action_kind::wait_us || a.kind == action_kind::wait_ms) return true;
    if (a.kind == action_kind::select && a.once) return false;
    // Empty quotes write no byte, so a run of reads continues across them.
    if (a.kind == action_kind::text && a.text_length == 0) return true;
    return repetition == 0;
}

// ---------------------------------------------------------------- read runs

// What the check pass learns of the reads, so that the perform pass ends
// each run with the right byte: how many bytes it has and what follows it.
// A run needs at least four characters of the line ("r [ "), so a line of
// the line editor holds at most 256.
struct read_run_t {
    // At least 1 once planned, since reads with a count of 0 do not open a run.
    uint32_t bytes;
    i2c_master_read_end_t end;
    bool ends_line;        // nothing followed: a stop, and a note
    bool closed_by_start;  // "[" follows: its first start is the run's
};
constexpr size_t kMaxReadRuns = 256;
read_run_t read_runs[kMaxReadRuns];
size_t read_run_count = 0;
// True while the newest run can still grow; the next action that uses the bus and is not a read
// closes it.
bool read_run_open = false;
// The perform pass's position in them.
size_t read_run_index = 0;
// Bytes of the current run already read. It returns to 0 when the run is complete, so a nonzero
// value means that a run is under way.
uint32_t read_run_done = 0;
// The run before "[" brought the repeated start already.
bool restart_by_read = false;

// The check pass appends to this state and the perform pass walks through it, so leftovers of one
// string would be taken for runs of the next.
void plan_reset() {
    read_run_count = 0;
    read_run_open = false;
    read_run_index = 0;
    read_run_done = 0;
    restart_by_read = false;
}

// Check pass: joins consecutive reads into one run and settles its ending when the next bus action
// arrives. "r:2 u r [" gives one run of 3 bytes, ended by a repeated start, as the wait is passed
// over. Returns false only when the table of runs is full.
bool plan(const action_t& a, uint32_t repetition) {
    if (leaves_bus_alone(a, repetition)) return true;
    if (a.kind == action_kind::read) {
        if (!read_run_open) {
            if (read_run_count == kMaxReadRuns) return false;
            // Begins as if nothing followed, with a stop and the note. A run at the end of the
            // string therefore needs no closing step.
            read_runs[read_run_count++] = {0, I2C_MASTER_READ_STOP, true, false};
            read_run_open = true;
        }
        read_run_t& run = read_runs[read_run_count - 1];
        // The sum saturates, since a wrapped total would end the run too early.
        run.bytes = run.bytes > UINT32_MAX - repetition ? UINT32_MAX : run.bytes + repetition;
        return true;
    }
    if (read_run_open) {
        read_run_t& run = read_runs[read_run_count - 1];
        // "[" and a selection both call for a repeated start, but only "[" is itself a start that
        // must then be left out, so only it sets closed_by_start. After reads, a write or a text
        // gets a stop just as "]" does.
        const bool restart = a.kind == action_kind::start || a.kind == action_kind::select;
        run.end = restart ? I2C_MASTER_READ_RESTART : I2C_MASTER_READ_STOP;
        run.ends_line = false;
        run.closed_by_start = a.kind == action_kind::start;
        read_run_open = false;
    }
    return true;
}

// Perform pass: reads one byte and works out how many are still to come. A run of 3 passes 2, 1
// and 0 as `later`. After the last byte the position moves on to the next run, even if that read
// failed.
void read_next() {
    if (read_run_index >= read_run_count) return;  // the check pass saw every read
    const read_run_t& run = read_runs[read_run_index];
    const i2c_master_rc rc = wirrow_i2c_read(run.end, run.bytes - read_run_done - 1);
    if (++read_run_done < run.bytes) return;
    ++read_run_index;
    read_run_done = 0;
    // After a failed last read the ending does not count as done: no note appears, and a following
    // "[" sends its own start.
    if (rc != I2C_MASTER_RC_NONE) return;
    if (run.ends_line) printf("no stop or start after the last read: stop condition sent\n");
    restart_by_read = run.closed_by_start;
}

// A run of reads cut short by Ctrl-C: its last byte was acknowledged for
// more, so one more read, not acknowledged and followed by a stop, ends it
// on the bus.
void end_cut_read_run() {
    // With read_run_done at 0 the last run was completed or the next not begun, so no acknowledged
    // byte is waiting for another.
    if (read_run_index >= read_run_count || read_run_done == 0) return;
    read_run_t& run = read_runs[read_run_index];
    // Makes read_next pass 0 as `later`. Cut after 4 of 10 bytes, the run becomes 5 long and the
    // fifth read, printed like the others, ends it.
    run.bytes = read_run_done + 1;
    run.end = I2C_MASTER_READ_STOP;
    run.ends_line = true;
    read_next();
}

// ---------------------------------------------------------------- scan

// The reset command's work, also the scan's recovery.
void reset_peripheral() {
    i2c_master_reset(I2C2);
    i2c_master_setup(I2C2, wirrow_i2c_speed);
    printf("I2C peripheral reset\n");
}

void print_actions() {
    printf("available actions (separated by space or ,):\n");
    printf("[/]\tsend start/stop conditions\n");
    printf("0x0r\tselect slave with I2C address to read\n");
    printf("0x0w\tselect slave with I2C address to write\n");
    printf("0\twrite decimal value\n");
    printf("0x0\twrite hexadecimal value\n");
    printf("0b0\twrite binary value\n");
    printf("\"a\"/'a'\twrite ASCII characters\n");
    printf("r\tread value\n");
    printf("u/m\twait 1 us/ms\n");
    printf(":n\trepeat action n times\n");
}

// ---------------------------------------------------------------- bus operations

void wirrow_i2c_select(uint16_t slave, bool write) {
    printf("select slave ");
    printf(address_10bit() ? "0x%03x" : "0x%02x", static_cast<uint32_t>(slave));
    printf(" to %s: ", write ? "write" : "read");
    pulse();
    const i2c_master_rc rc = i2c_master_select_slave(I2C2, slave, address_10bit(), write);
    printf("%s\n", result_text(rc, kSelectText));
}

void wirrow_i2c_write(uint8_t data) {
    printf("write 0x%02x: ", static_cast<uint32_t>(data));
    pulse();
    const i2c_master_rc rc = i2c_master_write(I2C2, &data, 1);
    printf("%s\n", result_text(rc, kWriteText));
}

i2c_master_rc wirrow_i2c_read(i2c_master_read_end_t end, uint32_t later) {
    printf("read: ");
    pulse();
    uint8_t data = 0;
    const i2c_master_rc rc = i2c_master_read(I2C2, &data, 1, end, later);
    if (rc == I2C_MASTER_RC_NONE) printf("0x%02x\n", static_cast<uint32_t>(data));
    else printf("%s\n", result_text(rc, kReadText));
    return rc;
}

// ---------------------------------------------------------------- actions

bool wirrow_i2c_action(const char* action, uint32_t repetition, bool perform) {
    // Both passes parse the same text. With `perform` false nothing goes out on the bus; false as
    // the result means an unknown action or a full table of runs.
    const action_t a = parse(action);
    if (a.kind == action_kind::invalid) return false;
    if (!perform) return plan(a, repetition);

    // The flag is meant for the "[" that closes the run. Waits and actions done 0 times do not
    // clear it, so in "r u [" it survives the wait.
    if (!leaves_bus_alone(a, repetition) && a.kind != action_kind::start && a.kind != action_kind::read)
        restart_by_read = false;
    switch (a.kind) {
        case action_kind::start:
        case action_kind::stop: {
            const bool start = a.kind == action_kind::start;
            printf(start ? "send start condition: " : "send stop condition: ");
            for (uint32_t i = 0; i < repetition && !wirrow_global_repeat_stops(i); ++i) {
                pulse();
                i2c_master_rc rc = I2C_MASTER_RC_NONE;
                // The start already followed the last byte of the run, so it is reported as sent
                // without another one on the bus. With "[:2" only the first is left out.
                if (start && restart_by_read) restart_by_read = false;
                else rc = start ? i2c_master_start(I2C2) : i2c_master_stop(I2C2);
                printf("%s ", rc == I2C_MASTER_RC_NONE ? "sent" : "error");
            }
            printf("\n");
            break;
        }
        case action_kind::read:
            for (uint32_t i = 0; i < repetition && !wirrow_global_repeat_stops(i); ++i) read_next();
            break;
        case action_kind::wait_us:
            (void)wirrow_global_action_wait(WIRROW_GLOBAL_ACTION_WAIT_US, repetition);
            break;
        case action_kind::wait_ms:
            (void)wirrow_global_action_wait(WIRROW_GLOBAL_ACTION_WAIT_MS, repetition);
            break;
        case action_kind::write:
            for (uint32_t i = 0; i < repetition && !wirrow_global_repeat_stops(i); ++i)
                wirrow_i2c_write(static_cast<uint8_t>(a.value));
            break;
        case action_kind::select: {
            const uint32_t times = a.once ? 1 : repetition;
            for (uint32_t i = 0; i < times && !wirrow_global_repeat_stops(i); ++i)
                wirrow_i2c_select(static_cast<uint16_t>(a.value), a.write);
            break;
        }
        case action_kind::text:
            // The stop test comes between repetitions, so a text once begun is written to its last
            // character.
            for (uint32_t i = 0; i < repetition && !wirrow_global_repeat_stops(i); ++i)
                for (size_t c = 0; c < a.text_length; ++c) wirrow_i2c_write(static_cast<uint8_t>(a.text[c]));
            break;
        case action_kind::invalid: break;
    }
    return true;
}

// ---------------------------------------------------------------- commands

void wirrow_i2c_command_reset(void*) { reset_peripheral(); }

// The shared command calls wirrow_i2c_action for both passes. When the user stops it, a run of
// reads may be half done, and the bus has to be brought to a stop before the command returns.
void wirrow_i2c_command_actions(void* argument) {
    plan_reset();
    wirrow_global_action_command(static_cast<char*>(argument), wirrow_i2c_action, print_actions, false);
    if (wirrow_global_action_stopped()) end_cut_read_run();
}

// Selects one address after another for reading: an acknowledge is a slave found, a nack means
// nobody answered, and any other result ends the scan. The lines are tested first, because a start
// needs both of them high.
void wirrow_i2c_command_scan(void*) {
    if (!i2c_master_check_signals(I2C2)) {
        printf("SCL or/and SDA are low. The signals need to be pulled up\n");
        if (wirrow_i2c_embedded_pullup) printf("set pull-up voltage with LV\n");
        wirrow_leds_blink(0.5, 0.5);
        return;
    }
    wirrow_led_blue_off();
    printf("scanning for I2C slaves\n");
    printf("I2C slaves found: ");
    int16_t found = 0;
    bool failed = false;
    // 128 addresses for 7 bits, 1024 for 10. The reserved ones are probed as well.
    const uint16_t addresses = static_cast<uint16_t>(1u << wirrow_i2c_addressbits);
    for (uint16_t address = 0; address < addresses && !failed; ++address) {
        pulse();
        const i2c_master_rc rc = i2c_master_select_slave(I2C2, address, address_10bit(), false);
        // Both answers come after a start, so a stop has to release the bus before the next
        // address.
        if (rc == I2C_MASTER_RC_NONE || rc == I2C_MASTER_RC_NAK) {
            if (rc == I2C_MASTER_RC_NONE) {
                pulse();
                printf(address_10bit() ? "0x%03x " : "0x%02x ", static_cast<uint32_t>(address));
                ++found;
            }
            if (i2c_master_stop(I2C2) != I2C_MASTER_RC_NONE) {
                i2c_master_reset(I2C2);
                printf("stop condition failed\n");
                wirrow_leds_blink(0.5, 0.5);
                failed = true;
            }
            continue;
        }
        failed = true;
        switch (rc) {
            case I2C_MASTER_RC_START_STOP_IN_PROGESS:
                printf("start condition failed\n");
                wirrow_leds_blink(0.5, 0.5);
                reset_peripheral();
                break;
            case I2C_MASTER_RC_NOT_MASTER:
                i2c_master_reset(I2C2);
                printf("start condition failed\n");
                wirrow_leds_blink(0.5, 0.5);
                (void)i2c_master_stop(I2C2);
                break;
            case I2C_MASTER_RC_BUS_ERROR:
                printf("error detected on bus\n");
                wirrow_leds_blink(0.5, 0.5);
                reset_peripheral();
                break;
            default:
                printf("error occurred\n");
                wirrow_leds_blink(0.5, 0.5);
                (void)i2c_master_stop(I2C2);
                break;
        }
    }
    // Ends the line of addresses. After a failure no total is given, as it would cover only part
    // of the range.
    printf("\n");
    if (!failed) printf("%u slave(s) found\n", static_cast<uint32_t>(found));
}

// ---------------------------------------------------------------- life cycle

bool wirrow_i2c_setup(char** prefix, const char* line) {
    // A null line starts the dialogue, even in the middle of an earlier one; each later call
    // brings one answer. False means that the dialogue goes on, true that the mode is ready.
    if (line == nullptr || wirrow_i2c_setting == WIRROW_I2C_SETTING_NONE) {
        snprintf(wirrow_global_string, sizeof wirrow_global_string, "speed in kHz (1-400) [%u]",
                 static_cast<uint32_t>(wirrow_i2c_speed));
        *prefix = wirrow_global_string;
        wirrow_i2c_setting = WIRROW_I2C_SETTING_SPEED;
        return false;
    }
    // An empty answer keeps the value shown in brackets.
    const bool keep = line[0] == '\0';
    switch (wirrow_i2c_setting) {
        case WIRROW_I2C_SETTING_SPEED: {
            if (!keep) {
                const int speed = std::atoi(line);
                // A refused answer changes neither the state nor the prefix, so the same question
                // stands. Text without a number ends up here too, since atoi makes it 0.
                if (speed < 1 || speed > 400) return false;
                wirrow_i2c_speed = static_cast<uint16_t>(speed);
            }
            snprintf(wirrow_global_string, sizeof wirrow_global_string, "address size in bits (7,10) [%u]",
                     static_cast<uint32_t>(wirrow_i2c_addressbits));
            *prefix = wirrow_global_string;
            wirrow_i2c_setting = WIRROW_I2C_SETTING_ADDRESSBITS;
            return false;
        }
        case WIRROW_I2C_SETTING_ADDRESSBITS: {
            if (!keep) {
                const uint8_t bits = static_cast<uint8_t>(std::atoi(line));
                if (bits != 7 && bits != 10) return false;
                wirrow_i2c_addressbits = bits;
            }
            printf("1) open-drain, with embedded pull-up resistors (2kO)\n");
            printf("2) open-drain, with external pull-up resistors\n");
            snprintf(wirrow_global_string, sizeof wirrow_global_string, "drive mode (1,2) [%c]",
                     wirrow_i2c_embedded_pullup ? '1' : '2');
            *prefix = wirrow_global_string;
            wirrow_i2c_setting = WIRROW_I2C_SETTING_PULLUP;
            return false;
        }
        case WIRROW_I2C_SETTING_PULLUP: {
            if (!keep) {
                // Refuses "1x", which atoi alone would read as 1.
                if (std::strlen(line) != 1) return false;
                const int choice = std::atoi(line);
                if (choice != 1 && choice != 2) return false;
                wirrow_i2c_embedded_pullup = choice == 1;
            }
            wirrow_i2c_setting = WIRROW_I2C_SETTING_DONE;
            // The dialogue first touches the peripheral here, so one abandoned earlier leaves I2C2
            // as it was, though answers already accepted stay stored.
            i2c_master_setup(I2C2, wirrow_i2c_speed);
            if (wirrow_i2c_embedded_pullup) {
                (void)wirrow_embedded_pullup(true);
                printf("use LV to set pull-up voltage\n");
            }
            wirrow_led_blue_off();
            wirrow_i2c_setting = WIRROW_I2C_SETTING_NONE;
            *prefix = i2c_prompt;
            wirrow_oled_text_left(i2c_prompt);
            // Even entries stand in the upper row of the picture and odd ones in the lower, so SDA
            // (entry 4) appears right above SCL (entry 5).
            static const char* const io_labels[10] = {"GND", "5V", "3V3", "LV", "SDA", "SCL", "", "", "", ""};
            for (unsigned i = 0; i < 10; ++i) wirrow_global_pinout_io[i] = io_labels[i];
            if (wirrow_full) {
                static const char* const rscan_labels[5] = {"HV", "", "", "", ""};
                for (unsigned i = 0; i < 5; ++i) wirrow_global_pinout_rscan[i] = rscan_labels[i];
            }
            wirrow_oled_text_pinout(wirrow_global_pinout_io, true);
            wirrow_oled_update();
            return true;
        }
        default:
            // Any other state falls back to NONE, so the next call asks for the speed again.
            wirrow_i2c_setting = WIRROW_I2C_SETTING_NONE;
            return false;
    }
}

void wirrow_i2c_exit() {
    i2c_master_release(I2C2);
    (void)wirrow_embedded_pullup(false);
}

const menu_command_t wirrow_i2c_commands[] = {
    {'r', "reset_i2c", "reset I2C peripheral", MENU_ARGUMENT_NONE, nullptr, wirrow_i2c_command_reset},
    {'a', "action", "perform protocol actions", MENU_ARGUMENT_STRING, "[actions]", wirrow_i2c_command_actions},
    {'s', "scan", "scan for slave devices", MENU_ARGUMENT_NONE, nullptr, wirrow_i2c_command_scan},
};

}  // namespace

const wirrow_mode_t wirrow_i2c_mode = {
    "i2c", "Inter-Integrated Circuit", false, wirrow_i2c_setup, wirrow_i2c_commands,
    sizeof(wirrow_i2c_commands) / sizeof(wirrow_i2c_commands[0]), wirrow_i2c_exit,
};

}  // namespace fw
