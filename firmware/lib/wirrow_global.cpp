#include "lib/wirrow_global.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "global.h"
#include "lib/print.h"
#include "platform/adc.h"
#include "platform/cortex.h"
#include "platform/dac.h"
#include "platform/dwt.h"
#include "platform/gpio.h"
#include "platform/mmio.h"
#include "platform/nvic.h"
#include "platform/rcc.h"
#include "platform/timer.h"

namespace fw {

// ---------------------------------------------------------------- board

bool wirrow_full = false;
char wirrow_version = '0';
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

namespace {

// A pin read through its internal pull (about 40 kOhm) and a few pF of pin
// and trace needs a few hundred nanoseconds to follow the pull.
constexpr uint32_t kPullSettleUs = 5;

// Voltage of the version pin for version 'A' + index.
constexpr float wirrow_version_voltages[] = {3.0f};

// LED timing, shared with the timer 1 update interrupt. A steady light is a
// time-out of 1 without its timer flag; a pulse counts its time-out down.
volatile uint32_t wirrow_global_led_blue_timeout = 0;
volatile bool wirrow_global_led_blue_timer = false;
volatile uint32_t wirrow_global_led_red_timeout = 0;
volatile bool wirrow_global_led_red_timer = false;

void wirrow_leds_update();

}  // namespace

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
    sleep_us(kPullSettleUs);
    wirrow_full = gpio_get(GPIOC, GPIO5) == 0;
    if (wirrow_full) wirrow_safe_state();

    // The rail measurements and the version pin are analog inputs.
    gpio_set_mode(GPIOB, GPIO_MODE_INPUT, GPIO_CNF_INPUT_ANALOG, GPIO1);
    gpio_set_mode(GPIOC, GPIO_MODE_INPUT, GPIO_CNF_INPUT_ANALOG, GPIO2);
    gpio_set_mode(GPIOC, GPIO_MODE_INPUT, GPIO_CNF_INPUT_ANALOG, GPIO1);
    gpio_set_mode(GPIOC, GPIO_MODE_INPUT, GPIO_CNF_INPUT_ANALOG, GPIO5);
    gpio_set_mode(GPIOB, GPIO_MODE_INPUT, GPIO_CNF_INPUT_ANALOG, GPIO0);

    // ADC1: one conversion at a time, on demand, calibrated.
    rcc_periph_clock_enable(RCC_ADC1);
    adc_power_off(ADC1);
    adc_disable_scan_mode(ADC1);
    adc_disable_discontinuous_mode_regular(ADC1);
    adc_set_single_conversion_mode(ADC1);
    adc_set_sample_time_on_all_channels(ADC1, ADC_SMPR_SMP_28DOT5CYC);
    adc_enable_temperature_sensor();
    adc_power_on(ADC1);
    sleep_us(1);  // power-up time before calibration
    adc_reset_calibration(ADC1);
    adc_calibrate(ADC1);

    // Hardware version: a pin nothing drives follows both pulls; a driven
    // one is measured.
    gpio_set_mode(GPIOB, GPIO_MODE_INPUT, GPIO_CNF_INPUT_PULL_UPDOWN, GPIO0);
    gpio_set(GPIOB, GPIO0);
    sleep_us(kPullSettleUs);
    const bool version_up = gpio_get(GPIOB, GPIO0) != 0;
    gpio_clear(GPIOB, GPIO0);
    sleep_us(kPullSettleUs);
    const bool version_down = gpio_get(GPIOB, GPIO0) != 0;
    gpio_set_mode(GPIOB, GPIO_MODE_INPUT, GPIO_CNF_INPUT_ANALOG, GPIO0);
    if (version_up && !version_down) {
        wirrow_version = '0';
    } else {
        const float voltage = wirrow_vreg_get(8);
        for (unsigned i = 0; i < sizeof(wirrow_version_voltages) / sizeof(wirrow_version_voltages[0]); ++i) {
            const double nominal = wirrow_version_voltages[i];
            if (voltage > nominal - 0.2 && voltage < nominal + 0.2) wirrow_version = static_cast<char>('A' + i);
        }
    }

