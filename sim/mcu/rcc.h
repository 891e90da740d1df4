// Reset and clock control (RM0008 chapter 7, high-density devices): the
// oscillators with their start-up times in simulated time, the system clock
// switch, the prescalers as frequency queries for the other models, the
// peripheral clock enables and resets, and the reset-cause flags.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/kernel/scheduler.h"
#include "sim/kernel/time.h"
#include "sim/mcu/chip_port.h"
#include "sim/mcu/peripheral.h"

namespace sim {

// Start-up times from the STM32F103xC/D/E datasheet (typical HSE start-up
// with an 8 MHz crystal, maximum PLL lock and LSI start-up times). Outside
// the class so that it can serve as a default argument inside it.
struct RccTiming {
    Time hsi_startup = microseconds(2);
    Time hse_startup = milliseconds(2);
    Time pll_lock = microseconds(200);
    Time lsi_startup = microseconds(85);
};

class Rcc : public Peripheral {
public:
    static constexpr uint32_t kHsiHz = 8000000;

    // Register offsets (RM0008 7.3).
    static constexpr uint32_t kCr = 0x00, kCfgr = 0x04, kCir = 0x08, kApb2Rstr = 0x0C, kApb1Rstr = 0x10,
                              kAhbEnr = 0x14, kApb2Enr = 0x18, kApb1Enr = 0x1C, kBdcr = 0x20, kCsr = 0x24;

    // The buses whose enable and reset registers gate the peripherals.
    enum class Bus : uint8_t { ahb, apb1, apb2 };

    enum class SysclkSource : uint8_t { hsi = 0, hse = 1, pll = 2 };

    // What sets the reset-cause flags of RCC_CSR.
    enum class ResetCause : uint8_t { power_on, pin, software, independent_watchdog, window_watchdog, low_power };

    using Timing = RccTiming;

    // `hse_hz`: the crystal between OSC_IN and OSC_OUT (0: none). The board
    // has no 32.768 kHz crystal (PC14/PC15 are ordinary pins), so the LSE
    // never becomes ready. Port: interrupt line 0 is the RCC interrupt
    // (ready flags).
    Rcc(Scheduler& scheduler, ChipPort& port, uint32_t hse_hz, Timing timing = {});
    ~Rcc() override;
    Rcc(const Rcc&) = delete;
    Rcc& operator=(const Rcc&) = delete;

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    uint32_t peek(uint32_t offset, unsigned size) override { return read(offset, size); }
    // System reset without recording a cause: every register but the
    // backup-domain control and the reset flags back to its reset value.
    void reset() override;
    // Its ready flags move only at the oscillators' start-up events.
    bool reads_change_only_at_events() const override { return true; }
    // A reset of the chip: the flags it sets (RM0008 7.1, 7.3.10), then the
    // registers' reset. A power-on reset also resets the backup domain.
    void apply_reset(ResetCause cause);

    // Clock tree. Frequencies of clocks that do not run are 0.
    SysclkSource sysclk_source() const { return sws_; }
    uint32_t sysclk_hz() const;
    uint32_t hclk_hz() const;
    uint32_t pclk1_hz() const;
    uint32_t pclk2_hz() const;
    uint32_t timer_clock_apb1_hz() const;  // TIM2-7: PCLK1, doubled when APB1 is divided
    uint32_t timer_clock_apb2_hz() const;  // TIM1, TIM8
    uint32_t adcclk_hz() const;
    uint32_t usbclk_hz() const;
    uint32_t pllclk_hz() const;            // 0 unless the PLL is locked

    bool clock_enabled(Bus bus, unsigned bit) const;
    bool held_in_reset(Bus bus, unsigned bit) const;
    bool hse_ready() const { return (cr_ & kCrHseRdy) != 0; }
    bool pll_ready() const { return (cr_ & kCrPllRdy) != 0; }

    // Called after any change of a clock frequency above.
    void on_clock_change(std::function<void()> listener);
    // Called when software sets a bit of APB1RSTR or APB2RSTR: the
    // peripheral is put back to its reset values and held there.
    void on_peripheral_reset(std::function<void(Bus, unsigned bit)> handler);

private:
    static constexpr uint32_t kCrHsiOn = 1U << 0, kCrHsiRdy = 1U << 1, kCrHseOn = 1U << 16, kCrHseRdy = 1U << 17,
                              kCrHseByp = 1U << 18, kCrCssOn = 1U << 19, kCrPllOn = 1U << 24, kCrPllRdy = 1U << 25;

    void write_register(uint32_t offset, uint32_t value);
    uint32_t read_register(uint32_t offset) const;
    void write_cr(uint32_t value);
    void write_cfgr(uint32_t value);
    void write_rstr(Bus bus, uint32_t& reg, uint32_t value, uint32_t mask);
    void registers_reset();

    void start_hsi();
    void start_hse();
    void start_pll_if_possible();
    void start_lsi();
    void stop_hsi();
    void stop_hse();
    void stop_pll();
    void oscillator_ready(uint32_t ready_bit, uint32_t cir_flag);
    void pll_input_lost();
    void try_switch();
    bool used_as_sysclk(SysclkSource source) const;
    void cancel(Scheduler::EventId& event);
    void update_interrupt();
    void clocks_may_have_changed();

    Scheduler& scheduler_;
    ChipPort& port_;
    const uint32_t hse_hz_;
    const Timing timing_;

    uint32_t cr_ = 0, cfgr_ = 0, cir_ = 0, apb2rstr_ = 0, apb1rstr_ = 0, ahbenr_ = 0, apb2enr_ = 0,
             apb1enr_ = 0, bdcr_ = 0, csr_ = 0;
    SysclkSource sws_ = SysclkSource::hsi;
    Scheduler::EventId hsi_event_ = 0, hse_event_ = 0, pll_event_ = 0, lsi_event_ = 0;

    std::vector<std::function<void()>> clock_listeners_;
    std::function<void(Bus, unsigned)> peripheral_reset_;
    bool irq_asserted_ = false;
    std::array<uint32_t, 6> last_clocks_{};
};

}  // namespace sim
