// What the start-up code, the vector table and the C library support share
// with the linker script (wirrow.ld): the symbols it defines and the entry
// points it names.
#pragma once

#include <cstdint>

extern "C" {

// Memory layout, from the linker script. Only their addresses mean anything.
extern uint32_t _vector_table_start[];  // the vector table, first in flash
extern uint32_t _sidata[];              // load address of .data in flash
extern uint32_t _sdata[], _edata[];     // .data in RAM
extern uint32_t _sbss[], _ebss[];       // .bss in RAM
extern uint8_t _heap_start[];           // first byte after static RAM
extern uint8_t _heap_end[];             // the heap never grows past this
extern uint32_t _stack_top[];           // initial stack pointer, top of RAM

using init_function_t = void (*)();
extern init_function_t __preinit_array_start[], __preinit_array_end[];
extern init_function_t __init_array_start[], __init_array_end[];

[[noreturn]] void reset_handler();
void default_handler();  // loops forever

}  // extern "C"
