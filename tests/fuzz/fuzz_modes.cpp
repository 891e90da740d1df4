// Each mode's setup dialogue and its commands and action strings, typed
// into the firmware on the simulated board as a paste arrives (back to back
// at the line's rate). Properties: the firmware never stops (a fault, an
// unhandled exception), and it still answers once the input is over: after
// Ctrl-C, Escape five times, Enter enough times to take the defaults of any dialogue left
// open, quitting the mode and an empty line, the prompt comes back.
//
// Input: the first byte picks the mode whose dialogue the rest is typed
// into (or none: the rest goes to the shell as it is).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_bench.h"

namespace {

const char* const kModes[] = {"", "uart", "i2c", "spi", "1-wire", "rs232", "rs485", "hiz"};

std::unique_ptr<sim::Bench> bench;
unsigned used = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 512) return -1;
    sim::Bench& b = fuzz::bench_for_input(bench, used, 500, [] {
        sim::Bench::Options options;
        options.pacing = sim::Bench::Options::Pacing::wire;
        options.keep_history = false;
        options.attach = {"eeprom24c02", "lm75"};
        return fuzz::boot(options);
    });
    const std::string mode = kModes[data[0] % (sizeof kModes / sizeof kModes[0])];
    std::string keys = mode.empty() ? "" : "m " + mode + "\r";
    keys.append(reinterpret_cast<const char*>(data + 1), size - 1);
    b.type(keys);
    b.run_until_typed(sim::seconds(5));
    b.run_until_quiet(sim::milliseconds(5), sim::seconds(2));
    if (b.runner().halted()) __builtin_trap();
    // Back to the shell, a key at a time as a user presses them: whatever
    // waits is stopped, a dialogue's questions answered, the mode quit.
    // (UART mode's bridge ends at five presses of Escape.)
    for (const char* key : {"\x03", "\x1b", "\x1b", "\x1b", "\x1b", "\x1b", "\r", "\r", "\r", "\r", "\r", "\r",
                            "\r", "\r", "q\r"}) {
        b.type(key);
        b.run_until_typed(sim::seconds(1));
        b.run_until_quiet(sim::milliseconds(3), sim::milliseconds(500));
    }
    b.take_console();
    b.type("\r");
    if (!b.run_until_console(fuzz::kPrompt, sim::seconds(3)) || b.runner().halted()) __builtin_trap();
    b.run_until_quiet(sim::milliseconds(5), sim::seconds(2));
    return 0;
}
