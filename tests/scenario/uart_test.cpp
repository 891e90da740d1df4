// UART mode on the simulated board against a uart-peer on the I/O
// connector, typed at as a user would: the setup dialogue, frames of 5-8
// data bits with every parity and stop-bit length (judged by sigrok-cli's
// uart decoder on a trace of the connector pins), the error reports, the
// receive/transmit/transceive commands, open-drain drive and RTS/CTS.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "oled_picture.h"
#include "scenario_support.h"
#include "serial_trace.h"
#include "sim/devices/uart_peer.h"

namespace {

using namespace sim;
using scenario::enter;

const std::string kHizPrompt = "\r\x1b[KHiZ: ";
const std::string kPrompt = "\r\x1b[KUART: ";
// The prompt drawn after a command's last line (the echo of typing shows
// kPrompt too).
const std::string kPromptAfter = "\r\n" + kPrompt;
constexpr uint32_t kUsart3 = 0x40004800;

// What follows the echo of a line: the command's output and the prompt.
std::string answer(const std::string& shown) {
    const size_t end = shown.find("\r\n");
    return end == std::string::npos ? std::string() : shown.substr(end + 2);
}

// The serial device the bench attached first.
UartPeer& peer_of(Bench& bench) {
    auto* peer = dynamic_cast<UartPeer*>(bench.devices().attached().front()->device.get());
    if (peer == nullptr) throw std::logic_error("no uart-peer attached");
    return *peer;
}

// One frame layout, as the dialogue asks for it and as the peer and the
// decoder are told.
struct Frame {
    const char* name;
    uint32_t baud;
    unsigned bits;
    char parity;  // dialogue choice '1'..'5'
    char stop;    // dialogue choice '1'..'4'
    const char* peer;     // the peer's keys for the same frame
    const char* sigrok;   // the decoder's options for it
};

class Uart : public ::testing::TestWithParam<std::string> {
protected:
    std::unique_ptr<Bench> boot(std::vector<std::string> attach = {}) {
        Bench::Options options;
        options.firmware = GetParam();
        options.attach = std::move(attach);
        auto bench = std::make_unique<Bench>(options);
        EXPECT_TRUE(bench->run_until_console(kHizPrompt, seconds(2)));
        bench->run_until_quiet(scenario::kAnswered, seconds(2));
        bench->take_console();
        return bench;
    }
    // Enters the mode and gives the six answers (empty keeps the default);
    // returns what the dialogue showed.
    static std::string setup(Bench& bench, const std::vector<std::string>& answers) {
        std::string shown = enter(bench, "m uart\r");
        for (const std::string& a : answers) shown += enter(bench, a + "\r");
        return shown;
    }
    static std::vector<std::string> answers_for(const Frame& f, const std::string& flow = "",
                                                const std::string& drive = "") {
        return {std::to_string(f.baud), std::to_string(f.bits), std::string(1, f.parity), std::string(1, f.stop),
                flow, drive};
    }
};

std::string peer_keys(const Frame& f, const std::string& extra) {
    return "uart-peer:baud=" + std::to_string(f.baud) + "," + f.peer + (extra.empty() ? "" : "," + extra);
}

// Records the connector's Tx (pin 6) and Rx (pin 5) from now on.
struct PinTrace : scenario::SerialTrace {
    PinTrace(Bench& bench, const std::string& name)
        : SerialTrace(bench, name, bench.board().io(2), bench.board().io(1)) {}
};

TEST_P(Uart, DefaultsAndPrompts) {
    auto bench = boot();
    const std::string shown = setup(*bench, {"", "", "", "", "", ""});
    for (const char* prompt : {"baud rate in bps (1200-2000000) [115200]: ", "data bits (5-8) [8]: ",
                               "1) none\r\n2) even\r\n3) odd\r\n4) mark\r\n5) space\r\n", "parity (1,2,3,4,5) [1]: ",
                               "1) 0.5\r\n2) 1\r\n3) 1.5\r\n4) 2\r\n", "stop bits (1,2,3,4) [2]: ",
                               "1) no flow control\r\n2) RTS/CTS hardware flow control\r\n", "flow control (1,2) [1]: ",
                               "1) push-pull (3.3V)\r\n2) open-drain, with embedded pull-up resistors (2kO)\r\n"
                               "3) open-drain, with external pull-up resistors\r\n",
                               "drive mode (1,2,3) [1]: "})
        EXPECT_NE(shown.find(prompt), std::string::npos) << prompt << "\n in: " << shown;
    EXPECT_EQ(shown.substr(shown.size() - kPrompt.size()), kPrompt);
    // 115200 8N1 from APB1's 36 MHz, no flow control, enabled with TX and RX.
    EXPECT_EQ(bench->peek(kUsart3 + 0x08), 313u) << "BRR = 36 MHz / 115200, rounded";
    EXPECT_EQ(bench->peek(kUsart3 + 0x0C), (1u << 13) | (1u << 3) | (1u << 2)) << "CR1: UE TE RE, 8-bit, no parity";
    EXPECT_EQ(bench->peek(kUsart3 + 0x10) & (3u << 12), 0u) << "one stop bit";
    EXPECT_EQ(bench->peek(kUsart3 + 0x14) & (3u << 8), 0u) << "no RTS/CTS";
}

TEST_P(Uart, InvalidAnswersAskAgainSilently) {
    auto bench = boot();
    enter(*bench, "m uart\r");
    struct Step {
        const char* line;
        bool accepted;
        const char* prompt;  // the question shown afterwards
    };
    const Step steps[] = {
        {"abc", false, "baud rate in bps (1200-2000000) [115200]: "},
        {"2000001", false, "baud rate in bps (1200-2000000) [115200]: "},
        {"1199", false, "baud rate in bps (1200-2000000) [115200]: "},
        {"9600baud", true, "data bits (5-8) [8]: "},
        {"9", false, "data bits (5-8) [8]: "},
        {"x", false, "data bits (5-8) [8]: "},
        {"77", false, "data bits (5-8) [8]: "},
        {"7", true, "parity (1,2,3,4,5) [1]: "},
        {"0", false, "parity (1,2,3,4,5) [1]: "},
        {"6", false, "parity (1,2,3,4,5) [1]: "},
        {"12", false, "parity (1,2,3,4,5) [1]: "},
        {"4", true, "stop bits (1,2,3,4) [2]: "},
        {"5", false, "stop bits (1,2,3,4) [2]: "},
        {"3", true, "flow control (1,2) [1]: "},
        {"3", false, "flow control (1,2) [1]: "},
        {"help", false, "flow control (1,2) [1]: "},
        {"2", true, "drive mode (1,2,3) [1]: "},
        {"4", false, "drive mode (1,2,3) [1]: "},
    };
    for (const Step& step : steps) {
        const std::string shown = answer(enter(*bench, std::string(step.line) + "\r"));
        const std::string expected_tail = std::string("\r\x1b[K") + step.prompt;
        ASSERT_GE(shown.size(), expected_tail.size()) << step.line;
        EXPECT_EQ(shown.substr(shown.size() - expected_tail.size()), expected_tail) << "after " << step.line;
        if (!step.accepted) EXPECT_EQ(shown.find("\r\n"), std::string::npos) << "no message for " << step.line;
    }
    enter(*bench, "3\r");
    // The answers stick: 9600 7 mark 1.5 with flow control, external pull-ups.
    EXPECT_EQ(bench->peek(kUsart3 + 0x08), 3750u);
    EXPECT_EQ(bench->peek(kUsart3 + 0x10) & (3u << 12), 3u << 12) << "1.5 stop bits";
    EXPECT_EQ(bench->peek(kUsart3 + 0x14) & (3u << 8), 3u << 8) << "RTS and CTS";
    // ... and are the next dialogue's defaults.
    const std::string again = setup(*bench, {"", "", "", "", "", ""});
    for (const char* prompt : {"[9600]", "data bits (5-8) [7]", "parity (1,2,3,4,5) [4]", "stop bits (1,2,3,4) [3]",
                               "flow control (1,2) [2]", "drive mode (1,2,3) [3]"})
        EXPECT_NE(again.find(prompt), std::string::npos) << prompt;
}

TEST_P(Uart, TheScreenShowsTheModeAndItsPins) {
    for (const bool flow : {false, true}) {
        SCOPED_TRACE(flow ? "flow control" : "no flow control");
        auto bench = boot();
        oled_picture::Fonts fonts;
        ASSERT_TRUE(fonts.read(*bench));
        setup(*bench, {"", "", "", "", flow ? "2" : "", ""});
        oled_picture::Picture expected(fonts);
        expected.title_left("UART");
        expected.pinout({"GND", "5V", "3V3", "LV", "Rx", "Tx", flow ? "RTS" : "", flow ? "CTS" : "", "", ""}, true);
        EXPECT_EQ("", oled_picture::Picture::differences(bench->display(), expected.glass()));
        const std::string pinout = answer(enter(*bench, "p\r"));
        EXPECT_NE(pinout.find(flow ? "|  RTS Rx 3V3 GND|\r\n|  CTS Tx LV  5V |" : "|    Rx 3V3 GND|\r\n|    Tx LV  5V |"),
                  std::string::npos)
            << pinout;
    }
}

// The corners of data bits x parity x stop bits: a byte written reaches the
// peer intact, the peer's echo comes back with "(no error)", and sigrok
// reads both with the same settings and no complaint.
TEST_P(Uart, FramesOfEveryShapeBothWays) {
    const Frame frames[] = {
        {"8N1", 115200, 8, '1', '2', "bits=8", ""},
        {"7E1", 9600, 7, '2', '2', "bits=7,parity=even", "data_bits=7:parity=even"},
        {"7O2", 19200, 7, '3', '4', "bits=7,parity=odd,stop=2", "data_bits=7:parity=odd"},
        {"5N1.5", 1200, 5, '1', '3', "bits=5,stop=1.5", "data_bits=5:stop_bits=1.5"},
        {"6M0.5", 57600, 6, '4', '1', "bits=6,parity=mark,stop=0.5",
         "data_bits=6:parity=one:stop_bits=0.5"},
        {"8S2", 230400, 8, '5', '4', "bits=8,parity=space,stop=2", "parity=zero"},
        {"8E1", 2000000, 8, '2', '2', "bits=8,parity=even", "parity=even"},
    };
    const uint8_t value = 0xD5;  // 1101 0101: the low 5, 6 and 7 bits differ in their parity
    for (const Frame& f : frames) {
        SCOPED_TRACE(f.name);
        auto bench = boot({peer_keys(f, "echo")});
        setup(*bench, answers_for(f));
        PinTrace trace(*bench, std::string("uart_frame_") + f.name);
        const auto data = static_cast<uint8_t>(value & ((1u << f.bits) - 1));
        char expected[96];
        std::snprintf(expected, sizeof expected, "press any key to exit\r\nwrite: '%c'/0x%02x\r\nread: '%c'/0x%02x(no error)\r\n",
                      value, value, data, data);
        EXPECT_EQ(answer(enter(*bench, "a 0xd5 r\r")), expected + kPrompt);
        UartPeer& peer = peer_of(*bench);
        ASSERT_EQ(peer.received().size(), 1u);
        EXPECT_EQ(peer.received()[0].value, data);
        EXPECT_FALSE(peer.received()[0].parity_error);
        EXPECT_FALSE(peer.received()[0].framing_error);
        char decoded[64];
        std::snprintf(decoded, sizeof decoded, "uart-1: %02X\nuart-2: %02X\n", data, data);
        EXPECT_EQ(trace.decode(f.baud, f.sigrok), decoded);
    }
}

// A peer whose stop bits are as short as a receiver takes (early: frames
// back to back 9 11/16 bits apart) and one strict on the stop bits it
// receives (late): what the board reads and writes is what it is with a
// typical peer, and the peer sees no framing error.
TEST_P(Uart, PeersAtEitherEndOfTheStopBitsAReceiverTakes) {
    const Frame frames[] = {
        {"8N1", 115200, 8, '1', '2', "bits=8", ""},
        {"7O2", 19200, 7, '3', '4', "bits=7,parity=odd,stop=2", ""},
    };
    for (const Frame& f : frames) {
        std::string typical;
        for (const std::string timing : {"typical", "early", "late"}) {
            SCOPED_TRACE(std::string(f.name) + ", " + timing);
            auto bench = boot({peer_keys(f, "timing=" + timing)});
            setup(*bench, answers_for(f));
            UartPeer& peer = peer_of(*bench);
            bench->take_console();
            bench->type("r hex\r");
            ASSERT_TRUE(bench->run_until_console("press any key to exit\r\n", seconds(1)));
            peer.send("Wirrow");
            bench->run_for(milliseconds(10));
            bench->type(" ");
            ASSERT_TRUE(bench->run_until_console(kPromptAfter, seconds(1)));
            const std::string received = bench->take_console();
            const std::string shown = answer(received) + answer(enter(*bench, "a 0x55:3 \"ok\"\r"));
            EXPECT_EQ("UUUok", peer.received_text().substr(0, 5));
            for (const SerialByte& byte : peer.received()) EXPECT_FALSE(byte.framing_error || byte.parity_error);
            if (timing == "typical") {
                typical = shown;
                EXPECT_NE(std::string::npos, shown.find("57 69 72 72 6f 77 \r\n"))
                    << shown;
            } else {
                EXPECT_EQ(typical, shown);
            }
        }
    }
}

TEST_P(Uart, EachInjectedErrorIsReportedAsItsKind) {
    struct Row {
        const char* fault;
        const char* report;
        const char* decoded;  // what sigrok reads of the peer's two characters
    };
    const Row rows[] = {
        {"parity", "read: 'A'/0x41(parity error)\r\n", "uart-2: 41\nuart-2: Parity error\nuart-2: 41\n"},
        {"framing", "read: 'A'/0x41(framing error)\r\n", "uart-2: 41\nuart-2: Frame error\nuart-2: 41\n"},
        // A glitch off the bit's centre is invisible to a decoder sampling there.
        {"noise", "read: 'A'/0x41(noise error)\r\n", "uart-2: 41\nuart-2: 41\n"},
    };
    const Frame f{"7E1", 9600, 7, '2', '2', "bits=7,parity=even", "data_bits=7:parity=even"};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fault);
        auto bench = boot({peer_keys(f, std::string("errors=") + row.fault)});
        setup(*bench, answers_for(f));
        PinTrace trace(*bench, std::string("uart_error_") + row.fault);
        bench->take_console();
        bench->type("e\r");
        ASSERT_TRUE(bench->run_until_console("press any key to exit\r\nread: ", seconds(1)));
        peer_of(*bench).send("AA");
        ASSERT_TRUE(bench->run_until_console("read: 'A'/0x41(no error)\r\nread: ", seconds(1)));
        bench->type("q");
        EXPECT_TRUE(bench->run_until_console("read: \r\n" + kPrompt, seconds(1)));
        const std::string shown = bench->take_console();
        EXPECT_NE(shown.find(std::string(row.report) + "read: 'A'/0x41(no error)"), std::string::npos)
            << shown;
        EXPECT_EQ(trace.decode(f.baud, f.sigrok), row.decoded);
        // The key ended the command: the mode's commands answer again.
        EXPECT_EQ(answer(enter(*bench, "a 0x41\r")), "press any key to exit\r\nwrite: 'A'/0x41\r\n" + kPrompt);
    }
}

