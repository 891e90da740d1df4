#include "lib/wirrow_rs485.h"

#include "lib/wirrow_rs232.h"
#include "lib/wirrow_uart.h"
#include "lib/wirrow_global.h"
#include "platform/gpio.h"
#include "platform/usart.h"

namespace fw {

namespace {

// The dialogue shares RS-232 mode's questions up to the stop bits, its last.
enum wirrow_rs485_setting_t : uint8_t {
    // These values are cast to RS-232 mode's setting type, so the questions must keep the same
    // numbers. The end marker is the exception: 5 means done here but flow control there, so it
    // must not be passed on as a question.
    WIRROW_RS485_SETTING_NONE = 0,
    WIRROW_RS485_SETTING_BAUDRATE = 1,
    WIRROW_RS485_SETTING_DATABITS = 2,
    WIRROW_RS485_SETTING_PARITY = 3,
    WIRROW_RS485_SETTING_STOPBITS = 4,
    WIRROW_RS485_SETTING_DONE = 5,
};
static_assert(static_cast<unsigned>(WIRROW_RS485_SETTING_STOPBITS) == WIRROW_RS232_SETTING_STOPBITS);

wirrow_rs485_setting_t wirrow_rs485_setting = WIRROW_RS485_SETTING_NONE;
uint32_t wirrow_rs485_baudrate = 115200;
// Word length with the parity bit counted in: 8 data bits plus even parity need 9 here.
uint8_t wirrow_rs485_databits = 8;
uint32_t wirrow_rs485_parity = USART_PARITY_NONE;
uint32_t wirrow_rs485_stopbits = USART_STOPBITS_1;

// Receiver enable is active low, driver enable active high.
void receiver(bool on) {
    if (on) gpio_clear(GPIOC, GPIO13);
    else gpio_set(GPIOC, GPIO13);
}

void driver(bool on) {
    if (on) gpio_set(GPIOC, GPIO14);
    else gpio_clear(GPIOC, GPIO14);
}

// The line code writes answers straight into the variables above through these pointers. The null
// entry leaves out the flow control question; `receiver` and `driver` fill the listen and talk
// hooks.
const wirrow_rs232_line_t rs485_line = {
    &wirrow_rs485_baudrate, &wirrow_rs485_databits, &wirrow_rs485_parity, &wirrow_rs485_stopbits,
    nullptr, receiver, driver,
};

char rs485_prompt[] = "RS-485/422";

// Returns true once the port is running and false while a question is pending. A null line starts
// the dialogue afresh; an empty one keeps the stored value and moves on.
bool wirrow_rs485_setup(char** prefix, const char* line) {
    if (line == nullptr) {
        wirrow_rs485_setting = WIRROW_RS485_SETTING_NONE;
        wirrow_rs232_line_prompt(rs485_line, WIRROW_RS232_SETTING_BAUDRATE, prefix);
        wirrow_rs485_setting = WIRROW_RS485_SETTING_BAUDRATE;
        return false;
    }
    // An answer that arrives with no question pending is ignored.
    if (wirrow_rs485_setting < WIRROW_RS485_SETTING_BAUDRATE || wirrow_rs485_setting >= WIRROW_RS485_SETTING_DONE)
        return false;
    const auto question = static_cast<wirrow_rs232_setting_t>(wirrow_rs485_setting);
    // A rejected answer returns before the state advances, so the same question stays pending.
    if (line[0] != '\0' && !wirrow_rs232_line_answer(rs485_line, question, line)) return false;
    if (wirrow_rs485_setting != WIRROW_RS485_SETTING_STOPBITS) {
        // For example, an accepted data bits answer moves 2 to 3, which prompts for parity.
        wirrow_rs485_setting = static_cast<wirrow_rs485_setting_t>(wirrow_rs485_setting + 1);
        wirrow_rs232_line_prompt(rs485_line, static_cast<wirrow_rs232_setting_t>(wirrow_rs485_setting), prefix);
        return false;
    }
    wirrow_rs485_setting = WIRROW_RS485_SETTING_DONE;
    wirrow_rs232_line_configure(rs485_line);
    // Both halves off until a transfer needs one; each level is set before
    // the pin becomes an output.
    gpio_clear(GPIOC, GPIO14);
    gpio_set_mode(GPIOC, GPIO_MODE_OUTPUT_10_MHZ, GPIO_CNF_OUTPUT_PUSHPULL, GPIO14);
    gpio_set(GPIOC, GPIO13);
    // Open-drain: the low level enables the receiver, and the high level only releases the pin.
    gpio_set_mode(GPIOC, GPIO_MODE_OUTPUT_10_MHZ, GPIO_CNF_OUTPUT_OPENDRAIN, GPIO13);
    // Last, so that the USART starts with its transceiver already in a defined state.
    wirrow_rs232_line_enable();
    wirrow_rs485_setting = WIRROW_RS485_SETTING_NONE;
    *prefix = rs485_prompt;
    const char* const rscan[5] = {"HV", "", "A", "B", ""};
    wirrow_rs232_line_show("RS-485/422", rscan);
    return true;
}

// False leaves the RTS and CTS pins alone, as this mode never claimed them.
void wirrow_rs485_exit() {
    wirrow_rs232_line_release(false);
    receiver(false);
    driver(false);
}

bool wirrow_rs485_action(const char* action, uint32_t repetition, bool perform) {
    return wirrow_rs232_line_action(rs485_line, action, repetition, perform);
}

void wirrow_rs485_command_actions(void* argument) {
    wirrow_rs232_line_actions(rs485_line, static_cast<char*>(argument), wirrow_rs485_action);
}

void wirrow_rs485_command_receive(void* argument) {
    wirrow_rs232_line_receive(rs485_line, static_cast<const char*>(argument));
}

void wirrow_rs485_command_transmit(void* argument) {
    wirrow_rs232_line_transmit(rs485_line, static_cast<const char*>(argument));
}

void wirrow_rs485_command_transceive(void*) { wirrow_rs232_line_transceive(rs485_line); }

void wirrow_rs485_command_error(void*) { wirrow_rs232_line_error(rs485_line); }

// The entries mirror UART mode's commands; each handler adds `rs485_line` and leaves the work to
// the shared code.
const menu_command_t wirrow_rs485_commands[] = {
    {'a', "action", "perform protocol actions", MENU_ARGUMENT_STRING, "[actions]", wirrow_rs485_command_actions},
    {'r', "receive", "show incoming data [in hexadecimal or binary]", MENU_ARGUMENT_STRING, "[hex|bin]",
     wirrow_rs485_command_receive},
    {'t', "transmit", "transmit ASCII text (empty for CR+LF)", MENU_ARGUMENT_STRING, "[text]",
     wirrow_rs485_command_transmit},
    {'x', "transceive", "transmit and receive data", MENU_ARGUMENT_NONE, nullptr, wirrow_rs485_command_transceive},
    {'e', "error", "verify incoming transmission for errors", MENU_ARGUMENT_NONE, nullptr,
     wirrow_rs485_command_error},
};

}  // namespace

// The command count comes from the table's size, so a new entry needs no change here.
const wirrow_mode_t wirrow_rs485_mode = {
    "rs485",
    "Recommended Standard 485/422",
    true,
    wirrow_rs485_setup,
    wirrow_rs485_commands,
    sizeof(wirrow_rs485_commands) / sizeof(wirrow_rs485_commands[0]),
    wirrow_rs485_exit,
};

}  // namespace fw
