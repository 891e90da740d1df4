// The command lookup and the action interpreter, fed lines as a user types
// them. Properties of the lookup: a command runs at most once, exactly when
// the lookup says it matched; a number argument is what the C library's
// strtol makes of the word, saturated to 32 bits; a text argument is the
// rest of the line as typed. Of the interpreter: checking a string and then
// performing it hand the handler the same actions with the same counts and
// end the same way; no action is empty; the shared lexical forms' parse
// never reads past an action.
//
// Input: the first byte picks the lookup (even) or the interpreter (odd);
// the rest is the line, up to a NUL.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "lib/menu.h"
#include "lib/wirrow_global.h"

namespace {

struct Call {
    int row;
    bool given;
    int64_t number;
    std::string text;
};
std::vector<Call> calls;

template <int Row>
void signed_handler(void* argument) {
    calls.push_back({Row, argument != nullptr, argument ? *static_cast<int32_t*>(argument) : 0, {}});
}
template <int Row>
void unsigned_handler(void* argument) {
    calls.push_back({Row, argument != nullptr, argument ? *static_cast<uint32_t*>(argument) : 0, {}});
}
void float_handler(void* argument) { calls.push_back({2, argument != nullptr, 0, {}}); }
void text_handler(void* argument) {
    calls.push_back({3, argument != nullptr, 0, argument ? static_cast<const char*>(argument) : ""});
}
void plain_handler(void* argument) { calls.push_back({4, argument != nullptr, 0, {}}); }

const fw::menu_command_t kCommands[] = {
    {'s', "signed", "a signed number", fw::MENU_ARGUMENT_SIGNED, "[n]", signed_handler<0>},
    {'u', "unsigned", "an unsigned number", fw::MENU_ARGUMENT_UNSIGNED, "[n]", unsigned_handler<1>},
    {'f', "float", "a float", fw::MENU_ARGUMENT_FLOAT, "[x]", float_handler},
    {'t', "text", "the rest of the line", fw::MENU_ARGUMENT_STRING, "[text]", text_handler},
    {'p', nullptr, "a shortcut only", fw::MENU_ARGUMENT_NONE, nullptr, plain_handler},
};

int32_t saturated(const std::string& word) {
    const long long v = std::strtoll(word.c_str(), nullptr, 10);
    return static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v);
}

void lookup(const std::string& line) {
    calls.clear();
    const bool matched = fw::menu_handle_command(line.c_str(), kCommands, sizeof kCommands / sizeof kCommands[0]);
    if (calls.size() > 1 || matched != (calls.size() == 1)) __builtin_trap();
    if (calls.empty()) return;
    // The words as the lookup cuts them: runs of spaces separate them.
    const size_t first = line.find_first_not_of(' ');
    const size_t after_command = line.find(' ', first);
    const size_t argument = after_command == std::string::npos ? std::string::npos
                                                               : line.find_first_not_of(' ', after_command);
    const Call& c = calls[0];
    if (c.row == 4) {
        if (c.given) __builtin_trap();
        return;
    }
    if (c.given != (argument != std::string::npos)) __builtin_trap();
    if (!c.given) return;
    const std::string word = line.substr(argument, line.find(' ', argument) - argument);
    if (c.row == 0 && c.number != saturated(word)) __builtin_trap();
    if (c.row == 1 && c.number != static_cast<uint32_t>(saturated(word))) __builtin_trap();
    if (c.row == 3 && c.text != line.substr(argument)) __builtin_trap();
}

std::vector<std::pair<std::string, uint32_t>> handed;
const char* range_begin;
const char* range_end;

// Refuses what no mode takes: an action that starts with a separator or a
// colon, and the word "stop".
bool handler(const char* action, uint32_t repetition, bool) {
    if (action < range_begin || action >= range_end || action[0] == 0) __builtin_trap();
    handed.emplace_back(action, repetition);
    const fw::wirrow_global_action_t parsed = fw::wirrow_global_action_parse(action);
    (void)parsed;
    return !(action[0] == ' ' || action[0] == ',' || action[0] == ':' || std::strcmp(action, "stop") == 0);
}

void interpret(const std::string& line) {
    std::vector<std::pair<std::string, uint32_t>> checked;
    bool results[2];
    for (bool perform : {false, true}) {
        std::vector<char> text(line.begin(), line.end());
        text.push_back(0);
        range_begin = text.data();
        range_end = text.data() + text.size();
        handed.clear();
        results[perform] = fw::wirrow_global_actions(text.data(), perform, handler);
        if (!perform) checked = handed;
    }
    if (results[0] != results[1] || checked != handed) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const std::string line(text, strnlen(text, size - 1));
    if ((data[0] & 1) == 0) lookup(line);
    else interpret(line);
    return 0;
}

namespace fw {
// The interpreter's wait actions may look for a key; none ever comes here.
volatile bool user_input_available = false;
char user_input_get() { return 0; }
bool user_input_take(char) { return false; }
}  // namespace fw
