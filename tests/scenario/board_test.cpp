// The board services on the simulated board: the safe state after start-up
// on both flavours, the power, LV and HV commands with the rails they set,
// pinout, the hardware version, and the LEDs (with a probe firmware for the
// LED and measurement operations no command reaches). The cases of the real
// firmware run on both builds; the probe's are built for the host only.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "scenario_support.h"
#include "tests/support/engineering_digits.h"
#include "sim/mcu/adc.h"
#include "sim/mcu/dac.h"
#include "sim/mcu/gpio.h"
#include "sim/mcu/nvic.h"
#include "sim/mcu/timer.h"

namespace {

using namespace sim;

using scenario::kNotRecognized;
using scenario::kPrompt;
const std::string kProbe = scenario::kTestFirmwareDir + "/test_firmware_board_probe.so";

constexpr uint32_t kGpioBase = 0x40010800;
constexpr uint32_t kDacCr = 0x40007400;
constexpr uint32_t kTim1Cr1 = 0x40012C00, kTim1Dier = 0x40012C0C, kTim1Psc = 0x40012C28, kTim1Arr = 0x40012C2C;

// CNF/MODE nibbles (RM0008 9.2.1) of the states the board uses.
constexpr uint32_t kAnalog = 0x0, kFloating = 0x4, kPullUpDown = 0x8, kPushPull2MHz = 0x2, kOpenDrain2MHz = 0x6;

std::unique_ptr<Bench> boot_board(Flavour flavour = Flavour::full, std::optional<double> version_pin = std::nullopt,
                                  const std::string& firmware = scenario::kFirmware) {
    Bench::Options options;
    options.firmware = firmware;
    options.flavour = flavour;
    const std::string ready = firmware == kProbe ? std::string("probe ready\r\n") : kPrompt;
    return scenario::boot(options, ready, [&](Bench& bench) { bench.set_version_pin(version_pin); });
}

// The suites of the real firmware: the same boot with each case's build.
class Board : public scenario::Scenario {
protected:
    std::unique_ptr<Bench> boot(Flavour flavour = Flavour::full, std::optional<double> version_pin = std::nullopt) {
        return boot_board(flavour, version_pin, firmware());
    }
};

// Types a line and lets the firmware answer up to its fresh prompt;
// returns what the console showed meanwhile.
std::string enter(Bench& bench, const std::string& keys) {
    bench.take_console();
    bench.type(keys);
    EXPECT_TRUE(bench.run_until_typed(seconds(1)));
    std::string shown;
    bench.run_until(
        [&] {
            shown += bench.take_console();
            const size_t line_end = shown.find("\r\n");
            return line_end != std::string::npos && shown.find(kPrompt, line_end) != std::string::npos;
        },
        seconds(3), milliseconds(1));
    return shown;
}

// What follows the echo of a line, without the fresh prompt.
std::string answer(const std::string& shown) {
    const size_t start = shown.find("\r\n");
    if (start == std::string::npos) return {};
    std::string rest = shown.substr(start + 2);
    if (rest.size() >= kPrompt.size() && rest.compare(rest.size() - kPrompt.size(), kPrompt.size(), kPrompt) == 0)
        rest.resize(rest.size() - kPrompt.size());
    return rest;
}

// Checks `text` against `pattern`, in which each "#" stands for a voltage
// printed as "%.2f"; returns the voltages.
std::vector<double> voltages(const std::string& text, const std::string& pattern) {
    std::string expression;
    for (char c : pattern) {
        if (c == '#') expression += "(-?[0-9]+\\.[0-9]{2})";
        else if (std::string("().[]|+*?^$\\").find(c) != std::string::npos) expression += std::string("\\") + c;
        else expression += c;
    }
    std::smatch match;
    std::vector<double> found;
    if (!std::regex_match(text, match, std::regex(expression))) {
        ADD_FAILURE() << "\"" << text << "\" does not read \"" << pattern << "\"";
        return found;
    }
    for (size_t i = 1; i < match.size(); ++i) found.push_back(std::stod(match[i]));
    return found;
}

// One voltage within `tolerance` of `expected`.
void expect_voltage(const std::string& text, const std::string& pattern, double expected, double tolerance = 0.03) {
    const std::vector<double> v = voltages(text, pattern);
    ASSERT_EQ(1u, v.size()) << text;
    EXPECT_NEAR(expected, v[0], tolerance) << text;
}

struct PinState {
    const char* pin;
    uint32_t nibble;
    int odr;  // -1: not checked
};

class BoardSafeState : public Board {};

TEST_P(BoardSafeState, AfterStartUpEveryControlPinIsSafeOnBothFlavours) {
    const PinState common[] = {
        {"PB3", kOpenDrain2MHz, 1}, {"PB4", kOpenDrain2MHz, 1}, {"PA6", kPushPull2MHz, 0},
        {"PA7", kOpenDrain2MHz, 1}, {"PA15", kOpenDrain2MHz, 1}, {"PA4", kAnalog, -1},
        {"PA5", kAnalog, -1},       {"PB0", kAnalog, -1},        {"PB1", kAnalog, -1},
        {"PC1", kAnalog, -1},       {"PC2", kAnalog, -1},        {"PC5", kAnalog, -1},
        // The 13 I/O pins.
        {"PB12", kFloating, -1}, {"PD2", kFloating, -1},  {"PB13", kFloating, -1}, {"PC11", kFloating, -1},
        {"PB11", kFloating, -1}, {"PC8", kFloating, -1},  {"PB15", kFloating, -1}, {"PC12", kFloating, -1},
        {"PB10", kFloating, -1}, {"PC9", kFloating, -1},  {"PC6", kFloating, -1},  {"PB14", kFloating, -1},
        {"PC10", kFloating, -1},
    };
    const PinState full_only[] = {
        {"PA0", kFloating, -1},      {"PA1", kFloating, -1},      {"PA2", kFloating, -1},
        {"PA3", kFloating, -1},      {"PB5", kOpenDrain2MHz, 1},  {"PC15", kPushPull2MHz, 0},
        {"PC13", kOpenDrain2MHz, 1}, {"PC14", kPushPull2MHz, 0},  {"PB9", kFloating, -1},
        {"PB8", kFloating, -1},      {"PC7", kOpenDrain2MHz, 1},
    };
    for (Flavour flavour : {Flavour::full, Flavour::light}) {
        const bool full = flavour == Flavour::full;
        SCOPED_TRACE(full ? "full" : "light");
        auto bench = boot(flavour);
        for (const PinState& p : common) {
            EXPECT_EQ(p.nibble, scenario::pin_config(*bench, p.pin)) << p.pin;
            if (p.odr >= 0) EXPECT_EQ(p.odr == 1, scenario::pin_output(*bench, p.pin)) << p.pin;
        }
        // On the light board the full-only pins stay as reset left them:
        // floating inputs with their output bit clear.
        for (const PinState& p : full_only) {
            EXPECT_EQ(full ? p.nibble : kFloating, scenario::pin_config(*bench, p.pin)) << p.pin;
            if (full && p.odr >= 0) EXPECT_EQ(p.odr == 1, scenario::pin_output(*bench, p.pin)) << p.pin;
            if (!full) EXPECT_FALSE(scenario::pin_output(*bench, p.pin)) << p.pin;
        }
        // Serial-wire debug kept, JTAG released (PB3, PB4, PA15 are GPIOs).
        EXPECT_EQ(Afio::Swj::sw_only, bench->board().mcu().afio().swj());
        // The board sees everything off.
        WirrowBoard& board = bench->board();
        EXPECT_FALSE(board.outputs_on() || board.lv_regulator_on() || board.lv_fed_from_5v() ||
                     board.hv_regulator_on() || board.pullups_on());
        EXPECT_NEAR(0.0, bench->rail(Rail::lv), 0.01);
        // ADC calibrated, DAC channel 1 off with its buffer on; channel 2
        // set up on the full flavour only.
        EXPECT_TRUE(board.mcu().adc().calibrated());
        const uint32_t dac = bench->peek(kDacCr);
        EXPECT_EQ(0u, dac & 0x3u) << "channel 1 disabled, buffer on";
        if (full) EXPECT_EQ(0u, (dac >> 16) & 0x3u) << "channel 2 disabled, buffer on";
        else EXPECT_EQ(0u, dac >> 16) << "channel 2 untouched";
        // The LED timer waits: counter stopped, its interrupt enabled in the NVIC.
        EXPECT_EQ(0u, bench->peek(kTim1Cr1) & 1u);
        EXPECT_EQ(3295u, bench->peek(kTim1Psc)) << "72 MHz / 3296 counts";
        EXPECT_EQ(21u, bench->peek(kTim1Arr)) << "72 MHz / 3296000";
        EXPECT_TRUE(board.mcu().nvic().irq_enabled(sim::stm32f103_irq("TIM1", static_cast<unsigned>(sim::TimerLine::update))));
        // HiZ lights blue steadily.
        EXPECT_EQ(LedColour::blue, bench->led());
    }
}

class BoardVersion : public Board {};

TEST_P(BoardVersion, VersionPinDecidesTheHardwareVersion) {
    const struct {
        std::optional<double> pin;
        char version;
    } cases[] = {{std::nullopt, '0'}, {3.0, 'A'}, {1.0, '0'}, {3.3, '0'}, {2.9, 'A'}, {2.7, '0'}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pin ? std::to_string(*c.pin) + " V" : std::string("floating"));
        auto bench = boot(Flavour::light, c.pin);
        char version = 0;
        ASSERT_TRUE(bench->runner().read_symbol("_ZN2fw14wirrow_versionE", &version, 1));
        EXPECT_EQ(c.version, version);
    }
}