    // DAC: the regulators' set points, loaded by software.
    gpio_set_mode(GPIOA, GPIO_MODE_INPUT, GPIO_CNF_INPUT_ANALOG, GPIO4);
    rcc_periph_clock_enable(RCC_DAC);
    dac_disable(CHANNEL_1);
    dac_buffer_enable(CHANNEL_1);
    if (wirrow_full) {
        gpio_set_mode(GPIOA, GPIO_MODE_INPUT, GPIO_CNF_INPUT_ANALOG, GPIO5);
        dac_disable(CHANNEL_2);
        dac_buffer_enable(CHANNEL_2);
        dac_set_trigger_source(DAC_CR_TSEL1_SW | DAC_CR_TSEL2_SW);
    } else {
        // The light flavour leaves channel 2 as reset left it.
        dac_set_trigger_source(DAC_CR_TSEL1_SW);
    }

    // Timer 1 times the LEDs: about 21.84 kHz counts, an update about every
    // millisecond. Its counter starts only with a pulse or a PWM state.
    rcc_periph_clock_enable(RCC_TIM1);
    timer_reset(TIM1);
    timer_set_mode(TIM1, TIM_CR1_CKD_CK_INT, TIM_CR1_CMS_EDGE, TIM_CR1_DIR_UP);
    timer_set_prescaler(TIM1, 3296 - 1);
    timer_set_oc_mode(TIM1, TIM_OC1, TIM_OCM_PWM1);
    timer_disable_oc_output(TIM1, TIM_OC1);
    timer_enable_break_main_output(TIM1);
    timer_set_period(TIM1, rcc_ahb_frequency / 3296000);
    nvic_enable_irq(NVIC_TIM1_UP_IRQ);

    gpio_set_mode(GPIOA, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, GPIO8);  // both LEDs off
    wirrow_global_led_blue_timeout = 0;
    wirrow_global_led_blue_timer = false;
    wirrow_global_led_red_timeout = 0;
    wirrow_global_led_red_timer = false;
}

// ---------------------------------------------------------------- rails

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A conversion takes 41 ADC clock cycles (28.5 sampling + 12.5), a few
// microseconds; this bound only ends the wait if the converter is dead.
constexpr uint32_t kConversionTimeoutUs = 1000;

// One conversion of `channel`; false if it never ended.
bool adc_convert(uint8_t channel, uint16_t& value) {
    adc_set_regular_sequence(ADC1, 1, &channel);
    platform::mmio_write32(ADC_SR(ADC1), 0);
    adc_start_conversion_direct(ADC1);
    const uint32_t sr =
        platform::poll_until_any(ADC_SR(ADC1), ADC_SR_EOC, dwt_cycles_in_us(kConversionTimeoutUs));
    if ((sr & ADC_SR_EOC) == 0) return false;
    value = static_cast<uint16_t>(adc_read_regular(ADC1));
    return true;
}

}  // namespace

uint16_t wirrow_global_dac_code(double voltage, double reference) {
    double code = voltage / reference * 4095;
    // Out of range only with a broken 3V3 rail: the nearest code rather
    // than one that wraps around to the other end of the range.
    if (!(code > 0)) code = 0;
    if (code > 4095) code = 4095;
    return static_cast<uint16_t>(static_cast<uint32_t>(code));
}

float wirrow_vreg_get(uint8_t channel) {
    double scale;
    switch (channel) {
        case 8: scale = 1; break;
        case 9:
        case 11:
        case 12: scale = 2; break;
        case 15: scale = 1 / 0.13043478260869565; break;
        default: return kNaN;
    }
    uint16_t internal_value = 0;
    uint16_t desired_value = 0;
    if (!adc_convert(ADC_CHANNEL_VREF, internal_value) || !adc_convert(channel, desired_value)) return kNaN;
    // A reference that reads 0 gives no scale at all.
    if (internal_value == 0) return kNaN;
    // The internal reference is 1.2 V whatever the ADC's supply, which
    // cancels out.
    return static_cast<float>(1.2 / internal_value * (desired_value * scale));
}

bool wirrow_vout_switch(bool on) {
    if (on) gpio_clear(GPIOB, GPIO3);
    else gpio_set(GPIOB, GPIO3);
    sleep_ms(1);
    const double rail_5v = wirrow_vreg_get(9);
    const double rail_3v3 = wirrow_vreg_get(12);
    return rail_5v >= 4.0 && rail_5v <= 5.5 && rail_3v3 >= 3.0 && rail_3v3 <= 3.6;
}

