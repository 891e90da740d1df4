// How a script's byte stream splits into console bytes and monitor lines,
// whatever the chunks it is read in.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/bench/monitor.h"

namespace {

using sim::MonitorScript;

// Console bytes as "T:...", commands as "M:...", pieces joined by "|";
// consecutive console pieces merged (chunking may split them).
std::string split(const std::string& input, size_t chunk) {
    MonitorScript script;
    std::vector<MonitorScript::Piece> pieces;
    for (size_t at = 0; at < input.size(); at += chunk)
        for (auto& piece : script.feed(std::string_view(input).substr(at, chunk))) pieces.push_back(piece);
    if (auto last = script.finish()) pieces.push_back({true, *last});
    std::string text;
    bool last_typed = false;
    for (const auto& piece : pieces) {
        if (!piece.command && last_typed) {
            text += piece.text;
            continue;
        }
        text += (text.empty() ? "" : "|") + std::string(piece.command ? "M:" : "T:") + piece.text;
        last_typed = !piece.command;
    }
    return text;
}

TEST(MonitorScript, LinesThatBeginWithTheKeyAreCommands) {
    const struct {
        std::string input;
        std::string pieces;
    } cases[] = {
        {"v\r", "T:v\r"},
        {"\x1dlist\n", "M:list"},
        {"v\r\x1dlist\nv\r", "T:v\r|M:list|T:v\r"},
        // CR LF ends one command; CR alone too, LF alone too.
        {"\x1d" "a\r\nb\r", "M:a|T:b\r"},
        {"\x1d" "a\r\x1d" "b\n\x1d" "c\r\n\n", "M:a|M:b|M:c|T:\n"},
        // Not at the start of a line: a byte for the firmware.
        {"ab\x1dlist\n", "T:ab\x1dlist\n"},
        // An empty command line, and one unfinished at the end of input.
        {"\x1d\nv\r\x1drun 5", "M:|T:v\r|M:run 5"},
        // The key inside a command is part of it.
        {"\x1d" "a\x1d" "b\n", "M:a\x1d" "b"},
    };
    for (const auto& c : cases)
        for (size_t chunk : {size_t{1}, size_t{2}, size_t{4096}})
            EXPECT_EQ(c.pieces, split(c.input, chunk)) << "chunks of " << chunk << ": " << c.input;
}

}  // namespace