class BoardPower : public Board {};

TEST_P(BoardPower, PowerCommandSwitchesAndMeasuresTheRails) {
    auto bench = boot();
    EXPECT_EQ("5V power rail: off\r\n3V3 power rail: off\r\n", answer(enter(*bench, "power\r")));

    const std::string on = answer(enter(*bench, "power on\r"));
    const std::vector<double> v =
        voltages(on, "power rails switched on\r\n5V power rail: #V\r\n3V3 power rail: #V\r\n");
    ASSERT_EQ(2u, v.size());
    EXPECT_NEAR(bench->rail(Rail::v5), v[0], 0.03);
    EXPECT_NEAR(bench->rail(Rail::v3v3), v[1], 0.03);
    EXPECT_TRUE(bench->board().outputs_on());
    EXPECT_NEAR(5.0, bench->rail(Rail::out_5v), 0.05);
    EXPECT_NEAR(3.3, bench->rail(Rail::out_3v3), 0.05);

    voltages(answer(enter(*bench, "P\r")), "5V power rail: #V\r\n3V3 power rail: #V\r\n");

    EXPECT_EQ("power rails switched off\r\n5V power rail: off\r\n3V3 power rail: off\r\n",
              answer(enter(*bench, "power off\r")));
    EXPECT_FALSE(bench->board().outputs_on());
    EXPECT_NEAR(0.0, bench->rail(Rail::out_5v), 0.01);

    EXPECT_EQ("option malformed: foo\r\n", answer(enter(*bench, "power foo\r")));
    EXPECT_EQ("option malformed: on  \r\n", answer(enter(*bench, "P on  \r")));
}

