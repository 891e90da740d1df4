#include "lib/wirrow_uart.h"

#include <cstdlib>
#include <cstring>

#include "global.h"
#include "lib/print.h"
#include "lib/usart_enhanced.h"
#include "lib/wirrow_global.h"
#include "lib/wirrow_oled.h"
#include "platform/dwt.h"
#include "platform/gpio.h"
#include "platform/mmio.h"
#include "platform/rcc.h"
#include "platform/usart.h"

namespace fw {

namespace {

// Setup steps through these by adding 1, so the numeric order is the order of the questions. The
// drive question must stay last, as setup ends the dialogue there.
enum wirrow_uart_setting_t : uint8_t {
    WIRROW_UART_SETTING_NONE = 0,
    WIRROW_UART_SETTING_BAUDRATE = 1,
    WIRROW_UART_SETTING_DATABITS = 2,
    WIRROW_UART_SETTING_PARITY = 3,
    WIRROW_UART_SETTING_STOPBITS = 4,
    WIRROW_UART_SETTING_HWFLOWCTL = 5,
    WIRROW_UART_SETTING_DRIVE = 6,
    WIRROW_UART_SETTING_DONE = 7,
};

constexpr uint32_t kBaudMin = 1200;
// Also stops the parser early, which keeps its running value from overflowing.
constexpr uint32_t kBaudMax = 2000000;

// Settings survive mode changes as the next dialogue's defaults.
wirrow_uart_setting_t wirrow_uart_setting = WIRROW_UART_SETTING_NONE;
uint32_t wirrow_uart_baudrate = 115200;
uint8_t wirrow_uart_databits = 8;
usart_enhanced_parity_t wirrow_uart_parity = USART_ENHANCED_PARITY_NONE;
uint32_t wirrow_uart_stopbits = USART_STOPBITS_1;
bool wirrow_uart_hwflowctl = false;
bool wirrow_uart_drive = true;  // push-pull; false: open-drain
// Matters only in open-drain drive, where it selects the embedded pull-ups over external ones.
bool wirrow_uart_pullup = false;

char uart_prompt[] = "UART";

// The stop-bit codes in the order of the dialogue's choices '1'..'4'.
constexpr uint32_t kStopBitChoices[4] = {USART_STOPBITS_0_5, USART_STOPBITS_1, USART_STOPBITS_1_5, USART_STOPBITS_2};

// A key ends a wait within this.
constexpr uint32_t kKeyCheckUs = 1000;

uint32_t status() { return platform::mmio_read32(USART_SR(USART3)); }

// Returns the last status read. A key can end the wait, so the caller must still test for its
// flag.
uint32_t wait_for(uint32_t flags) { return wirrow_uart_wait_for(USART3, flags); }

// Removes the key that ended a command, so that it doesn't turn up in the next command line.
void drop_pending_key() {
    if (user_input_available) (void)user_input_get();
}

// Looks up the stored code to show the current choice. One stop bit sits at index 1 and gives '2',
// which is also the fallback for an unknown code.
char stopbits_choice() {
    for (unsigned i = 0; i < 4; ++i)
        if (kStopBitChoices[i] == wirrow_uart_stopbits) return static_cast<char>('1' + i);
    return '2';
}

char drive_choice() { return wirrow_uart_drive ? '1' : (wirrow_uart_pullup ? '2' : '3'); }

// A one-character answer, or 0.
char single(const char* line) { return line[0] != '\0' && line[1] == '\0' ? line[0] : '\0'; }

// The baud rate the line starts with (atoi's reading, saturating), if in range.
bool parse_baudrate(const char* line, uint32_t* baud) {
    while (*line == ' ' || (*line >= '\t' && *line <= '\r')) ++line;
    // A plus sign is accepted, but a minus sign fails the digit test below, as does an empty
    // number.
    if (*line == '+') ++line;
    uint32_t value = 0;
    if (*line < '0' || *line > '9') return false;
    // Stops at the first non-digit, so "9600 baud" reads as 9600.
    for (; *line >= '0' && *line <= '9'; ++line) {
        value = value * 10 + static_cast<uint32_t>(*line - '0');
        // Checked after each digit: a value that passed is at most 2000000, so the next step
        // reaches at most 20000009 and fits 32 bits. "2000001" fails at its last digit.
        if (value > kBaudMax) return false;
    }
    // A rate below the minimum, such as 1199, leaves the stored rate untouched, since it is
    // written only after this test.
    if (value < kBaudMin) return false;
    *baud = value;
    return true;
}

// Prints the choices straight away, but leaves the question in the shared buffer for the caller to
// show with the current value in brackets. A setting without a question leaves the prefix
// unchanged.
void prompt(char** prefix, wirrow_uart_setting_t setting) {
    switch (setting) {
        case WIRROW_UART_SETTING_BAUDRATE:
            snprintf(wirrow_global_string, sizeof(wirrow_global_string), "baud rate in bps (1200-2000000) [%u]",
                     wirrow_uart_baudrate);
            break;
        case WIRROW_UART_SETTING_DATABITS:
            snprintf(wirrow_global_string, sizeof(wirrow_global_string), "data bits (5-8) [%u]",
                     wirrow_uart_databits);
            break;
        case WIRROW_UART_SETTING_PARITY:
            printf("1) none\n2) even\n3) odd\n4) mark\n5) space\n");
            // The stored parity counts from 0 and the choices from 1.
            snprintf(wirrow_global_string, sizeof(wirrow_global_string), "parity (1,2,3,4,5) [%u]",
                     static_cast<unsigned>(wirrow_uart_parity) + 1);
            break;
        case WIRROW_UART_SETTING_STOPBITS:
            printf("1) 0.5\n2) 1\n3) 1.5\n4) 2\n");
            snprintf(wirrow_global_string, sizeof(wirrow_global_string), "stop bits (1,2,3,4) [%c]",
                     stopbits_choice());
            break;
        case WIRROW_UART_SETTING_HWFLOWCTL:
            printf("1) no flow control\n2) RTS/CTS hardware flow control\n");
            snprintf(wirrow_global_string, sizeof(wirrow_global_string), "flow control (1,2) [%c]",
                     wirrow_uart_hwflowctl ? '2' : '1');
            break;
        case WIRROW_UART_SETTING_DRIVE:
            printf("1) push-pull (3.3V)\n2) open-drain, with embedded pull-up resistors (2kO)\n"
                   "3) open-drain, with external pull-up resistors\n");
            snprintf(wirrow_global_string, sizeof(wirrow_global_string), "drive mode (1,2,3) [%c]", drive_choice());
            break;
        default: return;
    }
    *prefix = wirrow_global_string;
}

// Stores a valid answer to the pending question; false leaves it pending.
bool answer(const char* line) {
    // Becomes 0 for an empty or longer line, which fails each range test below. The baud rate
    // reads the whole line instead.
    const char c = single(line);
    switch (wirrow_uart_setting) {
        case WIRROW_UART_SETTING_BAUDRATE: return parse_baudrate(line, &wirrow_uart_baudrate);
        case WIRROW_UART_SETTING_DATABITS:
            if (c < '5' || c > '8') return false;
            wirrow_uart_databits = static_cast<uint8_t>(c - '0');
            return true;
        case WIRROW_UART_SETTING_PARITY:
            if (c < '1' || c > '5') return false;
            // Turns '1' to '5' into 0 to 4, so the parity enum must keep the order of the printed
            // choices: none, even, odd, mark, space.
            wirrow_uart_parity = static_cast<usart_enhanced_parity_t>(c - '1');
            return true;
        case WIRROW_UART_SETTING_STOPBITS:
            if (c < '1' || c > '4') return false;
            wirrow_uart_stopbits = kStopBitChoices[c - '1'];
            return true;
        case WIRROW_UART_SETTING_HWFLOWCTL:
            if (c != '1' && c != '2') return false;
            wirrow_uart_hwflowctl = c == '2';
            return true;
        case WIRROW_UART_SETTING_DRIVE:
            if (c < '1' || c > '3') return false;
            // Choice 1 sets push-pull alone, 2 sets the pull-up flag alone, and 3 clears both.
            wirrow_uart_drive = c == '1';
            wirrow_uart_pullup = c == '2';
            return true;
        default: return false;
    }
}

// Brings USART3 up from the stored settings. Its clock must run before its registers are written,
// and the reset pulse clears what an earlier session left there.
void hardware_setup() {
    rcc_periph_clock_enable(RCC_AFIO);
    rcc_periph_clock_enable(RCC_USART3);
    rcc_periph_reset_pulse(RST_USART3);
    usart_set_baudrate(USART3, wirrow_uart_baudrate);
    (void)usart_enhanced_config(USART3, wirrow_uart_databits, wirrow_uart_parity);
    usart_set_stopbits(USART3, wirrow_uart_stopbits);
    usart_set_flow_control(USART3, wirrow_uart_hwflowctl ? USART_FLOWCONTROL_RTS_CTS : USART_FLOWCONTROL_NONE);
    usart_set_mode(USART3, USART_MODE_TX_RX);

    rcc_periph_clock_enable(RCC_GPIOB);
    const uint8_t tx = wirrow_uart_drive ? GPIO_CNF_OUTPUT_ALTFN_PUSHPULL : GPIO_CNF_OUTPUT_ALTFN_OPENDRAIN;
    gpio_set_mode(GPIOB, GPIO_MODE_OUTPUT_10_MHZ, tx, GPIO10);
    // Inputs pull up against a push-pull peer; open-drain lines have their
    // pull-ups on the board or outside.
    uint16_t inputs = GPIO11;
    // RTS and CTS are claimed only with flow control; CTS then gets the same input setting as RX.
    if (wirrow_uart_hwflowctl) {
        // RTS stays open-drain in both drives, as on the RS-232 side.
        gpio_set_mode(GPIOB, GPIO_MODE_OUTPUT_10_MHZ, GPIO_CNF_OUTPUT_ALTFN_OPENDRAIN, GPIO14);
        inputs |= GPIO13;
    }
    if (wirrow_uart_drive) {
        // For a pulled input the output level selects the direction, so setting the bits first
        // makes these pull-ups from the start.
        gpio_set(GPIOB, inputs);
        gpio_set_mode(GPIOB, GPIO_MODE_INPUT, GPIO_CNF_INPUT_PULL_UPDOWN, inputs);
    } else {
        // Floating, so that the pull-up voltage of an open-drain line is set by its resistors and
        // not by the chip's own pull-up.
        gpio_set_mode(GPIOB, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, inputs);
    }
    if (!wirrow_uart_drive && wirrow_uart_pullup) {
        (void)wirrow_embedded_pullup(true);
        printf("use LV to set pull-up voltage\n");
    }
    // Enabled last, once the format and the pins are in place.
    usart_enable(USART3);
    wirrow_led_blue_off();
}

// Writes all the I/O labels, blanks included, because the array is shared and could still show
// another mode's pins.
void show_mode(char** prefix) {
    *prefix = uart_prompt;
    wirrow_oled_text_left("UART");
    static const char* const kPower[4] = {"GND", "5V", "3V3", "LV"};
    for (unsigned pin = 0; pin < 4; ++pin) wirrow_global_pinout_io[pin] = kPower[pin];
    wirrow_global_pinout_io[4] = "Rx";
    wirrow_global_pinout_io[5] = "Tx";
    wirrow_global_pinout_io[6] = wirrow_uart_hwflowctl ? "RTS" : "";
    wirrow_global_pinout_io[7] = wirrow_uart_hwflowctl ? "CTS" : "";
    wirrow_global_pinout_io[8] = "";
    wirrow_global_pinout_io[9] = "";
    if (wirrow_full) {
        wirrow_global_pinout_rscan[0] = "HV";
        for (unsigned pin = 1; pin < 5; ++pin) wirrow_global_pinout_rscan[pin] = "";
    }
    wirrow_oled_text_pinout(wirrow_global_pinout_io, true);
    wirrow_oled_update();
}


}  // namespace

// Public because RS-485 mode accepts the same actions and prints this help too.
void wirrow_uart_print_actions() {
    printf("available actions (separated by space or ,):\n");
    printf("0\twrite decimal value\n");
    printf("0x0\twrite hexadecimal value\n");
    printf("0b0\twrite binary value\n");
    printf("\"a\"/'a'\twrite ASCII characters\n");
    printf("r\tread value\n");
    printf("u/m\twait 1 us/ms\n");
    printf(":n\trepeat action n times\n");
}

namespace {

// The setup dialogue (line null when the mode is entered); true once the
// last answer has configured the hardware.
bool wirrow_uart_setup(char** prefix, const char* line) {
    if (line == nullptr) {
        wirrow_uart_setting = WIRROW_UART_SETTING_NONE;
        prompt(prefix, WIRROW_UART_SETTING_BAUDRATE);
        wirrow_uart_setting = WIRROW_UART_SETTING_BAUDRATE;
        return false;
    }
    // A line with no question pending is ignored.
    if (wirrow_uart_setting < WIRROW_UART_SETTING_BAUDRATE || wirrow_uart_setting >= WIRROW_UART_SETTING_DONE)
        return false;
    // An invalid answer leaves the question (still in the buffer) pending.
    if (line[0] != '\0' && !answer(line)) return false;
    if (wirrow_uart_setting != WIRROW_UART_SETTING_DRIVE) {
        // For example, a valid parity answer moves 3 to 4 and prompts for stop bits.
        wirrow_uart_setting = static_cast<wirrow_uart_setting_t>(wirrow_uart_setting + 1);
        prompt(prefix, wirrow_uart_setting);
        return false;
    }
    wirrow_uart_setting = WIRROW_UART_SETTING_DONE;
    // Runs once all answers are stored, so a dialogue left half-way has not touched the USART.
    hardware_setup();
    wirrow_uart_setting = WIRROW_UART_SETTING_NONE;
    show_mode(prefix);
    return true;
}

// Releases USART3 and its pins; copes with a dialogue left half-way.
void wirrow_uart_exit() {
    usart_disable(USART3);
    rcc_periph_clock_disable(RCC_USART3);
    gpio_set_mode(GPIOB, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, GPIO10);
    gpio_set_mode(GPIOB, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, GPIO11);
    gpio_set_mode(GPIOB, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, GPIO14);
    gpio_set_mode(GPIOB, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, GPIO13);
    (void)wirrow_embedded_pullup(false);
}

}  // namespace

// Waits without a time limit for one of the flags or a key, and returns the last status. A flag
// already set wins over a pending key, since the status is read before the key is looked at. The
// key is left in the queue.
uint32_t wirrow_uart_wait_for(uint32_t usart, uint32_t flags) {
    uint32_t sr = platform::mmio_read32(USART_SR(usart));
    while ((sr & flags) == 0 && !user_input_available)
        sr = platform::poll_until_any(USART_SR(usart), flags, dwt_cycles_in_us(kKeyCheckUs));
    return sr;
}

namespace {

// One character in with its error report, or out with its report line; a
// key press ends the wait.
void wirrow_uart_read() {
    printf("read: ");
    // After a key the reads report at once, even with a character waiting.
    if (user_input_available || (wait_for(USART_SR_RXNE) & USART_SR_RXNE) == 0) {
        printf("\n");  // a key: it stays in the queue
        return;
    }
    wirrow_led_blue_pulse(100);
    // Reading the data clears NE and FE: take them first.
    const uint32_t sr = status();
    const uint8_t c = usart_enhanced_recv(USART3);
    const char* error = "no";
    if (sr & USART_SR_NE) error = "noise";
    else if (sr & USART_SR_FE) error = "framing";
    else if (usart_enhanced_parity_error(USART3)) error = "parity";
    printf("'%c'/0x%02x(%s error)\n", c, c, error);
}

// Sends once the transmit register is empty, and prints the line only for a byte that was really
// handed over. It doesn't wait for the byte to leave the pin.
void wirrow_uart_write(uint8_t value) {
    if ((wait_for(USART_SR_TXE) & USART_SR_TXE) == 0) return;  // a key: dropped
    wirrow_led_blue_pulse(100);
    usart_enhanced_send(USART3, value);
    printf("write: '%c'/0x%02x\n", value, value);
}

// The mode's action handler (see wirrow_global_actions).
bool wirrow_uart_action(const char* action, uint32_t repetition, bool perform) {
    const wirrow_global_action_t parsed = wirrow_global_action_parse(action);
    if (!perform) return parsed.kind != WIRROW_GLOBAL_ACTION_OTHER;
    switch (parsed.kind) {
        case WIRROW_GLOBAL_ACTION_VALUE:
            for (uint32_t i = 0; i < repetition && !wirrow_global_repeat_stops(i); ++i)
                wirrow_uart_write(static_cast<uint8_t>(parsed.value));
            break;
        case WIRROW_GLOBAL_ACTION_TEXT:
            for (uint32_t i = 0; i < repetition && !wirrow_global_repeat_stops(i); ++i)
                for (uint32_t j = 0; j < parsed.length; ++j) wirrow_uart_write(static_cast<uint8_t>(parsed.text[j]));
            break;
        case WIRROW_GLOBAL_ACTION_READ:
            for (uint32_t i = 0; i < repetition && !wirrow_global_repeat_stops(i); ++i) wirrow_uart_read();
            break;
        case WIRROW_GLOBAL_ACTION_WAIT_US:
        case WIRROW_GLOBAL_ACTION_WAIT_MS: (void)wirrow_global_action_wait(parsed.kind, repetition); break;
        case WIRROW_GLOBAL_ACTION_OTHER: return false;
    }
    return true;
}

void wirrow_uart_command_actions(void* argument) {
    wirrow_global_action_command(static_cast<char*>(argument), wirrow_uart_action, wirrow_uart_print_actions, true);
}

// Prints incoming bytes until a key is pressed, without checking for errors. The byte 0x41 shows
// as "A" by default, "41 " in hex and "01000001 " in binary; an unknown argument ends the command
// before it listens.
void wirrow_uart_command_receive(void* argument) {
    const char* display = static_cast<const char*>(argument);
    const char* format = "%c";
    if (display == nullptr || display[0] == '\0') {
        format = "%c";
    } else if (std::strcmp(display, "h") == 0 || std::strcmp(display, "hex") == 0) {
        format = "%02x ";
    } else if (std::strcmp(display, "b") == 0 || std::strcmp(display, "bin") == 0) {
        format = "%08b ";
    } else {
        printf("malformed argument\n");
        return;
    }
    printf("press any key to exit\n");
    while (!user_input_available) {
        // A wait ended by a key brings no data, and the loop condition then ends the command.
        if ((wait_for(USART_SR_RXNE) & USART_SR_RXNE) == 0) continue;
        const uint8_t c = usart_enhanced_recv(USART3);
        wirrow_led_blue_pulse(100);
        printf(format, c);
    }
    drop_pending_key();
    printf("\n");
}

// Sends and echoes the text, or CR+LF when the argument is null or empty. A key stops it between
// characters.
void wirrow_uart_command_transmit(void* argument) {
    const char* text = static_cast<const char*>(argument);
    const bool line_end = text == nullptr || text[0] == '\0';
    if (line_end) text = "\r\n";
    printf("press any key to exit\n");
    for (const char* c = text; *c != '\0' && !user_input_available; ++c) {
        // A key came while the transmitter was busy: this character is neither echoed nor sent.
        if ((wait_for(USART_SR_TXE) & USART_SR_TXE) == 0) break;
        printf("%c", *c);
        wirrow_led_blue_pulse(100);
        usart_enhanced_send(USART3, static_cast<uint8_t>(*c));
    }
    drop_pending_key();
    // The CR+LF case has already echoed its own line end.
    if (!line_end) printf("\n");
}

// Passes keys to the line and received bytes to the terminal in one loop. Any key may be meant for
// the peer, so a run of escapes ends it instead of a single key.
void wirrow_uart_command_transceive(void*) {
    constexpr char kEscape = 0x1B;
    printf("press 5 times escape to exit\n");
    unsigned escapes = 0;
    char last = 0;
    while (true) {
        if (user_input_available) {
            const char c = user_input_get();
            if (c == kEscape) {
                // Counts consecutive escapes: the first gives 1 and the fifth 5, which exits
                // without being sent. The four before it do go out. Another key in between makes
                // the next escape count as 1 again.
                escapes = last == kEscape ? escapes + 1 : 1;
                if (escapes > 4) {
                    printf("\n");
                    return;
                }
            }
            // Another key while the transmitter is busy drops this one.
            if (wait_for(USART_SR_TXE) & USART_SR_TXE) {
                usart_enhanced_send(USART3, static_cast<uint8_t>(c));
                wirrow_led_blue_pulse(100);
            }
            // Recorded even when the key was dropped, so that the escape count follows what was
            // typed.
            last = c;
        }
        // This wait also ends at a key, which takes the loop back to the sending half; a silent
        // peer therefore doesn't block typing.
        if (wait_for(USART_SR_RXNE) & USART_SR_RXNE) {
            const uint8_t c = usart_enhanced_recv(USART3);
            wirrow_led_blue_pulse(100);
            printf("%c", c);
        }
    }
}

// Repeats the single read with its error report. The key that ends the last wait leaves an empty
// "read:" line and is then removed.
void wirrow_uart_command_error(void*) {
    printf("press any key to exit\n");
    while (!user_input_available) wirrow_uart_read();
    drop_pending_key();
}

// Letters, names and argument hints match RS-485 mode's table, so that both modes are used in the
// same way.
const menu_command_t wirrow_uart_commands[] = {
    {'a', "action", "perform protocol actions", MENU_ARGUMENT_STRING, "[actions]", wirrow_uart_command_actions},
    {'r', "receive", "show incoming data [in hexadecimal or binary]", MENU_ARGUMENT_STRING, "[hex|bin]",
     wirrow_uart_command_receive},
    {'t', "transmit", "transmit ASCII text (empty for CR+LF)", MENU_ARGUMENT_STRING, "[text]",
     wirrow_uart_command_transmit},
    {'x', "transceive", "transmit and receive data", MENU_ARGUMENT_NONE, nullptr, wirrow_uart_command_transceive},
    {'e', "error", "verify incoming transmission for errors", MENU_ARGUMENT_NONE, nullptr,
     wirrow_uart_command_error},
};

}  // namespace

// The number of commands is worked out from the table, so it follows when entries are added.
const wirrow_mode_t wirrow_uart_mode = {
    "uart",
    "Universal Asynchronous Receiver-Transmitter",
    false,
    wirrow_uart_setup,
    wirrow_uart_commands,
    sizeof(wirrow_uart_commands) / sizeof(wirrow_uart_commands[0]),
    wirrow_uart_exit,
};

}  // namespace fw