TEST_P(Uart, ReceiveShowsCharactersHexOrBinary) {
    struct Row {
        const char* name;
        const char* peer;
        std::vector<std::string> answers;
        const char* command;
        uint16_t sent;
        const char* shown;
    };
    const Row rows[] = {
        {"plain", "uart-peer:baud=115200", {"", "", "", "", "", ""}, "r\r", 'A', "A"},
        {"hex", "uart-peer:baud=115200", {"", "", "", "", "", ""}, "r hex\r", 'A', "41 "},
        {"bin", "uart-peer:baud=115200", {"", "", "", "", "", ""}, "r b\r", 'A', "01000001 "},
        // 7 data bits, even parity: 0xC1 is 'A' with its parity bit set.
        {"7E hex", "uart-peer:baud=115200", {"", "7", "2", "", "", ""}, "r h\r", 0xC1, "41 "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto bench = boot({row.peer});
        setup(*bench, row.answers);
        bench->take_console();
        bench->type(row.command);
        ASSERT_TRUE(bench->run_until_console("press any key to exit\r\n", seconds(1)));
        peer_of(*bench).send(std::string(1, static_cast<char>(row.sent)));
        peer_of(*bench).send(std::string(1, static_cast<char>(row.sent)));
        bench->run_for(milliseconds(5));
        bench->type(" ");
        ASSERT_TRUE(bench->run_until_console(kPromptAfter, seconds(1)));
        EXPECT_EQ(answer(bench->take_console()),
                  "press any key to exit\r\n" + std::string(row.shown) + row.shown + "\r\n" + kPrompt);
    }
    auto bench = boot();
    setup(*bench, {"", "", "", "", "", ""});
    EXPECT_EQ(answer(enter(*bench, "r octal\r")), "malformed argument\r\n" + kPrompt);
}

TEST_P(Uart, TransmitAndActionWrites) {
    auto bench = boot({"uart-peer:baud=115200"});
    setup(*bench, {"", "", "", "", "", ""});
    UartPeer& peer = peer_of(*bench);
    EXPECT_EQ(answer(enter(*bench, "t\r")), "press any key to exit\r\n\r\n" + kPrompt) << "CR LF, no extra newline";
    EXPECT_EQ(peer.received_text(), "\r\n");
    peer.clear_received();
    EXPECT_EQ(answer(enter(*bench, "t hello\r")), "press any key to exit\r\nhello\r\n" + kPrompt);
    EXPECT_EQ(peer.received_text(), "hello");
    peer.clear_received();
    // A value above 255 writes its low byte; quoted text goes out in order.
    EXPECT_EQ(answer(enter(*bench, "a 0x141 321 \"hi\":2\r")),
              "press any key to exit\r\nwrite: 'A'/0x41\r\nwrite: 'A'/0x41\r\nwrite: 'h'/0x68\r\nwrite: 'i'/0x69\r\n"
              "write: 'h'/0x68\r\nwrite: 'i'/0x69\r\n" +
                  kPrompt);
    EXPECT_EQ(peer.received_text(), "AAhihi");
    EXPECT_EQ(answer(enter(*bench, "a 0x12, 0x34\r")), "malformed action(s)\r\n" + kPrompt);
    EXPECT_EQ(answer(enter(*bench, "a x\r")), "malformed action(s)\r\n" + kPrompt);
    EXPECT_EQ(peer.received_text(), "AAhihi") << "nothing of a malformed string goes out";
    EXPECT_EQ(answer(enter(*bench, "a u:20 m:2\r")), "press any key to exit\r\nwait for 20 us\r\nwait for 2 ms\r\n" + kPrompt);
    EXPECT_EQ(answer(enter(*bench, "a\r")),
              "available actions (separated by space or ,):\r\n0\twrite decimal value\r\n0x0\twrite hexadecimal value\r\n"
              "0b0\twrite binary value\r\n\"a\"/'a'\twrite ASCII characters\r\nr\tread value\r\nu/m\twait 1 us/ms\r\n"
              ":n\trepeat action n times\r\n" +
                  kPrompt);
}

// A key ends every wait for the bus: pending reads report at once, writes
// are dropped, and the key is used up.
TEST_P(Uart, AKeyEndsEveryWait) {
    auto bench = boot({"uart-peer:baud=115200,flow=rtscts"});
    setup(*bench, {"", "", "", "", "2", ""});
    peer_of(*bench).set_ready(false);
    bench->take_console();
    bench->type("a r:2 0x41 0x42 0x43\r");
    ASSERT_TRUE(bench->run_until_console("press any key to exit\r\nread: ", seconds(1)));
    bench->run_for(milliseconds(20));
    bench->type("k");
    ASSERT_TRUE(bench->run_until_console(kPromptAfter, seconds(1)));
    // The key ends the first read and with it the repetition; 0x41 waits in
    // the data register for CTS; the other two are dropped.
    EXPECT_EQ(answer(bench->take_console()),
              "press any key to exit\r\nread: \r\nwrite: 'A'/0x41\r\n" + kPrompt);
    EXPECT_EQ(answer(enter(*bench, "a r\r")).substr(0, 29), "press any key to exit\r\nread: ")
        << "the key was removed from the queue";
    bench->type("k");
    bench->run_until_quiet(scenario::kAnswered, seconds(1));
}

TEST_P(Uart, FlowControlHoldsEachSide) {
    auto bench = boot({"uart-peer:baud=115200,flow=rtscts"});
    setup(*bench, {"", "", "", "", "2", ""});
    UartPeer& peer = peer_of(*bench);
    // The peer not ready: the board's byte waits, and goes once it is.
    peer.set_ready(false);
    bench->take_console();
    bench->type("a 0x41\r");
    ASSERT_TRUE(bench->run_until_console(kPromptAfter, seconds(1)));
    bench->run_for(milliseconds(5));
    EXPECT_EQ(peer.received_text(), "");
    peer.set_ready(true);
    bench->run_for(milliseconds(1));
    EXPECT_EQ(peer.received_text(), "A");
    // The board not reading: its RTS holds the peer after one character,
    // so nothing is lost to an overrun.
    peer.send("xyz");
    bench->run_for(milliseconds(5));
    EXPECT_FALSE(peer.drained());
    EXPECT_EQ(answer(enter(*bench, "a r:3\r")),
              "press any key to exit\r\nread: 'x'/0x78(no error)\r\nread: 'y'/0x79(no error)\r\n"
              "read: 'z'/0x7a(no error)\r\n" +
                  kPrompt);
}

TEST_P(Uart, TransceiveEndsAfterFiveEscapes) {
    auto bench = boot({"uart-peer:baud=115200,echo"});
    setup(*bench, {"", "", "", "", "", ""});
    bench->take_console();
    bench->type("x\r");
    ASSERT_TRUE(bench->run_until_console("press 5 times escape to exit\r\n", seconds(1)));
    const std::string keys = "\x1b\x1b\x1b\x1b" "a" "\x1b\x1b\x1b\x1b\x1b";
    bench->type(keys);
    ASSERT_TRUE(bench->run_until_console(kPromptAfter, seconds(1)));
    // Every key but the last escape went out; the echo is shown.
    EXPECT_EQ(peer_of(*bench).received_text(), keys.substr(0, 9));
    EXPECT_EQ(answer(bench->take_console()), "press 5 times escape to exit\r\n" + keys.substr(0, 9) + "\r\n" + kPrompt);
}

TEST_P(Uart, OpenDrainWithEmbeddedPullupsIdlesAtLv) {
    auto bench = boot({"uart-peer:baud=9600,levels=lv,echo"});
    const std::string shown = setup(*bench, {"9600", "", "", "", "", "2"});
    EXPECT_NE(shown.find("use LV to set pull-up voltage\r\n"), std::string::npos);
    enter(*bench, "LV 2.5\r");
    EXPECT_TRUE(bench->board().pullups_on());
    const double lv = bench->rail(Rail::lv);
    EXPECT_NEAR(lv, 2.5, 0.1);
    EXPECT_NEAR(bench->voltage("IO2"), lv, 0.05) << "TX idles at LV";
    EXPECT_NEAR(bench->voltage("IO1"), lv, 0.05) << "RX idles at LV";
    EXPECT_EQ(answer(enter(*bench, "a 'A' r\r")),
              "press any key to exit\r\nwrite: 'A'/0x41\r\nread: 'A'/0x41(no error)\r\n" + kPrompt);
    enter(*bench, "q\r");
    EXPECT_FALSE(bench->board().pullups_on()) << "leaving the mode switches them off";
}

TEST_P(Uart, OverrunWhenTheLoopIsNotReading) {
    // The peer sends its text as soon as the board's TX comes up; nobody
    // reads, so only the first character is kept.
    auto bench = boot({"uart-peer:baud=115200,send=hello"});
    setup(*bench, {"", "", "", "", "", ""});
    bench->run_for(milliseconds(5));
    EXPECT_NE(bench->peek(kUsart3) & (1u << 3), 0u) << "ORE";
    EXPECT_EQ(answer(enter(*bench, "a r\r")), "press any key to exit\r\nread: 'h'/0x68(no error)\r\n" + kPrompt);
    // receive keeps up with a paced stream.
    bench->take_console();
    bench->type("r\r");
    ASSERT_TRUE(bench->run_until_console("press any key to exit\r\n", seconds(1)));
    peer_of(*bench).poke();
    bench->run_for(milliseconds(2));
    bench->type(" ");
    ASSERT_TRUE(bench->run_until_console(kPromptAfter, seconds(1)));
    EXPECT_EQ(answer(bench->take_console()), "press any key to exit\r\nhello\r\n" + kPrompt);
}

// The README's first UART session, typed into wirrow-sim.
TEST(UartFromTheReadme, EchoOfAWrittenA) {
    int status = 0;
    const std::string out = scenario::run_command(
        "printf 'm uart\\r9600\\r\\r\\r\\r\\r\\r\\ra 0x41 r\\r' | " + scenario::kSimulator +
            " --attach uart-peer:baud=9600,echo --linger 200",
        status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("write: 'A'/0x41\r\nread: 'A'/0x41(no error)\r\n"), std::string::npos) << out;
}

// "image": the board image itself on the emulated core.
INSTANTIATE_TEST_SUITE_P(Firmware, Uart, ::testing::Values(scenario::kFirmware, std::string(WIRROW_BOARD_IMAGE)),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return info.index == 0 ? std::string("host") : std::string("image");
                         });

}  // namespace
