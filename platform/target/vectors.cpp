// The vector table of the STM32F103 high-density line: the Cortex-M3 system
// exceptions followed by the 60 peripheral interrupts. It sits in its own
// section, which the linker script puts first in flash (0x08002000, above the
// bootloader); the reset handler points VTOR at it.
//
// The firmware binds its handlers by name (platform/vector_list.h). Each is
// a weak alias of the default handler here, so the firmware's strong
// definition wins and an image whose firmware lacks one still links (the
// image check refuses it).

#include <cstdint>

#include "target.h"

extern "C" {

// Everything the firmware does not handle ends here: an unexpected exception
// or interrupt stops the program where a debugger can see it. Not declared
// noreturn: the weak aliases below must carry the same attributes.
void default_handler() {
    for (;;) {
    }
}

#define WIRROW_VECTOR(handler, exception, label) void handler() __attribute__((weak, alias("default_handler")));
#include "platform/vector_list.h"

}  // extern "C"

namespace {

using handler_t = void (*)();

constexpr unsigned system_vector_count = 15;  // after the initial stack pointer
constexpr unsigned irq_count = 60;
constexpr unsigned first_irq_exception = 16;

struct vector_table_t {
    uint32_t* initial_stack_pointer;
    handler_t system[system_vector_count];  // exceptions 1..15
    handler_t irq[irq_count];               // IRQ 0..59
};
static_assert(sizeof(vector_table_t) == (1 + system_vector_count + irq_count) * 4);

// Exceptions 7-10 and 13 are reserved: their entries stay zero, as the
// architecture defines them.
constexpr unsigned reserved_exceptions[] = {7, 8, 9, 10, 13};

constexpr vector_table_t build_vector_table() {
    vector_table_t table{};
    table.initial_stack_pointer = _stack_top;
    for (handler_t& entry : table.system) entry = default_handler;
    for (handler_t& entry : table.irq) entry = default_handler;
    table.system[0] = reset_handler;
    for (unsigned exception : reserved_exceptions) table.system[exception - 1] = nullptr;
#define WIRROW_VECTOR(handler, exception, label)                                                      \
    static_assert((exception) > 1 && (exception) < first_irq_exception + irq_count, #handler);         \
    if ((exception) < first_irq_exception) table.system[(exception) - 1] = handler;                    \
    else table.irq[(exception) - first_irq_exception] = handler;
#include "platform/vector_list.h"
    return table;
}

}  // namespace

// Referenced only from the linker script, hence `used`.
__attribute__((section(".vectors"), used)) constinit const vector_table_t wirrow_vector_table = build_vector_table();