TEST_P(BoardPower, PowerOnReportsRailsOutOfBounds) {
    auto bench = boot();
    // A weak 5V rail: the outputs still switch on.
    NetSource sag(bench->board().net("5V"));
    sag.drive(0.0, 3.3);  // draws the USB supply's 1 A limit: 5V at about 3.3 V
    const std::string on = answer(enter(*bench, "power on\r"));
    voltages(on, "power rails switched on but malfunctioning\r\n5V power rail: #V\r\n3V3 power rail: #V\r\n");
    EXPECT_TRUE(bench->board().outputs_on());
}

class BoardLv : public Board {};

TEST_P(BoardLv, SettingsSourcesAndMeasurements) {
    auto bench = boot();
    WirrowBoard& board = bench->board();
    // With nothing on LV it reads as an external input at 0 V.
    EXPECT_EQ("external voltage input: 0.00V\r\n", answer(enter(*bench, "LV\r")));

    expect_voltage(answer(enter(*bench, "LV 3.3\r")), "LV rail set to 3.29V: #V\r\n", 3.3);
    EXPECT_TRUE(board.lv_regulator_on());
    EXPECT_FALSE(board.lv_fed_from_5v());
    EXPECT_NEAR(3.3, bench->rail(Rail::lv), 0.02);
    expect_voltage(answer(enter(*bench, "LV\r")), "adjustable voltage regulator used: #V\r\n", 3.3);

    // 4.85 V is still the regulator's (DAC at 0.25 V).
    // (The request prints as 4.84: the formatter truncates 4.8499999...)
    expect_voltage(answer(enter(*bench, "L 4.85\r")), "LV rail set to 4.84V: #V\r\n", 4.85);
    EXPECT_TRUE(board.lv_regulator_on());
    EXPECT_NEAR(0.25, bench->voltage("PA4"), 0.01);
    EXPECT_NEAR(4.85, bench->rail(Rail::lv), 0.02);

    // Above 4.85 V the 5V rail feeds LV, and the regulator is off so that
    // the two do not drive the rail against each other.
    expect_voltage(answer(enter(*bench, "LV 5\r")), "LV rail set to 5.00V: #V\r\n", 5.0);
    EXPECT_TRUE(board.lv_fed_from_5v());
    EXPECT_FALSE(board.lv_regulator_on());
    EXPECT_FALSE(board.mcu().dac().enabled(1));
    EXPECT_NEAR(5.0, bench->rail(Rail::lv), 0.01);
    expect_voltage(answer(enter(*bench, "LV\r")), "5V power rail used: #V\r\n", 5.0);
    expect_voltage(answer(enter(*bench, "LV 4.9\r")), "LV rail set to 4.90V: #V\r\n", 5.0);

    // Off again, from the 5V feed.
    EXPECT_EQ("LV rail switched off: 0.00V\r\n", answer(enter(*bench, "LV 0\r")));
    EXPECT_FALSE(board.lv_fed_from_5v());
    EXPECT_FALSE(board.lv_regulator_on());
    EXPECT_NEAR(0.0, bench->rail(Rail::lv), 0.01);

    // At or below 0.3 V the rail is off, whatever was asked.
    enter(*bench, "LV 3.3\r");
    EXPECT_EQ("LV rail set to 0.20V: 0.00V\r\n", answer(enter(*bench, "LV 0.2\r")));
    EXPECT_FALSE(board.lv_regulator_on());

    // An external supply on the LV pin.
    bench->set_external_lv(2.5);
    expect_voltage(answer(enter(*bench, "L\r")), "external voltage input: #V\r\n", 2.5);
}

