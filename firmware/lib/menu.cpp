#include "lib/menu.h"

#include <cstdlib>
#include <cstring>

#include "lib/print.h"

namespace fw {

namespace {

// Cuts the next space-separated word out of the text at *cursor, the way
// strtok does with the delimiters " ": leading spaces are skipped, the space
// ending the word is overwritten with 0 and *cursor moves past it. Only the
// space separates; a tab is part of a word. Null when no word is left.
// Kept here rather than strtok so that no hidden state outlives a lookup.
char* next_word(char** cursor) {
    char* s = *cursor;
    while (*s == ' ') {
        ++s;
    }
    if (*s == '\0') {
        *cursor = s;
        return nullptr;
    }
    char* const word = s;
    while (*s != '\0' && *s != ' ') {
        ++s;
    }
    if (*s == ' ') {
        *s++ = '\0';
    }
    *cursor = s;
    return word;
}


bool row_matches(const menu_command_t& row, const char* word) {
    if (row.shortcut != '\0' && word[0] == row.shortcut && word[1] == '\0') {
        return true;
    }
    // A row may carry no name; it can then be reached only by its shortcut.
    return row.name != nullptr && std::strcmp(word, row.name) == 0;
}

// Converts the argument (if any) as the row asks and calls its handler.
void call_handler(const menu_command_t& row, const char* line, char* copy, char* cursor) {
    int32_t signed_value = 0;
    uint32_t unsigned_value = 0;
    double float_value = 0.0;
    void* argument = nullptr;

    char* const word = (row.argument == MENU_ARGUMENT_NONE) ? nullptr : next_word(&cursor);
    if (word != nullptr) {
        switch (row.argument) {
            case MENU_ARGUMENT_SIGNED:
                signed_value = menu_atoi(word);
                argument = &signed_value;
                break;
            case MENU_ARGUMENT_UNSIGNED:
                // Same conversion: above 2147483647 saturates there, negative wraps.
                unsigned_value = static_cast<uint32_t>(menu_atoi(word));
                argument = &unsigned_value;
                break;
            case MENU_ARGUMENT_FLOAT:
                float_value = std::atof(word);
                argument = &float_value;
                break;
            case MENU_ARGUMENT_STRING: {
                // The rest of the line as typed: undo the cut behind the word.
                const size_t end = static_cast<size_t>(word - copy) + std::strlen(word);
                copy[end] = line[end];
                argument = word;
                break;
            }
            default:
                break;
        }
    }
    if (row.command_handler != nullptr) {
        row.command_handler(argument);
    }
}

}  // namespace

int32_t menu_atoi(const char* s) {
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) {
        ++s;
    }
    bool negative = false;
    if (*s == '+' || *s == '-') {
        negative = (*s == '-');
        ++s;
    }
    const uint32_t limit = negative ? 2147483648U : 2147483647U;
    uint32_t magnitude = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        const uint32_t digit = static_cast<uint32_t>(*s - '0');
        if (magnitude > (limit - digit) / 10) {
            magnitude = limit;
            break;
        }
        magnitude = magnitude * 10 + digit;
    }
    // -2147483648 has no positive counterpart in 32 bits: negate in unsigned.
    return negative ? static_cast<int32_t>(0U - magnitude) : static_cast<int32_t>(magnitude);
}

[[gnu::weak]] char* menu_line_allocate(size_t size) {
    return static_cast<char*>(std::calloc(size, 1));
}

[[gnu::weak]] void menu_line_release(char* copy) {
    std::free(copy);
}

bool menu_handle_command(const char* line, const menu_command_t* command_list, size_t command_list_length) {
    if (line == nullptr || line[0] == '\0' || command_list == nullptr || command_list_length == 0) {
        return false;
    }
    const size_t length = std::strlen(line);
    char* const copy = menu_line_allocate(length + 1);
    if (copy == nullptr) {
        return false;  // never split the caller's text in place
    }
    std::memcpy(copy, line, length + 1);

    bool matched = false;
    char* cursor = copy;
    const char* const word = next_word(&cursor);
    if (word != nullptr) {
        for (size_t i = 0; i < command_list_length; ++i) {
            if (row_matches(command_list[i], word)) {
                call_handler(command_list[i], line, copy, cursor);
                matched = true;
                break;
            }
        }
    }
    menu_line_release(copy);
    return matched;
}

void menu_print_commands(const menu_command_t* command_list, size_t command_list_length) {
    if (command_list == nullptr) {
        return;
    }
    for (size_t i = 0; i < command_list_length; ++i) {
        const menu_command_t& row = command_list[i];
        if (row.name == nullptr) {
            continue;
        }
        if (row.shortcut != '\0') {
            printf("%c|", row.shortcut);
        }
        printf("%s", row.name);
        if (row.argument != MENU_ARGUMENT_NONE && row.argument_description != nullptr) {
            printf(" %s", row.argument_description);
        } else {
            printf("\t");
        }
        if (row.command_description != nullptr) {
            printf("\t%s", row.command_description);
        }
        printf("\n");
    }
}

}  // namespace fw
