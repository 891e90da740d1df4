// What a straight run of Thumb-2 code costs on the Cortex-M3, worked out
// from its encodings once per translated block (the emulated core's cycle
// model; see unicorn_runner.h for how the costs are charged).
//
// Modelled, from the Cortex-M3 Technical Reference Manual's instruction
// timings at zero wait states:
//   data processing, shifts, compares, extends, bit fields, MUL    1
//   MLA, MLS                                                       2
//   SMULL, UMULL                                                   5  (3 to 5: the worst)
//   SMLAL, UMLAL                                                   7  (4 to 7: the worst)
//   SDIV, UDIV                                                     12 (2 to 12: the worst)
//   LDR, LDRH, LDRB, LDRSH, LDRSB, STR, STRH, STRB, LDREX, STREX   2; 1 right after another
//                                                                     of these (LDREX, STREX and
//                                                                     write-back forms aside), its
//                                                                     address phase overlapping the
//                                                                     other's data phase
//   LDRD, STRD                                                     3
//   LDM, STM, PUSH, POP                                            1 + N (registers in the list)
//   a load or store whose base the previous instruction computed   +1 (no forwarding to the
//                                                                     address stage; a base's own
//                                                                     write-back does not count)
//   B, BL, BX, BLX, CBZ, CBNZ, B<cond>                             1; the refill of a taken
//                                                                     one is the runner's
//   TBB, TBH                                                       2 (+ the refill)
//   IT                                                             1  (never folded: pessimistic)
//   CPSIE, CPSID, MRS, MSR                                         2  (1 or 2: the worst)
//   DMB, DSB, ISB                                                  4  (1 + B; B taken as a
//                                                                     full refill: assumed)
//   NOP, hints, WFI, WFE, SEV, BKPT                                1 (the wait is the runner's)
// An instruction of an IT block whose condition fails costs as if it ran
// (the manual lets it take fewer): pessimistic.
//
// Reads of data from flash (literal pools, tables, constants) are not
// known from the code: the runner charges their wait states as they happen.
//
// Sequential fetch: a block spanning several 64-bit flash lines takes at
// least (lines - 1) x (wait states + 1) cycles, the rate at which the
// flash interface delivers lines (the first comes with the branch that
// reached the block, or from the prefetch). The bound holds per translated
// block: where the emulator splits straight code (at a 1 KiB page, say),
// each part is bounded by itself, one line's fetch less than the whole.
//
// Not modelled: early termination of multiplies and divides, folding of
// IT, and which exact cycle inside an instruction an access is made in.
#pragma once

#include <cstdint>

namespace sim {

struct BlockTiming {
    uint32_t instructions = 0;
    uint32_t cycles = 0;       // at zero wait states, without the refill after a taken branch
    uint32_t flash_lines = 0;  // 64-bit flash lines the block's code spans (0 outside flash)

    // The block's cycles with `wait_states` of flash latency.
    uint32_t cycles_at(unsigned wait_states) const {
        const uint32_t fetched = flash_lines > 1 ? (flash_lines - 1) * (wait_states + 1) : 0;
        return cycles > fetched ? cycles : fetched;
    }
};

// Whether an address is read through the flash interface (the code region
// below SRAM: the flash, its alias at 0, the system memory).
constexpr bool is_flash_address(uint32_t address) { return address < 0x20000000U; }

// The code from `address` on, `size` bytes at `code`.
BlockTiming time_thumb_block(const uint8_t* code, uint32_t address, uint32_t size);

}  // namespace sim
