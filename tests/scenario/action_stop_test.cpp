// What ends an action line while it runs. In the serial modes (UART,
// RS-232, RS-485) any key ends the waits for the bus and the repetitions,
// and is taken at the end. In the bus modes (I2C, SPI, 1-Wire) only Ctrl-C
// ends a wait or a repetition and drops the rest of the line; every other
// key, a typed-ahead line included, waits for the next prompt. On both
// builds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scenario_support.h"
#include "sim/devices/rs232_peer.h"
#include "sim/devices/uart_peer.h"

namespace {

using namespace sim;
using scenario::enter;

const std::string kCtrlC = "\x03";

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

class ActionStop : public scenario::Scenario {
protected:
    void start(const std::vector<std::string>& attach, const std::string& mode) {
        Bench::Options options;
        options.attach = attach;
        bench.reset();  // one board at a time: the host build's firmware is one module
        bench = boot(options);
        enter(*bench, mode);
        bench->run_until_quiet(scenario::kAnswered, seconds(2));
        bench->take_console();
    }
    // Types `line`, and `key` once `after` has gone by since its Enter;
    // returns the console until the line's prompt came back (within 2 s of
    // the key), and whether it did.
    std::pair<std::string, bool> interrupt(const std::string& line, Time after, const std::string& key,
                                           const std::string& prompt) {
        bench->take_console();
        bench->type(line);
        EXPECT_TRUE(bench->run_until_typed(seconds(1)));
        bench->run_for(after);
        bench->type(key);
        const bool ended = bench->run_until_console(prompt, seconds(2));
        bench->run_until_quiet(scenario::kAnswered, seconds(2));
        return {bench->take_console(), ended};
    }
    template <typename Peer>
    Peer& peer() {
        return dynamic_cast<Peer&>(*bench->devices().attached().front()->device);
    }
    std::unique_ptr<Bench> bench;
};

const std::string kUart = "m uart\r\r\r\r\r\r\r";
const std::string kRs232 = "m rs232\r\r\r\r\r\r";
const std::string kRs485 = "m rs485\r\r\r\r\r";
const std::string kUartPrompt = "\r\x1b[KUART: ";
const std::string kRs232Prompt = "\r\x1b[KRS-232: ";
const std::string kRs485Prompt = "\r\x1b[KRS-485/422: ";

// 3000 characters at 115200 baud take 260 ms, 200 reads of a peer sending
// back to back 17 ms: a key early in them ends them.
TEST_P(ActionStop, AKeyEndsTheRepetitionsOfTheSerialModes) {
    const std::string stream(400, 'x');
    const struct {
        const char* name;
        std::string device, mode, prompt, line;
        Time after;
        std::string counted;
        size_t total;
    } cases[] = {
        {"UART writes", "uart-peer", kUart, kUartPrompt, "a 0x41:3000\r", milliseconds(20), "write: ", 3000},
        {"UART reads", "uart-peer", kUart, kUartPrompt, "a r:200\r", milliseconds(3), "read: 'x'", 200},
        {"RS-232 writes", "rs232-peer", kRs232, kRs232Prompt, "a 0x41:3000\r", milliseconds(20), "write: ", 3000},
        {"RS-232 reads", "rs232-peer", kRs232, kRs232Prompt, "a r:200\r", milliseconds(3), "read: 'x'", 200},
        {"RS-485 writes", "rs485-peer", kRs485, kRs485Prompt, "a 0x41:3000\r", milliseconds(20), "write: ", 3000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start({c.device}, c.mode);
        if (c.counted.rfind("read", 0) == 0) {
            if (c.device == "uart-peer") peer<UartPeer>().send(stream);
            else peer<Rs232Peer>().engine().send(stream);
        }
        const auto [shown, ended] = interrupt(c.line, c.after, " ", c.prompt);
        EXPECT_TRUE(ended) << shown.substr(shown.size() > 300 ? shown.size() - 300 : 0);
        const size_t done = count(shown, c.counted);
        EXPECT_GT(done, 0u);
        EXPECT_LT(done, c.total / 2) << "the repetitions went on after the key";
        // The key was the command's: the next line is answered as typed.
        EXPECT_NE(std::string::npos, enter(*bench, "a\r").find("available actions")) << "the key stayed queued";
    }
}

// Modes and their set-up; the devices give the bus something to talk to.
struct BusMode {
    const char* name;
    std::vector<std::string> attach;
    std::string mode, prompt;
};
const BusMode kI2c = {"I2C", {"eeprom24c02"}, "m i2c\r\r\r\rLV 3.3\r", "\r\x1b[KI2C: "};
const BusMode kSpi = {"SPI", {"spiflash"}, "m spi\r\r\r\r\r\r\r", "\r\x1b[KSPI: "};
const BusMode kOneWire = {"1-Wire", {"ds18b20"}, "m 1-wire\r\r\rLV 3.3\r", "\r\x1b[K1-Wire: "};

// A wait of 24 days, a repetition of millions, each followed by a write:
// Ctrl-C ends them and the write never happens; a key typed before it
// stays for the next line.
TEST_P(ActionStop, CtrlCAloneEndsWaitsAndRepetitionsOfTheBusModes) {
    const struct {
        const BusMode& mode;
        std::string line;
        std::string dropped;  // what the rest of the line would have shown
    } cases[] = {
        {kI2c, "a m:2147483647 [ 0x50w 0 ]\r", "select slave"},
        {kI2c, "a [ 0x50w 0:1000000 ]\r", "send stop condition"},
        {kSpi, "a m:2147483647 [ 0x9f ]\r", "select slave"},
        {kSpi, "a [ 0x03 0 0 0 r:1000000 ]\r", "de-select slave"},
        {kOneWire, "a u:2147483647 [ 0xcc ]\r", "start transaction"},
        {kOneWire, "a [ 0xcc 0xbe r:1000000 ]\r", "end transaction"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode.name) + ": " + c.line);
        start(c.mode.attach, c.mode.mode);
        bench->take_console();
        bench->type(c.line);
        ASSERT_TRUE(bench->run_until_typed(seconds(1)));
        bench->run_for(milliseconds(30));
        // Another key changes nothing. Sent as a terminal sends them, not
        // held back while the queue is not empty.
        bench->send_raw("h");
        bench->run_for(milliseconds(100));
        EXPECT_EQ(std::string::npos, bench->console().find(c.mode.prompt, bench->console().size() - 40))
            << "a key other than Ctrl-C ended the line";
        bench->send_raw(kCtrlC);
        EXPECT_TRUE(bench->run_until_console(c.mode.prompt + "h", seconds(2)))
            << "Ctrl-C did not end the line, or the other key was lost";
        const std::string shown = bench->take_console();
        EXPECT_EQ(std::string::npos, shown.find(c.dropped)) << "the rest of the line ran";
        // The bus is usable at once: the line editor holds "h", erased here.
        const std::string next = enter(*bench, "\x7f" "a\r");
        EXPECT_NE(std::string::npos, next.find("available actions")) << next;
    }
}

// A pasted or typed-ahead next line no longer cuts a wait short: the flash
// is polled 50 ms after the first read, not as soon as the next line's
// first key arrives.
TEST_P(ActionStop, ATypedAheadLineWaitsForTheRunningOne) {
    start(kSpi.attach, kSpi.mode);
    bench->take_console();
    bench->type("a [ 0x05 r ] m:50 [ 0x05 r ]\ra [ 0x9f r ]\r");
    ASSERT_TRUE(bench->run_until_console("wait for 50 ms\r\n", seconds(1)));
    const Time waiting = bench->now();
    bench->take_console();
    ASSERT_TRUE(bench->run_until_console("de-select slave\r\n", seconds(1)));
    EXPECT_GE(bench->now() - waiting, milliseconds(50));
    ASSERT_TRUE(bench->run_until_console("read: 0xef\r\n", seconds(1))) << "the second line ran after it";
}

WIRROW_SCENARIO_ON_BOTH_BUILDS(ActionStop);

}  // namespace
