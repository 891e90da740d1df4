// A trace of a serial port's two data lines from now on, and what sigrok's
// uart decoder makes of it: the scenario suites' judge of the frames on
// the wire.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "scenario_support.h"
#include "sim/kernel/vcd_writer.h"

namespace scenario {

class SerialTrace {
public:
    // `tx` is the board's transmit line, `rx` the far end's.
    SerialTrace(sim::Bench& bench, const std::string& name, sim::Net& tx, sim::Net& rx)
        // The process's own file: CTest runs the suites' cases side by side.
        : path_(::testing::TempDir() + name + "_" + std::to_string(::getpid()) + ".vcd"),
          vcd_(std::make_unique<sim::VcdWriter>(bench.scheduler(), path_)) {
        vcd_->add(tx, "TX");
        vcd_->add(rx, "RX");
        vcd_->start();
    }
    // What the decoder reads at `baud` with `options`: the board's TX as
    // "uart-1: XX" lines, the far end's as "uart-2: XX" (hexadecimal), and
    // any warning, parity error or break it finds, all as it prints them.
    std::string decode(uint32_t baud, const std::string& options) {
        vcd_->finish(sim::microseconds(200));
        vcd_.reset();
        struct Remove {
            const std::string& path;
            ~Remove() { std::remove(path.c_str()); }
        } remove{path_};
        // Some 40 samples a bit are plenty and keep long idle stretches cheap.
        const uint64_t downsample = std::max<uint64_t>(1, 1000000000ull / (uint64_t{baud} * 40));
        const std::string decoder = ":baudrate=" + std::to_string(baud) + (options.empty() ? "" : ":" + options);
        int status = 0;
        const std::string out = run_command(
            "sigrok-cli -i " + path_ + " -I vcd:downsample=" + std::to_string(downsample) + " -P uart:rx=TX" + decoder +
                " -P uart:rx=RX" + decoder + " -A uart=rx-data:rx-warnings:rx-parity-err:rx-break",
            status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }

private:
    std::string path_;
    std::unique_ptr<sim::VcdWriter> vcd_;
};

}  // namespace scenario
