// The emulated core's runner with small images of our own: boot through the
// hand-over with RAM as the image's start-up leaves it, resets of both kinds,
// time driven by instructions and by wait-for-interrupt, handler instruction
// counts, symbols, determinism, and every kind of fault reported with its
// address and instruction.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "emulated_board.h"
#include "sim/runner/elf_file.h"

namespace {

using namespace sim;
using emulation::EmulatedBoard;
using emulation::image_path;

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

std::unique_ptr<EmulatedBoard> boot(const std::string& name) {
    const std::string image = image_path(name);
    if (!std::filesystem::exists(image)) {
        ADD_FAILURE() << "missing test image " << image << ". " << WIRROW_EMULATION_IMAGE_HINT;
        return nullptr;
    }
    return std::make_unique<EmulatedBoard>(image);
}

class Probe : public ::testing::Test {
protected:
    void SetUp() override {
        board_ = boot("probe");
        ASSERT_TRUE(board_);
        ASSERT_TRUE(board_->run_until_console("\r\n", milliseconds(20))) << board_->console();
        boot_line_ = board_->console();
    }
    // Sends one command and returns what the probe printed up to `until`.
    std::string command(char c, const std::string& until, Time timeout = milliseconds(50)) {
        const size_t from = board_->console().size();
        board_->terminal().send(std::string(1, c));
        EXPECT_TRUE(board_->run_until([&] { return board_->console().find(until, from) != std::string::npos; },
                                      timeout))
            << "after '" << c << "' the probe printed: " << board_->console().substr(from);
        return board_->console().substr(from);
    }
    UnicornRunner& runner() { return board_->runner(); }

    std::unique_ptr<EmulatedBoard> board_;
    std::string boot_line_;
};

// "boot apb2enr X csr X data X bss X noinit X": the value after `field`.
uint32_t field(const std::string& line, const std::string& name) {
    const size_t at = line.rfind(name + " ");
    if (at == std::string::npos) {
        ADD_FAILURE() << "no " << name << " in: " << line;
        return 0;
    }
    return static_cast<uint32_t>(std::stoul(line.substr(at + name.size() + 1, 8), nullptr, 16));
}

TEST_F(Probe, BootsThroughTheHandOverWithRamAsTheStartUpLeavesIt) {
    EXPECT_EQ(field(boot_line_, "data"), 0x12345678u) << ".data copied from flash";
    EXPECT_EQ(field(boot_line_, "bss"), 0u) << ".bss zeroed";
    EXPECT_EQ(field(boot_line_, "noinit"), 0xA5A5A5A5u) << "RAM nobody initialised holds the runner's fill";
    EXPECT_EQ(field(boot_line_, "apb2enr"), 0u) << "peripheral clocks at their power-on value";
    EXPECT_FALSE(runner().halted()) << runner().halt_reason();
    EXPECT_EQ(runner().reset_count(), 0u) << "power-on is not a reset";
}

TEST_F(Probe, ResetsRestartTheImageWithFreshRamAndTheirOwnPeripheralState) {
    struct Case {
        char command;
        ResetKind kind;
        uint32_t apb2enr;         // what the image finds before it sets its clocks
        bool software_reset_flag; // RCC_CSR SFTRSTF
    };
    const Case cases[] = {
        {'s', ResetKind::system, 0u, true},
        // A core reset leaves the peripherals as they were, the flags that
        // the probe cleared (RMVF) included.
        {'c', ResetKind::core, (1u << 2) | (1u << 14), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("reset command ") + c.command);
        SetUp();
        std::vector<ResetKind> seen;
        runner().on_reset([&](ResetKind kind) { seen.push_back(kind); });
        command('m', "modified\r\n");
        command(c.command, "noinit ");
        const size_t boot = board_->console().rfind("boot ");
        ASSERT_TRUE(board_->run_until([&] { return board_->console().find("\r\n", boot) != std::string::npos; },
                                      milliseconds(5)));
        const std::string line = board_->console().substr(boot);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0], c.kind);
        EXPECT_EQ(runner().reset_count(), 1u);
        EXPECT_EQ(field(line, "data"), 0x12345678u);
        EXPECT_EQ(field(line, "bss"), 0u);
        EXPECT_EQ(field(line, "noinit"), 0xA5A5A5A5u) << "RAM is filled again at every reset";
        EXPECT_EQ(field(line, "apb2enr"), c.apb2enr);
        EXPECT_EQ((field(line, "csr") >> 28) & 1u, c.software_reset_flag ? 1u : 0u);
    }
}