class BoardHv : public Board {};

TEST_P(BoardHv, FullFlavourSetsAndMeasuresTheHvRail) {
    auto bench = boot();
    WirrowBoard& board = bench->board();
    EXPECT_EQ("high voltage regulator switched off: 0.00V\r\n", answer(enter(*bench, "HV\r")));

    expect_voltage(answer(enter(*bench, "HV 12\r")), "high voltage rail set to 12.00V: #V\r\n", 12.0, 0.05);
    EXPECT_TRUE(board.hv_regulator_on());
    EXPECT_NEAR(12.0, bench->rail(Rail::hv), 0.05);
    expect_voltage(answer(enter(*bench, "H\r")), "high voltage regulator switched on: #V\r\n", 12.0, 0.05);

    // Beyond 24 V the regulator is set for 24 V; the request is printed.
    expect_voltage(answer(enter(*bench, "HV 30\r")), "high voltage rail set to 30.00V: #V\r\n", 24.0, 0.1);
    EXPECT_NEAR(24.0, bench->rail(Rail::hv), 0.1);

    // 3.3 as a float is just below the double 3.3: off.
    EXPECT_EQ("high voltage rail switched off: 0.00V\r\n", answer(enter(*bench, "HV 3.3\r")));
    EXPECT_FALSE(board.hv_regulator_on());
    EXPECT_FALSE(board.mcu().dac().enabled(2));
    EXPECT_EQ("high voltage regulator switched off: 0.00V\r\n", answer(enter(*bench, "HV\r")));
}

TEST_P(BoardHv, LightFlavourHasNoHvCommand) {
    auto bench = boot(Flavour::light);
    EXPECT_EQ(kNotRecognized, answer(enter(*bench, "HV\r")));
    EXPECT_EQ(kNotRecognized, answer(enter(*bench, "H 12\r")));
    EXPECT_FALSE(bench->board().has_net("HV"));
}

