// The emulated core's cycle model against figures worked out by hand from
// the Cortex-M3 Technical Reference Manual's timings (the model's own
// choices where the manual gives a range are in thumb_timing.h and
// unicorn_runner.h): the calibration image times loops through CYCCNT,
// with no flash wait states and with two, and prints the cycles of 64
// rounds of each, and where a higher-priority SysTick takes an entry's
// frame by late arrival.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "emulated_board.h"

namespace {

using namespace sim;

struct Expected {
    const char* loop;
    uint32_t no_wait_states;   // cycles of one round, FLASH_ACR LATENCY 0
    uint32_t two_wait_states;  // LATENCY 2
};

// Per round. P is the pipeline refill of a taken branch, 3 (the top of the
// manual's 1 to 3); L the wait states, paid by a taken branch's target in
// flash and by each word of data read from flash (with one cycle of
// contention with the fetch). bne taken: 1 + P + L.
const Expected kExpected[] = {
    // 5 ALU + bne: 5 + 4 + L
    {"alu", 9, 11},
    // SysTick counts the same processor clock as CYCCNT.
    {"systick_alu", 9, 11},
    // ldr 2, the next ldr pipelined 1, subs 1, bne 4 + L
    {"stack_loads", 8, 10},
    {"stack_stores", 8, 10},
    // as stack_loads, and two words from flash: + 2 (L + 1)
    {"literal_loads", 10, 16},
    {"ram_pointer_loads", 8, 10},
    {"flash_pointer_loads", 10, 16},
    // mov 1, ldr 2 + 1 (its base is the mov's result), subs 1, bne 4 + L
    {"dependent_load", 9, 11},
    // mov 1, subs 1, ldr 2, bne 4 + L
    {"independent_load", 8, 10},
    // ldr 2 + the bus's cycles beyond the core's, subs 1, bne 4 + L; two
    // PCLK cycles for an APB transfer in place of the core's one: APB2 at
    // HCLK 1, APB1 at HCLK / 2 3; the AHB matrix 1, the core's own bus 0
    {"apb2_read", 8, 10},
    {"apb1_read", 10, 12},
    {"ahb_read", 8, 10},
    {"core_read", 7, 9},
    {"apb1_write", 10, 12},
    // push.w and pop.w of 8 registers, 1 + 8 each, subs 1, bne 4 + L
    {"push_pop", 23, 25},
    // muls 1, mla 2, subs 1, bne 4 + L
    {"mul_mla", 8, 10},
    // udiv at its worst, 12, whatever the operands; subs 1, bne 4 + L
    {"udiv_small", 17, 19},
    {"udiv_large", 17, 19},
    // umull at its worst, 5
    {"umull", 10, 12},
    // cmp 1, it 1, both movs 1 (the one whose condition fails too), subs 1, bne 4 + L
    {"it_block", 9, 11},
    // subs 1, beq not taken 1 (no refill), b 1 + P + L
    {"not_taken", 6, 8},
    // eight add.w and subs, bne: 10 cycles, 36 bytes over five flash lines,
    // of which four must come at (L + 1) cycles each: max(10, 4 (L + 1)) + 3 + L
    {"wide_code", 13, 17},
    // the ALU loop from RAM: no wait states
    {"ram_alu", 9, 9},
    // entry 12 + L (the vector from a table in RAM, the handler's first
    // fetch from flash), bx lr 1, return 10 + L (the fetch at the return
    // address)
    {"interrupt", 23, 27},
    // entry 12 + L, bx lr 1, tail-chain 6 + L, bx lr 1, return 10 + L
    {"tail_chain", 30, 36},
};

TEST(CycleModel, CalibrationLoopsTakeTheCyclesWorkedOutFromTheManual) {
    const std::string image = emulation::image_path("cycles");
    ASSERT_TRUE(std::filesystem::exists(image)) << "missing test image " << image << ". " << WIRROW_EMULATION_IMAGE_HINT;
    emulation::EmulatedBoard board(image);
    ASSERT_TRUE(board.run_until_halted(seconds(2))) << board.console();
    ASSERT_NE(board.console().find("\r\ndone\r\n"), std::string::npos) << board.console();

    std::map<std::pair<std::string, uint32_t>, uint32_t> measured;  // (loop, wait states): cycles of 64 rounds
    std::map<uint32_t, std::string> late_arrival;                      // by wait states
    std::istringstream lines(board.console());
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string name, outcomes;
        uint32_t wait_states = 0, cycles = 0;
        if (line.rfind("late_arrival ", 0) == 0 && fields >> name >> wait_states >> outcomes)
            late_arrival[wait_states] = outcomes;
        else if (fields >> name >> wait_states >> cycles)
            measured[{name, wait_states}] = cycles;
    }
    // SysTick, above IRQ A, reaches 0 reload + 1 cycles after the store that
    // starts it, which opens a block of that store, the pend of IRQ A (1,
    // pipelined) and an isb (4): 7 cycles. IRQ A's entry begins there and
    // takes 12 + L (its handler is fetched from flash); SysTick pending by
    // its end takes the frame in IRQ A's place (late arrival). So SysTick
    // comes first for reloads 1 to 18 + L, and preempts IRQ A's handler
    // after that (without late arrival only up to reload 6 would).
    for (const uint32_t latency : {0u, 2u}) {
        const std::string expected = std::string(18 + latency, 'F') + std::string(40 - 18 - latency, 'N');
        EXPECT_EQ(late_arrival[latency], expected) << "with " << latency << " wait states";
    }
    for (const Expected& e : kExpected) {
        for (const auto& [latency, per_round] : {std::pair{0u, e.no_wait_states}, std::pair{2u, e.two_wait_states}}) {
            const auto found = measured.find({e.loop, latency});
            ASSERT_NE(found, measured.end()) << e.loop << " with " << latency << " wait states was not measured";
            EXPECT_EQ(found->second, 64 * per_round) << e.loop << " with " << latency << " wait states: "
                                                      << found->second / 64.0 << " a round";
        }
    }
}

}  // namespace

