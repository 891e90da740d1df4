// Analog-to-digital converter ADC1 (RM0008 chapter 11): 12-bit successive
// approximation against VREF+ (= VDDA on the 64-pin package), sixteen
// external channels on the pins and two internal ones (16: temperature
// sensor, 17: VREFINT), each conversion taking its sample time plus 12.5
// ADC clock cycles.
//
// Modelled: power-up and power-down (ADON), calibration and its reset (a
// converter that was not calibrated carries an offset error), the regular
// group in single or continuous mode, with or without scan, started by
// writing ADON again or by SWSTART with EXTTRIG and EXTSEL = SWSTART, the
// flags STRT and EOC (EOC cleared by reading DR), right or left alignment,
// the EOC interrupt. Not modelled: the injected group, discontinuous mode,
// the analog watchdog, DMA, dual mode and the hardware triggers; their bits
// are stored and read back.
#pragma once

#include <array>
#include <cstdint>

#include "sim/kernel/scheduler.h"
#include "sim/kernel/time.h"
#include "sim/mcu/chip_port.h"
#include "sim/mcu/peripheral.h"

namespace sim {

class Adc : public Peripheral {
public:
    static constexpr uint32_t kSr = 0x00, kCr1 = 0x04, kCr2 = 0x08, kSmpr1 = 0x0C, kSmpr2 = 0x10, kJofr1 = 0x14,
                              kHtr = 0x24, kLtr = 0x28, kSqr1 = 0x2C, kSqr2 = 0x30, kSqr3 = 0x34, kJsqr = 0x38,
                              kJdr1 = 0x3C, kDr = 0x4C;

    // Datasheet values (STM32F103xC/D/E, typical): VREFINT, the temperature
    // sensor at 25 degrees C and its slope.
    static constexpr double kVrefint = 1.20;
    static constexpr double kTemperatureV25 = 1.43;
    static constexpr double kTemperatureSlope = 0.0043;  // V per degree C, falling with temperature
    // Offset error of a converter that has not been calibrated, in LSB.
    static constexpr int kUncalibratedOffset = 8;
    // What the calibration leaves in DR (the calibration factor).
    static constexpr uint32_t kCalibrationCode = 0x17;
    static constexpr unsigned kCalibrationCycles = 83;  // ADC clock cycles
    static constexpr unsigned kCalibrationResetCycles = 2;

    // Port: signals 0..15 are the external channels' pins (sensed as
    // voltages), the kernel clock is ADCCLK, interrupt line 0 is EOC.
    Adc(Scheduler& scheduler, ChipPort& port);
    ~Adc() override;
    Adc(const Adc&) = delete;
    Adc& operator=(const Adc&) = delete;

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    uint32_t peek(uint32_t offset, unsigned size) override;
    void reset() override;
    // Its flags move only at the events of conversion and calibration.
    bool reads_change_only_at_events() const override { return true; }

    // The analog supply, which is the reference (3.3 V unless the board says
    // otherwise), and the die temperature.
    void set_vdda(double volts) { vdda_ = volts; }
    double vdda() const { return vdda_; }
    void set_temperature(double celsius) { temperature_ = celsius; }

    bool powered() const { return (cr2_ & kAdon) != 0; }
    bool calibrated() const { return calibrated_; }
    bool converting() const { return converting_; }
    // The code an ideal converter gives for `volts` at the current state
    // (calibrated or not), clamped to 0..4095.
    uint32_t code_for(double volts) const;

private:
    static constexpr uint32_t kAdon = 1U << 0, kCont = 1U << 1, kCal = 1U << 2, kRstCal = 1U << 3,
                              kAlign = 1U << 11, kExtTrig = 1U << 20, kSwStart = 1U << 22, kTsVrefE = 1U << 23;
    static constexpr uint32_t kSrEoc = 1U << 1, kSrStrt = 1U << 4;

    void write_cr2(uint32_t value);
    void start_regular();
    void start_rank();
    void rank_sampled();
    void rank_converted();
    void stop_all();
    double channel_voltage(unsigned channel) const;
    unsigned regular_channel(unsigned rank) const;
    unsigned regular_length() const;
    unsigned sample_half_cycles(unsigned channel) const;
    Time adc_cycles(uint64_t half_cycles) const;
    void update_interrupt();

    Scheduler& scheduler_;
    ChipPort& port_;

    uint32_t sr_ = 0, cr1_ = 0, cr2_ = 0, smpr1_ = 0, smpr2_ = 0, htr_ = 0xFFF, ltr_ = 0, sqr1_ = 0, sqr2_ = 0,
             sqr3_ = 0, jsqr_ = 0, dr_ = 0;
    std::array<uint32_t, 4> jofr_{}, jdr_{};

    double vdda_ = 3.3;
    double temperature_ = 25.0;
    bool calibrated_ = false;
    Time powered_at_ = 0;
    bool converting_ = false;
    unsigned rank_ = 0;
    uint32_t sampled_code_ = 0;
    Scheduler::EventId sample_event_ = 0, conversion_event_ = 0, calibration_event_ = 0, reset_cal_event_ = 0;
    bool calibration_valid_ = false;  // the running calibration started from a settled converter
    bool irq_asserted_ = false;
};

}  // namespace sim
