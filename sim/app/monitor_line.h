// The monitor's line on wirrow-sim's terminal, edited with libedit: cursor
// keys, history (Up, Down), and Tab completing the monitor's commands and,
// after `attach`, the device kinds. Opened by the monitor key; an empty line
// (or Ctrl-D) closes it and the keys go to the console again; the monitor
// key once more, or `quit`, ends the program.
//
// libedit keeps its state globally: one MonitorLine at a time.
#pragma once

#include <termios.h>

#include <deque>
#include <string>
#include <string_view>

#include "sim/bench/monitor.h"

class MonitorLine {
public:
    // Reads further keys from `input_fd` when a key sequence arrives split.
    MonitorLine(sim::Monitor& monitor, int input_fd);
    ~MonitorLine();
    MonitorLine(const MonitorLine&) = delete;
    MonitorLine& operator=(const MonitorLine&) = delete;

    bool open() const { return open_; }
    void start();

    struct Outcome {
        bool quit = false;
        std::string console;  // keys after the line was closed: the console's
    };
    // Keys typed while the line is open.
    Outcome keys(std::string_view keys);

private:
    static int next_key(FILE*);
    static void on_line(char* line);
    void close();

    sim::Monitor& monitor_;
    int input_fd_;
    bool open_ = false;
    bool quit_ = false;
    std::deque<char> queued_;
    bool line_done_ = false;
    // The console's terminal mode, which libedit's leaves after each line.
    termios console_mode_{};
    bool have_console_mode_ = false;
};