TEST_F(Probe, WaitForInterruptJumpsToTheNextEvent) {
    const Time start = board_->now();
    const uint64_t instructions = runner().instructions_executed();
    command('w', "woken\r\n");
    const Time elapsed = board_->now() - start;
    const uint64_t executed = runner().instructions_executed() - instructions;
    EXPECT_GE(elapsed, milliseconds(10));
    // 10 ms of the 8 MHz clock are 80000 cycles; asleep, the core runs only
    // the command, the console output (polling TXE) and the handler.
    EXPECT_LT(executed, 20000u) << "the sleep was spent executing instructions";
    std::printf("sleep of 10 ms: %llu instructions executed over %.3f ms\n", static_cast<unsigned long long>(executed),
                to_seconds(elapsed) * 1e3);
}

TEST_F(Probe, SysTickCountsTheCyclesTheLoopCharges) {
    // SysTick counts core clocks across 10000 rounds of subs.w (1 cycle)
    // and a taken bne (1 cycle and a pipeline refill of 3, the top of the
    // manual's 1 to 3), from flash without wait states (8 MHz): 5 a round;
    // the rest is the call and the two register reads.
    const std::string answer = command('t', "\r\n");
    const uint32_t clocks = field(answer, "clocks");
    EXPECT_GE(clocks, 50000u);
    EXPECT_LE(clocks, 50000u + 40u);
}

TEST_F(Probe, HandlersAreCountedPerEntry) {
    command('w', "woken\r\n");
    const UnicornRunner::Figures figures = runner().figures();
    ASSERT_EQ(figures.handlers.count(Nvic::kSysTickException), 1u);
    const UnicornRunner::HandlerFigures& systick = figures.handlers.at(Nvic::kSysTickException);
    EXPECT_EQ(systick.name, "probe_systick");
    EXPECT_EQ(systick.entries, 1u);
    EXPECT_EQ(systick.min_instructions, 7u) << "the handler is seven instructions long";
    EXPECT_EQ(systick.max_instructions, 7u);
    // The image's stack starts at the top of its 8 KiB of RAM.
    EXPECT_EQ(figures.stack_top, UnicornRunner::kRamBase + 8 * 1024);
    EXPECT_LT(figures.lowest_sp, figures.stack_top);
    EXPECT_GE(figures.lowest_sp, UnicornRunner::kRamBase);
    EXPECT_GT(figures.instructions, 0u);
}

TEST_F(Probe, CodeRewrittenInRamRunsAsRewritten) {
    // Until code runs from RAM, stores to RAM bypass the emulator's search
    // for translations to invalidate; from then on they must not, and the
    // next reset gives RAM back its direct stores.
    EXPECT_TRUE(runner().direct_ram_stores()) << "stores to RAM take the emulator's slow path";
    for (int boot = 0; boot < 2; ++boot) {
        SCOPED_TRACE("boot " + std::to_string(boot));
        const std::string answer = command('x', "\r\n");
        EXPECT_EQ(field(answer, "code"), 0x11u);
        EXPECT_EQ(field(answer, "rewritten"), 0x22u) << "the first translation of the code ran again";
        EXPECT_FALSE(runner().direct_ram_stores());
        command('s', "noinit ");
        const size_t boot_line = board_->console().rfind("boot ");
        ASSERT_TRUE(board_->run_until(
            [&] { return board_->console().find("\r\n", boot_line) != std::string::npos; }, milliseconds(5)));
        EXPECT_TRUE(runner().direct_ram_stores()) << "after the reset";
    }
}

TEST_F(Probe, ReadSymbolReadsTheImagesRam) {
    command('m', "modified\r\n");
    uint32_t data = 0, commands = 0;
    ASSERT_TRUE(runner().read_symbol("probe_data", &data, sizeof data));
    ASSERT_TRUE(runner().read_symbol("probe_commands", &commands, sizeof commands));
    EXPECT_EQ(data, 0xCAFE0000u);
    EXPECT_EQ(commands, 1u);
    EXPECT_FALSE(runner().read_symbol("no_such_symbol", &data, sizeof data));
}

TEST(Runner, RunsAreIdenticalFromRunToRun) {
    struct Record {
        std::vector<std::pair<Time, uint16_t>> bytes;
        uint64_t instructions;
        uint32_t lowest_sp;
    };
    auto run = [] {
        auto board = boot("core_test");
        Record record{};
        if (!board) return record;
        EXPECT_TRUE(board->run_until_halted(seconds(5)));
        for (const SerialByte& byte : board->terminal().received()) record.bytes.emplace_back(byte.start, byte.value);
        record.instructions = board->runner().instructions_executed();
        record.lowest_sp = board->runner().figures().lowest_sp;
        return record;
    };
    const Record first = run(), second = run();
    ASSERT_GT(first.bytes.size(), 100u);
    EXPECT_EQ(first.bytes, second.bytes) << "the same bytes at the same times";
    EXPECT_EQ(first.instructions, second.instructions);
    EXPECT_EQ(first.lowest_sp, second.lowest_sp);
}

