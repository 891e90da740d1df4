// The timers TIM1 (advanced control, RM0008 chapter 14) and TIM2-TIM5
// (general purpose, chapter 15): a 16-bit counter clocked from the internal
// clock CK_INT through the 16-bit prescaler, with the auto-reload, the
// repetition counter (advanced only), update events and four output-compare
// channels.
//
// Modelled: up-counting, edge-aligned; the prescaler and the preloaded
// registers (PSC always, ARR with ARPE, CCRx with OCxPE) taking their new
// value at the update event; UDIS, URS, OPM; the software events of EGR; the
// flags UIF, CCxIF, COMIF, TIF, BIF (rc_w0) and the interrupt lines (level:
// flag and enable); output compare modes frozen, active/inactive/toggle on
// match, forced, PWM 1 and 2 with polarity; the channel outputs gated by
// CCxE and, on the advanced timer, by MOE (with OSSI: idle level while MOE
// is off; AOE sets MOE again at the next update). A counter with ARR = 0
// does not count (RM0008 14.3.2). Not modelled: down and centre-aligned
// counting (the counter counts up whatever DIR and CMS say), input capture,
// the slave mode controller and external clocks, the complementary outputs
// and dead time, the break input, DMA; their bits are stored and read back.
//
// The count is worked out from simulated time; events are scheduled only
// while something can observe the count as it runs: an enabled interrupt
// or an enabled channel output.
#pragma once

#include <array>
#include <cstdint>

#include "sim/kernel/scheduler.h"
#include "sim/kernel/time.h"
#include "sim/mcu/chip_port.h"
#include "sim/mcu/peripheral.h"

namespace sim {

// The interrupt lines, numbered as the chip's row lists their IRQs (the
// general-purpose timers send all four to one). Signals: the outputs of
// channels 0..3 (CH1..CH4), driven while enabled and released while not.
enum class TimerLine : uint8_t { update, capture_compare, trigger_commutation, brk };

class Timer : public Peripheral {
public:
    enum class Kind : uint8_t { advanced, general };

    static constexpr uint32_t kCr1 = 0x00, kCr2 = 0x04, kSmcr = 0x08, kDier = 0x0C, kSr = 0x10, kEgr = 0x14,
                              kCcmr1 = 0x18, kCcmr2 = 0x1C, kCcer = 0x20, kCnt = 0x24, kPsc = 0x28, kArr = 0x2C,
                              kRcr = 0x30, kCcr1 = 0x34, kBdtr = 0x44, kDcr = 0x48, kDmar = 0x4C;

    // Kernel clock: CK_INT, the APB timer clock.
    Timer(Scheduler& scheduler, ChipPort& port, Kind kind);
    ~Timer() override;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    uint32_t peek(uint32_t offset, unsigned size) override;
    void reset() override;
    void clock_changed() override;

    // Probes (no side effects on flags).
    bool counting() const { return (cr1_ & kCen) != 0; }
    uint16_t counter();
    uint32_t active_prescaler() const { return psc_active_; }
    uint32_t active_reload() const { return arr_active_; }
    bool output_enabled(unsigned channel) const { return out_enabled_[channel]; }
    bool output_level(unsigned channel) const { return out_level_[channel]; }

private:
    static constexpr uint32_t kCen = 1U << 0, kUdis = 1U << 1, kUrs = 1U << 2, kOpm = 1U << 3, kArpe = 1U << 7;
    static constexpr uint32_t kUif = 1U << 0, kComif = 1U << 5, kTif = 1U << 6, kBif = 1U << 7;
    static constexpr uint32_t kMoe = 1U << 15, kAoe = 1U << 14, kOssi = 1U << 10;

    bool advanced() const { return kind_ == Kind::advanced; }
    int64_t cycle_at(Time t) const;
    Time time_of(int64_t cycle) const;
    int64_t tick_cycles() const { return static_cast<int64_t>(psc_active_) + 1; }
    uint32_t ticks_to_next_point() const;
    bool is_output(unsigned channel) const;
    unsigned oc_mode(unsigned channel) const;
    bool preloaded(unsigned channel) const;
    bool reference(unsigned channel) const;

    void sync();
    void overflow();
    void update_event(bool software);
    void compare_matches();
    uint32_t read_register(uint32_t word) const;
    void write_register(uint32_t word, uint32_t value);
    void changed();
    void update_outputs();
    void update_interrupts();
    void schedule();

    Scheduler& scheduler_;
    ChipPort& port_;
    const Kind kind_;

    uint32_t cr1_ = 0, cr2_ = 0, smcr_ = 0, dier_ = 0, sr_ = 0, ccer_ = 0, psc_ = 0, arr_ = 0xFFFF, rcr_ = 0,
             bdtr_ = 0, dcr_ = 0, dmar_ = 0;
    std::array<uint32_t, 2> ccmr_{};
    std::array<uint32_t, 4> ccr_{};
    // Shadow registers: what the counter works with.
    uint32_t psc_active_ = 0, arr_active_ = 0xFFFF, repetition_ = 0;
    std::array<uint32_t, 4> ccr_active_{};
    uint32_t cnt_ = 0;
    std::array<bool, 4> ref_{};  // OCxREF of the modes that remember it

    // Time base: CK_INT cycles counted from `epoch_time_` at `epoch_hz_`.
    // While counting, the counter took its value at cycle `anchor_`;
    // stopped, `phase_` cycles of the current prescaler period have passed.
    Time epoch_time_ = 0;
    uint32_t epoch_hz_ = 0;
    int64_t anchor_ = 0;
    int64_t phase_ = 0;

    std::array<bool, 4> out_enabled_{}, out_level_{};
    std::array<bool, 4> line_{};
    Scheduler::EventId event_ = 0;
};

}  // namespace sim
