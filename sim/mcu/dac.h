// Digital-to-analog converter (RM0008 chapter 12): two 12-bit channels whose
// outputs appear on PA4 and PA5 once enabled, at VREF+ x DOR / 4095, with
// the output buffer (low impedance, range limited to 0.2 V .. VREF+ - 0.2 V
// as the datasheet gives it) or without it (about 15 kOhm, rail to rail).
//
// Modelled: the holding registers in every format (8-bit, 12-bit right and
// left, single and dual), the transfer to DOR one bus cycle after a load
// when no trigger is enabled, the software trigger when TENx is set with
// TSELx = 111 (SWTRIGx cleared by hardware once it has acted), enable and
// buffer. Not modelled: the hardware triggers, noise and triangle
// generation, DMA; their bits are stored and read back.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "sim/kernel/net.h"
#include "sim/mcu/chip_port.h"
#include "sim/mcu/peripheral.h"

namespace sim {

class Dac : public Peripheral {
public:
    static constexpr uint32_t kCr = 0x00, kSwTrigR = 0x04, kDhr12R1 = 0x08, kDhr12L1 = 0x0C, kDhr8R1 = 0x10,
                              kDhr12R2 = 0x14, kDhr12L2 = 0x18, kDhr8R2 = 0x1C, kDhr12Rd = 0x20, kDhr12Ld = 0x24,
                              kDhr8Rd = 0x28, kDor1 = 0x2C, kDor2 = 0x30;

    static constexpr double kBufferedOhms = 1.0;
    static constexpr double kUnbufferedOhms = 15000.0;
    static constexpr double kBufferHeadroom = 0.2;  // V from either rail

    // Port signals 0 and 1: the pins of DAC_OUT1 and DAC_OUT2, whose nets
    // the converter drives itself.
    explicit Dac(ChipPort& port);
    ~Dac() override;
    Dac(const Dac&) = delete;
    Dac& operator=(const Dac&) = delete;

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    uint32_t peek(uint32_t offset, unsigned size) override { return read(offset, size); }
    void reset() override;

    void set_vref(double volts);
    bool enabled(unsigned channel) const;  // 1 or 2
    uint32_t output_code(unsigned channel) const { return dor_[channel - 1]; }
    // The voltage the channel's output stage drives (whether enabled or not).
    double output_voltage(unsigned channel) const;

private:
    void write_register(uint32_t word, uint32_t value, uint32_t lanes);
    void load(unsigned index, uint32_t value12);
    void update_outputs();

    std::array<std::unique_ptr<NetSource>, 2> outputs_;
    uint32_t cr_ = 0;
    std::array<uint32_t, 2> dhr_{}, dor_{};
    double vref_ = 3.3;
};

}  // namespace sim
