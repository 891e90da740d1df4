// The Cortex-M3 cycle counter: the data watchpoint and trace unit (DWT) and
// the debug exception and monitor control register (DEMCR) of the debug
// control block that enables it (ARMv7-M ARM C1.6 and C1.8).
//
// Modelled: DWT_CTRL (CYCCNTENA writable, NUMCOMP = 4, the other enables
// stored without effect), DWT_CYCCNT counting HCLK cycles while both
// DEMCR.TRCENA and DWT_CTRL.CYCCNTENA are set (also through sleep: HCLK
// keeps running there), writable, wrapping at 2^32, following HCLK changes;
// DEMCR's bits stored (only TRCENA acts). The count is worked out from
// simulated time: no event per cycle. Like all debug logic, both blocks are
// reset at power-on only.
//
// Not modelled: the profiling counters (CPICNT, EXCCNT, SLEEPCNT, LSUCNT,
// FOLDCNT) and PCSR read as zero; the comparators, masks and functions read
// as zero and ignore writes (no watchpoints, no trace packets); DHCSR, DCRSR
// and DCRDR read as zero and ignore writes (no debugger attached: no halting,
// no core register transfer).
#pragma once

#include <cstdint>
#include <optional>

#include "sim/kernel/scheduler.h"
#include "sim/mcu/chip_port.h"
#include "sim/mcu/peripheral.h"

namespace sim {

class Dwt : public Peripheral {
public:
    static constexpr uint32_t kCtrl = 0x00, kCyccnt = 0x04, kCpicnt = 0x08, kExccnt = 0x0C, kSleepcnt = 0x10,
                              kLsucnt = 0x14, kFoldcnt = 0x18, kPcsr = 0x1C;
    static constexpr uint32_t kCtrlCyccntena = 1U << 0;
    static constexpr unsigned kComparators = 4;

    // Port: the kernel clock is HCLK.
    Dwt(Scheduler& scheduler, ChipPort& port);

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    uint32_t peek(uint32_t offset, unsigned size) override { return read(offset, size); }
    void reset() override;
    void clock_changed() override;

    // DEMCR.TRCENA, from the debug control block.
    void set_trace_enabled(bool enabled);

    bool counting() const { return counting_; }
    // CYCCNT now, without side effects.
    uint32_t cycle_count() const { return count_at(scheduler_.now()); }
    // What CYCCNT will read at `t` (not before now) if nothing changes its
    // configuration or the clock before then.
    uint32_t count_at(Time t) const;
    // The first time, not before now, at which CYCCNT reads `count`, under
    // the same proviso; nullopt while it does not count.
    std::optional<Time> time_of_count(uint32_t count) const;

private:
    uint64_t cycles_since_anchor(Time t) const;
    uint64_t exact_cycles(uint64_t picoseconds) const;
    void rebase();
    void update_counting();
    void set_slope();

    Scheduler& scheduler_;
    ChipPort& port_;
    uint32_t ctrl_ = 0;  // the writable bits as last written
    bool trace_enabled_ = false;
    bool counting_ = false;
    // While counting, CYCCNT is `anchor_count_` at `anchor_time_` plus the
    // cycles of `anchor_hz_` since; otherwise it holds `anchor_count_`.
    // The anchor moves forward (reads included) to whole cycles only, so
    // that the count at any time stays what it was.
    mutable Time anchor_time_ = 0;
    mutable uint32_t anchor_count_ = 0;
    uint32_t anchor_hz_ = 0;
    // The slope: cycles = (picoseconds * slope_) >> kSlopeShift, exact up
    // to kSlopeSpan picoseconds from the anchor. `step_` is the shortest
    // span of whole cycles (0 where none fits in kSlopeSpan).
    static constexpr unsigned kSlopeShift = 76;
    uint64_t slope_ = 0;
    Time step_ = 0;
};

// DHCSR, DCRSR, DCRDR and DEMCR (offsets from 0xE000EDF0).
class DebugControlBlock : public Peripheral {
public:
    static constexpr uint32_t kDhcsr = 0x0, kDcrsr = 0x4, kDcrdr = 0x8, kDemcr = 0xC;
    static constexpr uint32_t kDemcrTrcena = 1U << 24;
    // VC_CORERESET, VC_MMERR..VC_HARDERR, MON_EN..MON_REQ, TRCENA.
    static constexpr uint32_t kDemcrWritable = 0x010F07F1;

    explicit DebugControlBlock(Dwt& dwt) : dwt_(dwt) {}

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    uint32_t peek(uint32_t offset, unsigned size) override { return read(offset, size); }
    void reset() override;

    uint32_t demcr() const { return demcr_; }

private:
    Dwt& dwt_;
    uint32_t demcr_ = 0;
};

}  // namespace sim
