// The command-table engine: looks an entered line up in one table of
// commands, converts its argument and calls the row's handler; prints a
// table's help lines.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fw {

// What a row's handler receives in its one parameter.
enum menu_argument_t : uint8_t {
    MENU_ARGUMENT_NONE = 0,      // null
    MENU_ARGUMENT_SIGNED = 1,    // int32_t*, null when no argument was given
    MENU_ARGUMENT_UNSIGNED = 2,  // uint32_t*, or null
    MENU_ARGUMENT_FLOAT = 3,     // double*, or null
    MENU_ARGUMENT_STRING = 4,    // the rest of the line as typed (writable), or null
};
static_assert(sizeof(menu_argument_t) == 1);

// One row of a command table. Tables are constant arrays with a separate row
// count.
struct menu_command_t {
    char shortcut;                     // one-character alias, 0 for none
    const char* name;                  // the command word; null rows are not listed
    const char* command_description;   // may be null
    menu_argument_t argument;
    const char* argument_description;  // such as "[mode]"; may be null
    void (*command_handler)(void* argument);
};

// Looks `line` up in the table and calls the first matching row's handler.
// The argument it receives lives only for the duration of the call.
// Returns true if a row matched; false also when no copy of the line can be
// allocated. Prints nothing.
bool menu_handle_command(const char* line, const menu_command_t* command_list, size_t command_list_length);

// atoi, but with a defined result outside the 32-bit range: it saturates.
// Leading white space is skipped, an optional sign follows, conversion stops
// at the first character that is not a decimal digit; 0 if none fits.
int32_t menu_atoi(const char* s);

// Prints one help line per named row, in table order.
void menu_print_commands(const menu_command_t* command_list, size_t command_list_length);

// Where the lookup's copy of a line comes from and goes back to: calloc and
// free. Weak, so that a test can make the allocation fail and watch the
// release.
char* menu_line_allocate(size_t size);
void menu_line_release(char* copy);

}  // namespace fw
