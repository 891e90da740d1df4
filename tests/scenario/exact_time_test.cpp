// Skipping the passes of the firmware's status polls (the default) against
// running every one (exact time): a table of workloads, each on both builds,
// must give the same console output and the same VCD trace byte for byte,
// reach the same simulated time with the same register accesses and events
// (and on the emulated core the same instruction counts, per handler too),
// while passes were in fact skipped without exact time and none with it.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "scenario_support.h"
#include "sim/devices/i2c_bus_holder.h"
#include "sim/runner/unicorn_runner.h"
#include "tests/support/temp_file.h"

namespace {

using namespace sim;
using scenario::kBoardImage;
using scenario::kFirmware;

struct Workload {
    const char* name;
    std::function<void(Bench::Options&)> configure;
    std::function<void(Bench&)> run;
};

using scenario::enter;

std::string repeated(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += text;
    return all;
}

// The stress run's workloads, shortened: a bus mode's transfers against its
// devices at one end of their timing windows, pasted over USB (the input
// queue full, the answers flooding back) or over USART1 at its line rate.
struct Stress {
    const char* name;
    std::vector<std::string> devices;
    std::vector<std::string> dialogue;  // the mode's questions answered
    std::vector<std::string> lines;
    bool over_usb;
    bool overlap;  // a line may come while the one before runs
    const char* answer;  // the console shows it once the lines ran
};

Workload stressed(const Stress& s) {
    return {s.name,
            [s](Bench::Options& o) {
                o.attach = s.devices;
                o.pacing = Bench::Options::Pacing::wire;
                if (s.over_usb) o.link = Bench::Options::Link::usb;
            },
            [s](Bench& b) {
                if (s.over_usb) ASSERT_TRUE(b.run_until_usb_open(seconds(1)));
                std::string setup;
                for (const std::string& l : s.dialogue) setup += l + "\r";
                std::string lines;
                for (const std::string& l : s.lines) lines += l + "\r";
                if (s.over_usb && s.overlap) {
                    b.type(setup + lines);
                    ASSERT_TRUE(b.run_until_typed(seconds(10)));
                } else {
                    // A line at a time where a key would end the running
                    // line's waits, as the stress run pastes them.
                    enter(b, setup);
                    for (const std::string& l : s.lines) {
                        b.type(l + "\r");
                        ASSERT_TRUE(b.run_until_typed(seconds(1)));
                        b.run_for(milliseconds(15));
                    }
                }
                b.run_until_quiet(scenario::kAnswered, seconds(5));
                EXPECT_NE(std::string::npos, b.console().find(s.answer)) << "the lines did not run";
            }};
}

const std::vector<std::string> kSerialLines = {"a 0x55 r 0xaa r 0x00 r 0xff r 0x41 r 0x7e r",
                                               "a 0x80 r 0x01 r 0x55 r 0xaa r"};

const Workload kWorkloads[] = {
    {"boot", [](Bench::Options&) {}, [](Bench& b) { b.run_for(milliseconds(300)); }},
    // Back to back, as a paste: the console's output queue stays full.
    {"help_flood", [](Bench::Options& o) { o.pacing = Bench::Options::Pacing::wire; },
     [](Bench& b) { enter(b, repeated("h\r", 6)); }},
    // Each mode switch redraws the display over I2C.
    {"display", [](Bench::Options&) {}, [](Bench& b) { enter(b, repeated("m hiz\r", 3)); }},
    // A device holds the display's SDA low: the writes wait until their
    // timeout, the bus is recovered, and after the release it draws again.
    {"i2c_held", [](Bench::Options&) {}, [](Bench& b) {
         enter(b, "v\r");
         auto& holder = b.attach<I2cBusHolder>("i2c-holder@oled.sda,oled.scl");
         enter(b, "mode hiz\r");
         holder.release();
         enter(b, "mode hiz\r");
     }},
    {"usb_console", [](Bench::Options& o) { o.link = Bench::Options::Link::usb; },
     [](Bench& b) { enter(b, repeated("h\r", 3)); }},
    // The I2C mode on the I/O connector, whose lines the trace records.
    {"i2c_mode_trace", [](Bench::Options& o) { o.attach = {"eeprom24c02"}; },
     [](Bench& b) {
         enter(b, "m i2c\r\r\r\rLV 3.3\r");
         enter(b, "a [ 0x50w 0x10 0x12 0x34 ]\r");
         b.run_for(milliseconds(6));  // the EEPROM's write cycle
         enter(b, "a [ 0x50w 0x10 [ 0x50r r:3 ]\r");
     }},
    // A stress workload: 1-Wire scratchpad reads pasted over the USB console,
    // its input queue full and its answers flooding back meanwhile.
    {"onewire_usb_paste",
     [](Bench::Options& o) {
         o.link = Bench::Options::Link::usb;
         o.pacing = Bench::Options::Pacing::wire;
         o.attach = {"ds18b20:temp=0"};
     },
     [](Bench& b) {
         ASSERT_TRUE(b.run_until_usb_open(seconds(1)));
         b.type("m 1-wire\r\r\rLV 3.3\r" + repeated("a [ 0xcc 0xbe r:9 ]\r", 20));
         ASSERT_TRUE(b.run_until_typed(seconds(10)));
         b.run_until_quiet(scenario::kAnswered, seconds(5));
         EXPECT_NE(std::string::npos, b.console().rfind("end transaction")) << "the reads did not run";
     }},
    stressed({"onewire_usart1_paste_early", {"ds18b20:temp=0,timing=early", "ds2401:timing=early"},
              {"m 1-wire", "", "", "LV 3.3"}, {"s", "a [ 0xcc 0xbe r:9 ]", "a [ 0xcc 0xbe r:9 ]"}, false, true,
              "end transaction"}),
    stressed({"i2c_usb_paste_early", {"eeprom24c02:timing=early"}, {"m i2c", "400", "", "", "LV 3.3"},
              {"a [ 0x50w 0x00 0x11 0x22 0x33 ] m:6", "a [ 0x50w 0x00 [ 0x50r r:1 ]", "a [ 0x50w 0x01 [ 0x50r r:2 ]",
               "a [ 0x50w 0x00 [ 0x50r r:3 ]"},
              true, true, "read: 0x33"}),
    stressed({"spi_usart1_paste_late", {"spiflash:timing=late"}, {"m spi", "", "", "", "", "", "", "LV 3.3"},
              {"a [ 0x06 ] [ 0x02 0x00 0x00 0x00 0x12 0x34 ]", "a m:4 [ 0x05 r ]", "a [ 0x03 0x00 0x00 0x00 r:2 ]",
               "a [ 0x9f r:3 ]"},
              false, true, "read: 0x34"}),
    stressed({"uart_usb_paste_late", {"uart-peer:echo,timing=late"}, {"m uart", "", "", "", "", "", ""},
              kSerialLines, true, false, "read: 'A'/0x41"}),
    stressed({"rs232_usart1_paste_early", {"rs232-peer:echo,timing=early"}, {"m rs232", "", "", "", "", ""},
              kSerialLines, false, false, "read: 'A'/0x41"}),
    stressed({"rs485_usb_paste_late", {"rs485-peer:timing=late"}, {"m rs485", "", "", "", ""}, kSerialLines, true,
              false, "read: 'A'/0x41"}),
};

struct Outcome {
    std::string console;
    std::string trace;
    Time now = 0;
    uint64_t accesses = 0;
    uint64_t events = 0;
    uint64_t skipped = 0;
    uint64_t instructions = 0;
    std::map<unsigned, std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>> handlers;  // entries, min, max, total
};

Outcome run(const std::string& firmware, const Workload& workload, bool exact) {
    test_support::TempFile trace(std::string("exact_time_") + workload.name + (exact ? "_exact" : "_skipping") + ".vcd");
    Outcome outcome;
    {
        Bench::Options options;
        workload.configure(options);
        options.firmware = firmware;
        options.trace_path = trace.path();
        options.exact_time = exact;
        // From power-on: the boot's output and trace count too.
        const std::unique_ptr<Bench> booted = scenario::boot(options);
        Bench& bench = *booted;
        workload.run(bench);
        outcome.console = bench.console();
        outcome.now = bench.now();
        outcome.accesses = bench.board().mcu().accesses();
        outcome.events = bench.scheduler().events_run();
        outcome.skipped = bench.runner().skipped_passes();
        if (auto* core = dynamic_cast<UnicornRunner*>(&bench.runner())) {
            const UnicornRunner::Figures figures = core->figures();
            outcome.instructions = figures.instructions;
            for (const auto& [exception, h] : figures.handlers)
                outcome.handlers[exception] = {h.entries, h.min_instructions, h.max_instructions, h.total_instructions};
        }
    }
    // The bench has finished the trace.
    std::ifstream file(trace.path(), std::ios::binary);
    outcome.trace.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return outcome;
}

class ExactTime : public ::testing::TestWithParam<std::tuple<std::string, size_t>> {};

TEST_P(ExactTime, SkippedPollPassesChangeNothingButTheWork) {
    const std::string& firmware = std::get<0>(GetParam());
    const Workload& workload = kWorkloads[std::get<1>(GetParam())];
    const Outcome exact = run(firmware, workload, true);
    const Outcome skipping = run(firmware, workload, false);
    ASSERT_FALSE(exact.console.empty());
    ASSERT_FALSE(exact.trace.empty());
    EXPECT_EQ(exact.console, skipping.console);
    // Byte for byte; a mismatch is too long to print.
    EXPECT_TRUE(exact.trace == skipping.trace) << "the VCD traces differ (" << exact.trace.size() << " and "
                                               << skipping.trace.size() << " bytes)";
    EXPECT_EQ(exact.now, skipping.now);
    EXPECT_EQ(exact.accesses, skipping.accesses);
    EXPECT_EQ(exact.events, skipping.events);
    EXPECT_EQ(exact.instructions, skipping.instructions);
    EXPECT_EQ(exact.handlers, skipping.handlers);
    EXPECT_EQ(0u, exact.skipped);
    // The display's start-up frames alone are polled byte by byte.
    EXPECT_GT(skipping.skipped, 0u);
}

std::string case_name(const ::testing::TestParamInfo<ExactTime::ParamType>& info) {
    return std::string(std::get<0>(info.param) == kBoardImage ? "image_" : "host_") +
           kWorkloads[std::get<1>(info.param)].name;
}

INSTANTIATE_TEST_SUITE_P(Workloads, ExactTime,
                         ::testing::Combine(::testing::Values(kFirmware, kBoardImage),
                                            ::testing::Range<size_t>(0, std::size(kWorkloads))),
                         case_name);

}  // namespace
