// What the fuzz targets that need the whole board share: one bench with the
// firmware built for this computer, booted once and used by every input
// (booting takes far longer than an input), made afresh now and then so that
// what inputs leave behind (devices, modes, a stuck bus) stays bounded.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "sim/bench/bench.h"

namespace fuzz {

inline const std::string kPrompt = "\r\x1b[KHiZ: ";

// Boots a bench as `prepare` sets up its options; aborts (a finding) when
// the firmware does not come up.
inline std::unique_ptr<sim::Bench> boot(sim::Bench::Options options, bool wait_for_prompt = true) {
    options.firmware = WIRROW_FIRMWARE_PATH;
    auto bench = std::make_unique<sim::Bench>(options);
    if (wait_for_prompt && !bench->run_until_console(kPrompt, sim::seconds(2))) std::abort();
    bench->take_console();
    return bench;
}

// The bench for this input: the same one for `uses` inputs, then a new one.
template <typename Make>
sim::Bench& bench_for_input(std::unique_ptr<sim::Bench>& bench, unsigned& used, unsigned uses, Make make) {
    if (!bench || ++used >= uses) {
        bench.reset();
        bench = make();
        used = 0;
    }
    return *bench;
}

}  // namespace fuzz