// Flash data reads counted by the marks on flash's pages charge exactly what
// the memory read hook charged, read for read: the calibration image (every
// kind of read from flash, aligned and not, within a 1 KiB page and across
// its start, through the alias, one instruction walking consecutive
// halfwords) prints the same cycles either way, and the core ends on the
// same count.
TEST(CycleModel, FlashReadsCountedByPageMarksCostWhatTheReadHookCharged) {
    const std::string image = emulation::image_path("cycles");
    ASSERT_TRUE(std::filesystem::exists(image)) << "missing test image " << image << ". " << WIRROW_EMULATION_IMAGE_HINT;
    struct Run {
        std::string console;
        uint64_t cycles = 0, instructions = 0;
        bool by_marks = false;
    };
    auto run = [&](bool hook) {
        emulation::EmulatedBoard board(image);
        board.runner().count_flash_reads_with_hook(hook);
        Run r;
        EXPECT_TRUE(board.run_until_halted(seconds(2))) << board.console();
        r.console = board.console();
        r.cycles = board.runner().cycles_charged();
        r.instructions = board.runner().instructions_executed();
        r.by_marks = board.runner().flash_reads_by_marks();
        return r;
    };
    const Run marks = run(false), hook = run(true);
    EXPECT_TRUE(marks.by_marks) << "this emulator's flash reads are counted by its read hook only";
    EXPECT_FALSE(hook.by_marks);
    for (const char* line : {"\nflash_read_kinds 2 ", "\nflash_halfword_walk 2 ", "\ndone\r\n"})
        EXPECT_NE(marks.console.find(line), std::string::npos) << line << " missing from\n" << marks.console;
    EXPECT_EQ(marks.console, hook.console);
    EXPECT_EQ(marks.cycles, hook.cycles);
    EXPECT_EQ(marks.instructions, hook.instructions);
}
