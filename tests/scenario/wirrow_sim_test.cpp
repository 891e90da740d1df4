// wirrow-sim as a user runs it: devices attached from the command line,
// and their refusals.
#include <gtest/gtest.h>

#include <string>

#include "scenario_support.h"
#include "sim/devices/device_kinds.h"

namespace {

using scenario::run_command;

TEST(WirrowSimAttach, HelpListsEveryKindWithItsPinsAndKeys) {
    int status = 0;
    const std::string out = run_command(scenario::kSimulator + " --attach help", status);
    ASSERT_EQ(0, status) << out;
    for (const sim::DeviceKind* kind : sim::device_kinds()) {
        const size_t at = out.find(std::string("  ") + kind->name + ": " + kind->summary);
        ASSERT_NE(std::string::npos, at) << kind->name << " missing from\n" << out;
        for (const sim::DeviceKey& key : kind->keys)
            EXPECT_NE(std::string::npos, out.find(std::string(key.name) + "=" + key.fallback, at)) << kind->name;
    }
    EXPECT_NE(std::string::npos, out.find("io5..io10 I/O signals 1-6")) << out;
}

TEST(WirrowSimAttach, ARefusedDescriptionEndsTheProgramWithOneLineBeforeBooting) {
    const struct {
        const char* arguments;
        const char* line;
    } cases[] = {
        {"--attach eeprom", "unknown device kind \"eeprom\" (kinds: eeprom24c02, i2c-holder, pullup, short, supply)"},
        {"--attach pullup@io0", "pullup: unknown pin \"io0\" (pins: io1..io10, rs1..rs5, oled.scl, oled.sda)"},
        {"--attach supply:amps=1", "supply: unknown key \"amps\" (keys: volts, ohms)"},
        {"--attach supply:volts=40", "supply: volts=40 is out of range (0-30)"},
        {"--attach eeprom24c02 --attach supply@io6", "supply: io6 is taken by device 1 (eeprom24c02 scl)"},
    };
    for (const auto& c : cases) {
        int status = 0;
        const std::string out = run_command("printf 'v\\r' | " + scenario::kSimulator + " " + c.arguments, status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << c.arguments << ": " << status;
        EXPECT_EQ(std::string("wirrow-sim: --attach: ") + c.line + "\n", out) << c.arguments;
    }
}

TEST(WirrowSimAttach, AnAttachedSupplyIsWhatTheBoardMeasures) {
    int status = 0;
    const std::string out = run_command(
        "printf 'LV\\r' | " + scenario::kSimulator + " --attach supply@io4:volts=4.5 --linger 200", status);
    ASSERT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("external voltage input: 4.50V\r\n")) << out;
}

}  // namespace
