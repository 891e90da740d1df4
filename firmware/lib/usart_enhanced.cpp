/*
 * Packs data bits and a software parity bit into a USART word on sending, and splits and checks
 * that word on receiving. The config call stores data bits and parity in per-USART slots, which
 * send and receive then read to place the parity bit, so it must come first. Both directions get
 * the expected bit from one helper backed by a compile-time table.
 */
#include "lib/usart_enhanced.h"

#include <array>

#include "platform/usart.h"

namespace fw {

namespace {

// Doubles as the array length, so an id must be compared with it before it indexes a slot.
constexpr uint8_t kNoSlot = 3;

uint8_t usart_enhanced_databits[kNoSlot] = {};
usart_enhanced_parity_t usart_enhanced_parity[kNoSlot] = {};
bool usart_enhanced_parity_errors[kNoSlot] = {};

// Entry i: i has an even number of 1 bits.
constexpr std::array<bool, 256> even_parity_lut = [] {
    std::array<bool, 256> lut{};
    for (unsigned i = 0; i < 256; ++i) {
        bool even = true;
        // Each 1 bit flips the flag: 7 has three, so it ends false.
        for (unsigned v = i; v != 0; v >>= 1) even ^= (v & 1u) != 0;
        lut[i] = even;
    }
    return lut;
}();
static_assert(even_parity_lut[0] && !even_parity_lut[1] && even_parity_lut[3] && !even_parity_lut[7] &&
              even_parity_lut[0xFF]);

uint8_t usart_enhanced_id(uint32_t usart) {
    switch (usart) {
        case USART1: return 0;
        case USART2: return 1;
        case USART3: return 2;
        default: return kNoSlot;
    }
}

// The parity bit that goes with `data` (already cut to its data bits).
unsigned parity_bit(usart_enhanced_parity_t parity, uint8_t data) {
    switch (parity) {
        case USART_ENHANCED_PARITY_EVEN: return even_parity_lut[data] ? 0 : 1;
        case USART_ENHANCED_PARITY_ODD: return even_parity_lut[data] ? 1 : 0;
        case USART_ENHANCED_PARITY_SPACE: return 0;
        case USART_ENHANCED_PARITY_NONE:
        case USART_ENHANCED_PARITY_MARK: break;
    }
    // No parity shares mark's 1, so the position after the data looks like a stop bit.
    return 1;
}

}  // namespace

bool usart_enhanced_config(uint32_t usart, uint8_t databits, usart_enhanced_parity_t parity) {
    const uint8_t id = usart_enhanced_id(usart);
    if (id == kNoSlot || databits < 5 || databits > 8 || parity > USART_ENHANCED_PARITY_SPACE) return false;
    usart_enhanced_databits[id] = databits;
    usart_enhanced_parity[id] = parity;
    // Seven data bits plus parity still fit 8 bits, with parity in bit 7.
    usart_set_databits(usart, databits == 8 && parity != USART_ENHANCED_PARITY_NONE ? 9 : 8);
    usart_set_parity(usart, USART_PARITY_NONE);
    return true;
}

void usart_enhanced_send(uint32_t usart, uint8_t data) {
    const uint8_t id = usart_enhanced_id(usart);
    if (id == kNoSlot) return;
    const unsigned n = usart_enhanced_databits[id];
    const auto kept = static_cast<uint8_t>(data & ((1u << n) - 1));
    // Above the data: the parity bit, then 1s (extra stop bits on the line).
    const uint32_t above = ~0u << (n + 1);
    // With 7 data bits and even parity, 0x43 holds three 1s, so bit 7 is set and the low byte
    // becomes 0xC3.
    const uint32_t word = kept | (parity_bit(usart_enhanced_parity[id], kept) << n) | above;
    usart_send(usart, static_cast<uint16_t>(word));
}

uint8_t usart_enhanced_recv(uint32_t usart) {
    const uint8_t id = usart_enhanced_id(usart);
    if (id == kNoSlot) return 0xFF;
    const unsigned n = usart_enhanced_databits[id];
    const uint16_t word = usart_recv(usart);
    const auto data = static_cast<uint8_t>(word & ((1u << n) - 1));
    const unsigned bit = (word >> n) & 1u;
    const usart_enhanced_parity_t parity = usart_enhanced_parity[id];
    // Without the first test, a 0 just above the data would count as an error when there is no
    // parity.
    usart_enhanced_parity_errors[id] = parity != USART_ENHANCED_PARITY_NONE && bit != parity_bit(parity, data);
    return data;
}

bool usart_enhanced_parity_error(uint32_t usart) {
    const uint8_t id = usart_enhanced_id(usart);
    return id != kNoSlot && usart_enhanced_parity_errors[id];
}

}  // namespace fw
