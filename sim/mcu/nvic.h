// Nested vectored interrupt controller (with the exception side of the
// system control block that the runner needs), PM0056 4.3 and 4.4.
//
// Priorities follow the architecture: an exception preempts only when its
// group priority (PRIGROUP) is strictly higher than the current execution
// priority; among pending ones the lowest group priority, then the lowest
// sub-priority, then the lowest exception number wins. With every priority
// left at its reset value of 0, as the firmware does, all share one level: a
// pending exception never preempts an active one (NMI aside), and of several
// pending ones the lowest exception number is taken first. PRIMASK and
// BASEPRI are the runner's (core registers): PRIMASK masks entry, not the
// wake-up; BASEPRI (B1.5.19 of the ARMv7-M manual) raises the execution
// priority to its group priority, so what it masks neither enters nor wakes
// wait-for-interrupt. Modelled: group and sub-priority, PRIGROUP, BASEPRI's
// boost. Not modelled: FAULTMASK, BASEPRI_MAX's conditional write (the
// runner writes BASEPRI).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sim/mcu/peripheral.h"

namespace sim {

class Nvic : public Peripheral {
public:
    static constexpr unsigned kIrqCount = 68;            // STM32F103 high density
    static constexpr unsigned kFirstIrqException = 16;   // exception number of IRQ 0
    static constexpr unsigned kExceptionCount = kFirstIrqException + kIrqCount;
    static constexpr unsigned kNmiException = 2;
    static constexpr unsigned kHardFaultException = 3;
    static constexpr unsigned kMemManageException = 4;
    static constexpr unsigned kBusFaultException = 5;
    static constexpr unsigned kUsageFaultException = 6;
    static constexpr unsigned kSvCallException = 11;
    static constexpr unsigned kDebugMonitorException = 12;
    static constexpr unsigned kPendSvException = 14;
    static constexpr unsigned kSysTickException = 15;

    // Peripheral interrupt lines are level-sensitive: while asserted and not
    // active the interrupt is pending; after its return it pends again if the
    // line is still asserted.
    void set_irq_line(unsigned irq, bool asserted);
    bool irq_line(unsigned irq) const;
    // System exceptions (NMI, SysTick, PendSV, ...) and IRQs set pending.
    void pend_exception(unsigned exception);
    // ICSR PENDSTCLR / PENDSVCLR, NVIC_ICPR.
    void clear_pending(unsigned exception);
    // NVIC_STIR: pends IRQ `irq` as a write to ISPR would.
    void software_trigger(unsigned irq);

    // The exception to take next (pending, enabled, able to preempt what is
    // active), or -1.
    int next_exception() const {
        if (!cached_) work_out();
        return cached_next_;
    }
    // True when a pending, enabled exception would wake wait-for-interrupt
    // (PRIMASK does not prevent the wake-up, only the entry), with BASEPRI
    // at `basepri`.
    bool wake_pending(uint8_t basepri = 0) const;
    // The exception is kept out by BASEPRI at `basepri`: a non-zero value
    // (4 bits implemented) masks every exception whose group priority is not
    // above BASEPRI's own group priority. NMI and HardFault never.
    bool masked_by_basepri(unsigned exception, uint8_t basepri) const;
    // Whether exception `a`'s group priority is strictly higher than `b`'s
    // (it would preempt b's handler).
    bool outranks(unsigned a, unsigned b) const { return group_priority(a) < group_priority(b); }
    bool any_active() const;
    void exception_entered(unsigned exception);
    void exception_returned(unsigned exception);

    bool irq_enabled(unsigned irq) const;
    bool irq_pending(unsigned irq) const;
    bool exception_pending(unsigned exception) const;
    bool exception_active(unsigned exception) const;
    // ICSR fields: the exception being handled (0 in thread mode), the
    // highest-priority pending enabled exception (0 if none), whether any
    // IRQ is pending, and whether no preempted exception waits underneath.
    unsigned active_exception() const;
    unsigned highest_pending() const;
    bool any_irq_pending() const;
    bool returns_to_base() const;

    // Priority bytes of the system handlers 4..15 (SCB SHPR1-3); 4 bits
    // implemented (7:4), the others read as 0.
    uint8_t system_priority(unsigned exception) const;
    void set_system_priority(unsigned exception, uint8_t value);
    // AIRCR PRIGROUP.
    unsigned priority_grouping() const { return prigroup_; }
    void set_priority_grouping(unsigned prigroup) {
        prigroup_ = prigroup & 7U;
        changed();
    }

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    uint32_t peek(uint32_t offset, unsigned size) override { return read(offset, size); }
    void reset() override;

private:
    // Enabled for taking: IRQs need their ISER bit, system exceptions are
    // always enabled here (configurable fault enables are the SCB's).
    bool takeable(unsigned exception) const;
    int priority(unsigned exception) const;        // raw byte, negative for NMI/HardFault
    int group_priority(unsigned exception) const;
    int group_of(unsigned raw_priority) const;
    int execution_priority() const;                // 256 when nothing is active
    int best_pending() const;
    // The runners ask for the next exception after every register access;
    // it is worked out again only after a change of what it depends on.
    void changed() { cached_ = false; }
    void work_out() const;

    std::array<bool, kIrqCount> enabled_{};
    std::array<bool, kIrqCount> line_{};
    std::array<bool, kExceptionCount> pending_{};
    std::array<bool, kExceptionCount> active_{};
    std::array<uint8_t, kExceptionCount> priority_{};
    std::vector<unsigned> active_stack_;  // entry order, for VECTACTIVE and RETTOBASE
    unsigned prigroup_ = 0;
    mutable bool cached_ = false;
    mutable int cached_best_ = -1;
    mutable int cached_next_ = -1;
};

// NVIC_STIR: writing an IRQ number pends it.
class SoftwareTriggerInterrupt : public Peripheral {
public:
    explicit SoftwareTriggerInterrupt(Nvic& nvic) : nvic_(nvic) {}
    uint32_t read(uint32_t, unsigned) override { return 0; }  // write-only
    uint32_t peek(uint32_t, unsigned) override { return 0; }
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override {}

private:
    Nvic& nvic_;
};

}  // namespace sim
