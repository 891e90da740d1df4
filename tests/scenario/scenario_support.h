// What the scenario tests share: booting a bench and running commands.
#pragma once

#include <memory>
#include <string>

#include "sim/bench/bench.h"
#include "tests/support/run_command.h"

namespace scenario {

// The firmware as built for the host.
inline const std::string kFirmware = WIRROW_FIRMWARE_PATH;
inline const std::string kTestFirmwareDir = WIRROW_TEST_FIRMWARE_DIR;
inline const std::string kSimulator = WIRROW_SIM_PATH;

using test_support::run_command;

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
