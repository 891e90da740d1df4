// The Cortex-M3 system timer (PM0056 4.5): a 24-bit down-counter clocked by
// HCLK or by HCLK/8 (the RCC's external reference). The count is computed
// from simulated time; one event is scheduled per wrap, and only while the
// wrap must pend the SysTick exception (COUNTFLAG is worked out on reads).
#pragma once

#include <cstdint>
#include <optional>

#include "sim/kernel/scheduler.h"
#include "sim/mcu/chip_port.h"
#include "sim/mcu/peripheral.h"

namespace sim {

class SysTick : public Peripheral {
public:
    static constexpr uint32_t kCtrl = 0x0, kLoad = 0x4, kVal = 0x8, kCalib = 0xC;
    // TENMS = 9000: 1 ms at the 9 MHz reference (HCLK/8 at 72 MHz); the
    // reference clock exists (NOREF = 0) and the value is exact (SKEW = 0).
    static constexpr uint32_t kCalibValue = 0x00002328;

        // Port: the kernel clock is HCLK; interrupt line 0 reaches the SysTick
    // exception, pended at each wrap with TICKINT.
    SysTick(Scheduler& scheduler, ChipPort& port);
    ~SysTick() override;
    SysTick(const SysTick&) = delete;
    SysTick& operator=(const SysTick&) = delete;

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    uint32_t peek(uint32_t offset, unsigned size) override;
    void reset() override;
    void clock_changed() override;

    bool enabled() const { return enable_; }
    uint32_t counter_hz() const;
    // VAL without side effects.
    uint32_t current_value() const;

private:
    uint64_t ticks_at(Time t) const;
    Time tick_offset(uint64_t ticks) const;
    uint32_t value_after(uint64_t ticks) const;
    uint64_t wraps_within(uint64_t ticks) const;
    std::optional<uint64_t> first_wrap() const;
    std::optional<uint64_t> next_wrap_after(uint64_t ticks) const;
    void sync();
    void rebase(bool to_now = false);
    void schedule();
    void wrapped();

    Scheduler& scheduler_;
    ChipPort& port_;

    bool enable_ = false, tickint_ = false, clksource_ = false, countflag_ = false;
    uint32_t reload_ = 0;
    // While enabled, the count is anchored: `anchor_value_` at `anchor_time_`,
    // counting at `anchor_hz_`; when disabled the count holds `anchor_value_`.
    Time anchor_time_ = 0;
    uint32_t anchor_value_ = 0;
    uint32_t anchor_hz_ = 0;
    uint64_t wraps_seen_ = 0;  // wraps since the anchor already folded into COUNTFLAG
    Scheduler::EventId event_ = 0;
};

}  // namespace sim
