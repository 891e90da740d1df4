// A terminal program's log of the console: the bytes in both directions,
// each run of them on a line of its own after the simulated time of its
// first byte and its direction ("<" from the board, ">" to it):
//
//      1.002000 > v
//      1.002011 < v
//
// A run ends where the direction changes and after a line feed. Printable
// ASCII stands as it is; a backslash and every other byte are escaped as in
// C (\r, \n, \t, \\, \x1b).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "sim/kernel/time.h"

namespace sim {

class ConsoleLog {
public:
    enum class Direction : uint8_t { from_board, to_board };

    // Throws std::runtime_error when the file cannot be written.
    explicit ConsoleLog(const std::string& path);
    ~ConsoleLog();
    ConsoleLog(const ConsoleLog&) = delete;
    ConsoleLog& operator=(const ConsoleLog&) = delete;

    void bytes(Time at, Direction direction, std::string_view bytes);

private:
    std::FILE* file_;
    bool in_run_ = false;
    Direction direction_ = Direction::from_board;
};

}  // namespace sim
