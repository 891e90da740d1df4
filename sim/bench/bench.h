// The simulated board on the bench, as a test or a newcomer uses it: the
// board with its firmware running, the console terminal attached to it, and
// probes. Tests read like a user at the bench: type, run for a while or until
// some text appears, look at the console, a pin, a register.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board/wirrow_board.h"
#include "sim/kernel/scheduler.h"
#include "sim/kernel/vcd_writer.h"
#include "sim/runner/firmware_runner.h"

namespace sim {

class SerialPeer;

class Bench {
public:
    struct Options {
        std::string firmware;  // path of the host firmware module
        Flavour flavour = Flavour::full;
        std::string trace_path;  // VCD of the connector and console nets; empty for none
    };

    explicit Bench(Options options);
    ~Bench();
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    Scheduler& scheduler() { return scheduler_; }
    WirrowBoard& board() { return *board_; }
    FirmwareRunner& runner() { return *runner_; }
    Time now() const { return scheduler_.now(); }

    void run_for(Time duration);
    // Runs until the console output since the last take_console() contains
    // `text`; false when `timeout` passes first.
    bool run_until_console(std::string_view text, Time timeout);

    // Types like a user: each byte once the console receiver is on, the
    // firmware's input queue is empty and at least 1 ms has passed since the
    // previous byte.
    void type(std::string_view text);
    bool typing() const { return typed_ < to_type_.size(); }
    // Runs until everything typed has been sent; false on timeout.
    bool run_until_typed(Time timeout);
    // Sends bytes on the console line at once, back to back, as a paste does.
    void send_raw(std::string_view bytes);

    // Everything the firmware sent on the console since power-on.
    const std::string& console() const { return console_; }
    // What arrived since the previous take.
    std::string take_console();

    struct ConsoleByte {
        Time at;  // end of the stop bit
        uint8_t value;
        bool framing_error;
    };
    const std::vector<ConsoleByte>& console_bytes() const { return console_bytes_; }

    // Register of the simulated chip, read as the debugger would (no side
    // effects intended: use it for configuration registers).
    uint32_t peek(uint32_t address);

    // Called for every console byte as it arrives.
    void on_console_byte(std::function<void(uint8_t)> observer) { console_observer_ = std::move(observer); }

    static constexpr uint32_t kConsoleBaud = 921600;
    static constexpr Time kTypingGap = milliseconds(1);
    static constexpr double kTerminalPullupOhms = 200000.0;

private:
    void schedule_typing(Time delay);
    void typing_step();
    bool console_listening();
    bool input_queue_empty();

    Options options_;
    Scheduler scheduler_;
    std::unique_ptr<WirrowBoard> board_;
    std::unique_ptr<SerialPeer> terminal_;
    // The adapter's receive input has a weak pull-up, as USB-serial chips do,
    // so an unconfigured TX pin reads as an idle line.
    std::unique_ptr<NetSource> terminal_rx_pullup_;
    std::unique_ptr<FirmwareRunner> runner_;
    std::unique_ptr<VcdWriter> trace_;

    std::string console_;
    size_t console_taken_ = 0;
    std::vector<ConsoleByte> console_bytes_;
    std::function<void(uint8_t)> console_observer_;

    std::string to_type_;
    size_t typed_ = 0;
    bool typing_scheduled_ = false;
    Time last_typed_at_ = 0;
    bool typed_any_ = false;
};

}  // namespace sim
