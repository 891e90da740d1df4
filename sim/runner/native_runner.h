// Runs firmware compiled for the host. The firmware is a loadable module,
// opened afresh at every reset so that each boot starts from the initial
// values of every static, as RAM does on the board. It runs on a stack of
// its own (a coroutine): simulated time advances at each register access and
// jumps ahead at wait-for-interrupt; when it reaches the deadline of
// run_until, the firmware is suspended right there and resumed by the next
// call. Unless time is exact, the passes of a status poll in which nothing
// can change are skipped, counted as if they had run. Interrupts are taken
// after register accesses, at wait-for-interrupt and when PRIMASK or BASEPRI
// lets them in; a handler is preempted by one of higher group priority only
// (the NVIC decides), nesting as handlers do on the chip.
#pragma once

#include <ucontext.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "host_bindings.h"
#include "sim/mcu/dwt.h"
#include "sim/mcu/stm32f103.h"
#include "sim/runner/firmware_runner.h"

namespace sim {

class NativeRunner : public FirmwareRunner {
public:
    NativeRunner(Stm32f103& mcu, std::string module_path);
    ~NativeRunner() override;
    NativeRunner(const NativeRunner&) = delete;
    NativeRunner& operator=(const NativeRunner&) = delete;

    void run_until(Time until) override;
    bool halted() const override { return halted_; }
    const std::string& halt_reason() const override { return halt_reason_; }
    bool read_symbol(const std::string& symbol, void* destination, size_t size) override;
    bool read_string_table(const std::string& symbol, size_t count, std::vector<std::string>& strings,
                           size_t max_length) override;

    // CPU cycles charged for one register access and for exception entry.
    static constexpr uint32_t kAccessCycles = 4;
    static constexpr uint32_t kExceptionEntryCycles = 12;

private:
    using Entry = int (*)();
    using Handler = void (*)();

    void load_module();
    void unload_module();
    void boot();
    void perform_reset(ResetKind kind);
    static void trampoline();
    void firmware_main();

    // Called from the firmware's context.
    uint32_t on_read(uint32_t address, unsigned size);
    void on_write(uint32_t address, uint32_t value, unsigned size);
    void on_set_primask(bool masked);
    void on_set_basepri(uint8_t value);
    void on_wait_for_interrupt();
    void on_wait_cycles(uint32_t cycles);
    uint32_t on_poll(uint32_t address, uint32_t mask, uint32_t match, bool any, uint32_t timeout_cycles);
    // A read of DWT_CYCCNT as on_read makes it (the counter is always
    // mapped and clocked), without the bus lookup.
    uint32_t read_cycle_counter() {
        mcu_.count_repeated_accesses(1);
        const uint32_t value = dwt_.cycle_count();
        after_access();
        return value;
    }
    // What may change a poll's pass: events, exceptions, the clock, a run
    // ended at its deadline (the bench may change the board meanwhile).
    struct PassMark {
        uint64_t events;
        uint64_t exceptions;
        uint64_t runs;
        uint32_t hz;
        bool operator==(const PassMark&) const = default;
    };
    PassMark mark_pass() const {
        return {mcu_.scheduler().events_run(), exceptions_taken_, runs_, mcu_.hclk_hz()};
    }
    void skip_poll_passes(uint32_t address, uint32_t start, uint32_t timeout_cycles);
    // The per-access path, inline: mostly no event is due, no interrupt
    // pending and the clock unchanged.
    void after_access(uint32_t cycles = kAccessCycles) {
        charge(cycles);
        // A reset request ends this context for good: the host side restarts
        // the firmware and never resumes it.
        if (reset_request_) suspend();
        deliver_interrupts();
        if (mcu_.scheduler().now() >= deadline_) suspend();
    }
    void charge(uint32_t cycles) {
        Scheduler& scheduler = mcu_.scheduler();
        scheduler.advance_to(scheduler.now() + cycles_time(cycles));
    }
    Time cycles_time(uint32_t cycles) {
        if (cycles == kAccessCycles && mcu_.hclk_hz() == costs_hz_) return access_time_;
        return work_out_cycles_time(cycles);
    }
    Time work_out_cycles_time(uint32_t cycles);
    void deliver_interrupts() {
        if (primask_ || reset_request_ || !nvic_.wake_pending(basepri_)) return;
        take_interrupts();
    }
    void take_interrupts();
    void suspend();
    [[noreturn]] void halt(std::string reason);

    Stm32f103& mcu_;
    Nvic& nvic_;
    const Dwt& dwt_;
    std::string module_path_;
    std::vector<char> module_image_;
    void* module_ = nullptr;
    Entry entry_ = nullptr;
    std::array<Handler, Nvic::kFirstIrqException + Nvic::kIrqCount> handlers_{};
    wirrow_host_bindings bindings_{};

    ucontext_t host_context_{};
    ucontext_t firmware_context_{};
    std::vector<char> stack_;
    bool booted_ = false;
    bool in_firmware_ = false;

    Time deadline_ = 0;
    uint32_t costs_hz_ = 0;
    Time access_time_ = 0;
    Time entry_time_ = 0;
    uint64_t exceptions_taken_ = 0;
    uint64_t runs_ = 0;
    bool primask_ = false;
    uint8_t basepri_ = 0;
    std::optional<ResetKind> reset_request_;
    bool halted_ = false;
    std::string halt_reason_;
};

}  // namespace sim
