// A small firmware for the board's scenario tests: the real start-up up to
// the board set-up, then one-letter requests that call the LED and rail
// operations no shell command reaches on its own (such as the HV command on
// a light board).
#include <cstdint>

#include "global.h"
#include "lib/print.h"
#include "lib/uart.h"
#include "lib/wirrow_global.h"
#include "platform/cortex.h"
#include "platform/gpio.h"
#include "platform/rcc.h"

namespace {

void measure_outside_the_table() {
    const uint8_t channels[] = {10, 16, 0, 17};
    for (uint8_t channel : channels)
        fw::printf("%u:%.2f ", static_cast<uint32_t>(channel), static_cast<double>(fw::wirrow_vreg_get(channel)));
    fw::printf("\n");
}

// The HV regulator's enable driven on, as only a full board's HV command
// would, then the power LED brought up to date.
void hv_enable_then_update() {
    gpio_clear(GPIOA, GPIO7);
    gpio_set_mode(GPIOA, GPIO_MODE_OUTPUT_2_MHZ, GPIO_CNF_OUTPUT_OPENDRAIN, GPIO7);
    fw::wirrow_global_power_led_update();
}

}  // namespace

extern "C" int main() {
    rcc_clock_setup_in_hse_8mhz_out_72mhz();
    fw::board_setup();
    fw::uart_setup();
    fw::wirrow_setup();
    fw::printf("probe ready\n");
    while (true) {
        const char c = fw::user_input_get();
        switch (c) {
            case 'B': fw::wirrow_led_blue_on(); break;
            case 'b': fw::wirrow_led_blue_off(); break;
            case 'R': fw::wirrow_led_red_on(); break;
            case 'p': fw::wirrow_led_blue_pulse(100); break;
            case '0': fw::wirrow_led_blue_pulse(0); break;
            case 'k': fw::wirrow_leds_blink(0.5, 0.5); break;
            case 'u': fw::wirrow_leds_blink(0, 0.7); break;
            case 'v': fw::wirrow_leds_blink(0, 0.2); break;
            case 'w': fw::wirrow_leds_blink(7, 0.5); fw::wirrow_leds_blink(1, 1.5); break;
            case 'o': fw::wirrow_leds_off(); break;
            case 'h': hv_enable_then_update(); break;
            case 'n': measure_outside_the_table(); break;
            case 'H': fw::wirrow_global_hv(nullptr); break;
            case 'S':
                // A firmware fault: sleeps with every interrupt masked, for good.
                fw::printf("S.\n");
                fw::uart_flush();
                cm_disable_interrupts();
                while (true) cm_wait_for_interrupt();
            default: break;
        }
        fw::printf("%c.\n", c);
    }
}
