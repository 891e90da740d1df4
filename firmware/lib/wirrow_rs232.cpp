#include "lib/wirrow_rs232.h"

#include <cstring>

#include "global.h"
#include "lib/print.h"
#include "lib/wirrow_global.h"
#include "lib/wirrow_oled.h"
#include "lib/wirrow_uart.h"
#include "platform/dwt.h"
#include "platform/gpio.h"
#include "platform/mmio.h"
#include "platform/rcc.h"
#include "platform/usart.h"

namespace fw {

namespace {

// USART2's 16-bit divider at 36 MHz makes nothing slower than 550 bps.
constexpr uint32_t kBaudMin = 550;
// At 36 MHz this gives a divider of 18, close to the lowest possible one of 16, as the receiver
// samples each bit 16 times.
constexpr uint32_t kBaudMax = 2000000;

// The index is the answered digit less '1', so '3' selects 1.5 stop bits. The order must match the
// names below and the menu that is printed with the question.
constexpr uint32_t kStopBitChoices[4] = {USART_STOPBITS_0_5, USART_STOPBITS_1, USART_STOPBITS_1_5, USART_STOPBITS_2};
const char* const kStopBitNames[4] = {"0.5", "1", "1.5", "2.0"};
// Indexed by the answer in the same way: '2' is even parity.
constexpr uint32_t kParityChoices[3] = {USART_PARITY_NONE, USART_PARITY_EVEN, USART_PARITY_ODD};

uint32_t status() { return platform::mmio_read32(USART_SR(USART2)); }

// If the requested flag is missing from the result, a key ended the wait.
uint32_t wait_for(uint32_t flags) { return wirrow_uart_wait_for(USART2, flags); }

// Without a bound, as the transmitter's own wait for it: flow control may
// hold the last character.
void wait_complete() { (void)platform::poll_forever_until_any(USART_SR(USART2), USART_SR_TC); }

// Takes the key that ended a command, so that it is not read as the start of the next input. The
// test avoids asking for a key when none is queued.
void drop_pending_key() {
    if (user_input_available) (void)user_input_get();
}

// The receiver's state, for a line that switches it (RS-485).
bool listening = false;

void listen(const wirrow_rs232_line_t& line, bool on) {
    if (line.listen == nullptr) return;
    line.listen(on);
    listening = on;
}

// Waits until RX (PA3) has been high for a whole frame, that is, until no
// frame is coming in; a stream without such a gap is given up on after 16
// frames.
void wait_line_idle(const wirrow_rs232_line_t& line) {
    const uint32_t bit = rcc_ahb_frequency / *line.baudrate;
    const uint32_t frame = bit * (1 + *line.databits + 2);
    const uint32_t start = dwt_cycle_count();
    while (dwt_cycle_count() - start < 16 * frame) {
        // The line high again (a stop bit, or no frame at all), then for a
        // whole frame.
        if ((platform::poll_until_equal(GPIO_IDR(GPIOA), GPIO3, GPIO3, frame) & GPIO3) == 0) continue;
        if ((platform::poll_until_equal(GPIO_IDR(GPIOA), GPIO3, 0, frame) & GPIO3) != 0) return;
    }
}

// The receiver off, but never inside a frame: cut there, the rest of the
// frame would reach USART2 as a fragment.
void deafen(const wirrow_rs232_line_t& line) {
    if (line.listen == nullptr) return;
    if (listening) wait_line_idle(line);
    listen(line, false);
}

// Where the perform pass of an action line is, and its last action that
// reads (1-based, 0: none): after a write or a read the receiver stays on
// only while a read follows in the same line, so that no answer nobody
// reads is left in USART2.
uint32_t checked_actions = 0;
uint32_t last_read_action = 0;
uint32_t performed_actions = 0;

void talk(const wirrow_rs232_line_t& line, bool on) {
    if (line.talk != nullptr) line.talk(on);
}

// The driver goes off once the last stop bit has left, so that an answer
// that follows a few bit times later is not driven over.
void talk_done(const wirrow_rs232_line_t& line) {
    // Without a driver to switch off there is nothing to wait for, so full-duplex lines return at
    // once.
    if (line.talk == nullptr) return;
    wait_complete();
    line.talk(false);
}

// The data bits of a word: the parity bit, if any, is one of the word's.
unsigned data_bits(const wirrow_rs232_line_t& line) {
    // Words of 8 or 9 bits thus carry 7, 8 or 9 data bits: 8 with even parity leaves 7.
    return *line.databits - (*line.parity == USART_PARITY_NONE ? 0u : 1u);
}

// 7 data bits give 0x7F and 8 give 0xFF. On reception this strips the parity bit, which the USART
// leaves in the data register above the data.
uint16_t mask(const wirrow_rs232_line_t& line) { return static_cast<uint16_t>((1u << data_bits(line)) - 1); }

// Nine bits reach 0x1ff and need a third digit.
const char* hex_format(const wirrow_rs232_line_t& line) { return data_bits(line) == 9 ? "%03x " : "%02x "; }

// Turns a stored setting back into its menu digit: the value at index 2 gives '3'. The fallback
// stands in for a value missing from the table and keeps the result usable as an index.
char choice_of(const uint32_t* choices, unsigned count, uint32_t value, char fallback) {
    for (unsigned i = 0; i < count; ++i)
        if (choices[i] == value) return static_cast<char>('1' + i);
    return fallback;
}

// A one-character answer, or 0.
char single(const char* line) { return line[0] != '\0' && line[1] == '\0' ? line[0] : '\0'; }

// RS-232 mode's own settings and transceiver.
wirrow_rs232_setting_t wirrow_rs232_setting = WIRROW_RS232_SETTING_NONE;
// These start as 115200 bps, 8 data bits, no parity and 1 stop bit. They outlive the mode, so the
// next dialogue offers the last answers as defaults.
uint32_t wirrow_rs232_baudrate = 115200;
uint8_t wirrow_rs232_databits = 8;
uint32_t wirrow_rs232_parity = USART_PARITY_NONE;
uint32_t wirrow_rs232_stopbits = USART_STOPBITS_1;
bool wirrow_rs232_hwflowctl = false;

// The descriptor is constant but holds pointers, so changed settings are seen at once. Both hooks
// are null: the transceiver stays on in both directions.
const wirrow_rs232_line_t rs232_line = {
    &wirrow_rs232_baudrate, &wirrow_rs232_databits, &wirrow_rs232_parity, &wirrow_rs232_stopbits,
    &wirrow_rs232_hwflowctl, nullptr, nullptr,
};

// Writable, since setup hands it out through a char**.
char rs232_prompt[] = "RS-232";

}  // namespace

// ------------------------------------------------ the shared serial line

void wirrow_rs232_line_prompt(const wirrow_rs232_line_t& line, wirrow_rs232_setting_t question, char** prefix) {
    char* const buffer = wirrow_global_string;
    const size_t size = sizeof(wirrow_global_string);
    // Menus are printed at once, while the question itself goes to the shared buffer for the
    // caller to show. That text holds until the buffer is next written.
    switch (question) {
        case WIRROW_RS232_SETTING_BAUDRATE:
            snprintf(buffer, size, "baud rate in bps (%u-%u) [%u]", kBaudMin, kBaudMax, *line.baudrate);
            break;
        case WIRROW_RS232_SETTING_DATABITS: snprintf(buffer, size, "data bits (8-9) [%u]", *line.databits); break;
        case WIRROW_RS232_SETTING_PARITY:
            printf("1) none\n2) even\n3) odd\n");
            snprintf(buffer, size, "parity (1,2,3) [%c]", choice_of(kParityChoices, 3, *line.parity, '1'));
            break;
        case WIRROW_RS232_SETTING_STOPBITS: {
            printf("1) 0.5\n2) 1\n3) 1.5\n4) 2\n");
            const char c = choice_of(kStopBitChoices, 4, *line.stopbits, '2');
            // The digit is always '1' to '4' here, as the fallback is '2', so the index stays
            // within the names.
            snprintf(buffer, size, "stop bits (1,2,3,4) [%s]", kStopBitNames[c - '1']);
            break;
        }
        case WIRROW_RS232_SETTING_HWFLOWCTL:
            printf("1) no flow control\n2) RTS/CTS hardware flow control\n");
            // Needs a line whose `hwflowctl` is not null; the pointer is read without a test.
            snprintf(buffer, size, "flow control (1,2) [%c]", *line.hwflowctl ? '2' : '1');
            break;
        // `prefix` stays as it was for a state that is not a question.
        default: return;
    }
    *prefix = buffer;
}

// Stores a setting only when the answer is valid; on false the old value stands. An empty answer
// is not taken as the default here, the caller has to deal with it first.
bool wirrow_rs232_line_answer(const wirrow_rs232_line_t& line, wirrow_rs232_setting_t question, const char* answer) {
    // Empty and longer answers give 0, which is below '1' and fails the range tests: "12" is
    // refused rather than read as 1.
    const char c = single(answer);
    switch (question) {
        case WIRROW_RS232_SETTING_BAUDRATE: {
            const int32_t baud = menu_atoi(answer);
            // Compared as signed numbers, so a negative answer is refused instead of becoming a
            // huge unsigned rate.
            if (baud < static_cast<int32_t>(kBaudMin) || baud > static_cast<int32_t>(kBaudMax)) return false;
            *line.baudrate = static_cast<uint32_t>(baud);
            return true;
        }
        case WIRROW_RS232_SETTING_DATABITS: {
            const int32_t bits = menu_atoi(answer);
            // This is the word length with the parity bit included.
            if (bits != 8 && bits != 9) return false;
            *line.databits = static_cast<uint8_t>(bits);
            return true;
        }
        case WIRROW_RS232_SETTING_PARITY:
            if (c < '1' || c > '3') return false;
            *line.parity = kParityChoices[c - '1'];
            return true;
        case WIRROW_RS232_SETTING_STOPBITS:
            if (c < '1' || c > '4') return false;
            *line.stopbits = kStopBitChoices[c - '1'];
            return true;
        case WIRROW_RS232_SETTING_HWFLOWCTL:
            if (line.hwflowctl == nullptr || (c != '1' && c != '2')) return false;
            *line.hwflowctl = c == '2';
            return true;
        default: return false;
    }
}

// Sets up the port and its pins but does not enable the USART; wirrow_rs232_line_enable does that,
// which lets the caller switch a transceiver on in between.
void wirrow_rs232_line_configure(const wirrow_rs232_line_t& line) {
    const bool flow = line.hwflowctl != nullptr && *line.hwflowctl;
    // Not reset: every field the line uses is written here.
    rcc_periph_clock_enable(RCC_AFIO);
    // The clock has to run first, as register writes to an unclocked peripheral are lost.
    rcc_periph_clock_enable(RCC_USART2);
    usart_set_baudrate(USART2, *line.baudrate);
    usart_set_databits(USART2, *line.databits);
    usart_set_parity(USART2, *line.parity);
    usart_set_stopbits(USART2, *line.stopbits);
    usart_set_flow_control(USART2, flow ? USART_FLOWCONTROL_RTS_CTS : USART_FLOWCONTROL_NONE);
    usart_set_mode(USART2, USART_MODE_TX_RX);
    rcc_periph_clock_enable(RCC_GPIOA);
    // PA2 transmits and PA3 receives.
    gpio_set_mode(GPIOA, GPIO_MODE_OUTPUT_10_MHZ, GPIO_CNF_OUTPUT_ALTFN_PUSHPULL, GPIO2);
    gpio_set_mode(GPIOA, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, GPIO3);
    if (flow) {
        // RTS on PA1 is open-drain and only pulls low, so the high level has to come from a
        // pull-up outside the output stage. PA0 is CTS. Without flow control both pins are left
        // untouched.
        gpio_set_mode(GPIOA, GPIO_MODE_OUTPUT_10_MHZ, GPIO_CNF_OUTPUT_ALTFN_OPENDRAIN, GPIO1);
        gpio_set_mode(GPIOA, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, GPIO0);
    }
}

void wirrow_rs232_line_enable() {
    usart_enable(USART2);
    wirrow_led_blue_off();
}

void wirrow_rs232_line_release(bool flow_pins) {
    // Disabled while its clock still runs; afterwards the register could not be written.
    usart_disable(USART2);
    rcc_periph_clock_disable(RCC_USART2);
    gpio_set_mode(GPIOA, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, GPIO2);
    gpio_set_mode(GPIOA, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, GPIO3);
    // Lets a line that does not use PA0 and PA1 leave them as they are.
    if (!flow_pins) return;
    gpio_set_mode(GPIOA, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, GPIO1);
    gpio_set_mode(GPIOA, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, GPIO0);
}

void wirrow_rs232_line_show(const char* title, const char* const rscan[5]) {
    static const char* const kPower[4] = {"GND", "5V", "3V3", "LV"};
    // Pins 5 to 10 get empty labels, which draw nothing, where null would draw a cross.
    for (unsigned pin = 0; pin < 10; ++pin) wirrow_global_pinout_io[pin] = pin < 4 ? kPower[pin] : "";
    // Only the pointers are stored, so the label texts must outlive this call; the array passed in
    // need not.
    for (unsigned pin = 0; pin < 5; ++pin) wirrow_global_pinout_rscan[pin] = rscan[pin];
    // RS/CAN pins 1-5 at the even entries; the I/O connector's upper row
    // (pins 1, 3, 5, 7, 9) at the odd ones.
    const char* picture[10];
    for (unsigned k = 0; k < 5; ++k) {
        // For k = 1 this puts RS/CAN pin 2 at entry 2 and I/O pin 3, "3V3", at entry 3.
        picture[2 * k] = rscan[k];
        picture[2 * k + 1] = wirrow_global_pinout_io[2 * k];
    }
    wirrow_oled_text_left(title);
    wirrow_oled_text_pinout(picture, false);
    wirrow_oled_update();
}

namespace {

// One character each; `read_follows`: a read comes next in the same action
// line, so a line that switches its receiver keeps (or turns) it on for
// the answer.
void wirrow_rs232_line_read(const wirrow_rs232_line_t& line, bool read_follows = false) {
    printf("read: ");
    // After a key the reads report at once, even with a character waiting.
    if (user_input_available) {
        printf("\n");
        return;
    }
    listen(line, true);
    if ((wait_for(USART_SR_RXNE) & USART_SR_RXNE) == 0) {
        deafen(line);
        printf("\n");  // a key: it stays in the queue
        return;
    }
    wirrow_led_blue_pulse(100);
    // Reading the data clears the error flags: take them first.
    const uint32_t sr = status();
    const uint16_t c = usart_recv(USART2) & mask(line);
    const char* error = "no";
    if (sr & USART_SR_NE) error = "noise";
    else if (sr & USART_SR_FE) error = "framing";
    else if (sr & USART_SR_PE) error = "parity";
    printf("'%c'/0x", c);
    printf(hex_format(line), c);
    printf("(%s error)", error);
    if (!read_follows) deafen(line);
    printf("\n");
}

void wirrow_rs232_line_write(const wirrow_rs232_line_t& line, uint16_t value, bool read_follows = false) {
    if ((wait_for(USART_SR_TXE) & USART_SR_TXE) == 0) return;  // a key: dropped
    const uint16_t c = value & mask(line);
    wirrow_led_blue_pulse(100);
    // Deaf while talking; with a read to come, listening for an answer as
    // soon as the last stop bit is out, before the report line takes its
    // time (the read finds the answer waiting).
    deafen(line);
    talk(line, true);
    usart_send(USART2, c);  // the hardware adds the parity bit
    if (line.talk != nullptr) {
        talk_done(line);
        if (read_follows) listen(line, true);
    }
    printf("write: '%c'/0x", c);
    printf(data_bits(line) == 9 ? "%03x\n" : "%02x\n", c);
}

}  // namespace

bool wirrow_rs232_line_action(const wirrow_rs232_line_t& line, const char* action, uint32_t repetition,
                              bool perform) {
    const wirrow_global_action_t parsed = wirrow_global_action_parse(action);
    if (!perform) {
        ++checked_actions;
        if (parsed.kind == WIRROW_GLOBAL_ACTION_READ && repetition != 0) last_read_action = checked_actions;
        return parsed.kind != WIRROW_GLOBAL_ACTION_OTHER;
    }
    const bool read_follows = ++performed_actions < last_read_action;
    switch (parsed.kind) {
        case WIRROW_GLOBAL_ACTION_VALUE:
            for (uint32_t i = 0; i < repetition && !wirrow_global_repeat_stops(i); ++i)
                wirrow_rs232_line_write(line, static_cast<uint16_t>(parsed.value), read_follows);
            break;
        case WIRROW_GLOBAL_ACTION_TEXT:
            for (uint32_t i = 0; i < repetition && !wirrow_global_repeat_stops(i); ++i)
                for (uint32_t j = 0; j < parsed.length; ++j)
                    wirrow_rs232_line_write(line, static_cast<uint8_t>(parsed.text[j]), read_follows);
            break;
        case WIRROW_GLOBAL_ACTION_READ:
            for (uint32_t i = 0; i < repetition && !wirrow_global_repeat_stops(i); ++i)
                wirrow_rs232_line_read(line, read_follows || i + 1 < repetition);
            break;
        case WIRROW_GLOBAL_ACTION_WAIT_US:
        case WIRROW_GLOBAL_ACTION_WAIT_MS: (void)wirrow_global_action_wait(parsed.kind, repetition); break;
        case WIRROW_GLOBAL_ACTION_OTHER: return false;
    }
    return true;
}

void wirrow_rs232_line_receive(const wirrow_rs232_line_t& line, const char* display) {
    static const char* const kBinary[3] = {"%07b ", "%08b ", "%09b "};
    const char* format = "%c";
    if (display == nullptr || display[0] == '\0') {
        format = "%c";
    } else if (std::strcmp(display, "h") == 0 || std::strcmp(display, "hex") == 0) {
        format = hex_format(line);
    } else if (std::strcmp(display, "b") == 0 || std::strcmp(display, "bin") == 0) {
        // 7, 8 or 9 data bits select entry 0, 1 or 2, so each character is shown with its full
        // width of binary digits.
        format = kBinary[data_bits(line) - 7];
    } else {
        printf("malformed argument\n");
        return;
    }
    printf("press any key to exit\n");
    // Only after the argument was accepted, so the early return above has no receiver to switch
    // off.
    listen(line, true);
    while (!user_input_available) {
        // A key ended the wait; the loop condition then sees it and stops.
        if ((wait_for(USART_SR_RXNE) & USART_SR_RXNE) == 0) continue;
        const uint16_t c = usart_recv(USART2) & mask(line);
        wirrow_led_blue_pulse(100);
        printf(format, c);
    }
    drop_pending_key();
    listen(line, false);
    printf("\n");
}

void wirrow_rs232_line_transmit(const wirrow_rs232_line_t& line, const char* text) {
    // An empty text sends CR and LF. Their echo already ends the terminal line, so the final
    // newline is left out in that case.
    const bool line_end = text == nullptr || text[0] == '\0';
    if (line_end) text = "\r\n";
    printf("press any key to exit\n");
    // The driver stays on for the whole text, unlike in wirrow_rs232_line_write, which switches it
    // for each character.
    talk(line, true);
    for (const char* c = text; *c != '\0' && !user_input_available; ++c) {
        // The loop tests for a key before each character; this catches one that arrives while the
        // transmitter is busy.
        if ((wait_for(USART_SR_TXE) & USART_SR_TXE) == 0) break;
        printf("%c", *c);
        wirrow_led_blue_pulse(100);
        usart_send(USART2, static_cast<uint8_t>(*c));
    }
    if (user_input_available) {
        // A key ends it at once: the character on the line is cut off.
        drop_pending_key();
        talk(line, false);
    } else {
        talk_done(line);
    }
    if (!line_end) printf("\n");
}

void wirrow_rs232_line_transceive(const wirrow_rs232_line_t& line) {
    constexpr char kEscape = 0x1B;
    printf("press 5 times escape to exit\n");
    listen(line, true);
    unsigned escapes = 0;
    char last = 0;
    while (true) {
        if (user_input_available) {
            const char c = user_input_get();
            if (c == kEscape) {
                // Counts escapes in a row. The first four are still sent on the line, the fifth
                // ends the loop unsent; another key in between makes the next escape count as 1
                // again.
                escapes = last == kEscape ? escapes + 1 : 1;
                if (escapes > 4) break;
            }
            // Another key while the transmitter is busy drops this one.
            if (wait_for(USART_SR_TXE) & USART_SR_TXE) {
                // Half duplex: deaf while talking, so our own character
                // does not come back.
                listen(line, false);
                talk(line, true);
                // Waits for room in the transmitter on its own, so a key cannot interrupt it while
                // the driver is on.
                usart_send_blocking(USART2, static_cast<uint8_t>(c));
                wirrow_led_blue_pulse(100);
                talk_done(line);
                listen(line, true);
            }
            last = c;
        }
        // The loop rests here until a character or a key arrives; after a key the flag is missing
        // and the next round handles it.
        if (wait_for(USART_SR_RXNE) & USART_SR_RXNE) {
            const uint8_t c = static_cast<uint8_t>(usart_recv(USART2));
            wirrow_led_blue_pulse(100);
            printf("%c", c);
        }
    }
    listen(line, false);
    printf("\n");
}

void wirrow_rs232_line_error(const wirrow_rs232_line_t& line) {
    printf("press any key to exit\n");
    while (!user_input_available) wirrow_rs232_line_read(line);
    // The key ended the last read but stayed in the queue, which stopped the loop; it is taken out
    // here.
    drop_pending_key();
}

namespace {

// ------------------------------------------------ RS-232 mode

bool wirrow_rs232_setup(char** prefix, const char* line) {
    // Null starts the dialogue with the baud rate; each later call brings one answer. True is
    // returned only when the port is running.
    if (line == nullptr) {
        wirrow_rs232_setting = WIRROW_RS232_SETTING_NONE;
        wirrow_rs232_line_prompt(rs232_line, WIRROW_RS232_SETTING_BAUDRATE, prefix);
        wirrow_rs232_setting = WIRROW_RS232_SETTING_BAUDRATE;
        return false;
    }
    // Refuses a line that arrives while no question is open.
    if (wirrow_rs232_setting < WIRROW_RS232_SETTING_BAUDRATE || wirrow_rs232_setting >= WIRROW_RS232_SETTING_DONE)
        return false;
    // An invalid answer leaves the question (still in the buffer) pending.
    if (line[0] != '\0' && !wirrow_rs232_line_answer(rs232_line, wirrow_rs232_setting, line)) return false;
    // Stepping by one relies on the questions having consecutive values, from the baud rate to
    // flow control as the last.
    if (wirrow_rs232_setting != WIRROW_RS232_SETTING_HWFLOWCTL) {
        wirrow_rs232_setting = static_cast<wirrow_rs232_setting_t>(wirrow_rs232_setting + 1);
        wirrow_rs232_line_prompt(rs232_line, wirrow_rs232_setting, prefix);
        return false;
    }
    wirrow_rs232_setting = WIRROW_RS232_SETTING_DONE;
    wirrow_rs232_line_configure(rs232_line);
    // Transceiver on: receivers enabled, charge pump and drivers on.
    gpio_clear(GPIOB, GPIO5);
    gpio_set(GPIOC, GPIO15);
    // Enabled after the transceiver is on, so nothing is received or sent through it while it is
    // still off.
    wirrow_rs232_line_enable();
    // Further lines are refused until a null line opens the dialogue again.
    wirrow_rs232_setting = WIRROW_RS232_SETTING_NONE;
    *prefix = rs232_prompt;
    // The array is local but its labels are literals, which is enough as only the pointers are
    // kept. Without flow control the last two pins stay blank.
    const char* const rscan[5] = {"HV", "Rx", "Tx", wirrow_rs232_hwflowctl ? "RTS" : "",
                                  wirrow_rs232_hwflowctl ? "CTS" : ""};
    wirrow_rs232_line_show("RS-232", rscan);
    return true;
}

void wirrow_rs232_exit() {
    // The flow control pins are released whether or not they were in use. The transceiver goes off
    // after the USART, with both control levels opposite to those set in setup.
    wirrow_rs232_line_release(true);
    gpio_set(GPIOB, GPIO5);
    gpio_clear(GPIOC, GPIO15);
}

// The action command takes a handler without a line argument, so this function supplies the RS-232
// one.
bool wirrow_rs232_action(const char* action, uint32_t repetition, bool perform) {
    return wirrow_rs232_line_action(rs232_line, action, repetition, perform);
}

}  // namespace

void wirrow_rs232_line_actions(const wirrow_rs232_line_t& line, char* argument,
                               wirrow_global_action_handler_t handler) {
    checked_actions = 0;
    last_read_action = 0;
    performed_actions = 0;
    wirrow_global_action_command(argument, handler, wirrow_uart_print_actions, true);
    // A read cut short by a key may leave the receiver on: off between
    // frames, and whatever came in nobody reads.
    if (line.listen == nullptr) return;
    deafen(line);
    (void)status();
    (void)usart_recv(USART2);
}

namespace {

void wirrow_rs232_command_actions(void* argument) {
    wirrow_rs232_line_actions(rs232_line, static_cast<char*>(argument), wirrow_rs232_action);
}

void wirrow_rs232_command_receive(void* argument) {
    wirrow_rs232_line_receive(rs232_line, static_cast<const char*>(argument));
}

void wirrow_rs232_command_transmit(void* argument) {
    wirrow_rs232_line_transmit(rs232_line, static_cast<const char*>(argument));
}

void wirrow_rs232_command_transceive(void*) { wirrow_rs232_line_transceive(rs232_line); }

void wirrow_rs232_command_error(void*) { wirrow_rs232_line_error(rs232_line); }

const menu_command_t wirrow_rs232_commands[] = {
    {'a', "action", "perform protocol actions", MENU_ARGUMENT_STRING, "[actions]", wirrow_rs232_command_actions},
    {'r', "receive", "show incoming data [in hexadecimal or binary]", MENU_ARGUMENT_STRING, "[hex|bin]",
     wirrow_rs232_command_receive},
    {'t', "transmit", "transmit ASCII text (empty for CR+LF)", MENU_ARGUMENT_STRING, "[text]",
     wirrow_rs232_command_transmit},
    {'x', "transceive", "transmit and receive data", MENU_ARGUMENT_NONE, nullptr, wirrow_rs232_command_transceive},
    {'e', "error", "verify incoming transmission for errors", MENU_ARGUMENT_NONE, nullptr,
     wirrow_rs232_command_error},
};

}  // namespace

const wirrow_mode_t wirrow_rs232_mode = {
    "rs232",
    "Recommended Standard 232",
    true,
    wirrow_rs232_setup,
    wirrow_rs232_commands,
    sizeof(wirrow_rs232_commands) / sizeof(wirrow_rs232_commands[0]),
    wirrow_rs232_exit,
};

}  // namespace fw
