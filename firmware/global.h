// Board basics shared by the whole firmware: the input queue both host links
// fill, and the blocking delays.
#pragma once

#include <cstdint>

namespace fw {

// True while the input queue holds at least one character.
extern volatile bool user_input_available;

// Takes the oldest character, sleeping until one arrives.
char user_input_get();
// Adds a character, dropping the oldest when 64 are held. Interrupt context only.
void user_input_store(char c);
// How many characters the queue can take before it drops any.
uint8_t user_input_room();
// Takes the first `c` out of the queue, wherever it is, the characters
// around it staying in order; false when none is queued.
bool user_input_take(char c);
// Called in the main context after each character taken, whoever takes it:
// a link that holds input back while the queue is short of room lets it in
// again from here, also while a command waits for a key.
void user_input_on_taken(void (*taken)());

// Interrupt levels. TIM2 makes the 1-Wire slots' edges: it preempts every
// other handler. The host links, TIM1 and SysTick share one lower level, so
// they never interrupt each other (the input queue and the transmit rings
// rely on that).
constexpr uint8_t kIrqPriorityTimed = 0x00;
constexpr uint8_t kIrqPriorityShared = 0x80;
// Masks the shared level only, leaving TIM2 free, for a critical section
// that the 1-Wire slots must not wait behind; returns what
// shared_level_unmask restores.
uint8_t shared_level_mask();
void shared_level_unmask(uint8_t previous);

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