TEST(BoardHv, LightFlavourGuardEndsItsLine) {
    // The shell offers no HV on a light board; the probe calls the command.
    auto bench = boot_board(Flavour::light, std::nullopt, kProbe);
    bench->type("H");
    ASSERT_TRUE(bench->run_until_console("H.\r\n", seconds(1)));
    EXPECT_EQ("function not available on Wirrow light\r\nH.\r\n", bench->take_console());
}

// Numbers typed at the rail commands, on the host build and on the board
// image.
class BoardNumbers : public Board {};

TEST_P(BoardNumbers, NanAndInfinitiesAreRefusedAndLeaveTheRails) {
    auto bench = boot();
    WirrowBoard& board = bench->board();
    enter(*bench, "LV 3.3\r");
    enter(*bench, "HV 12\r");
    const uint32_t lv_code = board.mcu().dac().output_code(1), hv_code = board.mcu().dac().output_code(2);
    const struct {
        const char* line;
        const char* answer;
    } cases[] = {
        {"LV nan\r", "option malformed: NaN\r\n"},   {"LV inf\r", "option malformed: inf\r\n"},
        {"L -inf\r", "option malformed: -inf\r\n"},  {"LV 1e999\r", "option malformed: inf\r\n"},
        {"HV nan\r", "option malformed: NaN\r\n"},   {"HV inf\r", "option malformed: inf\r\n"},
        {"H -INF\r", "option malformed: -inf\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.answer, answer(enter(*bench, c.line))) << c.line;
        EXPECT_TRUE(board.lv_regulator_on()) << c.line;
        EXPECT_FALSE(board.lv_fed_from_5v()) << c.line;
        EXPECT_TRUE(board.hv_regulator_on()) << c.line;
        EXPECT_EQ(lv_code, board.mcu().dac().output_code(1)) << c.line;
        EXPECT_EQ(hv_code, board.mcu().dac().output_code(2)) << c.line;
    }
    EXPECT_NEAR(3.3, bench->rail(Rail::lv), 0.02);
    EXPECT_NEAR(12.0, bench->rail(Rail::hv), 0.05);
    // What atof reads as 0 keeps its meaning: off.
    EXPECT_EQ("LV rail switched off: 0.00V\r\n", answer(enter(*bench, "LV abc\r")));
}

// A finite request too large for a float still sets the rail as any large
// one does: LV from 5V, HV at its 24 V limit; a hugely negative one is off.
TEST_P(BoardNumbers, RequestsBeyondAFloatsRangeSetTheRails) {
    auto bench = boot();
    WirrowBoard& board = bench->board();
    expect_voltage(answer(enter(*bench, "LV 1e39\r")), "LV rail set to 999.99E36V: #V\r\n", 5.0);
    EXPECT_TRUE(board.lv_fed_from_5v());
    expect_voltage(answer(enter(*bench, "HV 1e39\r")), "high voltage rail set to 999.99E36V: #V\r\n", 24.0, 0.1);
    EXPECT_TRUE(board.hv_regulator_on());
    EXPECT_EQ("LV rail set to -999.99E36V: 0.00V\r\n", answer(enter(*bench, "LV -1e39\r")));
    EXPECT_FALSE(board.lv_fed_from_5v());
    EXPECT_EQ("high voltage rail switched off: 0.00V\r\n", answer(enter(*bench, "HV -1e39\r")));
    EXPECT_FALSE(board.hv_regulator_on());
}

// The request is echoed with the digits of its exact value, truncated; the
// same on both builds, whose C libraries differ.
TEST_P(BoardNumbers, LvEchoesEveryRequestInExactDigits) {
    auto bench = boot();
    std::vector<std::string> requests;
    for (int power = -128; power <= 125; ++power) requests.push_back("1e" + std::to_string(power));
    for (int centivolts = 1; centivolts <= 500; centivolts += 13)
        requests.push_back(std::to_string(centivolts / 100) + "." + std::to_string(centivolts % 100 / 10) +
                           std::to_string(centivolts % 10));
    for (const char* typed : {"0.01", "0.3", "4.85", "4.8", "3.3", "1.8", "2.5", "24", "-1", "1e-6", "1e39"})
        requests.push_back(typed);
    int wrong = 0;
    for (const std::string& request : requests) {
        const std::string shown = answer(enter(*bench, "LV " + request + "\r"));
        const std::string expected =
            "LV rail set to " + test_support::engineering_digits(std::strtod(request.c_str(), nullptr), 0, 2) + "V: ";
        if (shown.compare(0, expected.size(), expected) != 0 && ++wrong <= 10)
            ADD_FAILURE() << "LV " << request << ": " << shown << "not " << expected;
    }
    EXPECT_EQ(0, wrong) << "of " << requests.size();
}

WIRROW_SCENARIO_ON_BOTH_BUILDS(BoardNumbers);

class BoardPinout : public Board {};

TEST_P(BoardPinout, HizOnBothFlavours) {
    auto full = boot(Flavour::full);
    EXPECT_EQ(
        "RS/CAN connector pinout:\r\n"
        "+----------+\r\n"
        "|x x x x HV|\r\n"
        "+----------+\r\n"
        "I/O connector pinout:\r\n"
        "+---   -------+\r\n"
        "|x x x 3V3 GND|\r\n"
        "|x x x LV  5V |\r\n"
        "+-------------+\r\n",
        answer(enter(*full, "pinout\r")));
    auto light = boot(Flavour::light);
    EXPECT_EQ(
        "I/O connector pinout:\r\n"
        "+---   -------+\r\n"
        "|x x x 3V3 GND|\r\n"
        "|x x x LV  5V |\r\n"
        "+-------------+\r\n",
        answer(enter(*light, "p\r")));
}

class BoardLedsInHiz : public Board {};

TEST_P(BoardLedsInHiz, PowerOutputsLightRedBesideTheBlueOfHiz) {
    auto bench = boot();
    EXPECT_EQ(LedColour::blue, bench->led());
    enter(*bench, "power on\r");
    bench->run_for(milliseconds(30));
    EXPECT_EQ(LedColour::purple, bench->led()) << "blue and red at once";
    enter(*bench, "power off\r");
    bench->run_for(milliseconds(30));
    EXPECT_EQ(LedColour::blue, bench->led());
    // Any power output counts: LV, then HV alone.
    enter(*bench, "LV 3.3\r");
    bench->run_for(milliseconds(30));
    EXPECT_EQ(LedColour::purple, bench->led());
    enter(*bench, "LV 0\r");
    enter(*bench, "HV 12\r");
    bench->run_for(milliseconds(30));
    EXPECT_EQ(LedColour::purple, bench->led());
    enter(*bench, "HV 0\r");
    bench->run_for(milliseconds(30));
    EXPECT_EQ(LedColour::blue, bench->led());
    // Leaving the mode switches the LEDs off before HiZ lights blue again.
    enter(*bench, "LV 5\r");
    enter(*bench, "mode hiz\r");
    bench->run_for(milliseconds(30));
    EXPECT_EQ(LedColour::blue, bench->led()) << "the safe state switched every output off";
}

// The probe answers each request letter with the letter and a dot.
void request(Bench& bench, char letter) {
    bench.take_console();
    bench.type(std::string(1, letter));
    ASSERT_TRUE(bench.run_until_console(std::string(1, letter) + ".\r\n", milliseconds(20)));
}

TEST(BoardLeds, PulseWhileRedIsOnShowsBothThenRed) {
    auto bench = boot_board(Flavour::full, std::nullopt, kProbe);
    request(*bench, 'R');
    bench->run_for(milliseconds(30));
    EXPECT_EQ(LedColour::red, bench->led());
    request(*bench, 'p');  // 100 ms of blue
    const Time start = bench->now();
    bench->run_for(milliseconds(50));
    EXPECT_EQ(LedColour::purple, bench->led());
    EXPECT_NE(0u, bench->peek(kTim1Dier) & 1u) << "the update interrupt counts the pulse down";
    bench->run_for(start + milliseconds(90) - bench->now());
    EXPECT_EQ(LedColour::purple, bench->led()) << "still within the pulse";
    bench->run_for(start + milliseconds(135) - bench->now());
    EXPECT_EQ(LedColour::red, bench->led());
    EXPECT_EQ(0u, bench->peek(kTim1Dier) & 1u) << "the interrupt stops with the pulse";
    EXPECT_EQ(0u, bench->peek(kTim1Cr1) & 1u) << "and so does the counter";
}

TEST(BoardLeds, BlinkAlternatesBlueAndRed) {
    auto bench = boot_board(Flavour::full, std::nullopt, kProbe);
    request(*bench, 'k');
    // A quarter-second cycle, half of it blue: sampled every 10 ms for a
    // second, both colours show, in runs, and never both at once.
    std::vector<LedColour> seen;
    for (int n = 0; n < 100; ++n) {
        bench->run_for(milliseconds(10));
        seen.push_back(bench->led());
    }
    int blue = 0, red = 0, changes = 0;
    for (size_t i = 0; i < seen.size(); ++i) {
        blue += seen[i] == LedColour::blue;
        red += seen[i] == LedColour::red;
        if (i > 0 && seen[i] != seen[i - 1]) ++changes;
    }
    EXPECT_GT(blue, 30);
    EXPECT_GT(red, 30);
    EXPECT_GE(changes, 6) << "about eight changes a second";
    EXPECT_LE(changes, 20);
}

TEST(BoardLeds, SteadyBlinkAndRequestsOutOfRange) {
    auto bench = boot_board(Flavour::full, std::nullopt, kProbe);
    const struct {
        char request;
        LedColour colour;
        const char* what;
    } steps[] = {
        {'u', LedColour::blue, "period 0, duty 0.7: blue"},
        {'o', LedColour::off, "all off"},
        {'v', LedColour::red, "period 0, duty 0.2: red"},
        {'w', LedColour::red, "period 7 or duty 1.5 change nothing"},
        {'o', LedColour::off, "all off"},
        {'B', LedColour::blue, "blue on"},
        {'0', LedColour::off, "a pulse of 0 ms is blue off"},
    };
    for (const auto& s : steps) {
        request(*bench, s.request);
        bench->run_for(milliseconds(30));
        EXPECT_EQ(s.colour, bench->led()) << s.what;
    }
}

TEST(BoardLeds, LightFlavourIgnoresTheHvEnableForTheRedLed) {
    auto light = boot_board(Flavour::light, std::nullopt, kProbe);
    request(*light, 'h');
    light->run_for(milliseconds(30));
    EXPECT_EQ(LedColour::off, light->led());
    auto full = boot_board(Flavour::full, std::nullopt, kProbe);
    request(*full, 'h');
    full->run_for(milliseconds(30));
    EXPECT_EQ(LedColour::red, full->led()) << "on the full flavour the HV regulator alone lights red";
}

TEST(BoardRails, ChannelsOutsideTheTableMeasureNothing) {
    auto bench = boot_board(Flavour::full, std::nullopt, kProbe);
    bench->type("n");
    ASSERT_TRUE(bench->run_until_console("n.\r\n", milliseconds(20)));
    EXPECT_EQ("10:NaN 16:NaN 0:NaN 17:NaN \r\nn.\r\n", bench->take_console());
}

// A core that sleeps with its interrupts masked never sleeps (SysTick stays
// pending) and never runs a handler again: the board is hung, but simulated
// time goes on and every run ends where it was asked to.
TEST(BoardHung, SleepingWithInterruptsMaskedStillLetsTimePass) {
    auto bench = boot_board(Flavour::full, std::nullopt, kProbe);
    request(*bench, 'S');
    bench->take_console();
    const Time start = bench->now();
    bench->run_for(milliseconds(50));
    EXPECT_EQ(start + milliseconds(50), bench->now());
    EXPECT_FALSE(bench->runner().halted());
    bench->type("o");
    bench->run_for(milliseconds(20));
    EXPECT_EQ("", bench->take_console()) << "nothing answers";
}

WIRROW_SCENARIO_ON_BOTH_BUILDS(BoardSafeState);
WIRROW_SCENARIO_ON_BOTH_BUILDS(BoardVersion);
WIRROW_SCENARIO_ON_BOTH_BUILDS(BoardPower);
WIRROW_SCENARIO_ON_BOTH_BUILDS(BoardLv);
WIRROW_SCENARIO_ON_BOTH_BUILDS(BoardHv);
WIRROW_SCENARIO_ON_BOTH_BUILDS(BoardPinout);
WIRROW_SCENARIO_ON_BOTH_BUILDS(BoardLedsInHiz);

}  // namespace