TEST(CycleClock, GivesTheTimeOfCyclesToThePicosecond) {
    // Clocks the chip runs at, and ones whose reciprocal rounds worst;
    // counts around where cycles times 10^12 no longer fits 64 bits.
    const uint32_t clocks[] = {1, 2, 3, 7, 8000000, 24000000, 36000001, 48000000, 72000000, 0x80000000u, 0xFFFFFFFFu};
    std::vector<uint64_t> counts = {0, 1, 2, 3, 999, 72000000, 18446743, 18446744, 18446745, 1ULL << 40, ~0ULL >> 8};
    for (uint64_t x = 1; counts.size() < 400;) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        counts.push_back(x >> (x & 63));  // every magnitude up to 2^64
    }
    for (const uint32_t hz : clocks) {
        const CycleClock clock(hz);
        for (const uint64_t cycles : counts)
            ASSERT_EQ(clock.time_of(cycles), cycles_to_time(cycles, hz)) << cycles << " cycles at " << hz << " Hz";
    }
}

TEST(Runner, RefusesImagesItCannotRun) {
    Scheduler scheduler;
    WirrowBoard board(scheduler, WirrowBoard::Options{});
    EXPECT_THROW(UnicornRunner(board.mcu(), "/nonexistent/image.elf"), std::runtime_error);
    // A host module is an ELF file too, but not for this core.
    EXPECT_THROW(UnicornRunner(board.mcu(), WIRROW_FIRMWARE_PATH), std::runtime_error);
    EXPECT_FALSE(UnicornRunner::is_board_image(WIRROW_FIRMWARE_PATH));
    EXPECT_TRUE(UnicornRunner::is_board_image(image_path("probe")));
}

struct FaultCase {
    const char* image;
    std::vector<std::string> fragments;  // each must appear in the halt reason
    bool at_fault_site;                  // the reason names the instruction at fault_site
};

// Named by its image in test listings.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.image; }

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, StopTheFirmwareWithWhatAndWhere) {
    const FaultCase& c = GetParam();
    auto board = boot(c.image);
    ASSERT_TRUE(board);
    ASSERT_TRUE(board->run_until_halted(milliseconds(50))) << "the fault went unnoticed";
    const std::string& reason = board->runner().halt_reason();
    for (const std::string& fragment : c.fragments) EXPECT_NE(reason.find(fragment), std::string::npos) << reason;
    if (c.at_fault_site) {
        const ElfFile elf(image_path(c.image));
        const ElfFile::Symbol* site = elf.symbol("fault_site");
        ASSERT_NE(site, nullptr);
        EXPECT_NE(reason.find(" at " + hex(site->value & ~1u)), std::string::npos)
            << "the faulting instruction is at " << hex(site->value) << ": " << reason;
    }
    // The board goes on without its firmware.
    const Time before = board->now();
    board->run_for(milliseconds(1));
    EXPECT_EQ(board->now(), before + milliseconds(1));
    EXPECT_EQ(board->runner().halt_reason(), reason);
}

INSTANTIATE_TEST_SUITE_P(
    Emulated, Faults,
    ::testing::Values(
        FaultCase{"fault_read_reserved", {"bus fault: read of 4 bytes at 0x40003400 by the instruction at"}, true},
        FaultCase{"fault_write_unmapped", {"bus fault: write of 4 bytes at 0x30000000 by the instruction at"}, true},
        FaultCase{"fault_write_flash", {"write to flash: write of 4 bytes at 0x08004000 by the instruction at"}, true},
        FaultCase{"fault_undefined", {"undefined instruction 0xDE5A at"}, true},
        FaultCase{"fault_breakpoint", {"breakpoint at"}, true},
        FaultCase{"fault_dangling_pointer", {"bus fault: read of 4 bytes at 0xA5A5A5A5"}, true},
        FaultCase{"fault_fetch_unmapped", {"instruction fetch from an unmapped address 0x30000000"}, false},
        FaultCase{"fault_arm_state", {"invalid state"}, false},
        FaultCase{"fault_stack_recursion", {"stack overflow: SP 0x1FFF", "outside RAM"}, false},
        FaultCase{"fault_stack_at_entry", {"stack overflow: exception 19 would stack its frame at 0x1FFFFFF0"}, false},
        FaultCase{"fault_handler_loop", {"exception 19 never returns: its handler branches to itself at"}, false},
        FaultCase{"fault_even_vector", {"exception 19: its vector at", "not a Thumb code address"}, false}),
    [](const auto& info) { return std::string(info.param.image).substr(6); });

}  // namespace
