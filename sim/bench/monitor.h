// The simulator's monitor, as QEMU and Renode have one: commands that act
// on the bench while the session goes on. wirrow-sim opens it with Ctrl-]
// on its terminal, or carries out a script's lines that begin with that
// byte; tests may call it directly.
//
//   attach DESC     clip a device on (descriptions as for --attach)
//   detach N        unplug device N
//   list            the devices with their numbers, pins and state
//   fault SPEC      give the board a fault (sim/board/board_fault.h)
//   release KEY     mend it
//   VERB [N] ...    a device's own command (fault, release, poke, ...);
//                   N may be left out when one device alone takes VERB
//   run MS          let MS milliseconds of simulated time pass
//   screen          the display as text art
//   leds            the LED colour now
//   voltage PIN     measure a connector pin
//   help, quit
//
// Every reply, and the refusal of a malformed command, is whole lines
// handed to the output given at construction (wirrow-sim writes them to
// standard error, so that standard output stays the console).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class Bench;

class Monitor {
public:
    using Output = std::function<void(std::string_view line)>;
    Monitor(Bench& bench, Output output);

    enum class Outcome : uint8_t { carry_on, quit };
    // Carries out one command line (without its line end).
    Outcome execute(std::string_view line);

    static constexpr char kKey = 0x1D;  // Ctrl-]
    static constexpr const char* kPrompt = "wirrow-sim> ";
    // Every command word: the monitor's own, then the devices' verbs.
    static std::vector<std::string> commands();

private:
    void say(const std::string& line) { output_(line); }
    void attach(const std::vector<std::string>& words);
    void detach(const std::vector<std::string>& words);
    void list();
    void board_fault(const std::vector<std::string>& words);
    void device_verb(const std::vector<std::string>& words);
    void run(const std::vector<std::string>& words);
    void screen();
    void voltage(const std::vector<std::string>& words);
    void help();

    Bench& bench_;
    Output output_;
};

// Splits a script's byte stream into what is typed on the console and the
// monitor's lines: a line that begins with the monitor key (at the start of
// input or right after a CR or LF) runs up to the next CR or LF, which ends
// it (with an LF right after that CR); the key elsewhere is an ordinary
// byte for the firmware.
class MonitorScript {
public:
    struct Piece {
        bool command;      // a monitor line (without the key and line end), or console bytes
        std::string text;
    };
    // The pieces complete so far, in order; console bytes come as they are
    // fed, a command once its line has ended.
    std::vector<Piece> feed(std::string_view bytes);
    // At the end of input: the command whose line did not end, if any.
    std::optional<std::string> finish();

private:
    bool line_start_ = true;
    bool in_command_ = false;
    bool skip_lf_ = false;
    std::string command_;
};

}  // namespace sim
