#include "lib/wirrow_global.h"

#include <cstdlib>
#include <cstring>

#include "global.h"
#include "lib/print.h"
#include "platform/gpio.h"
#include "platform/rcc.h"

namespace fw {

// ---------------------------------------------------------------- board

bool wirrow_full = false;
char wirrow_global_string[64];
const char* wirrow_global_pinout_io[10];
const char* wirrow_global_pinout_rscan[5];

const char* const wirrow_io_names[kWirrowIoCount] = {
    "I2C_SMBA/SPI_NSS/I2S_WS/UART1_CK", "SDIO_CMD", "UART1_CTS/SPI_SCK/I2S_CK", "SDIO_D3/UART2_RX",
    "I2C_SDA/UART1_RX", "SDIO_D0", "SPI_MOSI/I2S_SD", "SDIO_CK", "I2C_SCL/UART1_TX", "SDIO_D1", "I2S_MCK",
    "UART1_RTS/SPI_MISO", "SDIO_D2/UART2_TX",
};
const uint32_t wirrow_io_ports[kWirrowIoCount] = {
    GPIOB, GPIOD, GPIOB, GPIOC, GPIOB, GPIOC, GPIOB, GPIOC, GPIOB, GPIOC, GPIOC, GPIOB, GPIOC,
};
const uint16_t wirrow_io_pins[kWirrowIoCount] = {
    GPIO12, GPIO2, GPIO13, GPIO11, GPIO11, GPIO8, GPIO15, GPIO12, GPIO10, GPIO9, GPIO6, GPIO14, GPIO10,
};
const uint8_t wirrow_io_groups[kWirrowIoCount] = {6, 6, 4, 4, 1, 1, 5, 5, 2, 2, 3, 3, 3};

namespace {

// The output register is written before the pin becomes an output, so that
// the pin never shows the wrong level.
void output_released(uint32_t port, uint16_t pin) {
    gpio_set(port, pin);
    gpio_set_mode(port, GPIO_MODE_OUTPUT_2_MHZ, GPIO_CNF_OUTPUT_OPENDRAIN, pin);
}

void output_low(uint32_t port, uint16_t pin) {
    gpio_clear(port, pin);
    gpio_set_mode(port, GPIO_MODE_OUTPUT_2_MHZ, GPIO_CNF_OUTPUT_PUSHPULL, pin);
}

void input_floating(uint32_t port, uint16_t pins) {
    gpio_set_mode(port, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, pins);
}

}  // namespace

void wirrow_safe_state() {
    output_released(GPIOB, GPIO3);  // 5V and 3V3 outputs off
    output_low(GPIOA, GPIO6);       // LV regulator off
    output_released(GPIOA, GPIO7);  // HV regulator off
    gpio_set_mode(GPIOA, GPIO_MODE_INPUT, GPIO_CNF_INPUT_ANALOG, GPIO4 | GPIO5);  // DAC outputs released
    // JTAG off, serial-wire debug kept: frees PB3, PB4 and PA15.
    gpio_primary_remap(AFIO_MAPR_SWJ_CFG_JTAG_OFF_SW_ON, 0);
    output_released(GPIOB, GPIO4);   // 5V not fed into LV
    output_released(GPIOA, GPIO15);  // embedded pull-ups off
    for (unsigned i = 0; i < kWirrowIoCount; ++i) input_floating(wirrow_io_ports[i], wirrow_io_pins[i]);
    if (!wirrow_full) return;
    input_floating(GPIOA, GPIO2 | GPIO3 | GPIO1 | GPIO0);  // USART2 towards the transceivers
    output_released(GPIOB, GPIO5);                         // RS-232 transceiver control
    output_low(GPIOC, GPIO15);                             // RS-232 transceiver control
    output_released(GPIOC, GPIO13);                        // RS-485/422 receiver off
    output_low(GPIOC, GPIO14);                             // RS-485/422 driver off
    input_floating(GPIOA, GPIO2 | GPIO3);
    input_floating(GPIOB, GPIO9 | GPIO8);  // CAN
    output_released(GPIOC, GPIO7);         // CAN transceiver off
}

void wirrow_setup() {
    rcc_periph_clock_enable(RCC_GPIOA);
    rcc_periph_clock_enable(RCC_GPIOB);
    rcc_periph_clock_enable(RCC_GPIOC);
    rcc_periph_clock_enable(RCC_GPIOD);
    rcc_periph_clock_enable(RCC_AFIO);
    wirrow_safe_state();

    // On the full flavour the HV measurement divider pulls PC5 low; on the
    // light one nothing is there and the pull-up wins.
    gpio_set(GPIOC, GPIO5);
    gpio_set_mode(GPIOC, GPIO_MODE_INPUT, GPIO_CNF_INPUT_PULL_UPDOWN, GPIO5);
    wirrow_full = gpio_get(GPIOC, GPIO5) == 0;
    if (wirrow_full) wirrow_safe_state();

    // The rail measurements and the version pin are analog inputs.
    gpio_set_mode(GPIOB, GPIO_MODE_INPUT, GPIO_CNF_INPUT_ANALOG, GPIO1);
    gpio_set_mode(GPIOC, GPIO_MODE_INPUT, GPIO_CNF_INPUT_ANALOG, GPIO2);
    gpio_set_mode(GPIOC, GPIO_MODE_INPUT, GPIO_CNF_INPUT_ANALOG, GPIO1);
    gpio_set_mode(GPIOC, GPIO_MODE_INPUT, GPIO_CNF_INPUT_ANALOG, GPIO5);
    gpio_set_mode(GPIOB, GPIO_MODE_INPUT, GPIO_CNF_INPUT_ANALOG, GPIO0);
}

// ---------------------------------------------------------------- actions

namespace {

bool is_separator(char c) { return c == ' ' || c == ','; }

}  // namespace

bool wirrow_global_actions(char* actions, bool perform, wirrow_global_action_handler_t action_handler) {
    if (actions == nullptr) {
        return true;
    }
    char* action_start = actions;
    while (*action_start != '\0') {
        if (action_handler == nullptr) {
            return false;
        }
        // The action's own text. Its first character never ends it, so a
        // stray separator or colon reaches the handler, which refuses it.
        char* action_end;
        const char first = *action_start;
        if (first == '"' || first == '\'') {
            char* const closing = std::strchr(action_start + 1, first);
            if (closing == nullptr) {
                return false;  // unterminated quote
            }
            action_end = closing + 1;
        } else {
            action_end = action_start + 1;
            while (*action_end != '\0' && !is_separator(*action_end) && *action_end != ':') {
                ++action_end;
            }
        }

        // Exactly one separator ends the action; what follows it, even
        // another separator, starts the next one.
        char* separation = action_end;
        while (*separation != '\0' && !is_separator(*separation)) {
            ++separation;
        }
        const bool last = (*separation == '\0');
        *separation = '\0';

        // Anything between the text and the separator must be ":" and digits.
        uint32_t multiplier = 1;
        if (separation != action_end) {
            if (*action_end != ':' || separation == action_end + 1) {
                return false;
            }
            multiplier = 0;
            for (const char* digit = action_end + 1; digit < separation; ++digit) {
                if (*digit < '0' || *digit > '9') {
                    return false;
                }
                // Saturate where a signed 32-bit conversion would.
                const uint32_t value = static_cast<uint32_t>(*digit - '0');
                multiplier = (multiplier > (2147483647U - value) / 10) ? 2147483647U : multiplier * 10 + value;
            }
        }
        *action_end = '\0';

        if (!action_handler(action_start, multiplier, perform)) {
            return false;
        }
        if (last) {
            return true;
        }
        action_start = separation + 1;
    }
    return true;
}

void wirrow_global_action_command(char* argument, wirrow_global_action_handler_t action_handler,
                                  void (*print_actions)(), bool until_key) {
    if (argument == nullptr || argument[0] == '\0') {
        if (print_actions != nullptr) {
            print_actions();
        }
        return;
    }
    // The check pass cuts its string up, so it works on a copy and the
    // perform pass gets the argument intact.
    const size_t length = std::strlen(argument);
    char* const copy = static_cast<char*>(std::calloc(length + 1, 1));
    if (copy == nullptr) {
        printf("not enough memory\n");
        return;
    }
    std::memcpy(copy, argument, length + 1);

    if (!wirrow_global_actions(copy, false, action_handler)) {
        printf("malformed action(s)\n");
    } else {
        if (until_key) {
            printf("press any key to exit\n");
        }
        // The check pass vouched for the syntax; a failure on the bus is the
        // handler's to report.
        (void)wirrow_global_actions(argument, true, action_handler);
        if (until_key && user_input_available) {
            (void)user_input_get();  // the key that stopped the run
        }
    }
    std::free(copy);
}

}  // namespace fw
