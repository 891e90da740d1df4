// HiZ's two hardware tests on the simulated board: the self-test of a
// healthy board and of boards given faults (each failing at its first
// check with the board made safe), halt holding the failing state until a
// key, and the pins test with the jumper wire, moved by hand or following
// the test on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "scenario_support.h"
#include "sim/devices/jumper_wire.h"

namespace {

using namespace sim;
using scenario::enter;

// These lines carry their own line breaks, so joined constants spell out consecutive lines of
// output. The fault cases use this one as an anchor: what follows it is the first thing the test
// itself reports.
const std::string kRunning = "self-test running\r\n";
const std::string kFailed = "self-test failed\r\n";
// Expected between a failed check's message and the closing "failed" line, but absent when the
// test was started with halt.
const std::string kAborted = "the test procedure has been aborted for safety reasons\r\n";
const std::string kPinsSucceeded = "pins test succeeded\r\n";

class SelfTest : public scenario::Scenario {
protected:
    std::unique_ptr<Bench> boot(Flavour flavour, std::vector<std::string> faults = {},
                                std::vector<std::string> attach = {}) {
        Bench::Options options;
        options.flavour = flavour;
        options.faults = std::move(faults);
        options.attach = std::move(attach);
        return Scenario::boot(options);
    }
    // Starts a test with `command` and its start key; returns the console
    // until `until` (within `timeout`).
    static std::string run(Bench& bench, const std::string& command, const std::string& until,
                           Time timeout = seconds(3)) {
        bench.take_console();
        bench.type(command + "\r ");
        EXPECT_TRUE(bench.run_until_console(until, timeout)) << bench.console();
        bench.run_until_quiet(scenario::kAnswered, seconds(2));
        return bench.take_console();
    }
    // The LEDs alternate blue and red (the error blink, about 4 Hz).
    static bool blinking(Bench& bench) {
        bool blue = false, red = false;
        for (int i = 0; i < 40; ++i) {
            bench.run_for(milliseconds(10));
            blue = blue || bench.led() == LedColour::blue;
            red = red || bench.led() == LedColour::red;
        }
        return blue && red;
    }
    // The self-test of a board given `fault` stops at `message`, aborted,
    // and leaves the board safe and blinking.
    void expect_self_test_fails(Flavour flavour, const std::string& fault, const std::string& message) {
        auto bench = boot(flavour, {fault});
        const std::string shown = run(*bench, "s", kFailed);
        const size_t running = shown.find(kRunning);
        ASSERT_NE(std::string::npos, running) << shown;
        const std::string end = message + "\r\n" + kAborted + kFailed;
        EXPECT_EQ(end, shown.substr(running + kRunning.size(), end.size())) << shown;
        expect_safe(*bench);
        EXPECT_TRUE(blinking(*bench));
    }
    // Outputs, regulators, the 5V feed and the pull-ups all off.
    static void expect_safe(Bench& bench) {
        WirrowBoard& board = bench.board();
        EXPECT_FALSE(board.outputs_on());
        EXPECT_FALSE(board.lv_regulator_on());
        EXPECT_FALSE(board.lv_fed_from_5v());
        EXPECT_FALSE(board.hv_regulator_on());
        EXPECT_FALSE(board.pullups_on());
        for (const char* pin : {"PB12", "PD2", "PB13", "PC11", "PB11", "PC8", "PB15", "PC12", "PB10", "PC9", "PC6",
                                "PB14", "PC10"})
            EXPECT_EQ(0x4U, scenario::pin_config(bench, pin)) << pin << " is not a floating input";
    }
};

TEST_P(SelfTest, AHealthyBoardPasses) {
    for (Flavour flavour : {Flavour::light, Flavour::full}) {
        SCOPED_TRACE(flavour == Flavour::full ? "full" : "light");
        auto bench = boot(flavour);
        const std::string shown = run(*bench, "s", "self-test succeeded\r\n");
        // One unbroken match, so nothing may be printed between the instructions and the line that
        // says the test is running.
        EXPECT_NE(std::string::npos, shown.find("performing self-test\r\nremove all cables from connectors and press "
                                                "space to start (or any other key to abort)\r\n" +
                                                kRunning))
            << shown;
        EXPECT_EQ(std::string::npos, shown.find("WARNING")) << shown;
        EXPECT_EQ(std::string::npos, shown.find("failed")) << shown;
        EXPECT_EQ(LedColour::blue, bench->led());
        expect_safe(*bench);
    }
}

// Each fault with the first failure the board reports for it.
TEST_P(SelfTest, EachFaultFailsAtItsFirstCheckAndLeavesTheBoardSafe) {
    const struct {
        Flavour flavour;
        const char* fault;
        const char* message;
    } cases[] = {
        {Flavour::light, "rail5v=3.8", "5V power rail voltage is too low: 3.80V"},
        {Flavour::light, "rail5v=5.8", "5V power rail voltage is too high: 5.80V"},
        {Flavour::light, "rail3v3=2.9", "3.3V power rail voltage is too low: 2.89V"},
        {Flavour::light, "lv:dead", "LV voltage is lower (0.00V) than expected (3.20V) when the regulator is enabled"},
        {Flavour::light, "lv:offset=0.4",
         "LV voltage is higher (3.60V) than expected (3.20V) when the regulator is enabled"},
        {Flavour::light, "lv:offset=-0.4", "LV voltage is lower (2.80V) than expected (3.20V) when the regulator is enabled"},
        {Flavour::full, "hv:dead", "HV voltage is lower (0.00V) than expected (13.75V) when regulator is enabled"},
        {Flavour::full, "hv:offset=1", "HV voltage is higher (14.75V) than expected (13.75V) when regulator is enabled"},
        {Flavour::light, "short:io7-gnd", "signal I2S_MCK is low although it is pulled up (internal)"},
        {Flavour::light, "short:io9-3v3", "signal SPI_MOSI/I2S_SD is high although it is pulled low (internal)"},
        // The pin of the other signal is named first.
        {Flavour::light, "short:io5-io6",
         "signal I2C_SCL/UART1_TX of I/O-2 is high while it should not be set high by signal I2C_SDA/UART1_RX of "
         "I/O-1"},
        // The undriven pin is named first, whichever end of the trace is open.
        {Flavour::light, "open:PB13",
         "signal SDIO_D3/UART2_RX of I/O-4 is low while it should be set high by signal UART1_CTS/SPI_SCK/I2S_CK of "
         "I/O-4"},
        {Flavour::light, "open:PC10",
         "signal SDIO_D2/UART2_TX of I/O-3 is low while it should be set high by signal I2S_MCK of I/O-3"},
        {Flavour::light, "pullup:io8", "signal UART1_CTS/SPI_SCK/I2S_CK is low although it is pulled up by 5V (embedded)"},
        {Flavour::full, "rs485:dead", "RS-485 RX is high while TX is set low"},
        {Flavour::full, "can:dead", "CAN RX is low while TX is set high"},
        // Regulators deaf to their DAC or to their enable, the 5V feed and
        // the pull-ups' switch dead, signals shorted to a rail.
        {Flavour::light, "lv:ignores-dac", "LV voltage is highed (3.20V) than set (2.50V)"},
        {Flavour::light, "lv:stuck-on", "LV voltage is 3.20V instead of 0V when the regulator is disabled"},
        {Flavour::full, "hv:ignores-dac", "HV voltage is higher (13.75V) than set (12.00V)"},
        {Flavour::light, "lvfeed:dead", "5V power rail voltage is too low when used to pull up: 0.00V"},
        {Flavour::light, "lvfeed:stuck-on", "LV voltage is 5.00V instead of 0V when the regulator is disabled"},
        {Flavour::light, "pullups:dead",
         "signal I2C_SMBA/SPI_NSS/I2S_WS/UART1_CK is low although it is pulled up by 5V (embedded)"},
        {Flavour::light, "short:io5-5v", "signal I2C_SDA/UART1_RX is high although it is pulled low (internal)"},
        // The off LV rail's divider and feedback network (13 kOhm) against
        // the two pins' pull-ups (20 kOhm): 1.3 V, below the input's high
        // threshold.
        {Flavour::light, "short:io5-lv", "signal I2C_SDA/UART1_RX is low although it is pulled up (internal)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        expect_self_test_fails(c.flavour, c.fault, c.message);
    }
}

// Half a transceiver dead, or one without its dominant time-out: the
// loopback checks see each.
TEST_P(SelfTest, EachHalfDeadTransceiverFailsItsLoopback) {
    const struct {
        const char* fault;
        const char* message;
    } cases[] = {
        // The pair left to its bias reads high (fail-safe) ...
        {"rs485:driver-dead", "RS-485 RX is high while TX is set low"},
        // ... and RX undriven follows its pull-up.
        {"rs485:receiver-dead", "RS-485 RX is high while TX is set low"},
        {"can:no-timeout", "CAN RX is low while the output should be back to recessive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        expect_self_test_fails(Flavour::full, c.fault, c.message);
    }
}

// What the self-test cannot see (it checks the board without cables, and
// has no RS-232 check): it succeeds, and the pins test, with the wire on
// the pin it asks for, never sees the connection and waits at that step
// until a key ends it, without a failure line.
TEST_P(SelfTest, EachConnectorOpenOrDeadRs232ChannelHoldsThePinsTestAtItsPin) {
    const struct {
        Flavour flavour;
        const char* fault;
        const char* request;  // the step that waits
        const char* wire;     // where the wire is meanwhile
    } cases[] = {
        {Flavour::light, "open:gnd", "connect I/O pin 4 to I/O pin 1", "io1"},
        {Flavour::light, "open:5v", "connect I/O pin 4 to I/O pin 2", "io2"},
        {Flavour::light, "open:3v3", "connect I/O pin 4 to I/O pin 3", "io3"},
        // The wire's own end is on a pin that reaches nothing: the first step waits.
        {Flavour::light, "open:lv", "connect I/O pin 4 to I/O pin 1", "io1"},
        {Flavour::light, "open:io5", "connect I/O pin 4 to I/O pin 5", "io5"},
        {Flavour::light, "open:io6", "connect I/O pin 4 to I/O pin 6", "io6"},
        {Flavour::light, "open:io7", "connect I/O pin 4 to I/O pin 7", "io7"},
        {Flavour::light, "open:io8", "connect I/O pin 4 to I/O pin 8", "io8"},
        {Flavour::light, "open:io9", "connect I/O pin 4 to I/O pin 9", "io9"},
        {Flavour::light, "open:io10", "connect I/O pin 4 to I/O pin 10", "io10"},
        {Flavour::full, "rs232:channel1-dead", "connect RS/CAN pin 2 to RS/CAN pin 3", "rs3"},
        {Flavour::full, "rs232:channel2-dead", "connect RS/CAN pin 4 to RS/CAN pin 5", "rs5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        auto bench = boot(c.flavour, {c.fault}, {"jumper:auto"});
        const std::string self = run(*bench, "s", "self-test succeeded\r\n");
        EXPECT_EQ(std::string::npos, self.find("failed")) << self;
        const std::string shown = run(*bench, "t", std::string(c.request) + "\r\n", seconds(30));
        bench->run_for(seconds(2));
        EXPECT_EQ("", bench->take_console()) << "the step waits";
        EXPECT_EQ(LedColour::red, bench->led());
        const auto& wire = dynamic_cast<const JumperWire&>(*bench->devices().attached().back()->device);
        EXPECT_EQ(c.wire, wire.end_b());
        const std::string after = enter(*bench, "x");
        EXPECT_NE(std::string::npos, after.find("user interrupted the test\r\n")) << after;
        for (const char* end : {"pins test failed", "pins test succeeded"})
            EXPECT_EQ(std::string::npos, (shown + after).find(end)) << shown + after;
        expect_safe(*bench);
    }
}

// Faults the self-test cannot see, as it measures the rails ahead of the
// output switches and checks the I/O signals with HV off: the pins test's
// outcome for each, with the wire following it. A stuck-off output never
// brings the wire's pin up, so the test waits there until a key; a signal
// shorted to HV passes both tests.
TEST_P(SelfTest, FaultsTheSelfTestCannotSeeAreLeftToThePinsTest) {
    enum class Pins { fails_with, waits_at, passes };
    const struct {
        Flavour flavour;
        const char* fault;
        Pins outcome;
        const char* line;  // the failure, the request it waits at, or the success
    } cases[] = {
        {Flavour::light, "switch5v:stuck-on", Pins::fails_with,
         "5V output is high while the power output should be switched off"},
        {Flavour::light, "switch3v3:stuck-on", Pins::fails_with,
         "3V3 output is high while the power output should be switched off"},
        {Flavour::light, "switch5v:stuck-off", Pins::waits_at, "connect I/O pin 4 to I/O pin 2"},
        {Flavour::light, "switch3v3:stuck-off", Pins::waits_at, "connect I/O pin 4 to I/O pin 3"},
        {Flavour::full, "short:io5-hv", Pins::passes, "pins test succeeded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        auto bench = boot(c.flavour, {c.fault}, {"jumper:auto"});
        const std::string self = run(*bench, "s", "self-test succeeded\r\n");
        EXPECT_EQ(std::string::npos, self.find("failed")) << self;
        const std::string line = std::string(c.line) + "\r\n";
        std::string shown = run(*bench, "t", line, seconds(30));
        switch (c.outcome) {
            case Pins::fails_with:
                EXPECT_NE(std::string::npos, shown.find(line + kAborted + "pins test failed\r\n")) << shown;
                EXPECT_TRUE(blinking(*bench));
                break;
            case Pins::waits_at:
                // Nothing more, the red LED asking, until a key ends it.
                EXPECT_EQ(line, shown.substr(shown.size() - std::min(shown.size(), line.size()))) << shown;
                bench->run_for(seconds(2));
                EXPECT_EQ("", bench->take_console());
                EXPECT_EQ(LedColour::red, bench->led());
                shown = enter(*bench, "x");
                EXPECT_NE(std::string::npos, shown.find("user interrupted the test\r\n")) << shown;
                EXPECT_EQ(std::string::npos, shown.find("pins test")) << shown;
                break;
            case Pins::passes:
                EXPECT_EQ(std::string::npos, shown.find("fail")) << shown;
                EXPECT_EQ(LedColour::blue, bench->led());
                break;
        }
        expect_safe(*bench);
    }
}

// The flavour is told by PC5's pull-up against the HV divider: a stuck-on
// HV regulator lifts the divider's tap to 1.8 V, so a full board given the
// fault before power-on comes up light, and its self-test and pins test
// skip HV and pass. Given once the board runs, the self-test sees it.
TEST_P(SelfTest, AStuckOnHvRegulatorMakesAFullBoardLookLight) {
    auto at_power_on = boot(Flavour::full, {"hv:stuck-on"}, {"jumper:auto"});
    EXPECT_NE(std::string::npos, enter(*at_power_on, "v\r").find("Wirrow flavor: light\r\n"));
    EXPECT_NE(std::string::npos, run(*at_power_on, "s", "self-test succeeded\r\n").find(kRunning + "self-test succeeded"));
    EXPECT_NE(std::string::npos, run(*at_power_on, "t", kPinsSucceeded, seconds(30))
                                     .find("connect I/O pin 4 to I/O pin 10\r\n" + kPinsSucceeded));

    auto running = boot(Flavour::full);
    running->fault("hv:stuck-on");
    const std::string shown = run(*running, "s", kFailed);
    EXPECT_NE(std::string::npos, shown.find(kRunning + "HV voltage is 13.75V instead of 0V when the regulator is "
                                                       "disabled\r\n" + kAborted + kFailed))
        << shown;
    expect_safe(*running);
}

// An overload on an output: its supply folds back at its limit, and the
// rail sags only once the output is switched on.
TEST_P(SelfTest, AnOverloadedOutputFailsTheRailCheckWithTheOutputOn) {
    const struct {
        const char* attach;
        const char* message;  // before the measured volts
        double volts;
    } cases[] = {
        // 1 A from USB through the switch and 3 Ohm.
        {"short@io2:ohms=3", "5V power rail voltage is too low when 5V output is enabled: ", 3.1},
        // 1 A from the LDO through the switch and 2.4 Ohm.
        {"short@io3:ohms=2.4", "3.3V power rail voltage is too low when 3V3 output is enabled: ", 2.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attach);
        auto bench = boot(Flavour::light, {}, {c.attach});
        const std::string shown = run(*bench, "s", kFailed);
        const size_t at = shown.find(kRunning + c.message);
        ASSERT_NE(std::string::npos, at) << shown;
        const size_t value = at + kRunning.size() + std::string(c.message).size();
        // The ADC's quantisation at the sagging reference.
        EXPECT_NEAR(c.volts, std::stod(shown.substr(value)), 0.02) << shown;
        const std::string after = "V\r\n" + kAborted + kFailed;
        EXPECT_EQ(after, shown.substr(shown.find('V', value), after.size())) << shown;
        expect_safe(*bench);
        EXPECT_NEAR(5.0, bench->board().rail(Rail::v5), 0.01) << "the rail recovers with the output off";
    }
}

TEST_P(SelfTest, AWrongChipIsWarnedAboutAndTheTestGoesOn) {
    const struct {
        const char* fault;
        const char* warning;  // "" for none
    } cases[] = {
        {"devid=0x410", "this (DEV_ID=0410) is not a high-density device: a wrong micro-controller might have been used"},
        {"devid=0", ""},
        {"flashsize=0xffff", "unknown flash size: this is probably a defective micro-controller"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        auto bench = boot(Flavour::light, {c.fault});
        const std::string shown = run(*bench, "s", "self-test succeeded\r\n");
        // With a warning, the success line must follow it directly. With an empty one, the success
        // line must follow kRunning itself, which proves that nothing was warned about.
        const std::string expected = std::string(c.warning) + (*c.warning ? "\r\n" : "") + "self-test succeeded";
        EXPECT_NE(std::string::npos, shown.find(kRunning + expected)) << shown;
    }
}

TEST_P(SelfTest, HaltHoldsTheFailingStateUntilAKey) {
    auto bench = boot(Flavour::light, {"lv:offset=0.4"});
    bench->take_console();
    bench->type("s halt\r ");
    // An assertion that ends the case, since all later checks presume that the test is being held
    // at this failure.
    ASSERT_TRUE(bench->run_until_console("expected (3.20V) when the regulator is enabled\r\n", seconds(2)));
    bench->run_for(milliseconds(200));
    const std::string shown = bench->take_console();
    EXPECT_NE(std::string::npos,
              shown.find("performing self-test\r\nWARNING: halting on error can cause hardware damages (press any key to "
                         "exit halt state)\r\n"))
        << shown;
    // Held: the regulator still on as the check left it, no end line yet.
    EXPECT_TRUE(bench->board().lv_regulator_on());
    // This also lets 400 ms pass, so the empty console checked next shows that the halt stays
    // silent for that long.
    EXPECT_TRUE(blinking(*bench));
    EXPECT_EQ("", bench->take_console());
    const std::string after = enter(*bench, "x");
    EXPECT_NE(std::string::npos, after.find(kFailed)) << after;
    EXPECT_EQ(std::string::npos, after.find(kAborted)) << after;
    // The key that ended the halt is taken: it does not reach the prompt.
    EXPECT_EQ(std::string::npos, after.find("HiZ: x")) << after;
    // The regulator that was on during the halt must be off by now: the board is made safe after
    // the key, not before.
    expect_safe(*bench);
    EXPECT_TRUE(blinking(*bench));
}

TEST_P(SelfTest, ArgumentsAndTheStartKey) {
    auto bench = boot(Flavour::light);
    // Both commands take `halt` as an argument, as other cases show, but refuse another word.
    EXPECT_NE(std::string::npos, enter(*bench, "s now\r").find("malformed argument\r\n"));
    EXPECT_NE(std::string::npos, enter(*bench, "t now\r").find("malformed argument\r\n"));
    EXPECT_NE(std::string::npos, enter(*bench, "self-test\r").find(scenario::kNotRecognized));
    // Another key than space aborts before anything is touched.
    const std::string shown = enter(*bench, "s\rq");
    EXPECT_NE(std::string::npos, shown.find("self-test aborted\r\n")) << shown;
    EXPECT_EQ(std::string::npos, shown.find(kRunning)) << shown;
    // The two aborts differ: the self-test leaves the LED red, and the pins test, aborted next on
    // the same bench, turns it blue again.
    EXPECT_EQ(LedColour::red, bench->led());
    expect_safe(*bench);
    const std::string pins = enter(*bench, "t\rq");
    EXPECT_NE(std::string::npos, pins.find("pins test aborted\r\n")) << pins;
    EXPECT_EQ(std::string::npos, pins.find("connect I/O pin 4 to")) << pins;
    EXPECT_EQ(LedColour::blue, bench->led());
}

TEST_P(SelfTest, ThePinsTestRunsToItsEndWithAWireThatFollowsIt) {
    // The expected text below does not depend on the wire, so the case with `wrong=io8` must
    // produce the very same steps as the plain one.
    const struct {
        Flavour flavour;
        const char* wire;
    } cases[] = {{Flavour::light, "jumper:auto"}, {Flavour::light, "jumper:auto,wrong=io8"}, {Flavour::full, "jumper:auto"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wire + std::string(c.flavour == Flavour::full ? " full" : " light"));
        auto bench = boot(c.flavour, {}, {c.wire});
        const std::string shown = run(*bench, "t", kPinsSucceeded, seconds(30));
        std::string expected = "performing pins test\r\nconnect one lead of jumper wire to I/O pin 4 and press space to "
                               "start (or any other key to abort)\r\n";
        // Pin 4 is left out because the fixed lead of the wire sits on it. This makes 9 steps on
        // the light flavour, and the full one adds 3 + 2 for 14.
        for (unsigned pin : {1, 2, 3, 5, 6, 7, 8, 9, 10})
            expected += "connect I/O pin 4 to I/O pin " + std::to_string(pin) + "\r\n";
        if (c.flavour == Flavour::full) {
            for (unsigned pin : {1, 3, 4}) expected += "connect I/O pin 4 to RS/CAN pin " + std::to_string(pin) + "\r\n";
            expected += "connect RS/CAN pin 2 to RS/CAN pin 3\r\nconnect RS/CAN pin 4 to RS/CAN pin 5\r\n";
        }
        expected += kPinsSucceeded;
        // The steps are searched for as a single string, so a missing, repeated or reordered step
        // fails, and so does any other line between them.
        EXPECT_NE(std::string::npos, shown.find(expected)) << shown;
        EXPECT_EQ(LedColour::blue, bench->led());
        expect_safe(*bench);
    }
}

// A wire on the wrong pin, or on 5V when 3V3 is asked for, is not taken.
TEST_P(SelfTest, ThePinsTestWaitsForTheRightPin) {
    auto bench = boot(Flavour::light, {}, {"jumper"});
    // The wire is the device attached last. The cast to a reference throws if that device is of
    // another type, so the case cannot go on with a wrong one.
    auto& wire = dynamic_cast<JumperWire&>(*bench->devices().attached().back()->device);
    run(*bench, "t", "connect I/O pin 4 to I/O pin 1\r\n");
    // Half a second on the wrong pin must bring neither a next step nor an error, with the LED
    // staying red while the test waits.
    wire.place("io4", "io8");
    bench->run_for(milliseconds(500));
    EXPECT_EQ("", bench->take_console());
    EXPECT_EQ(LedColour::red, bench->led());
    wire.place("io4", "io1");
    ASSERT_TRUE(bench->run_until_console("connect I/O pin 4 to I/O pin 2\r\n", seconds(1)));
    wire.place("io4", "io2");
    ASSERT_TRUE(bench->run_until_console("connect I/O pin 4 to I/O pin 3\r\n", seconds(1)));
    bench->run_for(milliseconds(600));  // still on 5V
    // The step after pin 3 asks for pin 5, as pin 4 is skipped. Its absence shows that the wire
    // left on pin 2 was not accepted for pin 3.
    EXPECT_EQ(std::string::npos, bench->take_console().find("I/O pin 5")) ;
    wire.place("io4", "io3");
    EXPECT_TRUE(bench->run_until_console("connect I/O pin 4 to I/O pin 5\r\n", seconds(1)));
    // A key ends the wait: no success or failure line, and the key stays.
    const std::string shown = enter(*bench, "x");
    EXPECT_NE(std::string::npos, shown.find("user interrupted the test\r\n")) << shown;
    // The bare words cover the succeeded, failed and aborted lines alike.
    EXPECT_EQ(std::string::npos, shown.find("pins test")) << shown;
    // Unlike the key that ends a halt, this one is passed on and shows up as typed at the prompt.
    EXPECT_NE(std::string::npos, shown.find("HiZ: x")) << shown;
    EXPECT_EQ(LedColour::blue, bench->led());
    expect_safe(*bench);
}

// A dead RS-232 transceiver never brings TX back to RX: the board waits at
// that step until a key ends the test.
TEST_P(SelfTest, ADeadRs232TransceiverHoldsThePinsTestAtItsLoopback) {
    auto bench = boot(Flavour::full, {"rs232:dead"}, {"jumper:auto"});
    // The wire that follows the test gets it through the 12 steps before this one.
    run(*bench, "t", "connect RS/CAN pin 2 to RS/CAN pin 3\r\n", seconds(30));
    bench->run_for(seconds(2));
    EXPECT_EQ("", bench->take_console());
    EXPECT_EQ(LedColour::red, bench->led());
    const std::string shown = enter(*bench, "x");
    EXPECT_NE(std::string::npos, shown.find("user interrupted the test\r\n")) << shown;
    expect_safe(*bench);
}

TEST_P(SelfTest, APinStuckHighFailsThePinsTest) {
    for (bool halt : {false, true}) {
        SCOPED_TRACE(halt ? "halt" : "no halt");
        auto bench = boot(Flavour::light, {"short:io5-3v3"}, {"jumper:auto"});
        const std::string message = "I/O pin 5 is high while it should be low\r\n";
        // With halt, the text ends at the message, because the test is held there. Without it, the
        // abort and failed lines are already included.
        std::string shown = run(*bench, halt ? "t halt" : "t", message, seconds(10));
        if (halt) {
            // Held as the step left it: PB11 an output driven low.
            EXPECT_EQ(0x2U, scenario::pin_config(*bench, "PB11"));
            EXPECT_FALSE(scenario::pin_output(*bench, "PB11"));
            EXPECT_TRUE(blinking(*bench));
            EXPECT_EQ(std::string::npos, shown.find("pins test failed")) << shown;
            // Appending joins the output before and after the key, so one expected string can
            // serve both variants.
            shown += enter(*bench, "x");
        }
        // With halt, the failed line must come right after the message, so neither the abort line
        // nor an echo of the key may stand between them.
        const std::string end = message + (halt ? "" : kAborted) + "pins test failed\r\n";
        EXPECT_NE(std::string::npos, shown.find(end)) << shown;
        expect_safe(*bench);
        EXPECT_TRUE(blinking(*bench));
    }
}

// A TEST_P body does not run until its suite is instantiated. The cases then carry names such as
// Firmware/SelfTest.AHealthyBoardPasses/host, with "image" for the other build.
WIRROW_SCENARIO_ON_BOTH_BUILDS(SelfTest);

}  // namespace
