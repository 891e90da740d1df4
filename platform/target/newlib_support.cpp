// The little of an operating system that newlib-nano asks for: heap growth
// for calloc/free, and the failure hooks, so that neither stdio nor the C++
// terminate machinery is linked into the image.

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "target.h"

namespace {

// Current end of the heap; starts right after static RAM (set on first use,
// since .bss is zeroed after the data copy, a null here means "not yet").
uint8_t* heap_break = nullptr;

}  // namespace

extern "C" {

// The heap grows from the end of .bss up to the stack reserve the linker
// script sets aside, never into it.
void* _sbrk(ptrdiff_t increment) {
    if (heap_break == nullptr) {
        heap_break = _heap_start;
    }
    const uintptr_t current = reinterpret_cast<uintptr_t>(heap_break);
    const uintptr_t start = reinterpret_cast<uintptr_t>(_heap_start);
    const uintptr_t limit = reinterpret_cast<uintptr_t>(_heap_end);
    const bool fits = increment >= 0 ? static_cast<uintptr_t>(increment) <= limit - current
                                     : static_cast<uintptr_t>(-increment) <= current - start;
    if (!fits) {
        errno = ENOMEM;
        return reinterpret_cast<void*>(-1);
    }
    heap_break += increment;
    return reinterpret_cast<void*>(current);
}

// newlib's own version prints through fiprintf, which would bring in stdio.
// The firmware is built with NDEBUG; what still reaches here is a failed
// check inside the C library.
[[noreturn]] void __assert_func(const char*, int, const char*, const char*) {
    for (;;) {
    }
}

// A call through a pure virtual function: stop, without std::terminate and
// its message printing.
[[noreturn]] void __cxa_pure_virtual() {
    for (;;) {
    }
}

}  // extern "C"
