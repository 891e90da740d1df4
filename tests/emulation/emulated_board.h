// The simulated board running a board image on the emulated core, with a
// terminal on the console pins at 115200 baud: the test images run from the
// internal 8 MHz oscillator, too slow for the firmware's 921600.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "sim/board/wirrow_board.h"
#include "sim/devices/serial_peer.h"
#include "sim/runner/unicorn_runner.h"

namespace emulation {

inline const std::string kImageDir = WIRROW_EMULATION_IMAGE_DIR;
inline const std::string kBoardImage = WIRROW_BOARD_IMAGE;

inline std::string image_path(const std::string& name) { return kImageDir + "/" + name + ".elf"; }

class EmulatedBoard {
public:
    explicit EmulatedBoard(const std::string& image)
        : board_(scheduler_, sim::WirrowBoard::Options{}),
          idle_(board_.console_tx()),
          terminal_(scheduler_, board_.console_rx(), board_.console_tx(), sim::SerialFormat{}),
          runner_(board_.mcu(), image) {
        idle_.drive(3.3, 200000.0);
        terminal_.on_byte([this](const sim::SerialByte& byte) { console_.push_back(static_cast<char>(byte.value)); });
    }

    sim::Scheduler& scheduler() { return scheduler_; }
    sim::WirrowBoard& board() { return board_; }
    sim::UnicornRunner& runner() { return runner_; }
    sim::SerialPeer& terminal() { return terminal_; }
    const std::string& console() const { return console_; }
    sim::Time now() const { return scheduler_.now(); }

    void run_for(sim::Time duration) { runner_.run_until(scheduler_.now() + duration); }

    // Runs in steps until `done` holds or `timeout` of simulated time passes.
    template <typename Condition>
    bool run_until(Condition done, sim::Time timeout, sim::Time step = sim::microseconds(100)) {
        const sim::Time end = scheduler_.now() + timeout;
        while (!done()) {
            if (scheduler_.now() >= end) return false;
            runner_.run_until(std::min(end, scheduler_.now() + step));
        }
        return true;
    }
    bool run_until_console(std::string_view text, sim::Time timeout) {
        return run_until([&] { return console_.find(text) != std::string::npos; }, timeout);
    }
    bool run_until_halted(sim::Time timeout) {
        return run_until([&] { return runner_.halted(); }, timeout);
    }

private:
    sim::Scheduler scheduler_;
    sim::WirrowBoard board_;
    sim::NetSource idle_;  // the terminal's weak pull-up on the chip's TX line
    sim::SerialPeer terminal_;
    sim::UnicornRunner runner_;
    std::string console_;
};

}  // namespace emulation
