// Every command that waits for a key gets the key sent over the USB serial
// port, whichever link carried the command: the start keys of the two HiZ
// tests, a pins test waiting for the wire, a self-test halted on its
// failure, and the waits of the serial modes. A key that never arrives
// would leave the board waiting until a reset. On both builds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scenario_support.h"
#include "usb_support.h"

namespace {

using namespace sim;
using Link = Bench::Options::Link;

const std::string kPressSpace = "press space to start (or any other key to abort)\r\n";
const std::string kAnyKey = "press any key to exit\r\n";
const std::string kUartPrompt = "\r\x1b[KUART: ";
const std::string kRs232Prompt = "\r\x1b[KRS-232: ";
const std::string kRs485Prompt = "\r\x1b[KRS-485/422: ";

// The mode's dialogue answered with its defaults.
const std::string kHiz = "m hiz\r";
const std::string kUart = "m uart\r\r\r\r\r\r\r";
const std::string kRs232 = "m rs232\r\r\r\r\r\r";
const std::string kRs485 = "m rs485\r\r\r\r\r";

struct Step {
    std::string shown;  // what the console shows while the command waits
    std::string keys;   // then sent over USB
};

struct Case {
    const char* name;
    const std::string& mode;
    std::string command;
    std::vector<Step> steps;
    std::string ends;          // what the console shows once the keys arrived
    const char* fault = "";    // given to the board for this case only
};

const Case kCases[] = {
    {"self-test start key", kHiz, "s\r", {{kPressSpace, "x"}}, "self-test aborted\r\n"},
    {"pins test start key", kHiz, "t\r", {{kPressSpace, "x"}}, "pins test aborted\r\n"},
    // This key stays for the shell: a line end, so that the next command
    // starts on a line of its own.
    {"pins test wire wait", kHiz, "t\r", {{kPressSpace, " "}, {"connect I/O pin 4 to I/O pin 1\r\n", "\r"}},
     "user interrupted the test\r\n"},
    {"self-test halt", kHiz, "s halt\r",
     {{kPressSpace, " "}, {"expected (3.20V) when the regulator is enabled\r\n", "x"}}, "self-test failed\r\n",
     "lv:offset=0.4"},
    {"UART receive", kUart, "r\r", {{kAnyKey, "x"}}, "\r\n" + kUartPrompt},
    {"UART error check", kUart, "e\r", {{kAnyKey, "x"}}, kUartPrompt},
    {"UART read action", kUart, "a r\r", {{kAnyKey + "read: ", "x"}}, "\r\n" + kUartPrompt},
    {"UART transceive", kUart, "x\r", {{"press 5 times escape to exit\r\n", "\x1b\x1b\x1b\x1b\x1b"}}, kUartPrompt},
    {"RS-232 receive", kRs232, "r\r", {{kAnyKey, "x"}}, "\r\n" + kRs232Prompt},
    {"RS-232 read action", kRs232, "a r\r", {{kAnyKey + "read: ", "x"}}, "\r\n" + kRs232Prompt},
    {"RS-485 receive", kRs485, "r\r", {{kAnyKey, "x"}}, "\r\n" + kRs485Prompt},
    {"RS-485 error check", kRs485, "e\r", {{kAnyKey, "x"}}, kRs485Prompt},
};

class UsbKeyWait : public scenario::Scenario {};

TEST_P(UsbKeyWait, EveryCommandWaitingForAKeyGetsOneSentOverUsb) {
    for (Link link : {Link::usb, Link::uart}) {
        SCOPED_TRACE(link == Link::usb ? "console on USB" : "console on USART1");
        auto bench = usb_scenario::boot(firmware(), link);
        ASSERT_TRUE(bench->run_until_usb_open(seconds(1)));
        ASSERT_TRUE(bench->run_until_console(scenario::kPrompt, seconds(2)));
        scenario::enter(*bench, "\r");
        UsbHost& host = *bench->usb_host();
        const std::string* mode = &kHiz;
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.name);
            if (mode != &c.mode) scenario::enter(*bench, c.mode);
            mode = &c.mode;
            if (*c.fault != '\0') bench->fault(c.fault);
            bench->take_console();
            bench->type(c.command);
            bool answered = true;
            for (const Step& step : c.steps) {
                answered = bench->run_until_console(step.shown, seconds(2));
                if (!answered) break;
                bench->take_console();
                host.write(step.keys);
            }
            EXPECT_TRUE(answered) << bench->console();
            const bool ended = answered && bench->run_until_console(c.ends, seconds(1));
            EXPECT_TRUE(ended) << "the key did not end the wait; shown: " << bench->take_console();
            // A board stuck in a wait would only fail every later case the same way.
            if (!ended) return;
            if (*c.fault != '\0') bench->release(c.fault);
            bench->run_until_quiet(scenario::kAnswered, seconds(2));
        }
    }
}

WIRROW_SCENARIO_ON_BOTH_BUILDS(UsbKeyWait);

}  // namespace
