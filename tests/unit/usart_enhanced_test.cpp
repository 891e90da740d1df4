// Software framing over the USART's 8/9-bit words: which hardware word each
// frame needs, the word written for each character (data, parity bit, 1s
// above) and what a received word gives back, on plain register memory.
#include "lib/usart_enhanced.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/mmio.h"
#include "platform/usart.h"

namespace {

using namespace fw;

constexpr uint32_t kM = USART_CR1_M;
constexpr uint32_t kParityBits = USART_CR1_PCE | USART_CR1_PS;

uint32_t reg(uint32_t address) { return platform::mmio_read32(address); }

TEST(UsartEnhancedConfig, WordLengthAndHardwareParityOff) {
    struct Row {
        uint8_t bits;
        usart_enhanced_parity_t parity;
        bool nine;
    };
    const Row rows[] = {
        {8, USART_ENHANCED_PARITY_NONE, false}, {8, USART_ENHANCED_PARITY_EVEN, true},
        {8, USART_ENHANCED_PARITY_MARK, true},  {8, USART_ENHANCED_PARITY_SPACE, true},
        {7, USART_ENHANCED_PARITY_ODD, false},  {5, USART_ENHANCED_PARITY_NONE, false},
    };
    for (const Row& row : rows) {
        // Hardware parity left on from before must go.
        platform::mmio_write32(USART_CR1(USART3), kParityBits | (row.nine ? 0 : kM));
        ASSERT_TRUE(usart_enhanced_config(USART3, row.bits, row.parity));
        EXPECT_EQ(reg(USART_CR1(USART3)) & kM, row.nine ? kM : 0u) << int(row.bits) << " bits, parity " << row.parity;
        EXPECT_EQ(reg(USART_CR1(USART3)) & kParityBits, 0u);
    }
}

TEST(UsartEnhancedConfig, RefusesWhatItCannotFrameAndChangesNothing) {
    ASSERT_TRUE(usart_enhanced_config(USART2, 7, USART_ENHANCED_PARITY_EVEN));
    platform::mmio_write32(USART_CR1(USART2), 0x1234);
    EXPECT_FALSE(usart_enhanced_config(USART2, 4, USART_ENHANCED_PARITY_NONE));
    EXPECT_FALSE(usart_enhanced_config(USART2, 9, USART_ENHANCED_PARITY_NONE));
    EXPECT_FALSE(usart_enhanced_config(USART2, 8, static_cast<usart_enhanced_parity_t>(5)));
    EXPECT_EQ(reg(USART_CR1(USART2)), 0x1234u);
    // The slot keeps 7 bits even: 'A' goes out with parity bit 0.
    usart_enhanced_send(USART2, 0x41);
    EXPECT_EQ(reg(USART_DR(USART2)), 0x141u);
    // UART4 has no slot: nothing is written, nothing read.
    constexpr uint32_t kUart4 = 0x40004C00;
    EXPECT_FALSE(usart_enhanced_config(kUart4, 8, USART_ENHANCED_PARITY_NONE));
    platform::mmio_write32(USART_DR(kUart4), 0x55);
    usart_enhanced_send(kUart4, 0x41);
    EXPECT_EQ(reg(USART_DR(kUart4)), 0x55u);
    EXPECT_EQ(usart_enhanced_recv(kUart4), 0xFF);
    EXPECT_FALSE(usart_enhanced_parity_error(kUart4));
}

struct Case {
    uint8_t bits;
    usart_enhanced_parity_t parity;
    uint8_t data;
    uint16_t word;  // the low 9 bits written to DR
};

TEST(UsartEnhancedFrames, SendBuildsTheWord) {
    const Case cases[] = {
        {7, USART_ENHANCED_PARITY_EVEN, 0x41, 0x141},   // two 1s: parity 0, then 1s
        {7, USART_ENHANCED_PARITY_ODD, 0x41, 0x1C1},    // parity 1
        {5, USART_ENHANCED_PARITY_NONE, 0x15, 0x1F5},   // three 1s above the data
        {5, USART_ENHANCED_PARITY_NONE, 0xFF, 0x1FF},   // upper bits of the byte dropped
        {8, USART_ENHANCED_PARITY_EVEN, 0x54, 0x154},   // three 1s: parity 1 in bit 8
        {8, USART_ENHANCED_PARITY_NONE, 0x00, 0x100},
        {8, USART_ENHANCED_PARITY_SPACE, 0xFF, 0x0FF},
        {6, USART_ENHANCED_PARITY_MARK, 0x00, 0x1C0},
        {6, USART_ENHANCED_PARITY_SPACE, 0x3F, 0x1BF},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(usart_enhanced_config(USART1, c.bits, c.parity));
        usart_enhanced_send(USART1, c.data);
        EXPECT_EQ(reg(USART_DR(USART1)), c.word) << int(c.bits) << " bits, parity " << c.parity << ", data " << int(c.data);
    }
}

TEST(UsartEnhancedFrames, ReceiveChecksParityAndKeepsTheDataBits) {
    struct Row {
        uint8_t bits;
        usart_enhanced_parity_t parity;
        uint16_t word;  // as read from DR
        uint8_t data;
        bool error;
    };
    const Row rows[] = {
        {7, USART_ENHANCED_PARITY_EVEN, 0x41, 0x41, false},
        {7, USART_ENHANCED_PARITY_EVEN, 0xC1, 0x41, true},
        {7, USART_ENHANCED_PARITY_ODD, 0xC1, 0x41, false},
        {8, USART_ENHANCED_PARITY_SPACE, 0x1A5, 0xA5, true},
        {8, USART_ENHANCED_PARITY_MARK, 0x1A5, 0xA5, false},
        {8, USART_ENHANCED_PARITY_MARK, 0x0A5, 0xA5, true},
        {6, USART_ENHANCED_PARITY_SPACE, 0xFF, 0x3F, true},   // bit 6 is the parity bit, bit 7 ignored
        {6, USART_ENHANCED_PARITY_SPACE, 0xBF, 0x3F, false},
        {5, USART_ENHANCED_PARITY_NONE, 0x35, 0x15, false},   // parity none checks nothing
        {8, USART_ENHANCED_PARITY_NONE, 0x1FF, 0xFF, false},
    };
    for (const Row& row : rows) {
        ASSERT_TRUE(usart_enhanced_config(USART3, row.bits, row.parity));
        platform::mmio_write32(USART_DR(USART3), row.word);
        EXPECT_EQ(usart_enhanced_recv(USART3), row.data) << "word " << row.word;
        EXPECT_EQ(usart_enhanced_parity_error(USART3), row.error) << "word " << row.word;
        EXPECT_FALSE(usart_enhanced_parity_error(USART1)) << "each USART has its own flag";
    }
}

}  // namespace
