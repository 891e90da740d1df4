// Identification registers: the flash size and the 96-bit unique device ID
// in system memory (RM0008 chapter 30), and the MCU debug component's
// IDCODE and configuration register (RM0008 31.16).
#pragma once

#include <array>
#include <cstdint>

#include "sim/mcu/peripheral.h"

namespace sim {

// F_SIZE (16 bits, KiB) at offset 0 and U_ID (96 bits) at offset 8.
// Read-only: writes to system memory have no effect.
class DeviceSignature : public Peripheral {
public:
    static constexpr uint32_t kFlashSize = 0x0, kUniqueId = 0x8;
    static constexpr uint32_t kBytes = 0x14;

    DeviceSignature(uint16_t flash_kib, const std::array<uint32_t, 3>& unique_id);
    // Another part's signature (a board fault: the wrong chip, or one whose
    // signature was never programmed, 0xFFFF).
    void set_flash_kib(uint16_t flash_kib);

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t, uint32_t, unsigned) override {}
    uint32_t peek(uint32_t offset, unsigned size) override { return read(offset, size); }
    void reset() override {}

private:
    std::array<uint8_t, kBytes> bytes_{};
};

// DBGMCU_IDCODE and DBGMCU_CR.
class Dbgmcu : public Peripheral {
public:
    static constexpr uint32_t kIdcode = 0x0, kCr = 0x4;
    // REV_ID 0x1003 (revision Y) and DEV_ID 0x414 (high-density line).
    static constexpr uint32_t kIdcodeValue = 0x10036414;

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    uint32_t peek(uint32_t offset, unsigned size) override { return read(offset, size); }
    // DBGMCU_CR is reset by power-on only (its row says so), not by a
    // system reset.
    void reset() override { cr_ = 0; }

    uint32_t cr() const { return cr_; }
    // DEV_ID of another part (a board fault: the wrong chip; 0 where the
    // register cannot be read).
    void set_dev_id(uint16_t dev_id) { idcode_ = (kIdcodeValue & ~0xFFFU) | (dev_id & 0xFFFU); }
    uint16_t dev_id() const { return static_cast<uint16_t>(idcode_ & 0xFFFU); }

private:
    uint32_t cr_ = 0;
    uint32_t idcode_ = kIdcodeValue;
};

}  // namespace sim
