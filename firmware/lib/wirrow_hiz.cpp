#include "lib/wirrow_hiz.h"

#include <cstring>

#include "firmware_date.h"
#include "global.h"
#include "lib/print.h"
#include "lib/uart.h"
#include "lib/usb_cdcacm.h"
#include "lib/wirrow_global.h"
#include "lib/wirrow_oled.h"
#include "platform/dac.h"
#include "platform/dbgmcu.h"
#include "platform/desig.h"
#include "platform/gpio.h"
#include "platform/mmio.h"
#include "platform/rcc.h"
#include "platform/scb.h"

namespace fw {

namespace {
char hiz_prompt[] = "HiZ";

// The firmware's date, written by the build (from the commit's date, so
// that two builds of one commit are the same image).
constexpr uint32_t build_year() { return WIRROW_FIRMWARE_YEAR; }
constexpr uint32_t build_month() { return WIRROW_FIRMWARE_MONTH; }
constexpr uint32_t build_day() { return WIRROW_FIRMWARE_DAY; }
static_assert(build_month() >= 1 && build_day() >= 1 && build_day() <= 31);

// Flavour, hardware version, this build's date and the unique device ID.
void wirrow_hiz_version(void*) {
    printf("Wirrow flavor: %s\n", wirrow_full ? "full" : "light");
    printf("hardware version: %c\n", wirrow_version);
    printf("firmware date: %04u-%02u-%02u\n", build_year(), build_month(), build_day());
    uint32_t id[3];
    desig_get_unique_id(id);
    printf("device ID: %08x%08x%08x\n", id[0], id[1], id[2]);
}

// Clears the reset-cause flags and resets the core: the DFU bootloader
// takes over. Does not return.
void wirrow_hiz_bootloader(void*) {
    // What is still in the console's ring would be lost in the middle of a
    // character.
    uart_flush();
    // A core reset leaves the USB block running: the host would never see
    // the device go.
    usb_cdcacm_leave_bus();
    // No reset cause recorded and only the core reset: the DFU bootloader
    // then stays in DFU mode.
    platform::mmio_set_bits32(RCC_CSR, RCC_CSR_RMVF);
    scb_reset_core();
}

// ---------------------------------------------------------------- tests

// The ADC channels the tests measure.
constexpr uint8_t kChannel5v = 9;
constexpr uint8_t kChannelLv = 11;
constexpr uint8_t kChannel3v3 = 12;
constexpr uint8_t kChannelHv = 15;

// "halt" or nothing; false (after saying so) for anything else.
bool parse_halt(const void* argument, bool& halt) {
    const char* text = static_cast<const char*>(argument);
    halt = false;
    if (text == nullptr || text[0] == '\0') return true;
    if (std::strcmp(text, "halt") == 0) {
        halt = true;
        return true;
    }
    printf("malformed argument\n");
    return false;
}

void print_halt_warning() {
    printf("WARNING: halting on error can cause hardware damages (press any key to exit halt state)\n");
}

// What both tests do once a check has failed (its message printed): hold
// the failing state until a key with `halt`, else say why the test stops.
// Either way the board goes back to its safe state.
void test_failed(bool halt) {
    if (halt) {
        wirrow_leds_blink(0.5, 0.5);
        // The key stays in the queue: the command takes it out.
        while (!user_input_available) sleep_ms(1);
    } else {
        printf("the test procedure has been aborted for safety reasons\n");
    }
    wirrow_safe_state();
}

void io_mode(unsigned row, uint8_t mode, uint8_t cnf) {
    gpio_set_mode(wirrow_io_ports[row], mode, cnf, wirrow_io_pins[row]);
}

bool io_high(unsigned row) { return gpio_get(wirrow_io_ports[row], wirrow_io_pins[row]) != 0; }

// Every I/O pin an input pulled up (true) or down; the pull follows the
// output register.
void io_all_pulled(bool up) {
    for (unsigned row = 0; row < kWirrowIoCount; ++row) {
        if (up) gpio_set(wirrow_io_ports[row], wirrow_io_pins[row]);
        else gpio_clear(wirrow_io_ports[row], wirrow_io_pins[row]);
        io_mode(row, GPIO_MODE_INPUT, GPIO_CNF_INPUT_PULL_UPDOWN);
    }
}

// An input pulled up or down.
void pulled(uint32_t port, uint16_t pin, bool up) {
    if (up) gpio_set(port, pin);
    else gpio_clear(port, pin);
    gpio_set_mode(port, GPIO_MODE_INPUT, GPIO_CNF_INPUT_PULL_UPDOWN, pin);
}

void output(uint32_t port, uint16_t pin, uint8_t cnf, bool high) {
    if (high) gpio_set(port, pin);
    else gpio_clear(port, pin);
    gpio_set_mode(port, GPIO_MODE_OUTPUT_2_MHZ, cnf, pin);
}

void floating(uint32_t port, uint16_t pins) { gpio_set_mode(port, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, pins); }

double measure(uint8_t channel) { return wirrow_vreg_get(channel); }

// A rail within [low, high]; otherwise one of the two messages with the
// measured value.
bool rail_within(double volts, double low, double high, const char* too_low, const char* too_high) {
    if (volts < low) {
        printf(too_low, volts);
        return false;
    }
    if (volts > high) {
        printf(too_high, volts);
        return false;
    }
    return true;
}

// The same with the expected value printed beside the measured one.
bool within_expected(double volts, double low, double high, double expected, const char* too_low,
                     const char* too_high) {
    if (volts < low) {
        printf(too_low, volts, expected);
        return false;
    }
    if (volts > high) {
        printf(too_high, volts, expected);
        return false;
    }
    return true;
}

bool self_test_identity_and_rails() {
    const uint32_t dev_id = platform::mmio_read32(DBGMCU_IDCODE) & DBGMCU_IDCODE_DEV_ID_MASK;
    // 0: the register is not readable on this part.
    if (dev_id != 0 && dev_id != 0x414)
        printf("this (DEV_ID=%03x) is not a high-density device: a wrong micro-controller might have been used\n",
               dev_id);
    if (desig_get_flash_size() == 0xFFFF) printf("unknown flash size: this is probably a defective micro-controller\n");

    if (!rail_within(measure(kChannel5v), 4.0, 5.5, "5V power rail voltage is too low: %.2fV\n",
                     "5V power rail voltage is too high: %.2fV\n"))
        return false;
    if (!rail_within(measure(kChannel3v3), 3.0, 3.6, "3.3V power rail voltage is too low: %.2fV\n",
                     "3.3V power rail voltage is too high: %.2fV\n"))
        return false;
    (void)wirrow_vout_switch(true);
    if (!rail_within(measure(kChannel5v), 4.0, 5.5,
                     "5V power rail voltage is too low when 5V output is enabled: %.2fV\n",
                     "5V power rail voltage is too high when 5V output is enabled: %.2fV\n"))
        return false;
    if (!rail_within(measure(kChannel3v3), 3.0, 3.6,
                     "3.3V power rail voltage is too low when 3V3 output is enabled: %.2fV\n",
                     "3.3V power rail voltage is too high when 3V3 is enabled: %.2fV\n"))
        return false;
    (void)wirrow_vout_switch(false);
    return true;
}

bool self_test_regulators() {
    double volts = wirrow_lv_set(0);
    if (volts > 0.2) {
        printf("LV voltage is %.2fV instead of 0V when the regulator is disabled\n", volts);
        return false;
    }
    // The regulator on with the DAC released: its own default output.
    gpio_set(GPIOA, GPIO6);
    sleep_ms(5);
    if (!within_expected(measure(kChannelLv), 3.0, 3.4, 3.20,
                         "LV voltage is lower (%.2fV) than expected (%.2fV) when the regulator is enabled\n",
                         "LV voltage is higher (%.2fV) than expected (%.2fV) when the regulator is enabled\n"))
        return false;
    if (!within_expected(wirrow_lv_set(2.5), 2.3, 2.7, 2.50, "LV voltage is lower (%.2fV) than set (%.2fV)\n",
                         "LV voltage is highed (%.2fV) than set (%.2fV)\n"))
        return false;
    (void)wirrow_lv_set(0);
    if (!wirrow_full) return true;

    volts = wirrow_hv_set(0);
    if (volts > 0.2) {
        printf("HV voltage is %.2fV instead of 0V when the regulator is disabled\n", volts);
        return false;
    }
    gpio_clear(GPIOA, GPIO7);
    sleep_ms(10);
    if (!within_expected(measure(kChannelHv), 13.35, 14.15, 13.75,
                         "HV voltage is lower (%.2fV) than expected (%.2fV) when regulator is enabled\n",
                         "HV voltage is higher (%.2fV) than expected (%.2fV) when regulator is enabled\n"))
        return false;
    if (!within_expected(wirrow_hv_set(12), 11.6, 12.4, 12.00, "HV voltage is lower (%.2fV) than set (%.2fV)\n",
                         "HV voltage is higher (%.2fV) than set (%.2fV)\n"))
        return false;
    (void)wirrow_hv_set(0);
    return true;
}

bool self_test_internal_pulls() {
    io_all_pulled(false);
    for (unsigned row = 0; row < kWirrowIoCount; ++row) {
        if (io_high(row)) {
            printf("signal %s is high although it is pulled low (internal)\n", wirrow_io_names[row]);
            return false;
        }
    }
    io_all_pulled(true);
    for (unsigned row = 0; row < kWirrowIoCount; ++row) {
        if (!io_high(row)) {
            printf("signal %s is low although it is pulled up (internal)\n", wirrow_io_names[row]);
            return false;
        }
    }
    return true;
}

// Each pin in turn drives `high` against the others' opposite pull: the
// pins of its own signal must follow it, every other signal must not.
bool self_test_wiring(bool high) {
    io_all_pulled(!high);
    for (unsigned a = 0; a < kWirrowIoCount; ++a) {
        output(wirrow_io_ports[a], wirrow_io_pins[a], GPIO_CNF_OUTPUT_PUSHPULL, high);
        for (unsigned b = 0; b < kWirrowIoCount; ++b) {
            const bool same = wirrow_io_groups[b] == wirrow_io_groups[a];
            const bool follows = io_high(b) == high;
            if (same == follows) continue;
            const char* message;
            if (high) {
                message = same ? "signal %s of I/O-%u is low while it should be set high by signal %s of I/O-%u\n"
                               : "signal %s of I/O-%u is high while it should not be set high by signal %s of I/O-%u\n";
            } else {
                message = same ? "signal %s of I/O-%u is high while it should be set low by signal %s of I/O-%u\n"
                               : "signal %s of I/O-%u is low while it should not be set low by signal %s of I/O-%u\n";
            }
            printf(message, wirrow_io_names[b], wirrow_io_groups[b], wirrow_io_names[a], wirrow_io_groups[a]);
            return false;
        }
        pulled(wirrow_io_ports[a], wirrow_io_pins[a], !high);
    }
    return true;
}

bool self_test_embedded_pullups() {
    io_all_pulled(false);
    (void)wirrow_lv_set(5);
    if (!rail_within(wirrow_embedded_pullup(true), 4.0, 5.5,
                     "5V power rail voltage is too low when used to pull up: %.2fV\n",
                     "5V power rail voltage is too high when used to pull up: %.2fV\n"))
        return false;
    for (unsigned row = 0; row < kWirrowIoCount; ++row) {
        if (!io_high(row)) {
            printf("signal %s is low although it is pulled up by 5V (embedded)\n", wirrow_io_names[row]);
            return false;
        }
    }
    (void)wirrow_embedded_pullup(false);
    (void)wirrow_lv_set(0);

    io_all_pulled(false);
    (void)wirrow_lv_set(3.3f);
    if (!within_expected(wirrow_embedded_pullup(true), 3.0, 3.4, 3.20,
                         "LV voltage is lower (%.2fV) than expected (%.2fV) when used to pull up\n",
                         "LV voltage is higher (%.2fV) than expected (%.2fV) when used to pull up\n"))
        return false;
    for (unsigned row = 0; row < kWirrowIoCount; ++row) {
        if (!io_high(row)) {
            printf("signal %s is low although it is pulled up by LV (embedded)\n", wirrow_io_names[row]);
            return false;
        }
    }
    (void)wirrow_lv_set(0);
    (void)wirrow_embedded_pullup(false);
    return true;
}

bool self_test_transceivers() {
    // RS-485/422: the driver sends TX onto A/B, the receiver brings it
    // back to RX.
    gpio_set(GPIOC, GPIO14);
    gpio_clear(GPIOC, GPIO13);
    output(GPIOA, GPIO2, GPIO_CNF_OUTPUT_PUSHPULL, false);
    pulled(GPIOA, GPIO3, true);
    sleep_us(100);
    if (gpio_get(GPIOA, GPIO3) != 0) {
        printf("RS-485 RX is high while TX is set low\n");
        return false;
    }
    pulled(GPIOA, GPIO3, false);
    gpio_set(GPIOA, GPIO2);
    sleep_us(100);
    if (gpio_get(GPIOA, GPIO3) == 0) {
        printf("RS-485 RX is low while TX is set high\n");
        return false;
    }
    gpio_set(GPIOC, GPIO13);
    gpio_clear(GPIOC, GPIO14);
    floating(GPIOA, GPIO2 | GPIO3);

    // CAN: recessive and dominant come back on RX, and the transceiver's
    // dominant time-out frees the bus from a TX stuck low.
    gpio_clear(GPIOC, GPIO7);
    output(GPIOB, GPIO9, GPIO_CNF_OUTPUT_OPENDRAIN, true);
    pulled(GPIOB, GPIO8, false);
    sleep_us(100);
    if (gpio_get(GPIOB, GPIO8) == 0) {
        printf("CAN RX is low while TX is set high\n");
        return false;
    }
    pulled(GPIOB, GPIO8, true);
    gpio_clear(GPIOB, GPIO9);
    sleep_us(100);
    if (gpio_get(GPIOB, GPIO8) != 0) {
        printf("CAN RX is high while TX is set low\n");
        return false;
    }
    sleep_ms(10);
    if (gpio_get(GPIOB, GPIO8) == 0) {
        printf("CAN RX is low while the output should be back to recessive\n");
        return false;
    }
    gpio_set(GPIOC, GPIO7);
    floating(GPIOB, GPIO9 | GPIO8);
    return true;
}

// The test procedures; both leave the board in its safe state. With `halt`
// a failed check holds the board as it failed until a key is waiting.
// True when every check passed (the pins test: unless a check failed, a
// key ending it counts as no failure).
bool wirrow_hiz_test_self(bool halt) {
    wirrow_safe_state();
    const bool passed = self_test_identity_and_rails() && self_test_regulators() && self_test_internal_pulls() &&
                        self_test_wiring(true) && self_test_wiring(false) && self_test_embedded_pullups() &&
                        (!wirrow_full || self_test_transceivers());
    if (!passed) {
        test_failed(halt);
        return false;
    }
    printf("self-test succeeded\n");
    wirrow_safe_state();
    return true;
}

// `s [halt]`: the board's self-test, without any wiring; `t [halt]`: the
// connector pins, one jumper wire moved from pin to pin as the board asks.
void wirrow_hiz_command_test_self(void* argument) {
    bool halt = false;
    if (!parse_halt(argument, halt)) return;
    printf("performing self-test\n");
    if (halt) print_halt_warning();
    printf("remove all cables from connectors and press space to start (or any other key to abort)\n");
    wirrow_leds_off();
    wirrow_led_red_on();
    if (user_input_get() != ' ') {
        printf("self-test aborted\n");
        return;
    }
    printf("self-test running\n");
    if (wirrow_hiz_test_self(halt)) {
        wirrow_led_red_off();
        wirrow_led_blue_on();
        return;
    }
    wirrow_leds_blink(0.5, 0.5);
    printf("self-test failed\n");
    if (user_input_available) (void)user_input_get();  // the key that ended the halt
}

// The pins test's own picture of the connector being worked on: "O" on the
// pins to connect now, a cross on every other.
const char* pins_test_marks[10];
constexpr const char* kMark = "O";
constexpr const char* kRequest = "connect I/O pin 4 to ";

enum class Wait : uint8_t { met, interrupted };

void marks_clear() {
    for (const char*& mark : pins_test_marks) mark = nullptr;
}

// Marks I/O connector pin `pin` (1-10) and shows the I/O picture.
void mark_io(unsigned pin) {
    pins_test_marks[pin - 1] = kMark;
    wirrow_oled_text_pinout(pins_test_marks, true);
    wirrow_oled_update();
}

// Marks RS/CAN pins (1-5); entry 2k is RS/CAN pin k + 1 in the RS/CAN picture.
void mark_rscan(unsigned pin, unsigned second = 0) {
    marks_clear();
    pins_test_marks[2 * (pin - 1)] = kMark;
    if (second != 0) pins_test_marks[2 * (second - 1)] = kMark;
    wirrow_oled_text_pinout(pins_test_marks, false);
    wirrow_oled_update();
}

void unmark_io(unsigned pin) { pins_test_marks[pin - 1] = nullptr; }

void waiting_for_user() {
    wirrow_leds_off();
    wirrow_led_red_on();
}

void connection_seen() {
    wirrow_led_red_off();
    wirrow_led_blue_on();
}

double lv() { return measure(kChannelLv); }

// Polls every 100 ms until `done` holds or a key is waiting.
template <typename Condition>
Wait wait_for(Condition done) {
    while (true) {
        sleep_ms(100);
        if (done()) return Wait::met;
        if (user_input_available) return Wait::interrupted;
    }
}

// What a failed check of the pins test leaves: its message printed, the
// state held with `halt`.
enum class Step : uint8_t { passed, failed, interrupted };

Step check_low_after(double limit, const char* message) {
    sleep_ms(100);
    if (lv() > limit) {
        printf("%s", message);
        return Step::failed;
    }
    return Step::passed;
}

Step pins_test_io_connector() {
    // I/O pin 1 (GND): with the DAC line driven high the regulator's
    // feedback network lifts LV off 0 V until the wire grounds it.
    output(GPIOA, GPIO4, GPIO_CNF_OUTPUT_PUSHPULL, true);
    printf("%sI/O pin %u\n", kRequest, 1U);
    waiting_for_user();
    mark_io(1);
    if (wait_for([] { return lv() <= 0.2; }) == Wait::interrupted) return Step::interrupted;
    connection_seen();
    gpio_clear(GPIOA, GPIO4);
    if (check_low_after(0.2, "I/O pin 4 is high while it should be low and shorted to ground\n") == Step::failed)
        return Step::failed;
    gpio_set_mode(GPIOA, GPIO_MODE_INPUT, GPIO_CNF_INPUT_ANALOG, GPIO4);
    unmark_io(1);

    // I/O pin 2 (5V).
    gpio_clear(GPIOB, GPIO3);
    printf("%sI/O pin %u\n", kRequest, 2U);
    waiting_for_user();
    mark_io(2);
    if (wait_for([] { return lv() >= 0.2; }) == Wait::interrupted) return Step::interrupted;
    connection_seen();
    gpio_set(GPIOB, GPIO3);
    if (check_low_after(0.2, "5V output is high while the power output should be switched off\n") == Step::failed)
        return Step::failed;
    unmark_io(2);

    // I/O pin 3 (3V3): two readings 100 ms apart within 0.2-3.5 V, so that
    // the wire resting on 5V does not pass.
    gpio_clear(GPIOB, GPIO3);
    printf("%sI/O pin %u\n", kRequest, 3U);
    waiting_for_user();
    mark_io(3);
    const auto on_3v3 = [] {
        const double first = lv();
        if (first < 0.2 || first > 3.5) return false;
        sleep_ms(100);
        const double second = lv();
        return second >= 0.2 && second <= 3.5;
    };
    if (wait_for(on_3v3) == Wait::interrupted) return Step::interrupted;
    wirrow_led_red_on();
    wirrow_led_blue_on();
    gpio_set(GPIOB, GPIO3);
    if (check_low_after(0.2, "3V3 output is high while the power output should be switched off\n") == Step::failed)
        return Step::failed;
    unmark_io(3);

    // I/O pins 5 to 10: the first micro-controller pin of each signal.
    for (unsigned signal = 1; signal <= 6; ++signal) {
        unsigned row = 0;
        while (wirrow_io_groups[row] != signal) ++row;
        const unsigned pin = signal + 4;
        output(wirrow_io_ports[row], wirrow_io_pins[row], GPIO_CNF_OUTPUT_PUSHPULL, true);
        printf("%sI/O pin %u\n", kRequest, pin);
        waiting_for_user();
        mark_io(pin);
        if (wait_for([] { return lv() >= 0.2; }) == Wait::interrupted) return Step::interrupted;
        connection_seen();
        gpio_clear(wirrow_io_ports[row], wirrow_io_pins[row]);
        sleep_ms(100);
        if (lv() > 0.2) {
            printf("I/O pin %u is high while it should be low\n", pin);
            return Step::failed;
        }
        floating(wirrow_io_ports[row], wirrow_io_pins[row]);
        unmark_io(pin);
    }
    return Step::passed;
}

// LV after 100 us, within [low, high] or one of the messages.
Step check_can_level(double low, double high, const char* too_low, const char* too_high) {
    sleep_us(100);
    const double volts = lv();
    if (too_low != nullptr && volts < low) {
        printf("%s", too_low);
        return Step::failed;
    }
    if (too_high != nullptr && volts > high) {
        printf("%s", too_high);
        return Step::failed;
    }
    return Step::passed;
}

Step pins_test_rscan_connector() {
    // RS/CAN pin 1 (HV) at about 5 V: DAC channel 2 at 2.125 V.
    dac_load_data_buffer_single(wirrow_global_dac_code(2.125, measure(kChannel3v3)), RIGHT12, CHANNEL_2);
    dac_software_trigger(CHANNEL_2);
    dac_enable(CHANNEL_2);
    gpio_clear(GPIOA, GPIO7);
    printf("%sRS/CAN pin %u\n", kRequest, 1U);
    waiting_for_user();
    mark_rscan(1);
    if (wait_for([] { return lv() >= 0.2; }) == Wait::interrupted) return Step::interrupted;
    connection_seen();
    gpio_set(GPIOA, GPIO7);
    dac_disable(CHANNEL_2);
    if (check_low_after(0.2, "HV output is high while voltage regulator should be switched off\n") == Step::failed)
        return Step::failed;

    // RS/CAN pin 3: RS-485/422 A, then CAN L on the same wire.
    gpio_set(GPIOC, GPIO14);
    output(GPIOA, GPIO2, GPIO_CNF_OUTPUT_PUSHPULL, true);
    printf("%sRS/CAN pin %u\n", kRequest, 3U);
    waiting_for_user();
    mark_rscan(3);
    if (wait_for([] { return lv() >= 2.0; }) == Wait::interrupted) return Step::interrupted;
    connection_seen();
    gpio_clear(GPIOA, GPIO2);
    if (check_low_after(1.0, "RS-485 output A is high while it should be low\n") == Step::failed) return Step::failed;
    gpio_clear(GPIOC, GPIO14);
    floating(GPIOA, GPIO2);
    marks_clear();
    gpio_clear(GPIOC, GPIO7);
    output(GPIOB, GPIO9, GPIO_CNF_OUTPUT_OPENDRAIN, true);
    if (check_can_level(0.4, 3.0, "CAN L output is low while it should be at recessive 2.5V\n",
                        "CAN L output is high while it should be at recessive 2.5V\n") == Step::failed)
        return Step::failed;
    gpio_clear(GPIOB, GPIO9);
    if (check_can_level(0, 2.5, nullptr, "CAN L output is high while it should at dominant <2.25V\n") ==
        Step::failed)
        return Step::failed;
    gpio_set(GPIOC, GPIO7);
    floating(GPIOB, GPIO9);

    // RS/CAN pin 4: RS-485/422 B, then CAN H.
    gpio_set(GPIOC, GPIO14);
    output(GPIOA, GPIO2, GPIO_CNF_OUTPUT_PUSHPULL, false);
    printf("%sRS/CAN pin %u\n", kRequest, 4U);
    waiting_for_user();
    mark_rscan(4);
    if (wait_for([] { return lv() >= 2.0; }) == Wait::interrupted) return Step::interrupted;
    connection_seen();
    gpio_set(GPIOA, GPIO2);
    if (check_low_after(1.0, "RS-485 output B is high while it should be low\n") == Step::failed) return Step::failed;
    gpio_clear(GPIOC, GPIO14);
    floating(GPIOA, GPIO2);
    marks_clear();
    gpio_clear(GPIOC, GPIO7);
    output(GPIOB, GPIO9, GPIO_CNF_OUTPUT_OPENDRAIN, true);
    if (check_can_level(0.5, 3.0, "CAN H output is low while it should be at recessive 2.5V\n",
                        "CAN H output is high while it should be at recessive 2.5V\n") == Step::failed)
        return Step::failed;
    gpio_clear(GPIOB, GPIO9);
    sleep_us(100);
    const double canh = lv();
    if (canh < 2.5) {
        printf("CAN H output is low while it dominant >2.75V\n");
        printf("%.02f\n", canh);
        return Step::failed;
    }
    gpio_set(GPIOC, GPIO7);
    floating(GPIOB, GPIO9);

    // RS-232 TX to RX (line levels invert the logic levels).
    rcc_periph_clock_enable(RCC_GPIOB);
    rcc_periph_clock_enable(RCC_GPIOC);
    rcc_periph_clock_enable(RCC_GPIOA);
    output(GPIOB, GPIO5, GPIO_CNF_OUTPUT_OPENDRAIN, false);
    output(GPIOC, GPIO15, GPIO_CNF_OUTPUT_PUSHPULL, true);
    output(GPIOA, GPIO2, GPIO_CNF_OUTPUT_PUSHPULL, false);
    pulled(GPIOA, GPIO3, true);
    sleep_ms(5);
    printf("connect RS/CAN pin 2 to RS/CAN pin 3\n");
    waiting_for_user();
    mark_rscan(2, 3);
    if (wait_for([] { return gpio_get(GPIOA, GPIO3) == 0; }) == Wait::interrupted) return Step::interrupted;
    connection_seen();
    gpio_set(GPIOA, GPIO2);
    pulled(GPIOA, GPIO3, false);
    sleep_ms(100);
    if (gpio_get(GPIOA, GPIO3) == 0) {
        printf("RS-232 RX is high while it should be set low by RS-232 TX\n");
        return Step::failed;
    }
    floating(GPIOA, GPIO2 | GPIO3);

    // RS-232 RTS to CTS.
    output(GPIOA, GPIO1, GPIO_CNF_OUTPUT_PUSHPULL, false);
    pulled(GPIOA, GPIO0, true);
    printf("connect RS/CAN pin 4 to RS/CAN pin 5\n");
    waiting_for_user();
    mark_rscan(4, 5);
    if (wait_for([] { return gpio_get(GPIOA, GPIO0) == 0; }) == Wait::interrupted) return Step::interrupted;
    connection_seen();
    gpio_set(GPIOA, GPIO1);
    pulled(GPIOA, GPIO0, false);
    sleep_ms(100);
    if (gpio_get(GPIOA, GPIO0) == 0) {
        printf("RS-232 CTS is high while it should be set low by RS-232 RTS\n");
        return Step::failed;
    }
    floating(GPIOA, GPIO1 | GPIO0);
    gpio_set(GPIOB, GPIO5);
    gpio_clear(GPIOC, GPIO15);
    marks_clear();
    return Step::passed;
}

// Whether the last run of the procedure got to its end.
bool pins_test_completed = false;

bool wirrow_hiz_test_pins(bool halt) {
    pins_test_completed = false;
    wirrow_safe_state();
    marks_clear();
    pins_test_marks[3] = kMark;
    wirrow_oled_text_right("pins test");
    wirrow_oled_update();
    Step step = pins_test_io_connector();
    if (step == Step::passed && wirrow_full) step = pins_test_rscan_connector();
    switch (step) {
        case Step::passed: pins_test_completed = true; break;
        case Step::interrupted:
            printf("user interrupted the test\n");
            connection_seen();
            break;
        case Step::failed: test_failed(halt); break;
    }
    wirrow_safe_state();
    return step != Step::failed;
}

void wirrow_hiz_command_test_pins(void* argument) {
    bool halt = false;
    if (!parse_halt(argument, halt)) return;
    printf("performing pins test\n");
    if (halt) print_halt_warning();
    wirrow_leds_off();
    wirrow_led_red_on();
    marks_clear();
    pins_test_marks[3] = kMark;
    wirrow_oled_text_right("pins test");
    wirrow_oled_text_pinout(pins_test_marks, true);
    wirrow_oled_update();
    printf("connect one lead of jumper wire to I/O pin 4 and press space to start (or any other key to abort)\n");
    if (user_input_get() != ' ') {
        printf("pins test aborted\n");
        connection_seen();
    } else if (wirrow_hiz_test_pins(halt)) {
        connection_seen();
        if (pins_test_completed) printf("pins test succeeded\n");
    } else {
        wirrow_leds_blink(0.5, 0.5);
        printf("pins test failed\n");
        if (user_input_available) (void)user_input_get();  // the key that ended the halt
    }
    wirrow_oled_text_left("HiZ");
    wirrow_oled_text_pinout(wirrow_global_pinout_io, true);
    wirrow_oled_update();
}

// The mode's commands.
const menu_command_t wirrow_hiz_commands[] = {
    {'v', "version", "show hardware and firmware version", MENU_ARGUMENT_NONE, nullptr, wirrow_hiz_version},
    {'b', "bootloader", "reboot into DFU bootloader", MENU_ARGUMENT_NONE, nullptr, wirrow_hiz_bootloader},
    {'s', "self-test [halt]", "perform board self-test (optional halt on error)", MENU_ARGUMENT_STRING, nullptr,
     wirrow_hiz_command_test_self},
    {'t', "pins-test [halt]", "perform connector pins test (optional halt on error)", MENU_ARGUMENT_STRING, nullptr,
     wirrow_hiz_command_test_pins},
};

bool wirrow_hiz_setup(char** prefix, const char* /*line*/) {
    *prefix = hiz_prompt;
    wirrow_leds_off();
    wirrow_led_blue_on();
    wirrow_oled_text_left("HiZ");
    // Only the power pins carry anything in this mode.
    static const char* const io_labels[10] = {"GND", "5V", "3V3", "LV"};
    for (unsigned pin = 0; pin < 10; ++pin) wirrow_global_pinout_io[pin] = io_labels[pin];
    if (wirrow_full) wirrow_global_pinout_rscan[0] = "HV";
    wirrow_oled_text_pinout(wirrow_global_pinout_io, true);
    wirrow_oled_update();
    return true;
}

void wirrow_hiz_exit() {}

}  // namespace

const wirrow_mode_t wirrow_hiz_mode = {
    "hiz",
    "High Impedance (Z)",
    false,
    wirrow_hiz_setup,
    wirrow_hiz_commands,
    sizeof(wirrow_hiz_commands) / sizeof(wirrow_hiz_commands[0]),
    wirrow_hiz_exit,
};

}  // namespace fw
