// The monitor's command lines (attach, detach, fault, release, run,
// voltage, the devices' own verbs...). Properties: every line gets its answer in whole
// lines (no line end inside one), a refused line changes nothing that the
// device list shows, and the board runs on afterwards.
//
// Input: lines of text, each one command; a line ends at CR or LF, as in
// a script and on the terminal. A `run` longer than 100 ms is not taken
// (it only spends time), however its number is spelt and wherever its
// first word starts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_bench.h"
#include "sim/bench/monitor.h"
#include "sim/devices/bench_device.h"

namespace {

std::unique_ptr<sim::Bench> bench;
unsigned used = 0;
std::vector<std::string> said;

// The line asks for more than 100 ms of simulated time, read as the
// monitor reads it (words apart by spaces and tabs, the number in decimal
// or 0x hexadecimal).
bool long_run(const std::string& line) {
    std::vector<std::string> words;
    for (size_t i = line.find_first_not_of(" \t"); i != std::string::npos; i = line.find_first_not_of(" \t", i)) {
        const size_t end = std::min(line.find_first_of(" \t", i), line.size());
        words.push_back(line.substr(i, end - i));
        i = end;
    }
    uint32_t ms = 0;
    return words.size() == 2 && words[0] == "run" && sim::DeviceSettings::parse_integer(words[1], ms) && ms > 100;
}

std::string device_list(sim::Bench& b) {
    std::string text;
    for (const auto& attached : b.devices().attached()) text += sim::BenchDevices::describe(*attached) + "\n";
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return -1;
    sim::Bench& b = fuzz::bench_for_input(bench, used, 200, [] {
        sim::Bench::Options options;
        options.keep_history = false;
        return fuzz::boot(options);
    });
    sim::Monitor monitor(b, [](std::string_view line) { said.emplace_back(line); });
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (long_run(line)) continue;
        said.clear();
        const std::string before = device_list(b);
        if (monitor.execute(line) == sim::Monitor::Outcome::quit) continue;
        for (const std::string& answer : said)
            if (answer.find_first_of("\r\n") != std::string::npos) __builtin_trap();
        const bool refused = !said.empty() && said.back().rfind("refused: ", 0) == 0;
        if (refused && device_list(b) != before) __builtin_trap();
    }
    b.run_for(sim::milliseconds(1));
    if (b.runner().halted()) __builtin_trap();
    return 0;
}
