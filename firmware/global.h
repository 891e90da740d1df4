// Board basics shared by the whole firmware: the input queue both host links
// fill, and the blocking delays.
#pragma once

#include <cstdint>

namespace fw {

// The console link a character came from.
enum user_input_link_t : uint8_t {
    USER_INPUT_LINK_UART = 0,
    USER_INPUT_LINK_USB = 1,
};

// True while the input queue holds at least one character.
extern volatile bool user_input_available;

// Takes the oldest character, sleeping until one arrives.
char user_input_get();
// The link of the character user_input_get returned last.
user_input_link_t user_input_link();
// Drops everything the queue holds.
void user_input_clear();
// Takes the first `c` out of the queue, wherever it is, the characters
// around it staying in order; false when none is queued.
bool user_input_take(char c);
// Adds a character received on `link`, dropping that link's oldest when 64
// of its characters are held (each link has its own 64, and USART1's are
// taken first: USB's endpoint can hold the host back, USART1 cannot);
// while `link` is taken raw (below) it goes to the raw ring instead.
// From the link's receive path only: USART1's interrupt, or the USB stack
// with the shared level masked (its interrupt, or the transmit kick).
void user_input_store(char c, user_input_link_t link);
// How many characters `link` can deliver before any is dropped.
uint16_t user_input_room(user_input_link_t link);

// A link taken raw: what it receives bypasses the input queue (and with it
// the line editor) into a ring of its own, for a protocol that owns the
// link for a while; the other link still fills the input queue. The ring
// starts empty and holds USER_INPUT_RAW_SIZE bytes.
constexpr uint16_t USER_INPUT_RAW_SIZE = 512;
void user_input_raw_take(user_input_link_t link);
void user_input_raw_release();
// The oldest raw byte, or -1 when none waits.
int user_input_raw_get();
bool user_input_raw_available();
// Called in the main context after each character taken, whoever takes it
// (from the queue or the raw ring), and when the raw ring is taken or
// released: a link that holds input back while short of room lets it in
// again from here, also while a command waits for a key.
void user_input_on_taken(void (*taken)());

// Interrupt levels. TIM2 makes the 1-Wire slots' edges: it preempts every
// other handler. USART1 comes next: a character lasts 781 cycles at
// 921600 baud, and the receiver holds only one more, so its interrupt must
// not wait behind a USB packet's handling. USB, TIM1 and SysTick share the
// lowest level, so they never interrupt each other (the USB transmit ring
// and the input queue rely on that; USART1 keeps its characters in a ring
// of its own, without a lock).
constexpr uint8_t kIrqPriorityTimed = 0x00;
constexpr uint8_t kIrqPriorityUartConsole = 0x40;
constexpr uint8_t kIrqPriorityShared = 0x80;
// Masks the interrupts at `priority` and below (BASEPRI), never loosening
// a stricter mask; returns what level_unmask restores.
uint8_t level_mask(uint8_t priority);
void level_unmask(uint8_t previous);
// The shared level only, leaving USART1 and TIM2 free, for a critical
// section that a pasted character or a 1-Wire slot must not wait behind.
inline uint8_t shared_level_mask() { return level_mask(kIrqPriorityShared); }
// Both links' interrupts, TIM2 left free.
inline uint8_t links_level_mask() { return level_mask(kIrqPriorityUartConsole); }

// Also gives every interrupt the firmware uses its level.
void board_setup();
void led_off();
void sleep_us(uint32_t duration);
void sleep_ms(uint32_t duration);
// Sleeps until `done()` holds, waking at each interrupt to test it again.
// The test runs with interrupts masked so that an interrupt arriving
// between the test and the sleep cannot be missed: wait-for-interrupt still
// wakes on a masked pending interrupt, which is then taken as soon as the
// mask is lifted. Interrupts are left as they were found.
void sleep_until(bool (*done)());
// The same for at most `duration` ms (on SysTick, as sleep_ms); true when
// `done()` held.
bool sleep_ms_until(uint32_t duration, bool (*done)());

}  // namespace fw

extern "C" void sys_tick_handler();
