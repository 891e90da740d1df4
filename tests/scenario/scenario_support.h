// What the scenario tests share: the fixture that boots the board on both
// builds of the firmware, the firmware's own strings, running commands, and
// pin queries through the GPIO model.
//
// A suite of the real firmware derives its fixture from scenario::Scenario
// and ends with WIRROW_SCENARIO_ON_BOTH_BUILDS(Suite): every case then runs
// on the firmware built for this computer ("host") and on the board image on
// the emulated core ("image"). A suite that boots a test firmware (built
// for the host only) says so in its opening comment and uses boot() alone.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "sim/bench/bench.h"
#include "sim/mcu/gpio.h"
#include "sim/mcu/stm32f103.h"
#include "tests/support/run_command.h"

namespace scenario {

// The firmware as built for the host.
inline const std::string kFirmware = WIRROW_FIRMWARE_PATH;
// The board image, the .elf that is flashed (tests/CMakeLists.txt names it).
inline const std::string kBoardImage = WIRROW_BOARD_IMAGE;
inline const std::string kTestFirmwareDir = WIRROW_TEST_FIRMWARE_DIR;
inline const std::string kSimulator = WIRROW_SIM_PATH;

using test_support::run_command;

// The firmware's own words.
inline const std::string kPrompt = "\r\x1b[KHiZ: ";
inline const std::string kBannerFull = "\r\nwelcome to \x1b[32mWir\x1b[35mrow\x1b[0m (full)\r\n";
inline const std::string kBannerLight = "\r\nwelcome to \x1b[32mWir\x1b[35mrow\x1b[0m (light)\r\n";
inline const std::string kNotRecognized = "command not recognized. enter help to list commands\r\n";

// Boots a bench and runs it until the console shows `ready` (within 2 s),
// then 2 ms more; the console is taken, so take_console() gives what comes
// after. A firmware left empty in `options` is the host build; `prepare`
// sets the bench up before power-on.
inline std::unique_ptr<sim::Bench> boot(sim::Bench::Options options, const std::string& ready = kPrompt,
                                        const std::function<void(sim::Bench&)>& prepare = {}) {
    if (options.firmware.empty()) options.firmware = kFirmware;
    auto bench = std::make_unique<sim::Bench>(options);
    if (prepare) prepare(*bench);
    EXPECT_TRUE(bench->run_until_console(ready, sim::seconds(2))) << "no \"" << ready << "\" from " << options.firmware;
    bench->run_for(sim::milliseconds(2));
    bench->take_console();
    return bench;
}

// The fixture of a suite that runs on both builds: its parameter is the
// firmware to boot.
class Scenario : public ::testing::TestWithParam<std::string> {
protected:
    const std::string& firmware() const { return GetParam(); }
    // As scenario::boot, with this case's firmware.
    std::unique_ptr<sim::Bench> boot(sim::Bench::Options options = {}, const std::string& ready = kPrompt,
                                     const std::function<void(sim::Bench&)>& prepare = {}) const {
        options.firmware = firmware();
        return scenario::boot(std::move(options), ready, prepare);
    }
};

inline std::string build_name(const ::testing::TestParamInfo<std::string>& info) {
    return info.param == kBoardImage ? "image" : "host";
}

#define WIRROW_SCENARIO_ON_BOTH_BUILDS(Suite)                                                                     \
    INSTANTIATE_TEST_SUITE_P(Firmware, Suite, ::testing::Values(scenario::kFirmware, scenario::kBoardImage), \
                             scenario::build_name)

// A micro-controller pin ("PB3") as the GPIO model has it configured: its
// CNF/MODE nibble, and its output register bit.
inline sim::GpioPort& pin_port(sim::Bench& bench, const std::string& pin) { return bench.board().mcu().gpio(pin[1]); }
inline unsigned pin_number(const std::string& pin) { return static_cast<unsigned>(std::stoi(pin.substr(2))); }
inline uint32_t pin_config(sim::Bench& bench, const std::string& pin) {
    const unsigned n = pin_number(pin);
    return (pin_port(bench, pin).read(n < 8 ? 0x0 : 0x4, 4) >> (4 * (n % 8))) & 0xF;
}
inline bool pin_output(sim::Bench& bench, const std::string& pin) {
    return (pin_port(bench, pin).odr() >> pin_number(pin)) & 1U;
}

// How long the console stays silent before the firmware counts as done
// answering: well above the gaps within one answer (a mode switch redraws
// the display twice, about 25 ms a frame at 400 kHz; a rail settles), well
// below a user's pause.
inline constexpr sim::Time kAnswered = sim::milliseconds(150);

// Types `keys` as a user would and lets the firmware answer; returns what
// the console showed meanwhile.
inline std::string enter(sim::Bench& bench, const std::string& keys) {
    bench.take_console();
    bench.type(keys);
    bench.run_until_typed(sim::seconds(1));
    bench.run_until_quiet(kAnswered, sim::seconds(5));
    return bench.take_console();
}

}  // namespace scenario
