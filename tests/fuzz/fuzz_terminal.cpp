// The line editor fed key streams. Any bytes: every line it hands over is
// text of at most 1023 characters without a line end. Keys of the editing
// set (text, Backspace, the arrows, Home, End, Delete, CR, LF, Ctrl-C):
// the lines handed over and the line left being typed equal a model's of
// those keys.
//
// Input: the first byte picks the stream: even, the bytes as they are; odd,
// each byte names a key of the editing set or, above them, a character.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lib/terminal.h"

#include "console_sink.h"

namespace {

std::vector<std::string> lines;
char prefix[] = "WR";

void record_line(char* line) { lines.emplace_back(line); }

void type(const std::string& keys) {
    for (char c : keys) fw::terminal_send(c);
}

// A fresh editor in insert mode: insert mode outlives terminal_setup, so a
// probe line tells which mode it is in.
void reset() {
    fw::terminal_prefix = prefix;
    fw::terminal_process = record_line;
    fw::terminal_setup();
    lines.clear();
    type("ab\x1b[Hc\r\n");
    if (!lines.empty() && lines.back() == "cb") type("\x1b[2~");
    fw::terminal_setup();
    lines.clear();
    console_sink::clear();
}

// The editing keys as a user's terminal sends them.
const char* const kKeys[] = {"\x7f", "\x1b[D", "\x1b[C", "\x1b[H", "\x1b[F", "\x1b[3~", "\r", "\n", "\x03"};
constexpr size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];
constexpr size_t kLongestModelLine = 200;

struct Model {
    std::string line;
    size_t cursor = 0;
    char newline_last = 0;
    std::vector<std::string> lines;

    void key(size_t k, char c) {
        switch (k) {
            case 0:
                if (cursor > 0) line.erase(--cursor, 1);
                break;
            case 1:
                if (cursor > 0) --cursor;
                break;
            case 2:
                if (cursor < line.size()) ++cursor;
                break;
            case 3: cursor = 0; break;
            case 4: cursor = line.size(); break;
            case 5:
                if (cursor < line.size()) line.erase(cursor, 1);
                break;
            case 6:
            case 7:
                if (!(k == 7 && newline_last == '\r')) {
                    lines.push_back(line);
                    line.clear();
                    cursor = 0;
                }
                newline_last = k == 6 ? '\r' : '\n';
                break;
            case 8:
                line.clear();
                cursor = 0;
                break;
            default:
                line.insert(cursor++, 1, c);
                break;
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    reset();
    if ((data[0] & 1) == 0) {
        for (size_t i = 1; i < size; ++i) fw::terminal_send(static_cast<char>(data[i]));
        for (const std::string& line : lines)
            if (line.size() > 1023 || line.find_first_of("\r\n") != std::string::npos) __builtin_trap();
        return 0;
    }
    Model model;
    for (size_t i = 1; i < size; ++i) {
        const size_t k = data[i] < kKeyCount ? data[i] : kKeyCount;
        const char c = static_cast<char>(0x20 + data[i] % 0x5F);
        if (k == kKeyCount && model.line.size() >= kLongestModelLine) continue;
        model.key(k, c);
        type(k < kKeyCount ? kKeys[k] : std::string(1, c));
    }
    if (lines != model.lines) __builtin_trap();
    // The line still being typed, handed over by one more line end.
    type("\r");
    if (lines.size() != model.lines.size() + 1 || lines.back() != model.line) __builtin_trap();
    return 0;
}
