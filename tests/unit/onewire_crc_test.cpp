// The 1-Wire CRC-8 of the master driver (x^8 + x^5 + x^4 + 1, reflected,
// initial 0): Maxim's worked example and codes with their CRC appended.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "lib/onewire_master.h"

namespace {

TEST(OneWireCrc, KnownValuesAndSelfCheck) {
    const struct {
        std::vector<uint8_t> data;
        uint8_t crc;
    } cases[] = {
        {{}, 0x00},
        {{0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00}, 0xA2},  // Maxim's example ROM code
        {{0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00, 0xA2}, 0x00},
        {{0x28, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, 0x29},
        {{0x01}, 0x5E},  // the reflected polynomial itself, shifted in once
        {{0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10}, 0x1C},  // a DS18B20 scratchpad at power-on
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.crc, fw::onewire_master_crc(c.data.data(), static_cast<uint32_t>(c.data.size())))
            << c.data.size() << " bytes";
}

}  // namespace
