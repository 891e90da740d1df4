// The board image against the host build of the same sources: the same keys
// typed at both give the same console, byte for byte, so the start-up code,
// the vector table, the linker script, the compiler's ARM code and the C
// library's conversions behave as the host build does.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "emulated_board.h"
#include "sim/bench/bench.h"

namespace {

using namespace sim;

const std::string kHostFirmware = WIRROW_FIRMWARE_PATH;

struct Session {
    const char* name;
    const char* keys;
};
void PrintTo(const Session& s, std::ostream* os) { *os << s.name; }

struct Outcome {
    std::string console;
    unsigned resets = 0;
    std::string halt;
};

Outcome type_at(const std::string& firmware, const std::string& keys) {
    Bench::Options options;
    options.firmware = firmware;
    Bench bench(options);
    // Boot times differ between the two (the host build charges register
    // accesses, the image its instructions): both are long done by then.
    bench.run_for(milliseconds(300));
    bench.type(keys);
    EXPECT_TRUE(bench.run_until_typed(seconds(2)));
    bench.run_for(milliseconds(200));
    return {bench.console(), bench.runner().reset_count(), bench.runner().halt_reason()};
}

class BoardImage : public ::testing::TestWithParam<Session> {};

TEST_P(BoardImage, AnswersAsTheHostBuildDoes) {
    ASSERT_TRUE(std::filesystem::exists(emulation::kBoardImage))
        << "the board image " << emulation::kBoardImage << " is missing: build it first (make arm)";
    const Outcome host = type_at(kHostFirmware, GetParam().keys);
    const Outcome image = type_at(emulation::kBoardImage, GetParam().keys);
    EXPECT_EQ(image.halt, "") << "the image stopped";
    ASSERT_NE(host.console.find("welcome"), std::string::npos) << "the host build did not boot: " << host.console;
    EXPECT_EQ(image.console, host.console);
    EXPECT_EQ(image.resets, host.resets);
}

INSTANTIATE_TEST_SUITE_P(Sessions, BoardImage,
                         ::testing::Values(Session{"boot", ""}, Session{"help", "help\r"},
                                           Session{"editing", "helx\x7fp\r\x1b[D\x1b[D\x1b[3~\r"},
                                           Session{"history", "mode nosuch\r\x1b[A\x7fx\r\x1b[A\x1b[A\r"},
                                           Session{"unknown", "foo 12 -3.5\r"}, Session{"ctrl_d", "mo\x04"},
                                           Session{"reset", "mode nosuch\rreset\r"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