float wirrow_lv_set(float voltage) {
    const double v = voltage;
    if (!std::isfinite(v)) return kNaN;  // no rail setting for it
    if (v <= 0.3) {
        gpio_clear(GPIOA, GPIO6);  // regulator off
        dac_disable(CHANNEL_1);
        gpio_set(GPIOB, GPIO4);  // 5V no longer fed in
    } else if (v > 4.85) {
        // The regulator must not drive the rail while 5V feeds it.
        gpio_clear(GPIOA, GPIO6);
        dac_disable(CHANNEL_1);
        gpio_clear(GPIOB, GPIO4);
    } else {
        gpio_set(GPIOB, GPIO4);  // 5V disconnected first
        const double reference = wirrow_vreg_get(12);
        if (std::isnan(reference)) return kNaN;
        dac_load_data_buffer_single(wirrow_global_dac_code(0.8 + (3.2 - v) / 3, reference), RIGHT12, CHANNEL_1);
        dac_software_trigger(CHANNEL_1);
        dac_enable(CHANNEL_1);
        gpio_set(GPIOA, GPIO6);  // regulator on
    }
    sleep_ms(50);
    return wirrow_vreg_get(11);
}

float wirrow_hv_set(float voltage) {
    if (!wirrow_full) return kNaN;
    double v = voltage;
    if (!std::isfinite(v)) return kNaN;  // no rail setting for it
    if (v < 3.3) {
        gpio_set(GPIOA, GPIO7);  // regulator off
        dac_disable(CHANNEL_2);
    } else {
        if (v > 24.0) v = 24.0;
        const double reference = wirrow_vreg_get(12);
        if (std::isnan(reference)) return kNaN;
        dac_load_data_buffer_single(wirrow_global_dac_code(1.25 + (13.75 - v) * 0.1, reference), RIGHT12, CHANNEL_2);
        dac_software_trigger(CHANNEL_2);
        dac_enable(CHANNEL_2);
        gpio_clear(GPIOA, GPIO7);  // regulator on
    }
    sleep_ms(100);
    return wirrow_vreg_get(15);
}

float wirrow_embedded_pullup(bool on) {
    if (on) gpio_clear(GPIOA, GPIO15);
    else gpio_set(GPIOA, GPIO15);
    return wirrow_vreg_get(11);
}

// ---------------------------------------------------------------- LEDs

namespace {

void wirrow_led_pulse_setup() {
    timer_disable_oc_output(TIM1, TIM_OC1);
    timer_set_period(TIM1, rcc_ahb_frequency / 3296000);
    timer_enable_irq(TIM1, TIM_DIER_UIE);
    timer_enable_counter(TIM1);
}

void wirrow_leds_update() {
    if (wirrow_global_led_blue_timer && wirrow_global_led_blue_timeout == 0) wirrow_global_led_blue_timer = false;
    if (wirrow_global_led_red_timer && wirrow_global_led_red_timeout == 0) wirrow_global_led_red_timer = false;
    if (!wirrow_global_led_blue_timer && !wirrow_global_led_red_timer) {
        timer_disable_counter(TIM1);
        timer_disable_irq(TIM1, TIM_DIER_UIE);
    }
    const bool blue = wirrow_global_led_blue_timeout != 0;
    const bool red = wirrow_global_led_red_timeout != 0;
    if (blue && red) {
        // Both: PA8 switches between them faster than the eye follows,
        // blue for 10 of every 22 counts.
        timer_set_period(TIM1, rcc_ahb_frequency / 3296000);
        timer_set_oc_value(TIM1, TIM_OC1, rcc_ahb_frequency / 6592000);
        timer_enable_oc_output(TIM1, TIM_OC1);
        gpio_set_mode(GPIOA, GPIO_MODE_OUTPUT_2_MHZ, GPIO_CNF_OUTPUT_ALTFN_PUSHPULL, GPIO8);
        timer_enable_counter(TIM1);
    } else if (blue) {
        timer_disable_oc_output(TIM1, TIM_OC1);
        gpio_set(GPIOA, GPIO8);
        gpio_set_mode(GPIOA, GPIO_MODE_OUTPUT_2_MHZ, GPIO_CNF_OUTPUT_PUSHPULL, GPIO8);
    } else if (red) {
        timer_disable_oc_output(TIM1, TIM_OC1);
        gpio_clear(GPIOA, GPIO8);
        gpio_set_mode(GPIOA, GPIO_MODE_OUTPUT_2_MHZ, GPIO_CNF_OUTPUT_PUSHPULL, GPIO8);
    } else {
        timer_disable_oc_output(TIM1, TIM_OC1);
        gpio_set_mode(GPIOA, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, GPIO8);
    }
}

}  // namespace

