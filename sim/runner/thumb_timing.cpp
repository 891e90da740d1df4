#include "sim/runner/thumb_timing.h"

#include <bit>

namespace sim {

namespace {

constexpr unsigned kSp = 13, kLr = 14, kPc = 15;
constexpr uint16_t kAllRegisters = 0xFFFF;
constexpr uint32_t kFlashLine = 8;  // bytes the flash interface reads at once

struct Instruction {
    uint32_t size = 2;
    uint32_t cycles = 1;
    int base = -1;         // the base register of its memory access, if any
    uint16_t results = 0;  // registers that take a result of it (not a base's write-back)
    bool single = false;   // a load or store of one item (LDR/STR and their byte, halfword forms)
    bool writes_pc = false;
};

uint16_t bit(unsigned r) { return static_cast<uint16_t>(1U << r); }
unsigned registers_in(unsigned list) { return static_cast<unsigned>(std::popcount(list)); }

Instruction decode16(uint16_t hw) {
    Instruction i;
    const unsigned low3 = hw & 7U, mid3 = (hw >> 3) & 7U, high3 = (hw >> 8) & 7U;
    auto single = [&](bool load, unsigned base, unsigned rt) {
        i.cycles = 2;
        i.base = static_cast<int>(base);
        i.single = true;
        if (load) i.results = bit(rt);
    };
    switch (hw >> 11) {
        case 0x00: case 0x01: case 0x02: case 0x03:  // shifts by immediate, ADD/SUB register or imm3
            i.results = bit(low3);
            return i;
        case 0x04: case 0x06: case 0x07:  // MOVS, ADDS, SUBS #imm8
            i.results = bit(high3);
            return i;
        case 0x05: return i;  // CMP #imm8
        case 0x08:
            if ((hw & 0xFC00U) == 0x4000U) {  // data processing, registers (MULS among them: 1)
                const unsigned op = (hw >> 6) & 0xFU;
                if (op != 8 && op != 10 && op != 11) i.results = bit(low3);  // TST, CMP, CMN: flags only
                return i;
            }
            if ((hw & 0xFF00U) == 0x4700U) {  // BX, BLX
                i.results = (hw & 0x80U) != 0 ? bit(kLr) : 0;
                return i;
            }
            if (((hw >> 8) & 3U) != 1) i.results = bit((hw & 7U) | ((hw >> 4) & 8U));  // ADD, MOV high registers
            return i;
        case 0x09: single(true, kPc, high3); return i;  // LDR literal
        case 0x0A: case 0x0B:  // register offset: STR STRH STRB LDRSB LDR LDRH LDRB LDRSH
            single(((hw >> 9) & 7U) >= 3, mid3, low3);
            return i;
        case 0x0C: case 0x0D: case 0x0E: case 0x0F: case 0x10: case 0x11:  // immediate offset
            single((hw & 0x0800U) != 0, mid3, low3);
            return i;
        case 0x12: case 0x13: single((hw & 0x0800U) != 0, kSp, high3); return i;  // SP-relative
        case 0x14: case 0x15: i.results = bit(high3); return i;  // ADR, ADD Rd, SP, #imm8
        case 0x16: case 0x17:  // miscellaneous
            if ((hw & 0xFF00U) == 0xB000U) {  // ADD/SUB SP, #imm7
                i.results = bit(kSp);
            } else if ((hw & 0xFF00U) == 0xB200U || (hw & 0xFF00U) == 0xBA00U) {  // extends, reverses
                i.results = bit(low3);
            } else if ((hw & 0xFE00U) == 0xB400U) {  // PUSH
                i.cycles = 1 + registers_in(hw & 0x1FFU);
                i.base = kSp;
            } else if ((hw & 0xFE00U) == 0xBC00U) {  // POP
                i.cycles = 1 + registers_in(hw & 0x1FFU);
                i.base = kSp;
                i.results = static_cast<uint16_t>(hw & 0xFFU);
            } else if ((hw & 0xFFE8U) == 0xB660U) {  // CPSIE, CPSID
                i.cycles = 2;
            }
            return i;  // CBZ, CBNZ, IT, hints, BKPT: 1
        case 0x18: case 0x19: {  // STM, LDM
            i.cycles = 1 + registers_in(hw & 0xFFU);
            i.base = static_cast<int>(high3);
            if ((hw & 0x0800U) != 0) i.results = static_cast<uint16_t>(hw & 0xFFU);
            return i;
        }
        default: return i;  // B<cond>, SVC, UDF, B
    }
}

Instruction decode32(uint16_t hw1, uint16_t hw2) {
    Instruction i;
    i.size = 4;
    const unsigned rn = hw1 & 0xFU;
    const unsigned rd = (hw2 >> 8) & 0xFU, rt = hw2 >> 12;
    if ((hw1 & 0xFE40U) == 0xE800U) {  // LDM, STM (PUSH.W, POP.W)
        i.cycles = 1 + registers_in(hw2);
        i.base = static_cast<int>(rn);
        if ((hw1 & 0x10U) != 0) i.results = static_cast<uint16_t>(hw2 & ~bit(kPc));
        return i;
    }
    if ((hw1 & 0xFE40U) == 0xE840U) {  // dual, exclusive, table branch
        i.base = static_cast<int>(rn);
        if ((hw1 & 0xFFF0U) == 0xE8D0U && (hw2 & 0xFFE0U) == 0xF000U) {  // TBB, TBH
            i.cycles = 2;
            return i;
        }
        const bool dual = (hw1 & 0x0120U) != 0;  // P or W: LDRD/STRD; otherwise LDREX/STREX
        i.cycles = dual ? 3 : 2;
        i.results = kAllRegisters;  // destinations vary by form
        return i;
    }
    if ((hw1 & 0xFE00U) == 0xEA00U || (hw1 & 0xFF00U) == 0xFA00U) {  // data processing, registers
        i.results = bit(rd);
        return i;
    }
    if ((hw1 & 0xF800U) == 0xF000U && (hw2 & 0x8000U) == 0) {  // data processing, immediate
        i.results = bit(rd);
        return i;
    }
    if ((hw1 & 0xF800U) == 0xF000U) {  // branches and miscellaneous control
        if ((hw2 & 0xD000U) == 0xD000U) {  // BL
            i.results = bit(kLr);
        } else if ((hw2 & 0xD000U) == 0x8000U && (hw1 & 0x0380U) == 0x0380U) {
            if ((hw1 & 0xFFE0U) == 0xF380U) {  // MSR
                i.cycles = 2;
            } else if ((hw1 & 0xFFE0U) == 0xF3E0U) {  // MRS
                i.cycles = 2;
                i.results = bit(rd);
            } else if ((hw1 & 0xFFF0U) == 0xF3B0U && (hw2 & 0xFF00U) == 0x8F00U) {  // DSB DMB ISB CLREX
                const unsigned op = (hw2 >> 4) & 0xFU;
                if (op >= 4 && op <= 6) i.cycles = 4;
            }
        }
        return i;  // B, B<cond>, hints: 1
    }
    if ((hw1 & 0xFE00U) == 0xF800U) {  // loads and stores of one item
        const bool load = (hw1 & 0x10U) != 0;
        const bool word = ((hw1 >> 5) & 3U) == 2;
        if (load && rt == kPc && !word) return i;  // PLD, PLI: hints without an access
        i.cycles = 2;
        i.base = static_cast<int>(rn);
        i.single = true;
        i.writes_pc = load && rt == kPc;
        // Immediate forms with write-back (pre/post-indexed) change the base.
        const bool writeback = rn != kPc && (hw1 & 0x80U) == 0 && (hw2 & 0x0900U) == 0x0900U;
        i.single = !writeback;
        if (load) i.results = bit(rt);
        return i;
    }
    if ((hw1 & 0xFF80U) == 0xFB00U) {  // MUL, MLA, MLS
        const bool plain_mul = ((hw1 >> 4) & 7U) == 0 && ((hw2 >> 4) & 3U) == 0 && rt == kPc;
        i.cycles = plain_mul ? 1 : 2;
        i.results = bit(rd);
        return i;
    }
    if ((hw1 & 0xFF80U) == 0xFB80U) {  // long multiplies, divides
        switch ((hw1 >> 4) & 7U) {
            case 1: case 3: i.cycles = 12; i.results = bit(rd); break;                                 // SDIV, UDIV
            case 0: case 2: i.cycles = 5; i.results = static_cast<uint16_t>(bit(rd) | bit(rt)); break;  // SMULL, UMULL
            default: i.cycles = 7; i.results = static_cast<uint16_t>(bit(rd) | bit(rt)); break;         // SMLAL, UMLAL
        }
        return i;
    }
    i.results = kAllRegisters;  // coprocessor space and anything else
    return i;
}

}  // namespace

BlockTiming time_thumb_block(const uint8_t* code, uint32_t address, uint32_t size) {
    BlockTiming timing;
    uint16_t previous_results = 0;
    bool previous_single = false;
    for (uint32_t offset = 0; offset + 2 <= size;) {
        const auto hw1 = static_cast<uint16_t>(code[offset] | code[offset + 1] << 8);
        const bool wide = (hw1 >> 11) >= 0x1D;
        if (wide && offset + 4 > size) break;
        const Instruction i =
            wide ? decode32(hw1, static_cast<uint16_t>(code[offset + 2] | code[offset + 3] << 8)) : decode16(hw1);
        ++timing.instructions;
        const bool dependent =
            i.base >= 0 && i.base != int(kPc) && (previous_results & bit(static_cast<unsigned>(i.base))) != 0;
        // A single load or store right after another overlaps its address
        // phase with the other's data phase: one cycle, unless it needs
        // the other's result for its address.
        const bool pipelined = i.single && previous_single && !dependent && !i.writes_pc;
        timing.cycles += pipelined ? 1 : i.cycles + (dependent ? 1 : 0);
        previous_results = i.results;
        previous_single = i.single;
        offset += i.size;
    }
    if (is_flash_address(address) && size > 0)
        timing.flash_lines = ((address + size - 1) / kFlashLine) - (address / kFlashLine) + 1;
    return timing;
}

}  // namespace sim
