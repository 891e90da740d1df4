// The board around the chip, driven through the chip's own pins as the
// firmware would drive them: the rails, the output switch, the LV and HV
// regulators with their DAC steering, the 5V feed into LV, the dividers on
// the measurement pins, the embedded pull-ups, the I/O signals as one net
// per signal, the flavour and version pins, and the LED colours.

#include "sim/board/wirrow_board.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/devices/resistor.h"
#include "sim/mcu/dac.h"

namespace {

using sim::Flavour;
using sim::LedColour;
using sim::Rail;
using sim::WirrowBoard;

constexpr uint32_t RCC_APB2ENR = 0x40021018, RCC_APB1ENR = 0x4002101C, AFIO_MAPR = 0x40010004;
constexpr uint32_t DAC_CR = 0x40007400, DAC_DHR12R1 = 0x40007408, DAC_DHR12R2 = 0x40007414;
constexpr uint32_t kPushPull = 0x2, kOpenDrain = 0x6, kFloating = 0x4, kPullUpDown = 0x8;

class BoardTest : public ::testing::Test {
protected:
    void make(Flavour flavour, char version = '0') {
        WirrowBoard::Options options;
        options.flavour = flavour;
        options.version = version;
        board = std::make_unique<WirrowBoard>(scheduler, options);
        write(RCC_APB2ENR, 0x3D);          // AFIO, GPIOA-D
        write(RCC_APB1ENR, 1u << 29);      // DAC
        write(AFIO_MAPR, 2u << 24);        // JTAG off: PB3, PB4, PA15 are GPIOs
    }
    void write(uint32_t address, uint32_t value) { ASSERT_TRUE(board->mcu().write(address, value, 4)); }
    uint32_t read(uint32_t address) {
        uint32_t value = 0;
        EXPECT_TRUE(board->mcu().read(address, 4, value));
        return value;
    }
    static uint32_t port_base(char port) { return 0x40010800 + 0x400 * static_cast<uint32_t>(port - 'A'); }
    // Output register first, then the configuration, as the firmware does.
    void drive(const char* pin, uint32_t nibble, bool level) {
        const char port = pin[1];
        const unsigned n = static_cast<unsigned>(std::stoi(pin + 2));
        const uint32_t base = port_base(port);
        write(base + 0x10, level ? (1u << n) : (1u << (n + 16)));
        const uint32_t reg = base + (n < 8 ? 0x00 : 0x04);
        const unsigned shift = 4 * (n % 8);
        write(reg, (read(reg) & ~(0xFu << shift)) | (nibble << shift));
    }
    double volts(const std::string& net) { return board->net(net).voltage(); }
    // Long enough for the pins that settle behind a pull.
    void settle() { scheduler.advance_to(scheduler.now() + sim::microseconds(20)); }