void wirrow_led_blue_on() {
    wirrow_global_led_blue_timeout = 1;
    wirrow_global_led_blue_timer = false;
    wirrow_leds_update();
}

void wirrow_led_blue_off() {
    wirrow_global_led_blue_timeout = 0;
    wirrow_global_led_blue_timer = false;
    wirrow_leds_update();
}

void wirrow_led_red_on() {
    wirrow_global_led_red_timeout = 1;
    wirrow_global_led_red_timer = false;
    wirrow_leds_update();
}

void wirrow_led_red_off() {
    wirrow_global_led_red_timeout = 0;
    wirrow_global_led_red_timer = false;
    wirrow_leds_update();
}

void wirrow_leds_off() {
    wirrow_global_led_blue_timeout = 0;
    wirrow_global_led_blue_timer = false;
    wirrow_global_led_red_timeout = 0;
    wirrow_global_led_red_timer = false;
    wirrow_leds_update();
}

void wirrow_led_blue_pulse(uint32_t ms) {
    if (ms == 0) {
        wirrow_led_blue_off();
        return;
    }
    // A pulse still running has the timer counting and the LED lit: it only
    // starts its time-out again. Bus modes pulse for every transfer, an I2C
    // scan between two probes, where setting the timer and the LED up again
    // would stretch the bus's idle time. Checked and set with the timer's
    // interrupt held off, so that the pulse cannot end in between.
    const bool masked = cm_is_masked_interrupts();
    cm_disable_interrupts();
    const bool running = wirrow_global_led_blue_timer && wirrow_global_led_blue_timeout != 0;
    if (running) wirrow_global_led_blue_timeout = ms;
    if (!masked) cm_enable_interrupts();
    if (running) return;
    wirrow_global_led_blue_timer = true;
    wirrow_global_led_blue_timeout = ms;
    wirrow_led_pulse_setup();
    wirrow_leds_update();
}

void wirrow_leds_blink(double period, double duty) {
    if (period < 0 || period > 6 || duty < 0 || duty > 1) return;
    timer_disable_counter(TIM1);
    timer_disable_irq(TIM1, TIM_DIER_UIE);
    if (wirrow_global_led_blue_timer) {
        wirrow_global_led_blue_timer = false;
        wirrow_global_led_blue_timeout = 0;
    }
    if (wirrow_global_led_red_timer) {
        wirrow_global_led_red_timer = false;
        wirrow_global_led_red_timeout = 0;
    }
    if (period == 0) {
        if (duty >= 0.5) wirrow_global_led_blue_timeout = 1;
        else wirrow_global_led_red_timeout = 1;
        wirrow_leds_update();
        return;
    }
    // PA8 goes to the timer, whose channel output must be on for the
    // alternation to reach the LEDs.
    gpio_set_mode(GPIOA, GPIO_MODE_OUTPUT_2_MHZ, GPIO_CNF_OUTPUT_ALTFN_PUSHPULL, GPIO8);
    timer_set_counter(TIM1, 0);
    const double counts = period / 6 * 65535;
    timer_set_period(TIM1, static_cast<uint32_t>(counts));
    timer_set_oc_value(TIM1, TIM_OC1, static_cast<uint32_t>(counts * duty));
    timer_enable_oc_output(TIM1, TIM_OC1);
    timer_enable_counter(TIM1);
}

void wirrow_global_power_led_update() {
    const bool outputs = gpio_get(GPIOB, GPIO3) == 0;
    const bool five_volt_into_lv = gpio_get(GPIOB, GPIO4) == 0;
    const bool lv_regulator = gpio_get(GPIOA, GPIO6) != 0;
    const bool hv_regulator = wirrow_full && gpio_get(GPIOA, GPIO7) == 0;
    if (outputs || five_volt_into_lv || lv_regulator || hv_regulator) wirrow_led_red_on();
    else wirrow_led_red_off();
}

