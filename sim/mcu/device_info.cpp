#include "sim/mcu/device_info.h"

namespace sim {

namespace {
// DBG_SLEEP, DBG_STOP, DBG_STANDBY, TRACE_IOEN, TRACE_MODE and the
// peripheral stop bits of the high-density devices (up to DBG_TIM7_STOP).
constexpr uint32_t kCrMask = 0x001FFFE7;
// The two bytes between F_SIZE and U_ID are reserved and read 0.
constexpr uint8_t kReservedByte = 0x00;
}  // namespace

DeviceSignature::DeviceSignature(uint16_t flash_kib, const std::array<uint32_t, 3>& unique_id) {
    bytes_.fill(kReservedByte);
    bytes_[kFlashSize] = static_cast<uint8_t>(flash_kib);
    bytes_[kFlashSize + 1] = static_cast<uint8_t>(flash_kib >> 8);
    for (unsigned word = 0; word < 3; ++word)
        for (unsigned i = 0; i < 4; ++i)
            bytes_[kUniqueId + 4 * word + i] = static_cast<uint8_t>(unique_id[word] >> (8 * i));
}

void DeviceSignature::set_flash_kib(uint16_t flash_kib) {
    bytes_[kFlashSize] = static_cast<uint8_t>(flash_kib);
    bytes_[kFlashSize + 1] = static_cast<uint8_t>(flash_kib >> 8);
}

uint32_t DeviceSignature::read(uint32_t offset, unsigned size) {
    uint32_t value = 0;
    for (unsigned i = 0; i < size && offset + i < kBytes; ++i) value |= static_cast<uint32_t>(bytes_[offset + i]) << (8 * i);
    return value;
}

uint32_t Dbgmcu::read(uint32_t offset, unsigned size) {
    uint32_t value = 0;
    switch (offset & ~3U) {
        case kIdcode: value = idcode_; break;
        case kCr: value = cr_; break;
        default: break;
    }
    return (value & lane_mask(offset, size)) >> lane_shift(offset);
}

void Dbgmcu::write(uint32_t offset, uint32_t value, unsigned size) {
    if ((offset & ~3U) != kCr) return;  // IDCODE is read-only
    const uint32_t lanes = lane_mask(offset, size);
    cr_ = ((cr_ & ~lanes) | ((value << lane_shift(offset)) & lanes)) & kCrMask;
}

}  // namespace sim
