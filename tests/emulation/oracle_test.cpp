// The runner's exception model judged by one written elsewhere: the core
// test image prints what it sees of exception entry and return, registers
// across thousands of interrupts, preemption, tail-chaining, PRIMASK,
// priority grouping and stack realignment; QEMU's stm32vldiscovery board runs
// the very same file, started by the same hand-over code.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "emulated_board.h"
#include "tests/support/run_command.h"

namespace {

using namespace sim;
using emulation::EmulatedBoard;

const std::string kQemu = WIRROW_QEMU;

using test_support::run_command;

TEST(CoreOracle, RunnerAndQemuSeeTheSameExceptionModel) {
    const std::string image = emulation::image_path("core_test");
    ASSERT_TRUE(std::filesystem::exists(image)) << "missing test image " << image << ". " << WIRROW_EMULATION_IMAGE_HINT;
    ASSERT_FALSE(kQemu.empty()) << "qemu-system-arm was not found when the build was configured "
                                   "(Debian package qemu-system-arm)";

    EmulatedBoard board(image);
    ASSERT_TRUE(board.run_until_halted(seconds(5))) << "the core test did not finish; it printed:\n"
                                                    << board.console();
    EXPECT_EQ(board.runner().halt_reason().rfind("breakpoint at", 0), 0u)
        << "the image ends on its exit breakpoint, not: " << board.runner().halt_reason();
    const std::string ours = board.console();
    ASSERT_NE(ours.find("\r\ndone\r\n"), std::string::npos) << ours;

    // QEMU boots from 0 as the chip does: the hand-over goes where the
    // bootloader sits.
    const std::filesystem::path handover = std::filesystem::path(emulation::kImageDir) / "handover.bin";
    {
        const std::vector<uint8_t> bytes = UnicornRunner::handover_image();
        std::ofstream file(handover, std::ios::binary);
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    int status = 0;
    // The time limit only keeps a hung emulator from hanging the suite.
    const std::string qemu = run_command("timeout 120 " + kQemu +
                                             " -M stm32vldiscovery -nographic -serial stdio -monitor none"
                                             " -icount shift=0,sleep=off -semihosting-config enable=on,target=native"
                                             " -kernel " + image + " -device loader,file=" + handover.string() +
                                             ",addr=0x08000000",
                                         status);
    ASSERT_EQ(status, 0) << "QEMU failed; it printed:\n" << qemu;
    EXPECT_EQ(ours, qemu);
}

}  // namespace