// ---------------------------------------------------------------- commands

namespace {

void print_rails() {
    if (gpio_get(GPIOB, GPIO3) != 0) {
        printf("5V power rail: off\n");
        printf("3V3 power rail: off\n");
    } else {
        printf("5V power rail: %.2fV\n", static_cast<double>(wirrow_vreg_get(9)));
        printf("3V3 power rail: %.2fV\n", static_cast<double>(wirrow_vreg_get(12)));
    }
}

// A measurement that ends a line.
void print_measured(const char* prefix, float voltage) {
    printf("%s", prefix);
    if (voltage < 0.1f) printf("0.00V\n");
    else printf("%.2fV\n", static_cast<double>(voltage));
}

size_t label_length(const char* label) { return label == nullptr ? 1 : std::strlen(label); }

void print_repeated(const char* piece, size_t count) {
    for (size_t i = 0; i < count; ++i) printf("%s", piece);
}

void print_label(const char* label, size_t width) {
    if (label == nullptr) printf("x");
    else printf("%s", label);
    print_repeated(" ", width - label_length(label));
}

}  // namespace

void wirrow_global_pinout(void*) {
    bool rscan_drawn = false;
    if (wirrow_full) {
        bool any = false;
        size_t width = 4;
        for (const char* label : wirrow_global_pinout_rscan) {
            any = any || label != nullptr;
            width += label_length(label);
        }
        if (any) {
            printf("RS/CAN connector pinout:\n");
            printf("+");
            print_repeated("-", width);
            printf("+\n");
            printf("|");
            for (int pin = 4; pin >= 0; --pin) {
                print_label(wirrow_global_pinout_rscan[pin], label_length(wirrow_global_pinout_rscan[pin]));
                if (pin != 0) printf(" ");
            }
            printf("|\n");
            printf("+");
            print_repeated("-", width);
            printf("+\n");
            rscan_drawn = true;
        }
    }

    bool any = false;
    for (const char* label : wirrow_global_pinout_io) any = any || label != nullptr;
    if (!any) {
        if (!rscan_drawn) printf("no pins are used\n");
        return;
    }
    // Column k holds pins 2k+1 (upper row) and 2k+2 (lower row).
    size_t w[5];
    for (unsigned k = 0; k < 5; ++k) {
        const char* upper = wirrow_global_pinout_io[2 * k];
        const char* lower = wirrow_global_pinout_io[2 * k + 1];
        w[k] = label_length(upper);
        if (lower != nullptr && std::strlen(lower) > w[k]) w[k] = std::strlen(lower);
        if (w[k] < 1) w[k] = 1;
    }
    printf("I/O connector pinout:\n");
    // The key notch over the middle column.
    printf("+");
    print_repeated("-", w[4] + w[3] + 1);
    print_repeated(" ", w[2] + 2);
    print_repeated("-", w[1] + w[0] + 1);
    printf("+\n");
    for (unsigned row = 0; row < 2; ++row) {
        printf("|");
        for (int k = 4; k >= 0; --k) {
            print_label(wirrow_global_pinout_io[2 * k + row], w[k]);
            if (k != 0) printf(" ");
        }
        printf("|\n");
    }
    printf("+");
    print_repeated("-", w[4] + w[3] + w[2] + w[1] + w[0] + 4);
    printf("+\n");
}

void wirrow_global_power(void* argument) {
    const char* option = static_cast<const char*>(argument);
    if (option == nullptr || option[0] == '\0') {
        print_rails();
    } else if (std::strcmp(option, "on") == 0) {
        if (wirrow_vout_switch(true)) printf("power rails switched on\n");
        else printf("power rails switched on but malfunctioning\n");
        print_rails();
    } else if (std::strcmp(option, "off") == 0) {
        (void)wirrow_vout_switch(false);
        printf("power rails switched off\n");
        printf("5V power rail: off\n");
        printf("3V3 power rail: off\n");
    } else {
        printf("option malformed: %s\n", option);
    }
    wirrow_global_power_led_update();
}

