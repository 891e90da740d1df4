/*
 * Turns console bytes into escaped text lines in a file held open for the object's life. An open
 * line carries over between calls, so later bytes in the same direction join it under its first
 * time. in_run_ tells whether a line is open, and direction_ has a meaning only while it is.
 */
#include "sim/bench/console_log.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sim {

ConsoleLog::ConsoleLog(const std::string& path) : file_(std::fopen(path.c_str(), "w")) {
    if (file_ == nullptr) throw std::runtime_error("cannot write console log " + path + ": " + std::strerror(errno));
}

ConsoleLog::~ConsoleLog() {
    if (in_run_) std::fputc('\n', file_);
    std::fclose(file_);
}

void ConsoleLog::bytes(Time at, Direction direction, std::string_view bytes) {
    for (const char c : bytes) {
        if (in_run_ && direction != direction_) {
            std::fputc('\n', file_);
            in_run_ = false;
        }
        if (!in_run_) {
            // Whole microseconds split without rounding: 1002011 gives 1 and 002011. Runs begun
            // within one call share its time.
            const uint64_t us = at / microseconds(1);
            std::fprintf(file_, "%6llu.%06llu %c ", static_cast<unsigned long long>(us / 1000000),
                         static_cast<unsigned long long>(us % 1000000), direction == Direction::to_board ? '>' : '<');
            in_run_ = true;
            direction_ = direction;
        }
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\r': std::fputs("\\r", file_); break;
            case '\n': std::fputs("\\n", file_); break;
            case '\t': std::fputs("\\t", file_); break;
            case '\\': std::fputs("\\\\", file_); break;
            default:
                // Tested unsigned, because where char is signed a byte such as 0xe9 would be
                // negative and its escape would grow to eight hex digits.
                if (byte >= 0x20 && byte < 0x7f) std::fputc(c, file_);
                else std::fprintf(file_, "\\x%02x", byte);
        }
        if (c == '\n') {
            std::fputc('\n', file_);
            in_run_ = false;
        }
    }
}

}  // namespace sim
