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

void board_setup();
void led_off();
void sleep_us(uint32_t duration);
void sleep_ms(uint32_t duration);

}  // namespace fw

extern "C" void sys_tick_handler();