namespace {

// NaN and the infinities are no voltage: refused as `power` refuses an
// option it does not know, with the rail left as it was.
void refuse_voltage(double requested) { printf("option malformed: %f\n", requested); }

// The rails take a float. A finite request beyond a float's range (1e39)
// would convert to an infinity, which no rail setting takes, and the
// conversion itself is undefined: it saturates instead, so it sets the rail
// as any other very large (or very negative) request does.
float rail_request(double requested) {
    constexpr double kLargest = std::numeric_limits<float>::max();
    if (requested > kLargest) return std::numeric_limits<float>::max();
    if (requested < -kLargest) return -std::numeric_limits<float>::max();
    return static_cast<float>(requested);
}

}  // namespace

void wirrow_global_lv(void* argument) {
    float voltage;
    if (argument == nullptr) {
        if (gpio_get(GPIOB, GPIO4) == 0) printf("5V power rail used");
        else if (gpio_get(GPIOA, GPIO6) != 0) printf("adjustable voltage regulator used");
        else printf("external voltage input");
        voltage = wirrow_vreg_get(11);
    } else {
        const double requested = *static_cast<const double*>(argument);
        if (!std::isfinite(requested)) {
            refuse_voltage(requested);
            return;
        }
        if (requested == 0) printf("LV rail switched off");
        else printf("LV rail set to %.2fV", requested);
        voltage = wirrow_lv_set(rail_request(requested));
    }
    print_measured(": ", voltage);
    wirrow_global_power_led_update();
}

void wirrow_global_hv(void* argument) {
    if (!wirrow_full) {
        printf("function not available on Wirrow light\n");
        return;
    }
    if (argument == nullptr) {
        printf("high voltage regulator switched %s: ", gpio_get(GPIOA, GPIO7) != 0 ? "off" : "on");
        print_measured("", wirrow_vreg_get(15));
    } else {
        const double requested = *static_cast<const double*>(argument);
        if (!std::isfinite(requested)) {
            refuse_voltage(requested);
            return;
        }
        printf("high voltage rail ");
        if (requested <= 3.3) printf("switched off");
        else printf("set to %.2fV", requested);
        print_measured(": ", wirrow_hv_set(rail_request(requested)));
    }
    wirrow_global_power_led_update();
}

const menu_command_t wirrow_global_commands[] = {
    {'p', "pinout", "show connector pinout", MENU_ARGUMENT_NONE, nullptr, wirrow_global_pinout},
    {'P', "power", "switch 3V3 and 5V power rails on/off, or read internal voltages", MENU_ARGUMENT_STRING,
     "[on|off]", wirrow_global_power},
    {'L', "LV", "set voltage on low voltage power rail (0, 0.3-4.8, 5V), or read voltage on pin",
     MENU_ARGUMENT_FLOAT, "[voltage]", wirrow_global_lv},
};
const uint8_t wirrow_global_commands_nb = sizeof(wirrow_global_commands) / sizeof(wirrow_global_commands[0]);

const menu_command_t wirrow_global_full_commands[] = {
    {'H', "HV", "set voltage on high voltage power rail (0, 3.3-24V), or read voltage on pin", MENU_ARGUMENT_FLOAT,
     "[voltage]", wirrow_global_hv},
};
const uint8_t wirrow_global_full_commands_nb =
    sizeof(wirrow_global_full_commands) / sizeof(wirrow_global_full_commands[0]);

// ---------------------------------------------------------------- actions

namespace {

bool is_separator(char c) { return c == ' ' || c == ','; }

}  // namespace

namespace {

constexpr char kInterrupt = 0x03;  // Ctrl-C
// The running action command's stop rule, and whether its Ctrl-C came.
bool action_until_key = false;
bool action_interrupted = false;

}  // namespace

bool wirrow_global_action_stopped() {
    if (action_until_key) return user_input_available;
    if (!action_interrupted && user_input_available) action_interrupted = user_input_take(kInterrupt);
    return action_interrupted;
}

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

        // Ctrl-C in a bus mode drops the rest of the line.
        if (perform && !action_until_key && wirrow_global_action_stopped()) {
            return true;
        }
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