    sim::Scheduler scheduler;
    std::unique_ptr<WirrowBoard> board;
};

TEST_F(BoardTest, AtPowerOnTheRailsAreUpAndEveryOutputIsOff) {
    make(Flavour::full);
    EXPECT_NEAR(5.0, board->rail(Rail::v5), 0.01);
    EXPECT_NEAR(3.3, board->rail(Rail::v3v3), 0.01);
    EXPECT_NEAR(0.0, board->rail(Rail::lv), 1e-6);
    EXPECT_NEAR(0.0, board->rail(Rail::hv), 1e-6);
    EXPECT_NEAR(0.0, board->rail(Rail::out_5v), 1e-6);
    EXPECT_NEAR(0.0, board->rail(Rail::out_3v3), 1e-6);
    EXPECT_FALSE(board->outputs_on() || board->lv_regulator_on() || board->lv_fed_from_5v() ||
                 board->hv_regulator_on() || board->pullups_on());
    // The dividers: 5V and 3V3 halved on PB1 and PC2.
    EXPECT_NEAR(2.5, volts("PB1"), 0.01);
    EXPECT_NEAR(1.65, volts("PC2"), 0.01);
    for (unsigned signal = 1; signal <= 6; ++signal) EXPECT_TRUE(board->io(signal).floating()) << signal;
    EXPECT_EQ(LedColour::off, board->led_colour());
}

TEST_F(BoardTest, OutputSwitchFollowsPb3) {
    make(Flavour::light);
    drive("PB3", kOpenDrain, false);
    EXPECT_TRUE(board->outputs_on());
    EXPECT_NEAR(5.0, board->rail(Rail::out_5v), 0.01);
    EXPECT_NEAR(3.3, board->rail(Rail::out_3v3), 0.01);
    drive("PB3", kOpenDrain, true);  // released: the pull-up switches off
    EXPECT_FALSE(board->outputs_on());
    EXPECT_NEAR(0.0, board->rail(Rail::out_5v), 1e-6);
}

TEST_F(BoardTest, LvRegulatorDefaultAndDacSteering) {
    make(Flavour::light);
    drive("PA6", kPushPull, true);
    EXPECT_NEAR(WirrowBoard::kLvDefault, board->rail(Rail::lv), 0.001) << "DAC off: the default output";
    EXPECT_NEAR(WirrowBoard::kLvDefault / 2, volts("PC1"), 0.001);
    // V = 3.2 - 3 (Vdac - 0.8): 0.25 V on the DAC gives 4.85 V, 1.7 V gives 0.5 V.
    const struct {
        double dac_volts;
        double lv;
    } cases[] = {{0.25, 4.85}, {0.8, 3.2}, {1.7, 0.5}};
    write(DAC_CR, 1u);  // channel 1 on, buffered
    for (const auto& c : cases) {
        const uint32_t code = static_cast<uint32_t>(c.dac_volts / 3.3 * 4095 + 0.5);
        write(DAC_DHR12R1, code);
        const double dac_out = board->rail(Rail::v3v3) * code / 4095;
        EXPECT_NEAR(dac_out, volts("PA4"), 1e-5);
        EXPECT_NEAR(3.2 - 3 * (dac_out - 0.8), board->rail(Rail::lv), 0.001) << c.dac_volts;
        EXPECT_NEAR(c.lv, board->rail(Rail::lv), 0.01) << c.dac_volts;
    }
    drive("PA6", kPushPull, false);
    // Off, the regulator leaves its feedback network on LV: the DAC, still
    // driving PA4, lifts the rail through it (Vdac / 2 behind 35 kOhm
    // against the 20 kOhm measurement divider).
    const double dac_out = volts("PA4");
    EXPECT_NEAR(dac_out / 2 * 20 / 55, board->rail(Rail::lv), 1e-3) << "regulator off, the DAC still on";
    write(DAC_CR, 0u);
    EXPECT_NEAR(0.0, board->rail(Rail::lv), 1e-6) << "regulator and DAC off";
}

TEST_F(BoardTest, FiveVoltFeedAndTheRegulatorFightOverLv) {
    make(Flavour::light);
    drive("PB4", kOpenDrain, false);
    EXPECT_TRUE(board->lv_fed_from_5v());
    EXPECT_NEAR(5.0, board->rail(Rail::lv), 0.01);
    // Both on one rail: the regulator only sources, so the feed holds the
    // rail and the regulator gives nothing.
    drive("PA6", kPushPull, true);
    EXPECT_NEAR(5.0, board->rail(Rail::lv), 0.01);
    drive("PA6", kPushPull, false);
    drive("PB4", kOpenDrain, true);
    EXPECT_NEAR(0.0, board->rail(Rail::lv), 1e-6);
}

// A load on a rail or output, as each supply's resistance and limit make
// it: below the limit the rails drop by the load current across the path's
// resistance, above it the supply ahead gives its limit into the load.
TEST_F(BoardTest, LoadsPullTheRailsDownThroughThePathAndItsLimit) {
    using W = WirrowBoard;
    const double usb_path = W::kUsbOhms + W::kSwitchOhms;
    const double ldo_path = W::kLdoOhms + W::kSwitchOhms;
    const struct {
        const char* setup;  // what is switched on
        const char* loaded;
        double load_ohms;
        const char* watched;
        double volts;
    } cases[] = {
        {"outputs", "5V_OUT", 1e9, "5V_OUT", 5.0},
        {"outputs", "5V_OUT", 10.0, "5V", 5.0 * (W::kSwitchOhms + 10.0) / (usb_path + 10.0)},
        {"outputs", "5V_OUT", 10.0, "5V_OUT", 5.0 * 10.0 / (usb_path + 10.0)},
        // 1.25 A wanted: the USB side gives its 1 A.
        {"outputs", "5V_OUT", 4.0, "5V", W::kUsbLimitAmps * (W::kSwitchOhms + 4.0)},
        {"outputs", "5V_OUT", 3.0, "3V3", W::kUsbLimitAmps * (W::kSwitchOhms + 3.0) - W::kLdoDropoutVolts},
        {"outputs", "5V_OUT", 0.01, "5V", W::kUsbLimitAmps * (W::kSwitchOhms + 0.01)},
        {"outputs", "5V_OUT", 0.01, "3V3", 0.0},
        {"outputs", "3V3_OUT", 10.0, "3V3", 3.3 * (W::kSwitchOhms + 10.0) / (ldo_path + 10.0)},
        {"outputs", "3V3_OUT", 2.0, "3V3", W::kLdoLimitAmps * (W::kSwitchOhms + 2.0)},
        {"outputs", "3V3_OUT", 2.0, "5V", 5.0},
        {"lv", "LV", 0.01, "LV", W::kLvLimitAmps * 0.01},
        {"lv", "LV", 100.0, "LV", 3.2 * 100.0 / (W::kRegulatorOhms + 100.0)},
        {"feed", "LV", 0.01, "5V", W::kUsbLimitAmps * (W::kSwitchOhms + 0.01)},
        {"hv", "HV", 0.01, "HV", W::kHvLimitAmps * 0.01},
        {"hv", "HV", 100.0, "HV", 13.75 * 100.0 / (W::kRegulatorOhms + 100.0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.setup) + ", " + std::to_string(c.load_ohms) + " Ohm on " + c.loaded + ", " +
                     c.watched);
        make(Flavour::full);
        const std::string setup = c.setup;
        if (setup == "outputs") drive("PB3", kOpenDrain, false);
        if (setup == "lv") drive("PA6", kPushPull, true);
        if (setup == "feed") drive("PB4", kOpenDrain, false);
        if (setup == "hv") drive("PA7", kOpenDrain, false);
        sim::Resistor load(board->net(c.loaded), nullptr, c.load_ohms);
        settle();
        // The rails' own dividers and bleeders load them a little.
        EXPECT_NEAR(c.volts, volts(c.watched), 0.005 * c.volts + 0.002);
    }
}

TEST_F(BoardTest, ALoadLeavingLetsTheRailsRecover) {
    make(Flavour::light);
    drive("PB3", kOpenDrain, false);
    {
        sim::Resistor load(board->net("5V_OUT"), nullptr, 0.01);
        settle();
        EXPECT_LT(board->rail(Rail::v5), 0.2);
    }
    settle();
    EXPECT_NEAR(5.0, board->rail(Rail::v5), 0.01);
    EXPECT_NEAR(3.3, board->rail(Rail::v3v3), 0.01);
    EXPECT_NEAR(5.0, board->rail(Rail::out_5v), 0.01);
}

TEST_F(BoardTest, ExternalSupplyOnTheLvPin) {
    make(Flavour::light);
    board->set_external_lv(2.5);
    EXPECT_NEAR(2.5, board->rail(Rail::lv), 0.01);
    EXPECT_NEAR(1.25, volts("PC1"), 0.01);
    board->set_external_lv(std::nullopt);
    EXPECT_NEAR(0.0, board->rail(Rail::lv), 1e-6);
}

TEST_F(BoardTest, HvRegulatorOnTheFullFlavourOnly) {
    make(Flavour::full);
    drive("PA7", kOpenDrain, false);
    settle();
    EXPECT_NEAR(WirrowBoard::kHvDefault, board->rail(Rail::hv), 0.01);
    EXPECT_NEAR(WirrowBoard::kHvDefault * 3 / 23, volts("PC5"), 0.001);
    // V = 13.75 - 10 (Vdac - 1.25): 1.25 + (13.75 - 12) x 0.1 gives 12 V.
    write(DAC_CR, 1u << 16);
    const uint32_t code = static_cast<uint32_t>(1.425 / 3.3 * 4095 + 0.5);
    write(DAC_DHR12R2, code);
    EXPECT_NEAR(13.75 - 10 * (board->rail(Rail::v3v3) * code / 4095 - 1.25), board->rail(Rail::hv), 0.001);
    EXPECT_NEAR(12.0, board->rail(Rail::hv), 0.02);
    drive("PA7", kOpenDrain, true);
    EXPECT_NEAR(0.0, board->rail(Rail::hv), 1e-6);

    make(Flavour::light);
    drive("PA7", kOpenDrain, false);
    EXPECT_FALSE(board->hv_regulator_on());
    EXPECT_FALSE(board->has_net("HV"));
}

TEST_F(BoardTest, FlavourPinWithTheInternalPullUp) {
    // PC5 as input with pull-up, the way the flavour is told. The pin and
    // its trace (about 10 pF) follow the 40 kOhm pull with a time constant
    // of about 400 ns: read 50 ns after the pull came on, a light board's
    // pin is still low.
    auto pc5_high = [&] { return ((read(port_base('C') + 0x08) >> 5) & 1u) != 0; };
    for (Flavour flavour : {Flavour::full, Flavour::light}) {
        make(flavour);
        drive("PC5", kPullUpDown, true);
        scheduler.advance_to(scheduler.now() + sim::nanoseconds(50));
        EXPECT_FALSE(pc5_high());
        scheduler.advance_to(scheduler.now() + sim::nanoseconds(150));
        EXPECT_FALSE(pc5_high()) << "below the threshold for about 250 ns";
        scheduler.advance_to(scheduler.now() + sim::microseconds(5));
        EXPECT_EQ(flavour == Flavour::light, pc5_high());
    }
}

TEST_F(BoardTest, EmbeddedPullUpsConnectEverySignalToLv) {
    make(Flavour::light);
    board->set_external_lv(3.3);
    drive("PA15", kOpenDrain, false);
    for (unsigned signal = 1; signal <= 6; ++signal) {
        EXPECT_NEAR(3.3, board->io(signal).voltage(), 0.01) << signal;
        EXPECT_NEAR(WirrowBoard::kPullupOhms, board->io(signal).source_resistance(), 1.0) << signal;
    }
    board->set_external_lv(1.8);
    EXPECT_NEAR(1.8, board->io(1).voltage(), 0.01) << "the pull-ups follow LV";
    // A pin driving low against its pull-up.
    drive("PB11", kOpenDrain, false);
    EXPECT_LT(board->io(1).voltage(), 0.1);
    drive("PA15", kOpenDrain, true);
    drive("PB11", kFloating, false);
    EXPECT_TRUE(board->io(1).floating());
}

TEST_F(BoardTest, PinsOfOneSignalShareItsNet) {
    make(Flavour::light);
    const struct {
        const char* pins[3];
        unsigned signal;
    } signals[] = {
        {{"PB11", "PC8", nullptr}, 1}, {{"PB10", "PC9", nullptr}, 2},  {{"PC6", "PB14", "PC10"}, 3},
        {{"PB13", "PC11", nullptr}, 4}, {{"PB15", "PC12", nullptr}, 5}, {{"PB12", "PD2", nullptr}, 6},
    };
    for (const auto& s : signals) {
        for (const char* pin : s.pins) {
            if (pin == nullptr) continue;
            EXPECT_EQ(&board->io(s.signal), &board->net(pin)) << pin;
        }
        // Driven by one pin, read on another.
        drive(s.pins[0], kPushPull, true);
        const char* other = s.pins[1];
        const unsigned n = static_cast<unsigned>(std::stoi(other + 2));
        EXPECT_TRUE((read(port_base(other[1]) + 0x08) >> n) & 1u) << other;
        drive(s.pins[0], kFloating, false);
    }
}

TEST_F(BoardTest, VersionPinFloatsOnVersionZeroAndSitsAtThreeVoltsOnA) {
    make(Flavour::light, '0');
    EXPECT_TRUE(board->net("PB0").floating());
    make(Flavour::light, 'A');
    settle();
    EXPECT_NEAR(3.0, volts("PB0"), 1e-6);
    // Strong enough that the internal pulls do not move it across a threshold.
    drive("PB0", kPullUpDown, false);
    settle();
    EXPECT_GT(volts("PB0"), 2.8);
    board->set_version_pin(1.0);
    drive("PB0", kPullUpDown, true);
    settle();
    EXPECT_LT(volts("PB0"), 1.1);
}

TEST_F(BoardTest, LedColourIsWhatTheEyeSeesOfPa8) {
    make(Flavour::light);
    auto run_ms = [&](unsigned ms) { scheduler.advance_to(scheduler.now() + sim::milliseconds(ms)); };
    run_ms(30);
    EXPECT_EQ(LedColour::off, board->led_colour());
    drive("PA8", kPushPull, true);
    run_ms(30);
    EXPECT_EQ(LedColour::blue, board->led_colour());
    drive("PA8", kPushPull, false);
    run_ms(30);
    EXPECT_EQ(LedColour::red, board->led_colour());
    drive("PA8", kPullUpDown, true);  // a weak pull lights nothing
    run_ms(30);
    EXPECT_EQ(LedColour::off, board->led_colour());
    // Alternating every half millisecond: both at once.
    for (int n = 0; n < 60; ++n) {
        drive("PA8", kPushPull, n % 2 == 0);
        scheduler.advance_to(scheduler.now() + sim::microseconds(500));
    }
    EXPECT_EQ(LedColour::purple, board->led_colour());
    drive("PA8", kFloating, false);
    run_ms(30);
    EXPECT_EQ(LedColour::off, board->led_colour());
}

// Each fault changes the electrics the chip meets, and mending it puts them
// back.
TEST_F(BoardTest, FaultsChangeTheElectricsAndReleaseMendsThem) {
    make(Flavour::full);
    const auto lv_default = [&] {
        drive("PA6", kPushPull, true);
        const double lv = board->rail(Rail::lv);
        drive("PA6", kPushPull, false);
        return lv;
    };
    // A regulator steered by its DAC channel: 0.25 V asks LV for 4.85 V,
    // 1.425 V asks HV for 12 V.
    const auto lv_steered = [&] {
        write(DAC_CR, 1u);
        write(DAC_DHR12R1, static_cast<uint32_t>(0.25 / 3.3 * 4095 + 0.5));
        drive("PA6", kPushPull, true);
        const double lv = board->rail(Rail::lv);
        drive("PA6", kPushPull, false);
        write(DAC_CR, 0u);
        return lv;
    };
    const auto hv_steered = [&] {
        write(DAC_CR, 1u << 16);
        write(DAC_DHR12R2, static_cast<uint32_t>(1.425 / 3.3 * 4095 + 0.5));
        drive("PA7", kOpenDrain, false);
        const double hv = board->rail(Rail::hv);
        drive("PA7", kOpenDrain, true);
        write(DAC_CR, 0u);
        return hv;
    };
    // An I/O signal held by its pins' internal pull-downs.
    const auto pulled_down = [&](const char* pin, const char* signal) {
        drive(pin, kPullUpDown, false);
        const double v = volts(signal);
        drive(pin, kFloating, false);
        return v;
    };
    const struct {
        const char* fault;
        const char* key;
        std::function<double()> probe;
        double healthy, faulty;
    } cases[] = {
        {"rail5v=4.2", "rail5v", [&] { return board->rail(Rail::v5); }, 5.0, 4.2},
        {"rail3v3=3.0", "rail3v3", [&] { return board->rail(Rail::v3v3); }, 3.3, 3.0},
        {"lv:dead", "lv", lv_default, 3.2, 0.0},
        {"lv:offset=0.4", "lv", lv_default, 3.2, 3.6},
        {"hv:offset=-2", "hv:offset=-2",
         [&] {
             drive("PA7", kOpenDrain, false);
             const double hv = board->rail(Rail::hv);
             drive("PA7", kOpenDrain, true);
             return hv;
         },
         13.75, 11.75},
        {"pullup:io8", "pullup:io8",
         [&] {
             drive("PB13", kPullUpDown, false);
             drive("PA15", kOpenDrain, false);
             const double v = volts("IO4");
             drive("PA15", kOpenDrain, true);
             return v;
         },
         3.14, 0.0},
        {"short:io6-io5", "short:io5-io6",
         [&] {
             drive("PB10", kPullUpDown, false);
             drive("PB11", kPushPull, true);
             const double v = volts("IO2");
             drive("PB11", kFloating, false);
             return v;
         },
         0.0, 3.3},
        {"short:io7-gnd", "short:io7-gnd",
         [&] {
             drive("PC6", kPushPull, true);
             const double v = volts("IO3");
             drive("PC6", kFloating, false);
             return v;
         },
         3.3, 0.0},
        // Parts stuck whatever their control line says (all lines off here
        // but where the probe drives one).
        {"switch5v:stuck-on", "switch5v", [&] { return board->rail(Rail::out_5v); }, 0.0, 5.0},
        {"switch3v3:stuck-off", "switch3v3",
         [&] {
             drive("PB3", kOpenDrain, false);
             const double v = board->rail(Rail::out_3v3);
             drive("PB3", kOpenDrain, true);
             return v;
         },
         3.3, 0.0},
        {"lvfeed:dead", "lvfeed",
         [&] {
             drive("PB4", kOpenDrain, false);
             const double v = board->rail(Rail::lv);
             drive("PB4", kOpenDrain, true);
             return v;
         },
         5.0, 0.0},
        {"pullups:dead", "pullups",
         [&] {
             drive("PC6", kPullUpDown, false);
             drive("PA15", kOpenDrain, false);
             const double v = volts("IO3");
             drive("PA15", kOpenDrain, true);
             drive("PC6", kFloating, false);
             return v;
         },
         3.14, 0.0},
        {"lvfeed:stuck-on", "lvfeed", [&] { return board->rail(Rail::lv); }, 0.0, 5.0},
        {"lv:ignores-dac", "lv", lv_steered, 4.85, 3.2},
        {"lv:stuck-on", "lv", [&] { return board->rail(Rail::lv); }, 0.0, 3.2},
        {"hv:ignores-dac", "hv", hv_steered, 12.0, 13.75},
        {"hv:stuck-on", "hv", [&] { return board->rail(Rail::hv); }, 0.0, 13.75},
        // Shorts to a rail hold the signal against its pull-downs; an off
        // regulator holds nothing.
        {"short:5v-io5", "short:io5-5v", [&] { return pulled_down("PB11", "IO1"); }, 0.0, 5.0},
        {"short:io6-lv", "short:io6-lv",
         [&] {
             drive("PA6", kPushPull, true);
             const double v = pulled_down("PB10", "IO2");
             drive("PA6", kPushPull, false);
             return v;
         },
         0.0, 3.2},
        {"short:io7-hv", "short:io7-hv",
         [&] {
             drive("PA7", kOpenDrain, false);
             const double v = pulled_down("PC6", "IO3");
             drive("PA7", kOpenDrain, true);
             return v;
         },
         0.0, 13.75},
    };
    drive("PB4", kOpenDrain, true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        // LV feeds the pull-ups; 3.3 V from a supply on the pin.
        board->set_external_lv(std::string(c.fault).rfind("pullup", 0) == 0 ? std::optional<double>(3.3)
                                                                            : std::nullopt);
        const double healthy = c.probe();
        EXPECT_NEAR(c.healthy, healthy, 0.01);
        board->apply_fault(c.fault);
        EXPECT_NEAR(c.faulty, c.probe(), 0.02);
        ASSERT_EQ(1U, board->faults().size());
        board->release_fault(c.key);
        EXPECT_TRUE(board->faults().empty());
        EXPECT_NEAR(healthy, c.probe(), 0.01);
    }
    board->set_external_lv(std::nullopt);
}

// A signal shorted to a rail and to ground as well: the board's shorts
// carry the rail's supply at its limit, and the rail comes back once the
// short to ground is mended.
TEST_F(BoardTest, ASignalShortedToARailAndToGroundMeetsTheRailsLimit) {
    using W = WirrowBoard;
    const double shorts = 2 * sim::Resistor::kShortOhms;
    const struct {
        const char* to_rail;
        const char* to_ground;
        const char* enable;  // the regulator's control pin (nullptr: none), driven to `on`
        uint32_t mode;
        bool on;
        Rail rail;
        double volts, healthy;
    } cases[] = {
        {"short:io5-lv", "short:io5-gnd", "PA6", kPushPull, true, Rail::lv, W::kLvLimitAmps * shorts, 3.2},
        {"short:io6-hv", "short:io6-gnd", "PA7", kOpenDrain, false, Rail::hv, W::kHvLimitAmps * shorts, 13.75},
        {"short:io7-5v", "short:io7-gnd", nullptr, 0, false, Rail::v5, W::kUsbLimitAmps * shorts, 5.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to_rail);
        make(Flavour::full);
        if (c.enable != nullptr) drive(c.enable, c.mode, c.on);
        board->apply_fault(c.to_rail);
        settle();
        EXPECT_NEAR(c.healthy, board->rail(c.rail), 0.01);
        board->apply_fault(c.to_ground);
        settle();
        EXPECT_NEAR(c.volts, board->rail(c.rail), 0.001);
        board->release_fault(c.to_ground);
        settle();
        EXPECT_NEAR(c.healthy, board->rail(c.rail), 0.01);
    }
}

// A broken trace leaves its pin alone on a net of its own: what the pin
// drives no longer reaches the signal, nor the other way round.
TEST_F(BoardTest, AnOpenTraceCutsOnePinOffItsSignal) {
    make(Flavour::light);
    drive("PB13", kPushPull, true);
    EXPECT_NEAR(3.3, volts("IO4"), 0.01);
    drive("PC11", kPullUpDown, false);
    board->apply_fault("open:PB13");
    EXPECT_NE(&board->net("PB13"), &board->io(4));
    EXPECT_NEAR(3.3, volts("PB13"), 0.01);
    EXPECT_FALSE(board->net("PC11").level()) << "the signal's other pin no longer sees PB13";
    drive("PC11", kPushPull, true);
    drive("PB13", kPullUpDown, false);
    EXPECT_FALSE(board->net("PB13").level());
    EXPECT_TRUE(board->io(4).level());
    board->release_fault("open:PB13");
    EXPECT_EQ(&board->net("PB13"), &board->io(4));
    drive("PC11", kPullUpDown, false);
    EXPECT_FALSE(board->io(4).level());
    drive("PB13", kPushPull, true);
    EXPECT_NEAR(3.3, volts("IO4"), 0.01) << "PB13 drives its signal again";
}

// A connector pin that is open no longer reaches the board: a load
// clipped onto it (10 kOhm to ground; 1 kOhm from 3.3 V on GND) sees what
// the board puts there only while the pin is whole.
TEST_F(BoardTest, AnOpenConnectorPinLeavesWhatIsClippedOnItAlone) {
    make(Flavour::light);
    const struct {
        const char* fault;
        const char* pin;            // the connector pin's net
        const char* driven;         // the chip pin that powers the board's side
        uint32_t nibble;
        bool level;
        double whole, open;
    } cases[] = {
        {"open:io5", "IO1", "PB11", kPushPull, true, 3.29, 0.0},
        {"open:io6", "IO2", "PB10", kPushPull, true, 3.29, 0.0},
        {"open:io7", "IO3", "PC6", kPushPull, true, 3.29, 0.0},
        {"open:io8", "IO4", "PB13", kPushPull, true, 3.29, 0.0},
        {"open:io9", "IO5", "PB15", kPushPull, true, 3.29, 0.0},
        {"open:io10", "IO6", "PB12", kPushPull, true, 3.29, 0.0},
        {"open:5v", "5V_OUT", "PB3", kOpenDrain, false, 5.0, 0.0},
        {"open:3v3", "3V3_OUT", "PB3", kOpenDrain, false, 3.3, 0.0},
        {"open:lv", "LV_PIN", "PA6", kPushPull, true, 3.2, 0.0},
        {"open:gnd", "GND", "PA6", kPushPull, false, 0.0, 3.3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        drive(c.driven, c.nibble, c.level);
        sim::NetSource load(board->net(c.pin));
        if (std::string(c.pin) == "GND") load.drive(3.3, 1000.0);
        else load.drive(0.0, 10000.0);
        EXPECT_NEAR(c.whole, volts(c.pin), 0.02);
        board->apply_fault(c.fault);
        EXPECT_NEAR(c.open, volts(c.pin), 1e-6);
        board->release_fault(c.fault);
        EXPECT_NEAR(c.whole, volts(c.pin), 0.02);
        load.release();
        drive(c.driven, kFloating, false);
    }
    // io1..io4 name the power pins too: one key each.
    board->apply_fault("open:io4");
    EXPECT_EQ(std::vector<std::string>{"open:lv"}, board->faults());
    board->release_fault("open:lv");
}

// The board's side of an I/O signal whose connector pin is open keeps
// everything soldered to it: its chip pins on one net, its embedded
// pull-up, a short between traces, a chip pin's own open trace.
TEST_F(BoardTest, AnOpenConnectorPinKeepsTheSignalWholeOnTheBoard) {
    make(Flavour::light);
    board->set_external_lv(3.3);
    board->apply_fault("open:PB13");
    board->apply_fault("open:io8");
    EXPECT_NE(&board->net("PC11"), &board->io(4));
    drive("PA15", kOpenDrain, false);  // pull-ups on
    EXPECT_NEAR(3.3, volts("PC11"), 0.01) << "the pull-up stays on the board's side";
    EXPECT_TRUE(board->io(4).floating());
    sim::NetSource probe(board->io(4));
    probe.drive(0.0, 1.0);
    EXPECT_NEAR(3.3, volts("PC11"), 0.01) << "the connector's pin does not reach the signal";
    drive("PA15", kOpenDrain, true);
    drive("PC11", kPushPull, true);
    EXPECT_FALSE(board->net("PB13").level()) << "PB13's own trace stays open";
    drive("PC11", kPullUpDown, true);
    board->apply_fault("short:io8-gnd");
    EXPECT_FALSE(board->net("PC11").level()) << "the short joins the traces";
    probe.drive(3.3, 1000.0);
    EXPECT_NEAR(3.3, volts("IO4"), 0.01);
    board->release_fault("short:io8-gnd");
    // Mended in either order, every pin is back on its signal.
    board->release_fault("open:io8");
    EXPECT_EQ(&board->net("PC11"), &board->io(4));
    EXPECT_TRUE(board->net("PC11").level()) << "the connector's source reaches PC11 again";
    EXPECT_NE(&board->net("PB13"), &board->io(4));
    board->release_fault("open:PB13");
    EXPECT_EQ(&board->net("PB13"), &board->io(4));
    board->set_external_lv(std::nullopt);
}

TEST_F(BoardTest, TheChipsIdentityAsAWrongPartTellsIt) {
    make(Flavour::light);
    EXPECT_EQ(0x414U, read(0xE0042000) & 0xFFF);
    board->apply_fault("devid=0x410");
    board->apply_fault("flashsize=0xffff");
    EXPECT_EQ(0x410U, read(0xE0042000) & 0xFFF);
    uint32_t flash = 0;
    ASSERT_TRUE(board->mcu().read(0x1FFFF7E0, 2, flash));
    EXPECT_EQ(0xFFFFU, flash);
    board->release_fault("devid");
    board->release_fault("flashsize");
    EXPECT_EQ(0x414U, read(0xE0042000) & 0xFFF);
    ASSERT_TRUE(board->mcu().read(0x1FFFF7E0, 2, flash));
    EXPECT_EQ(256U, flash);
}

TEST_F(BoardTest, FaultSpecsThatCannotBeGivenAreRefusedWithOneLine) {
    make(Flavour::light);
    const struct {
        const char* spec;
        const char* refused;
    } cases[] = {
        {"open:PA0", "fault open:PA0: \"PA0\" is neither a micro-controller pin of an I/O signal (PB10-PB15, PC6, "
                     "PC8-PC12, PD2) nor a pin of the I/O connector (io5..io10, gnd, 5v, 3v3, lv)"},
        {"short:io5-io5", "fault short:io5-io5: a short needs two different pins"},
        {"short:io4-gnd", "fault short:io4-gnd: a short needs an I/O signal, io5..io10"},
        {"lv:off", "fault lv:off: lv takes dead, offset=VOLTS, ignores-dac or stuck-on: lv:dead, lv:offset=0.4"},
        {"rail5v=9", "fault rail5v=9: 9 is out of range (0 to 6)"},
        {"pullup:io4", "fault pullup:io4: pullup takes an I/O signal: pullup:io8 (io5..io10)"},
        {"hv:dead", "fault hv:dead: the light flavour has no HV regulator"},
        {"can:dead", "fault can:dead: the light flavour has no can transceiver"},
        {"hv:stuck-on", "fault hv:stuck-on: the light flavour has no HV regulator"},
        {"short:io5-hv", "fault short:io5-hv: the light flavour has no HV rail"},
        {"short:io5-12v", "fault short:io5-12v: \"12v\" is neither an I/O signal (io5..io10) nor gnd, 3v3, 5v, lv or hv"},
        {"switch5v:stuck", "fault switch5v:stuck: switch5v takes stuck-on or stuck-off: switch5v:stuck-on"},
        {"pullups:io5", "fault pullups:io5: pullups takes dead: pullups:dead"},
        {"lvfeed", "fault lvfeed: lvfeed takes dead or stuck-on: lvfeed:dead"},
        {"rs485:driver-dead", "fault rs485:driver-dead: the light flavour has no rs485 transceiver"},
        {"open:io11", "fault open:io11: \"io11\" is neither a micro-controller pin of an I/O signal (PB10-PB15, "
                      "PC6, PC8-PC12, PD2) nor a pin of the I/O connector (io5..io10, gnd, 5v, 3v3, lv)"},
        {"rs485:driver", "fault rs485:driver: rs485 takes dead, driver-dead or receiver-dead: rs485:dead"},
        {"rs232:channel3-dead",
         "fault rs232:channel3-dead: rs232 takes dead, channel1-dead or channel2-dead: rs232:dead"},
        {"can:timeout", "fault can:timeout: can takes dead or no-timeout: can:dead"},
        {"bogus", "unknown board fault \"bogus\" (faults: open, short, lv, hv, rail5v, rail3v3, pullup, pullups, "
                  "switch5v, switch3v3, lvfeed, rs485, rs232, can, devid, flashsize; --fault help lists them)"},
    };
    for (const auto& c : cases) {
        try {
            board->apply_fault(c.spec);
            ADD_FAILURE() << c.spec << " was given";
        } catch (const sim::DeviceError& error) {
            EXPECT_EQ(std::string(c.refused), error.what());
        }
    }
    EXPECT_TRUE(board->faults().empty());
    try {
        board->release_fault("lv");
        ADD_FAILURE() << "released a fault the board does not have";
    } catch (const sim::DeviceError& error) {
        EXPECT_EQ(std::string("release lv: the board has no such fault (it has none)"), error.what());
    }
}

}  // namespace

// The RS/CAN connector's transceivers, driven from the chip's pins as their
// datasheets describe the parts; the line side is held by a stiff source
// where a test needs a level on it.
class RsCanTest : public BoardTest {
protected:
    void SetUp() override { make(Flavour::full); }
    void hold(const char* line, double v) {
        held.push_back(std::make_unique<sim::NetSource>(board->net(line)));
        held.back()->drive(v, 1.0);
    }
    void let_go() { held.clear(); }
    bool logic(const char* pin) { return board->net(pin).level(); }
    std::vector<std::unique_ptr<sim::NetSource>> held;
};

TEST_F(RsCanTest, InTheirOffStateNoTransceiverDrivesTheConnector) {
    // The board's pulls keep the parts off while the control pins float.
    EXPECT_FALSE(board->rs232()->drivers_on() || board->rs232()->receivers_on());
    EXPECT_FALSE(board->rs485()->driver_on() || board->rs485()->receiver_on());
    EXPECT_FALSE(board->can()->on());
    drive("PA2", kPushPull, false);
    drive("PB9", kOpenDrain, false);
    // A source of 1 kOhm on each line reaches its own voltage but for the
    // receivers' input loads.
    for (const char* line : {"RS3", "RS4"}) {
        sim::NetSource probe(board->net(line));
        probe.drive(3.0, 1000.0);
        EXPECT_NEAR(3.0, volts(line), 0.03) << line;
    }
    EXPECT_TRUE(board->net("PA3").floating());
    EXPECT_TRUE(board->net("PA0").floating());
    EXPECT_TRUE(board->net("PB8").floating());
    WirrowBoard::Options light;
    light.flavour = Flavour::light;
    WirrowBoard light_board(scheduler, light);
    EXPECT_EQ(nullptr, light_board.rs232());
    EXPECT_FALSE(light_board.has_net("RS2"));
}

TEST_F(RsCanTest, Rs232DriversInvertAtLineLevelOnlyWithTheChargePumpOn) {
    drive("PB5", kOpenDrain, false);
    drive("PA2", kPushPull, true);
    drive("PA1", kPushPull, false);
    EXPECT_FALSE(board->rs232()->drivers_on()) << "PC15 still low: forced off";
    drive("PC15", kPushPull, true);
    EXPECT_TRUE(board->rs232()->drivers_on());
    EXPECT_LT(volts("RS3"), -5.0) << "logic high is a mark, negative";
    EXPECT_GT(volts("RS4"), 5.0);
    drive("PA2", kPushPull, false);
    EXPECT_GT(volts("RS3"), 5.0);
    drive("PA1", kOpenDrain, true);
    EXPECT_LT(volts("RS4"), -5.0) << "an open-drain RTS let go reads as not asserted";
    drive("PC15", kPushPull, false);
    EXPECT_NEAR(sim::Rs485Transceiver::kSupplyVolts / 2, volts("RS3"), 0.01)
        << "released: only the RS-485 receiver's bias is left on the line";
}

TEST_F(RsCanTest, Rs232ReceiversInvertWithHysteresisAndLoadTheirInputs) {
    drive("PB5", kOpenDrain, false);
    drive("PC15", kPushPull, true);
    // Line voltage on RX (RS2) -> logic level on PA3, in sequence.
    const struct {
        double line;
        bool logic;
    } steps[] = {{5.0, false}, {1.3, false}, {-5.0, true}, {1.3, true}, {2.0, false}, {0.5, true}};
    sim::NetSource rx(board->net("RS2"));
    for (const auto& s : steps) {
        rx.drive(s.line, 1.0);
        EXPECT_EQ(s.logic, logic("PA3")) << s.line;
    }
    rx.release();
    hold("RS5", 5.0);
    EXPECT_FALSE(logic("PA0"));
    let_go();
    // The 5 kOhm input load pulls an open input to ground: a mark.
    EXPECT_NEAR(0.0, volts("RS5"), 0.01);
    EXPECT_TRUE(logic("PA0"));
    sim::NetSource weak(board->net("RS2"));
    weak.drive(5.0, 5000.0);
    EXPECT_NEAR(2.5, volts("RS2"), 0.01);
    drive("PB5", kOpenDrain, true);
    EXPECT_TRUE(board->net("PA3").floating()) << "EN high: receiver outputs off";
}

TEST_F(RsCanTest, Rs485DriverDrivesThePairWhileDeIsHigh) {
    drive("PA2", kPushPull, true);
    drive("PC14", kPushPull, true);
    EXPECT_NEAR(3.3, volts("RS3"), 0.01);
    EXPECT_NEAR(0.0, volts("RS4"), 0.01);
    drive("PA2", kPushPull, false);
    EXPECT_NEAR(0.0, volts("RS3"), 0.01);
    EXPECT_NEAR(3.3, volts("RS4"), 0.01);
    // A second driver of the same strength on the pair, opposite: a fight.
    hold("RS3", 3.3);
    held.back()->drive(3.3, sim::Rs485Transceiver::kDriverOhms);
    EXPECT_NEAR(1.65, volts("RS3"), 0.05);
    let_go();
    drive("PC14", kPushPull, false);
    EXPECT_FALSE(board->rs485()->driver_on());
}

TEST_F(RsCanTest, Rs485ReceiverThresholdsAndFailSafeIdle) {
    drive("PC13", kOpenDrain, false);
    ASSERT_TRUE(board->rs485()->receiver_on());
    // Nobody drives the pair: both lines at the receiver's bias, 0 V apart.
    EXPECT_NEAR(volts("RS3"), volts("RS4"), 1e-6);
    EXPECT_TRUE(logic("PA3")) << "fail-safe: an idle pair reads high";
    const struct {
        double a, b;
        bool logic;
    } cases[] = {{2.0, 1.0, true}, {1.0, 2.0, false}, {1.5, 1.5, true},
                 {1.4, 1.5, true}, {1.25, 1.5, false}, {1.5, 1.25, true}};
    for (const auto& c : cases) {
        hold("RS3", c.a);
        hold("RS4", c.b);
        EXPECT_EQ(c.logic, logic("PA3")) << c.a << " " << c.b;
        let_go();
    }
    drive("PC13", kOpenDrain, true);
    EXPECT_TRUE(board->net("PA3").floating());
}

TEST_F(RsCanTest, CanRecessiveDominantAndTheDominantTimeout) {
    drive("PB9", kOpenDrain, true);  // released: the transceiver's TXD pull-up
    drive("PC7", kOpenDrain, false);
    ASSERT_TRUE(board->can()->on());
    EXPECT_NEAR(2.5, volts("RS4"), 0.2);
    EXPECT_NEAR(2.5, volts("RS3"), 0.2);
    EXPECT_TRUE(logic("PB8"));
    drive("PB9", kOpenDrain, false);
    EXPECT_GT(volts("RS4"), 3.3);
    EXPECT_LT(volts("RS3"), 1.7);
    EXPECT_FALSE(logic("PB8"));
    scheduler.advance_to(scheduler.now() + sim::milliseconds(1));
    EXPECT_FALSE(logic("PB8"));
    scheduler.advance_to(scheduler.now() + sim::milliseconds(2));
    EXPECT_TRUE(logic("PB8")) << "TXD held low too long: back to recessive";
    EXPECT_LT(volts("RS4") - volts("RS3"), 0.5);
    drive("PB9", kOpenDrain, true);
    drive("PB9", kOpenDrain, false);
    EXPECT_FALSE(logic("PB8")) << "a new dominant after TXD went high";
    drive("PC7", kOpenDrain, true);
    EXPECT_TRUE(board->net("PB8").floating());
}

// Half a part dead: what is left of it still works.
TEST_F(RsCanTest, Rs485WithOnlyItsDriverOrOnlyItsReceiverDead) {
    drive("PC14", kPushPull, true);
    drive("PC13", kOpenDrain, false);
    drive("PA2", kPushPull, true);
    board->apply_fault("rs485:driver-dead");
    EXPECT_NEAR(sim::Rs485Transceiver::kSupplyVolts / 2, volts("RS3"), 0.01) << "the pair left to its bias";
    EXPECT_NEAR(volts("RS3"), volts("RS4"), 1e-6);
    hold("RS3", 1.0);
    hold("RS4", 2.0);
    EXPECT_FALSE(logic("PA3")) << "the receiver still reads the pair";
    let_go();
    // Replaced by the other half: one key for the part.
    board->apply_fault("rs485:receiver-dead");
    EXPECT_EQ(std::vector<std::string>{"rs485:receiver-dead"}, board->faults());
    EXPECT_NEAR(3.3, volts("RS3"), 0.01) << "the driver drives again";
    EXPECT_NEAR(0.0, volts("RS4"), 0.01);
    EXPECT_TRUE(board->net("PA3").floating()) << "RO is never driven";
    board->release_fault("rs485");
    EXPECT_TRUE(logic("PA3"));
    EXPECT_FALSE(board->net("PA3").floating());
}

TEST_F(RsCanTest, Rs232WithOneChannelDead) {
    drive("PB5", kOpenDrain, false);
    drive("PC15", kPushPull, true);
    drive("PA2", kPushPull, false);
    drive("PA1", kPushPull, false);
    // Each channel: its driver's line and input, its receiver's line and
    // output; the space on a receiver's line drives its output low.
    const struct {
        const char* fault;
        const char* dead_out;
        const char* dead_in;
        const char* dead_line;
        const char* live_out;
        const char* live_in;
        const char* live_line;
    } cases[] = {
        {"rs232:channel1-dead", "RS3", "RS2", "PA3", "RS4", "RS5", "PA0"},
        {"rs232:channel2-dead", "RS4", "RS5", "PA0", "RS3", "RS2", "PA3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        board->apply_fault(c.fault);
        EXPECT_EQ(std::vector<std::string>{c.fault}, board->faults());
        EXPECT_LT(std::abs(volts(c.dead_out)), 2.0) << "the dead driver leaves its line";
        EXPECT_GT(volts(c.live_out), 5.0) << "a space from the live driver";
        hold(c.dead_in, 5.0);
        hold(c.live_in, 5.0);
        EXPECT_TRUE(board->net(c.dead_line).floating());
        EXPECT_FALSE(logic(c.live_line));
        let_go();
        board->release_fault("rs232");
        hold(c.dead_in, 5.0);
        EXPECT_GT(volts(c.dead_out), 5.0);
        EXPECT_FALSE(logic(c.dead_line));
        let_go();
    }
}

TEST_F(RsCanTest, CanWithoutItsDominantTimeoutStaysDominant) {
    board->apply_fault("can:no-timeout");
    drive("PC7", kOpenDrain, false);
    drive("PB9", kOpenDrain, false);
    EXPECT_FALSE(logic("PB8"));
    scheduler.advance_to(scheduler.now() + sim::milliseconds(20));
    EXPECT_FALSE(logic("PB8")) << "no time-out: still dominant";
    EXPECT_GT(volts("RS4") - volts("RS3"), 1.5);
    // Mended while TXD has been low past the time-out: recessive at once.
    board->release_fault("can");
    EXPECT_TRUE(logic("PB8"));
    drive("PB9", kOpenDrain, true);
    EXPECT_TRUE(logic("PB8"));
}
