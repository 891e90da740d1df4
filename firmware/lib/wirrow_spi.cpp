#include "lib/wirrow_spi.h"

#include <cstdlib>
#include <cstring>

#include "global.h"
#include "lib/print.h"
#include "lib/serprog.h"
#include "lib/uart.h"
#include "lib/wirrow_global.h"
#include "lib/wirrow_oled.h"
#include "platform/dwt.h"
#include "platform/gpio.h"
#include "platform/mmio.h"
#include "platform/rcc.h"
#include "platform/spi.h"

namespace fw {

namespace {

// Settings: kept across mode changes as the next dialogue's defaults.
wirrow_spi_setting_t wirrow_spi_setting = WIRROW_SPI_SETTING_NONE;
bool wirrow_spi_duplex = true;
// Code 1 gives 36 MHz >> 2, or 9 MHz. The dialogue shows code + 1, so this default appears as
// choice 2.
uint8_t wirrow_spi_baudrate = 1;  // divider code: 36 MHz >> (code + 1)
uint8_t wirrow_spi_databits = 8;
bool wirrow_spi_bitorder = true;  // most significant bit first
uint8_t wirrow_spi_standard_mode = 0;
bool wirrow_spi_drive = true;  // push-pull
// Matters only in open-drain drive; push-pull leaves the embedded pull-ups off whatever this
// holds.
bool wirrow_spi_pullup = true;

char spi_prompt[] = "SPI";

constexpr uint16_t kMiso = GPIO14, kSck = GPIO13, kMosi = GPIO15, kSs = GPIO12;

// Used for the clock and data pins, which the SPI drives itself. Slave select is driven by
// software and needs the plain output variants instead.
uint8_t alternate_output_cnf() {
    return wirrow_spi_drive ? GPIO_CNF_OUTPUT_ALTFN_PUSHPULL : GPIO_CNF_OUTPUT_ALTFN_OPENDRAIN;
}

// False when SPI2 stayed busy past any frame's length: a dead peripheral.
bool wait_not_busy() {
    const uint32_t sr =
        platform::poll_until_equal(SPI_SR(SPI2), SPI_SR_BSY, 0, dwt_cycles_in_us(SPI_FRAME_TIMEOUT_US));
    return (sr & SPI_SR_BSY) == 0;
}

// A frame as it went or came; one whose wait ran out is an error, and a
// read that got none shows no value at all.
void print_frame(const char* what, uint16_t value, bool ok = true) {
    const char* error = ok ? "" : " (error)";
    if (wirrow_spi_databits == 16) printf("%s: 0x%04x%s\n", what, value, error);
    else printf("%s: 0x%02x%s\n", what, value & 0xFFu, error);
}

void print_failed_read() { printf("read: (error)\n"); }

// The format must hold exactly one conversion, %c or %u, for the current value shown in brackets.
// The text stays in the shared buffer, which setup hands out as the prompt.
void prompt(const char* format, unsigned value) {
    snprintf(wirrow_global_string, sizeof(wirrow_global_string), format, value);
}

void ask_duplex() {
    printf("1) full-duplex\n");
    printf("2) bidirectional\n");
    prompt("duplex mode (1,2) [%c]", wirrow_spi_duplex ? '1' : '2');
}

void ask_frequency() {
    // The shift truncates: choice 1 prints 18000 kHz and choice 8 prints 140 kHz, for an actual
    // 140.625.
    for (unsigned n = 1; n <= 8; ++n) printf("%u) %u kHz\n", n, 36000u >> n);
    prompt("frequency (1-8) [%u]", wirrow_spi_baudrate + 1u);
}

void ask_databits() { prompt("data frame width in bits (8,16) [%u]", wirrow_spi_databits); }

void ask_bitorder() {
    printf("1) most significant bit first\n");
    printf("2) least significant bit first\n");
    prompt("data frame bit order (1,2) [%c]", wirrow_spi_bitorder ? '1' : '2');
}

void ask_mode() {
    printf("1) mode 0 (clock polarity: idle low, clock phase: sample data on rising edge)\n");
    printf("2) mode 1 (clock polarity: idle low, clock phase: sample data on falling edge)\n");
    printf("3) mode 2 (clock polarity: idle high, clock phase: sample data on falling edge)\n");
    printf("4) mode 3 (clock polarity: idle high, clock phase: sample data on rising edge)\n");
    prompt("mode (1,2,3,4) [%u]", wirrow_spi_standard_mode + 1u);
}

void ask_drive() {
    printf("1) push-pull (3.3V)\n");
    printf("2) open-drain, with embedded pull-up resistors (2kO)\n");
    printf("3) open-drain, with external pull-up resistors\n");
    // The pull-up flag is looked at only for open-drain, so the default of push-pull with the flag
    // set shows choice 1.
    prompt("drive mode (1,2,3) [%c]", wirrow_spi_drive ? '1' : (wirrow_spi_pullup ? '2' : '3'));
}

// The questions in the order they are asked: the longest valid answer,
// which values are valid, where a valid one goes.
struct Question {
    // Bounds the text before it is converted, which also keeps the number small enough for atoi.
    size_t max_length;
    bool (*valid)(int value);
    void (*store)(int value);
};
// Indexed by the setting minus the first one, so the order must match the setting enum. 0 must
// stay invalid in each entry, as setup uses it for an answer that is too long.
const Question kQuestions[] = {
    {1, [](int v) { return v == 1 || v == 2; }, [](int v) { wirrow_spi_duplex = v == 1; }},
    {1, [](int v) { return v >= 1 && v <= 8; }, [](int v) { wirrow_spi_baudrate = static_cast<uint8_t>(v - 1); }},
    {2, [](int v) { return v == 8 || v == 16; }, [](int v) { wirrow_spi_databits = static_cast<uint8_t>(v); }},
    {1, [](int v) { return v == 1 || v == 2; }, [](int v) { wirrow_spi_bitorder = v == 1; }},
    {1, [](int v) { return v >= 1 && v <= 4; }, [](int v) { wirrow_spi_standard_mode = static_cast<uint8_t>(v - 1); }},
    {1, [](int v) { return v >= 1 && v <= 3; },
     [](int v) {
         // Choice 1 gives push-pull without pull-ups, 2 open-drain with the embedded ones, and 3
         // clears both flags.
         wirrow_spi_drive = v == 1;
         wirrow_spi_pullup = v == 2;
     }},
};

// Prints the choices of a question and sets its prompt.
void ask(wirrow_spi_setting_t setting) {
    switch (setting) {
        case WIRROW_SPI_SETTING_DUPLEX: ask_duplex(); break;
        case WIRROW_SPI_SETTING_FREQUENCY: ask_frequency(); break;
        case WIRROW_SPI_SETTING_DATABITS: ask_databits(); break;
        case WIRROW_SPI_SETTING_BITORDER: ask_bitorder(); break;
        case WIRROW_SPI_SETTING_MODE: ask_mode(); break;
        case WIRROW_SPI_SETTING_DRIVE: ask_drive(); break;
        default: break;
    }
}

// `announce`: the reminder about the pull-ups' voltage, printed at the end
// of the dialogue but not when the settings come back after serprog.
void hardware_setup(bool announce) {
    rcc_periph_clock_enable(RCC_AFIO);
    rcc_periph_clock_enable(RCC_SPI2);
    spi_reset(SPI2);
    spi_set_baudrate_prescaler(SPI2, wirrow_spi_baudrate);
    spi_set_standard_mode(SPI2, wirrow_spi_standard_mode);
    if (wirrow_spi_databits == 8) spi_set_dff_8bit(SPI2);
    else spi_set_dff_16bit(SPI2);
    if (wirrow_spi_bitorder) spi_send_msb_first(SPI2);
    else spi_send_lsb_first(SPI2);
    rcc_periph_clock_enable(RCC_GPIOB);
    gpio_set_mode(GPIOB, GPIO_MODE_OUTPUT_50_MHZ, alternate_output_cnf(), kMosi);
    if (wirrow_spi_duplex) {
        spi_set_full_duplex_mode(SPI2);
        gpio_set_mode(GPIOB, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, kMiso);
    } else {
        // One data line on MOSI, its direction steered by the SPI's own
        // output enable: driven while writing, released while reading.
        spi_set_bidirectional_mode(SPI2);
    }
    gpio_set_mode(GPIOB, GPIO_MODE_OUTPUT_50_MHZ, alternate_output_cnf(), kSck);
    // The SPI ignores its NSS pin and sees itself unselected: it stays master.
    spi_enable_software_slave_management(SPI2);
    spi_set_nss_high(SPI2);
    gpio_set(GPIOB, kSs);
    gpio_set_mode(GPIOB, GPIO_MODE_OUTPUT_50_MHZ,
                  wirrow_spi_drive ? GPIO_CNF_OUTPUT_PUSHPULL : GPIO_CNF_OUTPUT_OPENDRAIN, kSs);
    spi_set_master_mode(SPI2);
    spi_enable(SPI2);
    if (!wirrow_spi_drive && wirrow_spi_pullup) {
        (void)wirrow_embedded_pullup(true);
        if (announce) printf("use LV to set pull-up voltage\n");
    }
}

// Rewrites all the I/O labels, because the array is shared and may still hold another mode's.
void show_pinout() {
    static const char* const io_labels[10] = {"GND", "5V", "3V3", "LV", "", "", "MISO", "SCK", "MOSI", "SS"};
    for (unsigned pin = 0; pin < 10; ++pin) wirrow_global_pinout_io[pin] = io_labels[pin];
    // The one data line runs on the MOSI pin, so its label names both directions and the MISO
    // label goes blank.
    if (!wirrow_spi_duplex) {
        wirrow_global_pinout_io[6] = "";
        wirrow_global_pinout_io[8] = "MOSIMISO";
    }
    if (wirrow_full) {
        wirrow_global_pinout_rscan[0] = "HV";
        for (unsigned pin = 1; pin < 5; ++pin) wirrow_global_pinout_rscan[pin] = "";
    }
    wirrow_oled_text_pinout(wirrow_global_pinout_io, true);
    wirrow_oled_update();
}

void wirrow_spi_write(uint16_t value);

void read_frame() {
    if (wirrow_spi_duplex) {
        wirrow_spi_write(0xFFFF);
        return;
    }
    wirrow_led_blue_pulse(100);
    uint16_t frame = 0;
    if (spi_bidirectional_read_frame(SPI2, frame)) print_frame("read", frame);
    else print_failed_read();
}

void print_actions() {
    printf("available actions (separated by space or ,):\n");
    printf("[/]\tselect/deselect slave\n");
    printf("0\twrite decimal value\n");
    printf("0x0\twrite hexadecimal value\n");
    printf("0b0\twrite binary value\n");
    printf("\"a\"/'a'\twrite ASCII characters\n");
    printf("r\tread value\n");
    printf("u/m\twait 1 us/ms\n");
    printf(":n\trepeat action n times\n");
}

const char* link_name(user_input_link_t link) { return link == USER_INPUT_LINK_USB ? "usb" : "uart"; }

const char* end_text(serprog_end_t end) {
    switch (end) {
        case SERPROG_END_PORT_CLOSED: return "port closed";
        case SERPROG_END_SILENCE: return "programmer silent";
        case SERPROG_END_NO_PROGRAMMER: return "no programmer";
        case SERPROG_END_KEY: return "key pressed";
        case SERPROG_END_HOST_STALLED: return "host stopped reading";
    }
    return "";
}

bool wirrow_spi_setup(char** prefix, const char* line) {
    *prefix = wirrow_global_string;
    if (line == nullptr) {
        wirrow_spi_setting = WIRROW_SPI_SETTING_DUPLEX;
        ask(wirrow_spi_setting);
        return false;
    }
    if (wirrow_spi_setting < WIRROW_SPI_SETTING_DUPLEX || wirrow_spi_setting > WIRROW_SPI_SETTING_DRIVE) return false;
    const Question& question = kQuestions[wirrow_spi_setting - WIRROW_SPI_SETTING_DUPLEX];
    // An empty answer keeps the value; an invalid one asks again.
    if (line[0] != '\0') {
        const int value = std::strlen(line) <= question.max_length ? std::atoi(line) : 0;
        if (!question.valid(value)) return false;
        question.store(value);
    }
    wirrow_spi_setting = static_cast<wirrow_spi_setting_t>(wirrow_spi_setting + 1);
    if (wirrow_spi_setting != WIRROW_SPI_SETTING_DONE) {
        ask(wirrow_spi_setting);
        return false;
    }
    hardware_setup(true);
    wirrow_led_blue_off();
    wirrow_spi_setting = WIRROW_SPI_SETTING_NONE;
    *prefix = spi_prompt;
    wirrow_oled_text_left("SPI");
    show_pinout();
    return true;
}

// The SPI registers are written before their clock stops. Floating the pins and switching the
// pull-ups off afterwards leaves the connector undriven for the next mode.
void wirrow_spi_exit() {
    spi_reset(SPI2);
    spi_disable(SPI2);
    rcc_periph_clock_disable(RCC_SPI2);
    gpio_set_mode(GPIOB, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, kSck);
    gpio_set_mode(GPIOB, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, kSs);
    gpio_set_mode(GPIOB, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, kMiso);
    gpio_set_mode(GPIOB, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, kMosi);
    (void)wirrow_embedded_pullup(false);
}

// One frame out (and, in full-duplex, one in), with its report lines.
void wirrow_spi_write(uint16_t value) {
    if (wirrow_spi_databits == 8) value &= 0xFF;
    wirrow_led_blue_pulse(100);
    const uint32_t sr =
        platform::poll_until_any(SPI_SR(SPI2), SPI_SR_TXE, dwt_cycles_in_us(SPI_FRAME_TIMEOUT_US));
    bool sent = false;
    if (sr & SPI_SR_TXE) {
        (void)platform::mmio_read32(SPI_DR(SPI2));  // a stale frame, not this one's answer
        sent = spi_send(SPI2, value);
    }
    print_frame("write", value, sent);
    if (!wirrow_spi_duplex || !sent) return;
    wirrow_led_blue_pulse(100);
    uint16_t answer = 0;
    if (spi_read(SPI2, answer)) print_frame("read", answer);
    else print_failed_read();
}

// The action handler for wirrow_global_actions.
bool wirrow_spi_action(const char* action, uint32_t repetition, bool perform) {
    const wirrow_global_action_t parsed = wirrow_global_action_parse(action);
    switch (parsed.kind) {
        case WIRROW_GLOBAL_ACTION_VALUE:
            // Kept to its low 16 bits; an 8-bit frame sends the low byte.
            if (perform)
                for (uint32_t i = 0; i < repetition && !wirrow_global_repeat_stops(i); ++i)
                    wirrow_spi_write(static_cast<uint16_t>(parsed.value));
            return true;
        case WIRROW_GLOBAL_ACTION_TEXT:
            if (perform)
                for (uint32_t i = 0; i < repetition && !wirrow_global_repeat_stops(i); ++i)
                    for (uint32_t c = 0; c < parsed.length; ++c) wirrow_spi_write(static_cast<uint8_t>(parsed.text[c]));
            return true;
        case WIRROW_GLOBAL_ACTION_READ:
            if (perform)
                for (uint32_t i = 0; i < repetition && !wirrow_global_repeat_stops(i); ++i) read_frame();
            return true;
        case WIRROW_GLOBAL_ACTION_WAIT_US:
        case WIRROW_GLOBAL_ACTION_WAIT_MS:
            if (perform) (void)wirrow_global_action_wait(parsed.kind, repetition);
            return true;
        case WIRROW_GLOBAL_ACTION_OTHER: break;
    }
    // "[" and "]", once whatever the repetition.
    if (action[0] == '\0' || action[1] != '\0' || (action[0] != '[' && action[0] != ']')) return false;
    if (perform) {
        const bool select = action[0] == '[';
        // The line changes once the last frame is out; a peripheral that
        // never finishes is reported, and the line still follows the user.
        const bool idle = wait_not_busy();
        printf(select ? "select slave%s\n" : "de-select slave%s\n", idle ? "" : " (error)");
        if (select) gpio_clear(GPIOB, kSs);
        else gpio_set(GPIOB, kSs);
    }
    return true;
}

void wirrow_spi_command_actions(void* argument) {
    wirrow_global_action_command(static_cast<char*>(argument), wirrow_spi_action, print_actions, false);
}

// The `serprog` command: the link it was typed on serves the serial flasher
// protocol until the programmer is done, then the mode's settings return.
void wirrow_spi_command_serprog(void*) {
    // The link the command came on is the programmer's until it is done.
    const user_input_link_t link = user_input_link();
    const user_input_link_t other = link == USER_INPUT_LINK_USB ? USER_INPUT_LINK_UART : USER_INPUT_LINK_USB;
    printf("serprog on %s until the programmer is done; a key on %s ends it\n", link_name(link), link_name(other));
    if (link == USER_INPUT_LINK_UART) uart_flush();
    const serprog_result_t result = serprog_run(link, wirrow_spi_baudrate, wirrow_spi_drive);
    hardware_setup(false);
    printf("serprog ended (%s): %u bytes received, %u bytes sent in %u ms\n", end_text(result.end), result.received,
           result.sent, result.active_ms);
}

const menu_command_t wirrow_spi_commands[] = {
    {'a', "action", "perform protocol actions", MENU_ARGUMENT_STRING, "[actions]", wirrow_spi_command_actions},
    {'s', "serprog", "hand this link to a flash programmer (flashrom -p serprog)", MENU_ARGUMENT_NONE, nullptr,
     wirrow_spi_command_serprog},
};

}  // namespace

const wirrow_mode_t wirrow_spi_mode = {
    "spi",
    "Serial Peripheral Interface",
    false,
    wirrow_spi_setup,
    wirrow_spi_commands,
    sizeof(wirrow_spi_commands) / sizeof(wirrow_spi_commands[0]),
    wirrow_spi_exit,
};

}  // namespace fw
