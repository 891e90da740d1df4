// Records the levels of a set of nets as a VCD file that logic-analyzer
// software (sigrok's decoders among them) reads: 1-bit wires only, a
// timescale of 1, 10 or 100 ns (edges fall on its ticks), every initial
// value at #0, and a last timestamp some time after the final edge so that
// the last bit is complete.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "sim/kernel/net.h"
#include "sim/kernel/scheduler.h"

namespace sim {

class VcdWriter {
public:
    // `timescale_ns`: 1, 10 or 100 (what VCD allows below a microsecond).
    VcdWriter(const Scheduler& scheduler, std::string path, unsigned timescale_ns = 1);
    ~VcdWriter();
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;

    // Adds a net under `label` (defaults to the net's name). Only before start().
    void add(Net& net, std::string label = {});
    // Writes the header and the initial values; changes are recorded from here on.
    bool start();
    // Writes the closing timestamp (`tail` after now) and closes the file.
    void finish(Time tail = microseconds(100));
    bool open() const { return file_ != nullptr; }

private:
    struct Probe {
        Net* net;
        std::string label;
        std::string code;
        size_t listener;
        bool value;
    };
    void record(Probe& probe);
    void flush();

    const Scheduler& scheduler_;
    std::string path_;
    std::FILE* file_ = nullptr;
    std::vector<Probe> probes_;
    // Changes are formatted here and written in large pieces: a busy trace
    // has a change every few hundred nanoseconds of simulated time.
    std::string pending_;
    uint64_t last_stamp_ = 0;
    unsigned timescale_ns_;
    Time tick_;
    bool started_ = false;
};

}  // namespace sim
