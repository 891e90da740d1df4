// The bench's device descriptions (--attach, the monitor's attach) and the
// board's fault specifications (--fault, the monitor's fault and release).
// Properties: a description is attached whole or not at all (a refusal
// leaves no device behind), an attached device is listed with its
// description and detached without a trace; a fault that parses is given
// to the board and mended again, and the board runs on.
//
// Input: the first byte picks a description (even) or a fault (odd); the
// rest is its text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_bench.h"
#include "sim/bench/monitor.h"
#include "sim/board/board_fault.h"

namespace {

std::unique_ptr<sim::Bench> bench;
unsigned used = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 512) return -1;
    sim::Bench& b = fuzz::bench_for_input(bench, used, 2000, [] {
        sim::Bench::Options options;
        options.keep_history = false;
        return fuzz::boot(options);
    });
    const std::string spec(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((data[0] & 1) == 0) {
        if (!b.devices().attached().empty()) __builtin_trap();
        try {
            const auto& attached = b.devices().attach(spec);
            if (sim::BenchDevices::describe(attached).empty()) __builtin_trap();
            const unsigned number = attached.number;
            b.run_for(sim::microseconds(200));
            b.devices().detach(number);
        } catch (const sim::DeviceError&) {
        }
        if (!b.devices().attached().empty()) __builtin_trap();  // something left behind
    } else {
        bool parsed = false;
        try {
            (void)sim::parse_board_fault(spec);
            parsed = true;
        } catch (const sim::DeviceError&) {
        }
        if (parsed && spec.find_first_of(" \t\r\n") == std::string::npos) {
            std::string answer;
            sim::Monitor monitor(b, [&](std::string_view line) { answer = line; });
            monitor.execute("fault " + spec);
            if (answer.rfind("board: ", 0) != 0 && answer.rfind("refused: ", 0) != 0) __builtin_trap();
            b.run_for(sim::microseconds(200));
            monitor.execute("release " + spec);
        }
    }
    b.run_for(sim::microseconds(100));
    if (b.runner().halted()) __builtin_trap();
    return 0;
}
