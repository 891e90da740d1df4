// Reset: the bootloader has loaded the stack pointer from our vector table
// and jumps here. Bring RAM to its initial image, make our vector table the
// active one, run the static constructors, then the firmware.

#include <cstdint>

#include "platform/mmio.h"
#include "platform/scb.h"
#include "target.h"

// C++ does not let a program name `main`; bind the symbol under another name.
extern "C" int firmware_main() __asm__("main");

namespace {

// Plain word loops: nothing here may rely on initialised RAM. The linker
// symbols bound separate arrays as far as the language knows, so the length
// is taken from their addresses, not by comparing the pointers.
uint32_t words_between(const uint32_t* begin, const uint32_t* end) {
    return (reinterpret_cast<uintptr_t>(end) - reinterpret_cast<uintptr_t>(begin)) / sizeof(uint32_t);
}

void copy_words(uint32_t* destination, const uint32_t* end, const uint32_t* source) {
    const uint32_t count = words_between(destination, end);
    for (uint32_t i = 0; i < count; ++i) {
        destination[i] = source[i];
    }
}

void zero_words(uint32_t* destination, const uint32_t* end) {
    const uint32_t count = words_between(destination, end);
    for (uint32_t i = 0; i < count; ++i) {
        destination[i] = 0;
    }
}

void run_all(init_function_t* begin, init_function_t* end) {
    const uint32_t count = (reinterpret_cast<uintptr_t>(end) - reinterpret_cast<uintptr_t>(begin)) / sizeof(init_function_t);
    for (uint32_t i = 0; i < count; ++i) {
        begin[i]();
    }
}

}  // namespace

extern "C" [[noreturn]] void reset_handler() {
    copy_words(_sdata, _edata, _sidata);
    zero_words(_sbss, _ebss);

    // VTOR may still point at the bootloader's table at 0x08000000.
    platform::mmio_write32(SCB_VTOR, reinterpret_cast<uint32_t>(_vector_table_start));
    platform::mmio_set_bits32(SCB_CCR, SCB_CCR_STKALIGN);
    platform::data_sync_barrier();

    run_all(__preinit_array_start, __preinit_array_end);
    run_all(__init_array_start, __init_array_end);

    firmware_main();

    // The firmware's main loop never ends; should main return, stay here.
    for (;;) {
    }
}
