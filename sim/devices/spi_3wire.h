// A register device on a 3-wire SPI bus (CS#, SCK and one bidirectional
// data line, SDIO), as 3-wire sensors work: SPI mode 3, most significant bit
// first. The first byte after CS# falls is the command: bit 7 set reads,
// clear writes; bits 6-0 the first register. Further bytes are written to,
// or read from, that register and the ones after it (wrapping at 127). The
// device drives SDIO only while it sends a byte: from the first falling
// clock edge of the byte to the rising edge of its last bit, so the master
// can take the line back after any byte.
//
// On the bench: kind "spi-3wire", pins cs, sck and sdio (io10, io8 and io9,
// the SPI mode's MOSI: its data line in bidirectional mode).
#pragma once

#include <array>
#include <cstdint>

#include "sim/devices/bench_device.h"
#include "sim/devices/spi_target.h"

namespace sim {

class Spi3Wire : public SpiTarget, public BenchDevice {
public:
    static const DeviceKind kKind;
    static std::unique_ptr<BenchDevice> make(DeviceContext& context);

    static constexpr size_t kRegisters = 128;
    // Register 0 holds an identification byte at power-on, the rest 0.
    static constexpr uint8_t kIdRegister = 0x00, kIdValue = 0xE5;

    Spi3Wire(Scheduler& scheduler, Net& cs, Net& sck, Net& sdio);

    std::array<uint8_t, kRegisters>& registers() { return registers_; }

protected:
    void on_select() override;
    std::optional<uint8_t> next_out() override;
    void byte_in(uint8_t byte) override;

private:
    std::array<uint8_t, kRegisters> registers_{};
    bool have_command_ = false;
    bool reading_ = false;
    uint8_t pointer_ = 0;
};

}  // namespace sim
