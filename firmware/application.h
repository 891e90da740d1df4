// The shell's entry point and the one character sink every printed
// character passes through.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/menu.h"

namespace fw {

// A bus mode: its setup dialogue, its commands and its exit. `setup` receives
// the address of the prompt prefix, which it points at its question or its
// prompt, and the entered line (null when the mode is entered); it returns
// true when the dialogue is complete. `exit` must cope with a dialogue left
// half-way.
struct wirrow_mode_t {
    const char* name;
    const char* description;
    bool full_only;
    bool (*setup)(char** prefix, const char* line);
    const menu_command_t* commands;
    uint8_t commands_nb;
    void (*exit)();
};

// Writes `c` to the UART link and then to the USB link, inserting a carriage
// return before a line feed that does not follow one; returns the number of
// characters written (1 or 2).
size_t putc(char c);

}  // namespace fw
