/*
 * Gives the bytes SpiTarget moves a register meaning. on_select() forgets the previous command,
 * byte_in() takes the first byte as the new one and stores later ones, and next_out() supplies
 * bytes only after a read command, so the shared line stays released during writes.
 */
#include "sim/devices/spi_3wire.h"

namespace sim {

const DeviceKind Spi3Wire::kKind = {
    "spi-3wire",
    "register device on one bidirectional data line (SPI mode 3): command byte bit 7 read, bits 6-0 register",
    {{"cs", "io10", PinUse::passive}, {"sck", "io8", PinUse::passive}, {"sdio", "io9", PinUse::bus, "spi-sdio"}},
    3,
    {},
    {},
    &Spi3Wire::make,
};

std::unique_ptr<BenchDevice> Spi3Wire::make(DeviceContext& context) {
    return std::make_unique<Spi3Wire>(context.scheduler, *context.net("cs"), *context.net("sck"), *context.net("sdio"));
}

Spi3Wire::Spi3Wire(Scheduler& scheduler, Net& cs, Net& sck, Net& sdio) : SpiTarget(scheduler, cs, sck, sdio, sdio, 3) {
    registers_[kIdRegister] = kIdValue;
}

void Spi3Wire::on_select() {
    have_command_ = false;
    reading_ = false;
}

std::optional<uint8_t> Spi3Wire::next_out() {
    if (!have_command_ || !reading_) return std::nullopt;
    const uint8_t byte = registers_[pointer_];
    pointer_ = static_cast<uint8_t>((pointer_ + 1) % kRegisters);
    return byte;
}

void Spi3Wire::byte_in(uint8_t byte) {
    if (!have_command_) {
        have_command_ = true;
        reading_ = (byte & 0x80) != 0;
        // 0x85 reads from register 5 and 0x05 writes there; seven bits cannot exceed 127, so
        // pointer_ stays inside registers_.
        pointer_ = byte & 0x7F;
        return;
    }
    if (reading_) return;
    registers_[pointer_] = byte;
    pointer_ = static_cast<uint8_t>((pointer_ + 1) % kRegisters);
}

}  // namespace sim
