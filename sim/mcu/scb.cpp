/*
 * Turns bus accesses to the system control block into register state and calls on the NVIC model.
 * Accesses of any width are reduced to a whole register plus a mask of the byte lanes they touch,
 * and the register switch then works on words. Pending, active and priority state is never copied
 * here: it is fetched from the NVIC on a read and passed to it on a write. The fault status,
 * vector table and control registers are plain members. A reset request leaves through a callback,
 * as the last step of an AIRCR write.
 */
#include "sim/mcu/scb.h"

namespace sim {

namespace {
// ICSR
constexpr uint32_t kRetToBase = 1U << 11, kIsrPending = 1U << 22, kPendStClr = 1U << 25, kPendStSet = 1U << 26,
                   kPendSvClr = 1U << 27, kPendSvSet = 1U << 28, kNmiPendSet = 1U << 31;
// AIRCR
constexpr uint32_t kVectReset = 1U << 0, kSysResetReq = 1U << 2, kPrigroupShift = 8;
constexpr uint32_t kScrMask = 0x16;    // SLEEPONEXIT, SLEEPDEEP, SEVONPEND
constexpr uint32_t kCcrMask = 0x31B;   // NONBASETHRDENA, USERSETMPEND, UNALIGN_TRP, DIV_0_TRP, BFHFNMIGN, STKALIGN
// Drops the low nine bits, so the vector table base is a multiple of 512: writing 0x08004100 reads
// back as 0x08004000.
constexpr uint32_t kVtorMask = 0x3FFFFE00;
constexpr uint32_t kShcsrEnables = 0x7U << 16;
constexpr uint32_t kPreciseErr = 1U << 9, kBfarValid = 1U << 15;
constexpr uint32_t kHfsrMask = 0xC0000002, kDfsrMask = 0x1F;

// System handler priority bytes that exist (PM0056 4.4.8-4.4.10).
bool has_priority_byte(unsigned exception) {
    return exception == 4 || exception == 5 || exception == 6 || exception == 11 || exception == 14 ||
           exception == 15;
}

// Maps one SHCSR bit to an exception and to the NVIC state it shows. Reads use the whole table;
// writes act on the pended entries alone.
struct ShcsrBit {
    unsigned bit;
    unsigned exception;
    bool pended;  // false: the active bit
};
constexpr ShcsrBit kShcsrBits[] = {
    {0, Nvic::kMemManageException, false},  {1, Nvic::kBusFaultException, false},
    {3, Nvic::kUsageFaultException, false}, {7, Nvic::kSvCallException, false},
    {8, Nvic::kDebugMonitorException, false}, {10, Nvic::kPendSvException, false},
    {11, Nvic::kSysTickException, false},   {12, Nvic::kUsageFaultException, true},
    {13, Nvic::kMemManageException, true},  {14, Nvic::kBusFaultException, true},
    {15, Nvic::kSvCallException, true},
};
}  // namespace

// Clears just the registers held here. Pending bits and priorities belong to the NVIC and need its
// own reset; the reset handler stays installed.
void Scb::reset() {
    vtor_ = scr_ = ccr_ = shcsr_enables_ = cfsr_ = hfsr_ = dfsr_ = mmfar_ = bfar_ = 0;
}

// Exceptions 4, 5 and 6 map to SHCSR bits 16, 17 and 18. Everything outside that range has no
// enable bit and counts as enabled.
bool Scb::fault_enabled(unsigned exception) const {
    if (exception < Nvic::kMemManageException || exception > Nvic::kUsageFaultException) return true;
    return (shcsr_enables_ >> (16 + exception - Nvic::kMemManageException)) & 1U;
}

// The status bits stay set until software writes 1 to them, while the address is replaced by each
// new fault.
void Scb::record_bus_fault(uint32_t address) {
    cfsr_ |= kPreciseErr | kBfarValid;
    bfar_ = address;
}

// Must stay free of side effects: peek() shares this path through read(), and the AIRCR and SHCSR
// writes use it to fetch the value they merge into.
uint32_t Scb::read_register(uint32_t offset) const {
    switch (offset) {
        case kCpuid: return kCpuidValue;
        case kIcsr: {
            uint32_t value = nvic_.active_exception() & 0x1FFU;
            if (nvic_.returns_to_base()) value |= kRetToBase;
            // The pending exception number starts at bit 12: a result of 15 shows as 0xF000.
            value |= (nvic_.highest_pending() & 0x7FU) << 12;
            if (nvic_.any_irq_pending()) value |= kIsrPending;
            if (nvic_.exception_pending(Nvic::kSysTickException)) value |= kPendStSet;
            if (nvic_.exception_pending(Nvic::kPendSvException)) value |= kPendSvSet;
            if (nvic_.exception_pending(Nvic::kNmiException)) value |= kNmiPendSet;
            return value;
        }
        case kVtor: return vtor_;
        case kAircr: return (kVectKeyStat << 16) | (nvic_.priority_grouping() << kPrigroupShift);
        case kScr: return scr_;
        case kCcr: return ccr_;
        case kShpr1:
        case kShpr2:
        case kShpr3: {
            uint32_t value = 0;
            // Each priority register holds four exceptions, one per byte: offset 0x18 starts at 4,
            // 0x1C at 8 and 0x20 at 12, so exception 15 is the top byte of SHPR3.
            const unsigned first = 4 + (offset - kShpr1);
            for (unsigned i = 0; i < 4; ++i) value |= static_cast<uint32_t>(nvic_.system_priority(first + i)) << (8 * i);
            return value;
        }
        case kShcsr: {
            uint32_t value = shcsr_enables_;
            for (const auto& entry : kShcsrBits) {
                const bool state = entry.pended ? nvic_.exception_pending(entry.exception)
                                                : nvic_.exception_active(entry.exception);
                if (state) value |= 1U << entry.bit;
            }
            return value;
        }
        case kCfsr: return cfsr_;
        case kHfsr: return hfsr_;
        case kDfsr: return dfsr_;
        case kMmfar: return mmfar_;
        case kBfar: return bfar_;
        default: return 0;  // AFSR: no auxiliary faults
    }
}

uint32_t Scb::read(uint32_t offset, unsigned size) {
    return (read_register(offset & ~3U) & lane_mask(offset, size)) >> lane_shift(offset);
}

// Moves the value to its place in the word and zeroes the other lanes. A byte 0xF0 written to
// offset 0x23 becomes 0xF0000000 for SHPR3, with lanes 0xFF000000.
void Scb::write(uint32_t offset, uint32_t value, unsigned size) {
    const uint32_t lanes = lane_mask(offset, size);
    write_register(offset & ~3U, (value << lane_shift(offset)) & lanes, lanes);
}

void Scb::write_register(uint32_t offset, uint32_t value, uint32_t lanes) {
    switch (offset) {
        case kIcsr:
            // Only the set/clear bits act; writing 0 changes nothing.
            if (value & kNmiPendSet) nvic_.pend_exception(Nvic::kNmiException);
            if (value & kPendSvSet) nvic_.pend_exception(Nvic::kPendSvException);
            // The clear follows the set, so it has the last word when a write carries both bits.
            if (value & kPendSvClr) nvic_.clear_pending(Nvic::kPendSvException);
            if (value & kPendStSet) nvic_.pend_exception(Nvic::kSysTickException);
            if (value & kPendStClr) nvic_.clear_pending(Nvic::kSysTickException);
            break;
        case kVtor: vtor_ = ((vtor_ & ~lanes) | value) & kVtorMask; break;
        case kAircr: {
            // Without the key in VECTKEY the write is ignored (PM0056 4.4.5);
            // a narrow write cannot carry it.
            const uint32_t merged = (read_register(kAircr) & ~lanes) | value;
            // Untouched lanes come from the read value, whose key field is 0xFA05 and not 0x05FA.
            // A write to the low half alone therefore fails here.
            if ((merged >> 16) != kVectKey) break;
            nvic_.set_priority_grouping((merged >> kPrigroupShift) & 7U);
            // The grouping is already stored, because the handler runs inside this write. Nothing
            // may touch the registers after it returns. A system reset takes precedence if both
            // request bits are set.
            if (!reset_request_) break;
            if (merged & kSysResetReq) reset_request_(ResetKind::system);
            else if (merged & kVectReset) reset_request_(ResetKind::core);
            break;
        }
        case kScr: scr_ = ((scr_ & ~lanes) | value) & kScrMask; break;
        case kCcr: ccr_ = ((ccr_ & ~lanes) | value) & kCcrMask; break;
        case kShpr1:
        case kShpr2:
        case kShpr3: {
            const unsigned first = 4 + (offset - kShpr1);
            for (unsigned i = 0; i < 4; ++i) {
                // Bytes outside the written lanes keep their priority; without this test a byte
                // write would zero its three neighbours.
                if (!(lanes & (0xFFU << (8 * i))) || !has_priority_byte(first + i)) continue;
                nvic_.set_system_priority(first + i, static_cast<uint8_t>(value >> (8 * i)));
            }
            break;
        }
        case kShcsr: {
            // Merging with the live state lets a narrow write leave the rest alone: a byte write
            // to bits 16-23 changes the enables and hands the pended bits back as they were.
            const uint32_t merged = (read_register(kShcsr) & ~lanes) | value;
            shcsr_enables_ = merged & kShcsrEnables;
            // The pended bits can be written; the active bits are left to
            // exception entry and return.
            for (const auto& entry : kShcsrBits) {
                if (!entry.pended) continue;
                if (merged & (1U << entry.bit)) nvic_.pend_exception(entry.exception);
                else nvic_.clear_pending(entry.exception);
            }
            break;
        }
        case kCfsr: cfsr_ &= ~value; break;  // write 1 to clear
        case kHfsr: hfsr_ &= ~(value & kHfsrMask); break;
        case kDfsr: dfsr_ &= ~(value & kDfsrMask); break;
        case kMmfar: mmfar_ = (mmfar_ & ~lanes) | value; break;
        case kBfar: bfar_ = (bfar_ & ~lanes) | value; break;
        default: break;  // CPUID and AFSR are read-only
    }
}

uint32_t CoreAuxiliary::read(uint32_t offset, unsigned size) {
    uint32_t value = 0;
    switch (offset & ~3U) {
        // Rounds up to groups of 32 and subtracts one: 65 lines give 96 / 32 - 1 = 2, and so do
        // 96.
        case kIctr: value = (Nvic::kIrqCount + 31) / 32 - 1; break;  // INTLINESNUM: 65-96 lines
        case kActlr: value = actlr_; break;
        default: break;
    }
    return (value & lane_mask(offset, size)) >> lane_shift(offset);
}

void CoreAuxiliary::write(uint32_t offset, uint32_t value, unsigned size) {
    if ((offset & ~3U) != kActlr) return;
    const uint32_t lanes = lane_mask(offset, size);
    // DISMCYCINT, DISDEFWBUF, DISFOLD.
    actlr_ = ((actlr_ & ~lanes) | ((value << lane_shift(offset)) & lanes)) & 0x7U;
}

}  // namespace sim