namespace {

// Digit value of `c` in `base`, or -1.
int digit_value(char c, unsigned base) {
    int value = -1;
    if (c >= '0' && c <= '9') value = c - '0';
    else if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
    return value >= 0 && static_cast<unsigned>(value) < base ? value : -1;
}

// All of `digits` (at least one) in `base`, saturating at 2147483647.
bool parse_number(const char* digits, unsigned base, uint32_t* value) {
    if (*digits == '\0') return false;
    uint32_t result = 0;
    for (const char* c = digits; *c != '\0'; ++c) {
        const int digit = digit_value(*c, base);
        if (digit < 0) return false;
        const auto d = static_cast<uint32_t>(digit);
        result = (result > (2147483647U - d) / base) ? 2147483647U : result * base + d;
    }
    *value = result;
    return true;
}

}  // namespace

wirrow_global_action_t wirrow_global_action_parse(const char* action) {
    wirrow_global_action_t parsed{WIRROW_GLOBAL_ACTION_OTHER, 0, nullptr, 0};
    if (action == nullptr || action[0] == '\0') return parsed;
    // A leading zero before a digit, "b" or "x" is dropped and the rest read again.
    while (action[0] == '0' && action[1] != '\0') {
        const char next = action[1];
        if (!(next >= '0' && next <= '9') && next != 'b' && next != 'x') return parsed;
        ++action;
    }
    const char first = action[0];
    const size_t length = std::strlen(action);
    bool number = false;
    if (first == 'x') number = parse_number(action + 1, 16, &parsed.value);
    else if (first == 'b') number = parse_number(action + 1, 2, &parsed.value);
    else if (first >= '0' && first <= '9') number = parse_number(action, 10, &parsed.value);
    if (number) {
        parsed.kind = WIRROW_GLOBAL_ACTION_VALUE;
    } else if ((first == '"' || first == '\'') && length >= 2 && action[length - 1] == first) {
        parsed.kind = WIRROW_GLOBAL_ACTION_TEXT;
        parsed.text = action + 1;
        parsed.length = static_cast<uint32_t>(length - 2);
    } else if (length == 1 && first == 'r') {
        parsed.kind = WIRROW_GLOBAL_ACTION_READ;
    } else if (length == 1 && first == 'u') {
        parsed.kind = WIRROW_GLOBAL_ACTION_WAIT_US;
    } else if (length == 1 && first == 'm') {
        parsed.kind = WIRROW_GLOBAL_ACTION_WAIT_MS;
    }
    return parsed;
}

bool wirrow_global_action_wait(wirrow_global_action_kind_t kind, uint32_t repetition) {
    const bool microseconds = kind == WIRROW_GLOBAL_ACTION_WAIT_US;
    if (!microseconds && kind != WIRROW_GLOBAL_ACTION_WAIT_MS) return false;
    printf(microseconds ? "wait for %u us\n" : "wait for %u ms\n", repetition);
    if (action_until_key) {
        // The serial modes' waits take place whatever the keys.
        if (microseconds) sleep_us(repetition);
        else sleep_ms(repetition);
        return true;
    }
    // In steps, looking for Ctrl-C between them.
    for (uint32_t left = repetition; left != 0 && !wirrow_global_action_stopped();) {
        const uint32_t step = microseconds ? (left < 1000 ? left : 1000) : 1;
        if (microseconds) sleep_us(step);
        else sleep_ms(step);
        left -= step;
    }
    return true;
}

void wirrow_global_action_command(char* argument, wirrow_global_action_handler_t action_handler,
                                  void (*print_actions)(), bool until_key) {
    action_until_key = until_key;
    action_interrupted = false;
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

extern "C" void tim1_up_isr() {
    using namespace fw;
    if (timer_get_flag(TIM1, TIM_SR_UIF)) timer_clear_flag(TIM1, TIM_SR_UIF);
    if (wirrow_global_led_blue_timer && wirrow_global_led_blue_timeout != 0)
        wirrow_global_led_blue_timeout = wirrow_global_led_blue_timeout - 1;
    if (wirrow_global_led_red_timer && wirrow_global_led_red_timeout != 0)
        wirrow_global_led_red_timeout = wirrow_global_led_red_timeout - 1;
    if (wirrow_global_led_blue_timeout == 0 || wirrow_global_led_red_timeout == 0) wirrow_leds_update();
}
