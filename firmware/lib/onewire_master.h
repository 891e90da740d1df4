// 1-Wire bus master on PC9. TIM2 times every edge of the line and its
// handler makes them; a caller starts an operation (a reset with presence
// detection, or a run of read or write time slots) and sleeps until the
// handler reports it done or failed. Above the bit level: bytes, the ROM
// search (normal and alarm) and the bus's CRC-8. The pull-up, and whether
// the line is powered between transactions, are the caller's business.
#pragma once

#include <cstdint>

namespace fw {

// PC9 an open-drain output, released; TIM2 set up, stopped. Once before the
// first transaction.
void onewire_master_setup();
// TIM2 stopped, reset and unclocked; PC9 a floating input.
void onewire_master_release();
// Reset pulse, then the presence window (980 us in all): true when a slave
// answered with a presence pulse; false without one and on failure.
[[nodiscard]] bool onewire_master_reset();
// One byte, least significant bit first. False for a null `data` (the line
// is not touched) and on failure.
[[nodiscard]] bool onewire_master_read_byte(uint8_t* data);
[[nodiscard]] bool onewire_master_write_byte(uint8_t data);
// One step of the ROM search (command 0xF0, or 0xEC for `alarm`), right
// after a reset with presence: `code` holds the previous step's ROM code
// and receives the next one as it was read (onewire_master_search_outcome
// tells whether it is one). True while more devices remain; a series of
// calls finds one device each, in the order of the search tree (0 branches
// first), and starts over after the last.
[[nodiscard]] bool onewire_master_rom_search(uint64_t* code, bool alarm);
enum onewire_search_outcome_t : uint8_t {
    ONEWIRE_SEARCH_FOUND,        // 64 bits whose CRC holds
    ONEWIRE_SEARCH_CRC_ERROR,    // 64 bits, but the CRC fails
    ONEWIRE_SEARCH_ENDED_EARLY,  // the answers stopped inside the code (a device gone)
    ONEWIRE_SEARCH_NO_ANSWER,    // nobody answered (none in alarm), or the command failed
};
// What the last search step's code is.
[[nodiscard]] onewire_search_outcome_t onewire_master_search_outcome();
// The Maxim/Dallas CRC-8 (x^8 + x^5 + x^4 + 1, reflected, initial 0): 0 over
// data that end with their own CRC.
[[nodiscard]] uint8_t onewire_master_crc(const uint8_t* data, uint32_t length);
// Entries of the TIM2 handler that found none of its flags set (counted,
// not expected).
[[nodiscard]] uint32_t onewire_master_stray_interrupts();

}  // namespace fw

extern "C" void tim2_isr();
