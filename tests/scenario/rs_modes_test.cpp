// The RS-232 and RS-485/422 modes on the simulated board, typed at as a user
// would, against the rs232-peer and rs485-peer on the RS/CAN connector: the
// dialogues and their bounds, frames of 8 and 9 bits with and without
// parity (the peers read the line side, sigrok's uart decoder USART2's
// pins), the report formats, RTS/CTS holding transmission, the RS-485
// driver's window around each character and the responder answering
// without contention, the light flavour's refusal and the transceivers off
// after the mode is left.
#include <gtest/gtest.h>

#include <cstdio>
#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "oled_picture.h"
#include "scenario_support.h"
#include "serial_trace.h"
#include "sim/devices/rs232_peer.h"
#include "sim/devices/rs485_peer.h"

namespace {

using namespace sim;
using scenario::enter;
using scenario::pin_config;
using scenario::pin_output;

// The prompt starts with a carriage return and the erase-to-end-of-line sequence, which is part of
// what the tests compare. It is a std::string so that expected outputs can be built with + and its
// size can be used to cut off a tail.
const std::string kRs232Prompt = "\r\x1b[KRS-232: ";
const std::string kRs485Prompt = "\r\x1b[KRS-485/422: ";
// Base address of USART2 in the STM32F1 memory map. The tests peek at BRR (+0x08), CR1 (+0x0C),
// CR2 (+0x10) and CR3 (+0x14).
constexpr uint32_t kUsart2 = 0x40004400;
// A pin's four configuration bits in the STM32F1 port registers: CNF 01 with MODE 00 is a floating
// input, which is also the reset state.
constexpr uint32_t kFloatingInput = 0x4;

// What follows the echo of a line: the command's output and the prompt.
std::string answer(const std::string& shown) {
    // Only the first line end is searched for, so later lines of the output stay in the result.
    // Text without any line end gives an empty string.
    const size_t end = shown.find("\r\n");
    return end == std::string::npos ? std::string() : shown.substr(end + 2);
}

// Needs a bench started with at least one attached device, since front() of an empty list is
// undefined. A device of another type throws, which fails the test at once. The device belongs to
// the bench, so the reference must not outlive it.
template <typename Peer>
Peer& first_device(Bench& bench) {
    auto* peer = dynamic_cast<Peer*>(bench.devices().attached().front()->device.get());
    if (peer == nullptr) throw std::logic_error("not the peer expected");
    return *peer;
}

class RsModes : public scenario::Scenario {
protected:
    // Boots a board and discards everything printed up to the first quiet moment, so that what a
    // test takes from the console later was caused by its own typing.
    std::unique_ptr<Bench> start(std::vector<std::string> attach = {}, Flavour flavour = Flavour::full) {
        Bench::Options options;
        options.attach = std::move(attach);
        options.flavour = flavour;
        auto bench = boot(options);
        bench->run_until_quiet(scenario::kAnswered, seconds(2));
        bench->take_console();
        return bench;
    }
    // Enters `mode` and gives the answers; returns what the dialogue showed.
    static std::string setup(Bench& bench, const std::string& mode, const std::vector<std::string>& answers) {
        // An empty answer is a bare return and accepts the default shown. RS-232 asks five
        // questions and RS-485/422 four; with fewer answers the dialogue stays open at the next
        // question, and the next thing typed is taken as its answer.
        std::string shown = enter(bench, "m " + mode + "\r");
        for (const std::string& a : answers) shown += enter(bench, a + "\r");
        return shown;
    }
    // Both transceiver halves off: PC14 enables the driver when high, PC13 enables the receiver
    // when low.
    static bool rs485_idle(Bench& bench) { return !pin_output(bench, "PC14") && pin_output(bench, "PC13"); }
};

TEST_P(RsModes, DialoguesTheirDefaultsAndBounds) {
    auto bench = start();
    // Five bare returns take each default, so the register checks below describe 115200 bps, 8
    // data bits, no parity, 0.5 stop bits as choice 1 and no flow control.
    std::string shown = setup(*bench, "rs232", {"", "", "", "", ""});
    for (const char* prompt :
         {"baud rate in bps (550-2000000) [115200]: ", "data bits (8-9) [8]: ", "1) none\r\n2) even\r\n3) odd\r\n",
          "parity (1,2,3) [1]: ", "1) 0.5\r\n2) 1\r\n3) 1.5\r\n4) 2\r\n", "stop bits (1,2,3,4) [1]: ",
          "1) no flow control\r\n2) RTS/CTS hardware flow control\r\n", "flow control (1,2) [1]: "})
        EXPECT_NE(shown.find(prompt), std::string::npos) << prompt << "\n in: " << shown;
    EXPECT_EQ(shown.substr(shown.size() - kRs232Prompt.size()), kRs232Prompt);
    // 36000000 / 115200 = 312.5, so a divider that truncated would give 312 and fail here.
    EXPECT_EQ(bench->peek(kUsart2 + 0x08), 313u) << "BRR = 36 MHz / 115200, rounded";
    // The whole register is compared, not a mask, so a stray parity, word length or interrupt
    // enable bit fails the check too.
    EXPECT_EQ(bench->peek(kUsart2 + 0x0C), (1u << 13) | (1u << 3) | (1u << 2)) << "UE TE RE, 8-bit, no parity";
    EXPECT_EQ(bench->peek(kUsart2 + 0x14) & (3u << 8), 0u) << "no RTS/CTS";
    // PB5 low and PC15 high is the RS-232 transceiver switched on; after the mode is left both
    // levels are the opposite.
    EXPECT_FALSE(pin_output(*bench, "PB5"));
    EXPECT_TRUE(pin_output(*bench, "PC15"));
    EXPECT_TRUE(bench->board().rs232()->drivers_on() && bench->board().rs232()->receivers_on());

    enter(*bench, "m rs232\r");
    struct Step {
        const char* line;
        bool accepted;
        const char* prompt;  // the question shown afterwards
    };
    // The rows are one continuous dialogue, so their order matters. A refused line must bring the
    // same question back, an accepted one the next question. 549 and 2000001 lie just outside the
    // bounds; "9 bits" passes on its leading number, while "22" is refused and not read as a 2.
    const Step steps[] = {
        {"549", false, "baud rate in bps (550-2000000) [115200]: "},
        {"2000001", false, "baud rate in bps (550-2000000) [115200]: "},
        {"abc", false, "baud rate in bps (550-2000000) [115200]: "},
        {"550", true, "data bits (8-9) [8]: "},
        {"7", false, "data bits (8-9) [8]: "},
        {"9 bits", true, "parity (1,2,3) [1]: "},
        {"4", false, "parity (1,2,3) [1]: "},
        {"22", false, "parity (1,2,3) [1]: "},
        {"3", true, "stop bits (1,2,3,4) [1]: "},
        {"5", false, "stop bits (1,2,3,4) [1]: "},
        {"4", true, "flow control (1,2) [1]: "},
        {"help", false, "flow control (1,2) [1]: "},
    };
    for (const Step& step : steps) {
        const std::string out = answer(enter(*bench, std::string(step.line) + "\r"));
        const std::string tail = std::string("\r\x1b[K") + step.prompt;
        // Guards the subtraction in the next line, which would wrap around if the output were
        // shorter than the expected tail.
        ASSERT_GE(out.size(), tail.size()) << step.line;
        EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << "after " << step.line;
        // After an accepted answer a menu may precede the next question, so line ends are only
        // ruled out for refused ones.
        if (!step.accepted) EXPECT_EQ(out.find("\r\n"), std::string::npos) << "no message for " << step.line;
    }
    // This answers the last question, flow control, and completes the dialogue; the registers are
    // read after it.
    enter(*bench, "2\r");
    // 36000000 / 550 = 65454.5, rounded to 65455, which still fits the 16-bit divider. At 549 bps
    // it would be 65574 and no longer fit, hence the lower bound of the baud rate.
    EXPECT_EQ(bench->peek(kUsart2 + 0x08), 65455u) << "550 bps: the divider's top end";
    // 0x1600 is bits 12, 10 and 9 of CR1: M for the 9-bit word, PCE for parity and PS for odd.
    EXPECT_EQ(bench->peek(kUsart2 + 0x0C) & 0x1600u, 0x1600u) << "9-bit word, parity on, odd";
    // The field is not the menu's number: choice 4 is stored as 2 in the STOP bits.
    EXPECT_EQ(bench->peek(kUsart2 + 0x10) & (3u << 12), 2u << 12) << "2 stop bits";
    EXPECT_EQ(bench->peek(kUsart2 + 0x14) & (3u << 8), 3u << 8) << "RTS and CTS";
    // The answers are the next dialogue's defaults; the stop bits show as
    // their number, not their choice.
    shown = setup(*bench, "rs232", {"", "", "", ""});
    for (const char* prompt : {"[550]", "data bits (8-9) [9]", "parity (1,2,3) [3]", "stop bits (1,2,3,4) [2.0]",
                               "flow control (1,2) [2]"})
        EXPECT_NE(shown.find(prompt), std::string::npos) << prompt;
    enter(*bench, "\x04");  // out of the dialogue

    // RS-485/422: the same questions without flow control; its own settings.
    shown = setup(*bench, "rs485", {"", "", "", ""});
    EXPECT_NE(shown.find("baud rate in bps (550-2000000) [115200]: "), std::string::npos);
    EXPECT_NE(shown.find("stop bits (1,2,3,4) [1]: "), std::string::npos);
    EXPECT_EQ(shown.find("flow control"), std::string::npos);
    EXPECT_EQ(shown.substr(shown.size() - kRs485Prompt.size()), kRs485Prompt);
    EXPECT_EQ(bench->peek(kUsart2 + 0x08), 313u);
    EXPECT_TRUE(rs485_idle(*bench));
    EXPECT_FALSE(bench->board().rs232()->drivers_on()) << "the RS-232 transceiver went off on leaving its mode";
}

TEST_P(RsModes, TheScreenAndThePinoutShowTheRsCanConnector) {
    struct Case {
        const char* mode;
        std::vector<std::string> answers;
        const char* title;
        // The labels alternate between the connector's two rows, each running from right to left.
        // Entries 0, 2, 4, 6 and 8 are the upper row, so HV, Rx, Tx, RTS, CTS here appears as "CTS
        // RTS Tx Rx HV" in the box; an empty string is a pin without a label.
        std::array<const char*, 10> picture;
        const char* box;
    };
    const Case cases[] = {
        {"rs232", {"", "", "", "", ""}, "RS-232", {"HV", "GND", "Rx", "3V3", "Tx", "", "", "", "", ""},
         "+----------+\r\n|  Tx Rx HV|\r\n"},
        {"rs232", {"", "", "", "", "2"}, "RS-232", {"HV", "GND", "Rx", "3V3", "Tx", "", "RTS", "", "CTS", ""},
         "|CTS RTS Tx Rx HV|\r\n"},
        {"rs485", {"", "", "", ""}, "RS-485/422", {"HV", "GND", "", "3V3", "A", "", "B", "", "", ""},
         "| B A  HV|\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box);
        // A new board for each case, so that every dialogue starts from the same defaults and the
        // "2" of one case is not the next one's default.
        auto bench = start();
        oled_picture::Fonts fonts;
        ASSERT_TRUE(fonts.read(*bench));
        setup(*bench, c.mode, c.answers);
        oled_picture::Picture expected(fonts);
        expected.title_left(c.title);
        expected.pinout(c.picture, false);
        // differences() gives an empty string when the two pictures agree; otherwise its text ends
        // up in the failure message.
        EXPECT_EQ("", oled_picture::Picture::differences(bench->display(), expected.glass()));
        const std::string pinout = answer(enter(*bench, "p\r"));
        EXPECT_NE(pinout.find(std::string("RS/CAN connector pinout:\r\n")), std::string::npos) << pinout;
        EXPECT_NE(pinout.find(c.box), std::string::npos) << pinout;
        // The lower rows carry only supplies and ground, so they are the same in all three cases.
        EXPECT_NE(pinout.find("|      3V3 GND|\r\n|      LV  5V |"), std::string::npos) << pinout;
    }
}

// Word length x parity: what the write and the read report, what the peer
// read on the line, and what sigrok reads on USART2's pins.
TEST_P(RsModes, FramesAndReportsOfEveryWordLength) {
    struct Frame {
        const char* name;
        std::vector<std::string> answers;
        const char* peer;
        const char* action;
        const char* report;
        uint16_t on_line;  // the data bits the peer received (and echoed)
        const char* sigrok;
    };
    // The word length counts the parity bit. 8 bits with even parity leave 7 for data, so 0xc1
    // goes out as 0x41; 9 bits with odd parity leave 8, so 0x1d5 goes out as 0xd5. Only 9 bits
    // without parity carry all of 0x141, and the report then has four hex digits. The peer is
    // therefore set to the data bits alone.
    const Frame frames[] = {
        {"8N1", {"", "", "", "", ""}, "", "a 0x41 r", "write: 'A'/0x41\r\nread: 'A'/0x41 (no error)\r\n", 0x41, ""},
        {"8E1", {"", "8", "2", "", ""}, "bits=7,parity=even", "a 0xc1 r",
         "write: 'A'/0x41\r\nread: 'A'/0x41 (no error)\r\n", 0x41, "data_bits=7:parity=even"},
        {"9N1", {"", "9", "", "", ""}, "bits=9", "a 0x141 r", "write: 'A'/0x0141\r\nread: 'A'/0x0141 (no error)\r\n",
         0x141, "data_bits=9"},
        {"9O2", {"57600", "9", "3", "4", ""}, "baud=57600,bits=8,parity=odd,stop=2", "a 0x1d5 r",
         "write: '\xd5'/0xd5\r\nread: '\xd5'/0xd5 (no error)\r\n", 0xd5, "parity=odd:stop_bits=2"},
    };
    for (const Frame& f : frames) {
        SCOPED_TRACE(f.name);
        // The comma is added only when settings follow, giving "rs232-peer:echo" or, for example,
        // "rs232-peer:echo,bits=9".
        const std::string keys = std::string("rs232-peer:echo") + (f.peer[0] ? "," : "") + f.peer;
        auto bench = start({keys});
        setup(*bench, "rs232", f.answers);
        // PA2 is the board's transmit pin and PA3 its receive pin. The trace has to exist before
        // the action is typed, or the frames would be missed.
        scenario::SerialTrace trace(*bench, std::string("rs232_frame_") + f.name, bench->board().net("PA2"),
                                    bench->board().net("PA3"));
        EXPECT_EQ(answer(enter(*bench, std::string(f.action) + "\r")),
                  "press any key to exit\r\n" + std::string(f.report) + kRs232Prompt);
        const auto& peer = first_device<Rs232Peer>(*bench);
        ASSERT_EQ(peer.received().size(), 1u);
        EXPECT_EQ(peer.received()[0].value, f.on_line);
        EXPECT_FALSE(peer.received()[0].parity_error || peer.received()[0].framing_error);
        char decoded[64];
        // The peer echoes, so both pins must decode to the same value. The width is two hex digits
        // up to 0xFF and three above: 0x41 gives "41", 0x141 gives "141".
        std::snprintf(decoded, sizeof decoded, "uart-1: %0*X\nuart-2: %0*X\n", f.on_line > 0xFF ? 3 : 2, f.on_line,
                      f.on_line > 0xFF ? 3 : 2, f.on_line);
        // An empty baud answer stands for the dialogue's default, which the decoder needs as a
        // number.
        const uint32_t baud = f.answers[0].empty() ? 115200 : std::stoul(f.answers[0]);
        EXPECT_EQ(trace.decode(baud, f.sigrok), decoded);
    }
}

TEST_P(RsModes, ReceiveFormatsAndErrorReports) {
    struct Case {
        std::vector<std::string> answers;
        const char* peer;
        const char* command;
        const char* shown;
    };
    // The number of digits follows the data bits without parity. With 7 bits 'A' is "1000001" or
    // "41", with 9 bits "001000001" or "041". Without a format the character itself is shown, with
    // no space after it.
    const Case cases[] = {
        {{"", "8", "2", "", ""}, "bits=7,parity=even", "r bin", "1000001 "},
        {{"", "8", "2", "", ""}, "bits=7,parity=even", "r hex", "41 "},
        {{"", "9", "", "", ""}, "bits=9", "r hex", "041 "},
        {{"", "9", "", "", ""}, "bits=9", "r bin", "001000001 "},
        {{"", "", "", "", ""}, "", "r", "A"},
        // "read: " came before the character.
        {{"", "8", "2", "", ""}, "bits=7,parity=even,errors=parity", "a r", "'A'/0x41 (parity error)\r\n"},
        {{"", "", "", "", ""}, "errors=framing", "a r", "'A'/0x41 (framing error)\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.peer);
        const std::string keys = std::string("rs232-peer") + (c.peer[0] ? ":" : "") + c.peer;
        auto bench = start({keys});
        setup(*bench, "rs232", c.answers);
        // Typed without enter(), because the read must still be waiting when the peer sends its
        // character.
        bench->type(std::string(c.command) + "\r");
        ASSERT_TRUE(bench->run_until_console("press any key to exit\r\n", seconds(1)));
        // Lets the read begin and flushes its opening text, so that the next console output starts
        // with the received character.
        bench->run_for(milliseconds(2));
        bench->take_console();
        first_device<Rs232Peer>(*bench).engine().send("A");
        bench->run_for(milliseconds(2));
        const std::string shown = bench->take_console();
        // Only the beginning is compared; what follows, such as the prompt after a finished read,
        // does not matter here.
        EXPECT_EQ(shown.substr(0, std::string(c.shown).size()), c.shown);
        enter(*bench, " ");
    }
}

TEST_P(RsModes, FlowControlHoldsTransmissionWhileThePeerWithholdsCts) {
    auto bench = start({"rs232-peer:cts=hold"});
    setup(*bench, "rs232", {"", "", "", "", "2"});
    auto& peer = first_device<Rs232Peer>(*bench);
    bench->type("t hello\r");
    bench->run_until_typed(seconds(1));
    // Five characters of ten bits take about 0.43 ms at 115200 bps, so 20 ms of silence means they
    // are being held and are not just late.
    bench->run_for(milliseconds(20));
    EXPECT_TRUE(peer.received().empty()) << "sent although the peer withholds clear-to-send";
    peer.hold_cts(false);
    ASSERT_TRUE(bench->run_until([&] { return peer.received().size() == 5; }, milliseconds(10)));
    EXPECT_EQ(peer.received_text(), "hello");
    bench->run_until_quiet(scenario::kAnswered, seconds(1));
    EXPECT_NE(bench->take_console().find("press any key to exit\r\nhello\r\n" + kRs232Prompt), std::string::npos);
    // Without flow control on the board the peer's CTS changes nothing.
    peer.hold_cts(true);
    // The "1" must be given explicitly: the earlier answer "2" has become the default, and a bare
    // return would keep flow control on.
    setup(*bench, "rs232", {"", "", "", "", "1"});
    enter(*bench, "t hi\r");
    // The peer's text accumulates over the whole test, so the "hello" of the first part is still
    // in front.
    EXPECT_EQ(peer.received_text(), "hellohi");
}

// The other way round: the board deasserts RTS while a character waits
// unread, so a stream sent while the board is busy arrives whole once it
// reads.
TEST_P(RsModes, FlowControlHoldsThePeerWhileTheBoardIsNotReading) {
    // The run without flow control is the counter-check: it shows that the same stream is damaged
    // when nothing holds the peer back.
    for (const bool flow : {true, false}) {
        SCOPED_TRACE(flow ? "RTS/CTS" : "no flow control");
        auto bench = start({flow ? "rs232-peer:flow=rtscts,send=hello" : "rs232-peer:send=hello"});
        setup(*bench, "rs232", {"", "", "", "", flow ? "2" : "1"});
        auto& peer = first_device<Rs232Peer>(*bench);
        bench->run_for(milliseconds(5));
        // drained() tells whether the peer has sent all it had. Without flow control the five
        // characters are gone well within the 5 ms, although nobody has read them.
        EXPECT_EQ(peer.engine().drained(), !flow) << "with flow control the peer waits for RTS";
        bench->type("r\r");
        ASSERT_TRUE(bench->run_until_console("press any key to exit\r\n", seconds(1)));
        bench->run_for(milliseconds(2));
        const bool whole = bench->take_console().find("press any key to exit\r\nhello") != std::string::npos;
        EXPECT_EQ(whole, flow) << "without flow control the board's USART overruns";
        EXPECT_TRUE(peer.engine().drained());
        enter(*bench, " ");
    }
}

// The driver is on from just before each start bit until the last stop bit
// has left, and off before the write's report; the receiver only while a
// read waits.
TEST_P(RsModes, Rs485DriverEnableWindowAroundEachCharacter) {
    auto bench = start({"rs485-peer:turnaround=2"});
    setup(*bench, "rs485", {"", "", "", ""});
    ASSERT_TRUE(rs485_idle(*bench));
    std::vector<std::pair<Time, bool>> de, tx;
    Net& de_net = bench->board().net("PC14");
    Net& tx_net = bench->board().net("PA2");
    // Only real level changes are recorded, so each driver window is exactly two entries, rising
    // then falling.
    const size_t de_id = de_net.on_change([&](const Net& n) {
        if (de.empty() || de.back().second != n.level()) de.emplace_back(bench->now(), n.level());
    });
    const size_t tx_id = tx_net.on_change([&](const Net& n) {
        if (tx.empty() || tx.back().second != n.level()) tx.emplace_back(bench->now(), n.level());
    });
    std::vector<Time> reports;
    bench->on_console_byte([&](uint8_t c) {
        // Each report "write: ..." holds one 'w', and neither the typed command nor the exit hint
        // contains any, so the k-th entry is the time of the k-th report. Other wording in the
        // command or the output could break this count.
        if (c == 'w') reports.push_back(bench->now());
    });
    const std::string out = answer(enter(*bench, "a 0x55 0x0f\r"));
    // The listeners hold references to local variables that are destroyed before the bench is, so
    // they are detached as soon as the recording is complete.
    de_net.remove_listener(de_id);
    tx_net.remove_listener(tx_id);
    bench->on_console_byte({});
    EXPECT_EQ(out, "press any key to exit\r\nwrite: 'U'/0x55\r\nwrite: '\x0f'/0x0f\r\n" + kRs485Prompt);
    const Time bit = cycles_to_time(1, 115200);
    ASSERT_EQ(de.size(), 4u) << "one window a character";
    ASSERT_GE(tx.size(), 2u);
    for (unsigned k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        // Entries 0 and 1 are the first character's window, 2 and 3 the second's.
        const Time on = de[2 * k].first, off = de[2 * k + 1].first;
        ASSERT_TRUE(de[2 * k].second && !de[2 * k + 1].second);
        // The frame's edges inside the window: its start bit after DE rose,
        // its end (the last edge, then the stop bit) before DE fell.
        Time first = 0, last = 0;
        // Picks the transmit edges inside this window; a first of 0 means none was found yet,
        // which the assertion after the loop rejects.
        for (const auto& [t, level] : tx)
            if (t >= on && t <= off) {
                if (first == 0) first = t;
                last = t;
            }
        ASSERT_NE(first, 0u);
        EXPECT_LT(on, first);
        EXPECT_LT(first - on, bit) << "the driver comes on just before the start bit";
        // Start bit, eight data bits and stop bit make ten bit times, about 87 microseconds. The
        // end has to be calculated, since the stop bit has the idle line's level and leaves no
        // edge when it ends.
        const Time frame_end = first + 10 * bit;
        // A sixteenth of a bit, about half a microsecond, is allowed as tolerance.
        EXPECT_GE(off + bit / 16, frame_end) << "the driver stayed on to the end of the stop bit";
        EXPECT_LT(off, frame_end + 2 * bit) << "and went off within the peer's turnaround";
        EXPECT_GT(last, first);
        ASSERT_GT(reports.size(), k);
        EXPECT_LT(off, reports[k]) << "off before the report line is printed";
    }
    EXPECT_TRUE(rs485_idle(*bench));
}

TEST_P(RsModes, Rs485TalksToAResponderWithoutContention) {
    auto bench = start({"rs485-peer:turnaround=2"});
    setup(*bench, "rs485", {"", "", "", ""});
    auto& peer = first_device<Rs485Peer>(*bench);
    // A write and the answer to it, twice.
    EXPECT_EQ(answer(enter(*bench, "a 0x41 r 0x42 r\r")),
              "press any key to exit\r\nwrite: 'A'/0x41\r\nread: 'A'/0x41 (no error)\r\nwrite: 'B'/0x42\r\n"
              "read: 'B'/0x42 (no error)\r\n" + kRs485Prompt);
    EXPECT_TRUE(rs485_idle(*bench));
    // transmit one character: the answer comes back to a deaf adapter.
    EXPECT_EQ(answer(enter(*bench, "t Z\r")), "press any key to exit\r\nZ\r\n" + kRs485Prompt);
    EXPECT_EQ(peer.received_text(), "ABZ");
    // Three answers show that the peer did reply to the Z as well, although nothing of that reply
    // was printed.
    EXPECT_EQ(peer.answers().size(), 3u);
    EXPECT_TRUE(rs485_idle(*bench));
    // receive: what the peer sends unasked.
    bench->type("r hex\r");
    ASSERT_TRUE(bench->run_until_console("press any key to exit\r\n", seconds(1)));
    bench->run_for(milliseconds(1));
    EXPECT_FALSE(pin_output(*bench, "PC13")) << "listening";
    bench->take_console();
    peer.send("hi");
    bench->run_for(milliseconds(1));
    EXPECT_EQ(bench->take_console(), "68 69 ");
    enter(*bench, " ");
    EXPECT_TRUE(rs485_idle(*bench));
    // Checked last so that it covers the writes, the transmit and the receive above together.
    EXPECT_TRUE(peer.contentions().empty()) << peer.contentions().size() << " bits driven by both sides";
}

// The receiver listens after a write only while a read follows in the same
// line, and goes off only between frames: the reply to a line's last write
// is never left half-received for the next line's read to report as a
// fragment, whatever the peer answers and however soon.
TEST_P(RsModes, Rs485AnswersNobodyReadsLeaveNoFragments) {
    const struct {
        const char* peer;
        const char* first;       // the line whose answer nobody reads (all of it)
        const char* first_shown;
    } cases[] = {
        {"rs485-peer", "a 0x41", "write: 'A'/0x41\r\n"},
        {"rs485-peer:turnaround=1", "a 0x41", "write: 'A'/0x41\r\n"},
        {"rs485-peer:reply=OK", "a 0x41 r", "write: 'A'/0x41\r\nread: 'O'/0x4f (no error)\r\n"},
        {"rs485-peer:reply=OK,turnaround=1", "a 0x41 r", "write: 'A'/0x41\r\nread: 'O'/0x4f (no error)\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.peer) + ": " + c.first);
        auto bench = start({c.peer});
        setup(*bench, "rs485", {"", "", "", ""});
        auto& peer = first_device<Rs485Peer>(*bench);
        EXPECT_EQ(answer(enter(*bench, std::string(c.first) + "\r")),
                  "press any key to exit\r\n" + std::string(c.first_shown) + kRs485Prompt);
        bench->run_for(milliseconds(5));  // every answer long over
        EXPECT_TRUE(rs485_idle(*bench));
        // Nothing is left over: the next read waits until a key ends it.
        bench->take_console();
        bench->type("a r\r");
        ASSERT_TRUE(bench->run_until_console("read: ", seconds(1)));
        bench->run_for(milliseconds(20));
        bench->type(" ");
        ASSERT_TRUE(bench->run_until_console(kRs485Prompt, seconds(1)));
        EXPECT_EQ(answer(bench->take_console()), "press any key to exit\r\nread: \r\n" + kRs485Prompt);
        EXPECT_TRUE(peer.contentions().empty()) << peer.contentions().size() << " bits driven by both sides";
    }
}

// Peers whose stop bits are as short as a receiver takes (early) or that
// are strict on the stop bits they receive (late, which catches a driver
// switched off before the end of the stop bit): an exchange and a burst
// read back to back give what they give with typical peers, and the peer
// sees no framing error.
TEST_P(RsModes, PeersAtEitherEndOfTheStopBitsAReceiverTakes) {
    struct Mode {
        const char* mode;
        const char* peer;
        const std::string& prompt;
    } modes[] = {{"rs232", "rs232-peer:echo", kRs232Prompt}, {"rs485", "rs485-peer:turnaround=2", kRs485Prompt}};
    for (const Mode& m : modes) {
        std::string typical;
        for (const std::string timing : {"typical", "early", "late"}) {
            SCOPED_TRACE(std::string(m.mode) + ", " + timing);
            auto bench = start({std::string(m.peer) + ",timing=" + timing});
            setup(*bench, m.mode, {"", "", "", "", ""});
            std::string shown = answer(enter(*bench, "a 0x41 r 0x42 r\r"));
            bench->take_console();
            bench->type("r hex\r");
            ASSERT_TRUE(bench->run_until_console("press any key to exit\r\n", seconds(1)));
            bench->run_for(milliseconds(1));
            if (std::string(m.mode) == "rs232") {
                first_device<Rs232Peer>(*bench).engine().send("Wirrow");
            } else {
                first_device<Rs485Peer>(*bench).send("Wirrow");
            }
            bench->run_for(milliseconds(5));
            bench->type(" ");
            ASSERT_TRUE(bench->run_until_console("\r\n" + m.prompt, seconds(1)));
            shown += answer(bench->take_console());
            const std::vector<SerialByte> received = std::string(m.mode) == "rs232"
                                                         ? first_device<Rs232Peer>(*bench).received()
                                                         : first_device<Rs485Peer>(*bench).received();
            ASSERT_GE(received.size(), 2u);
            for (const SerialByte& byte : received) EXPECT_FALSE(byte.framing_error || byte.parity_error);
            if (timing == "typical") {
                typical = shown;
                EXPECT_NE(std::string::npos, shown.find("read: 'B'/0x42 (no error)")) << shown;
                EXPECT_NE(std::string::npos, shown.find("57 69 72 72 6f 77 ")) << shown;
            } else {
                EXPECT_EQ(typical, shown);
            }
        }
    }
}

// In transceive the adapter hears the responder's answers but never its own
// characters: its receiver is off while it talks.
TEST_P(RsModes, Rs485TransceiveNeverHearsItself) {
    // The reply is a letter that is never typed, so any character of the adapter's own that it
    // heard would stand out among the z's.
    auto bench = start({"rs485-peer:turnaround=2,reply=z"});
    setup(*bench, "rs485", {"", "", "", ""});
    auto& peer = first_device<Rs485Peer>(*bench);
    bench->type("x\r");
    ASSERT_TRUE(bench->run_until_console("press 5 times escape to exit\r\n", seconds(1)));
    bench->take_console();
    bench->type("abc");
    bench->run_until_typed(seconds(1));
    bench->run_for(milliseconds(5));
    EXPECT_EQ(bench->take_console(), "zzz");
    EXPECT_EQ(peer.received_text(), "abc");
    // The fifth escape ends the mode and is not sent. With "abc" before them the four others make
    // the seven characters counted below.
    bench->type("\x1b\x1b\x1b\x1b\x1b");
    bench->run_until_typed(seconds(1));
    bench->run_until_quiet(scenario::kAnswered, seconds(1));
    EXPECT_EQ(bench->take_console(), "zzzz\r\n" + kRs485Prompt) << "four escapes sent, each answered";
    EXPECT_EQ(peer.received().size(), 7u);
    EXPECT_TRUE(peer.contentions().empty());
    EXPECT_TRUE(rs485_idle(*bench));
}

TEST_P(RsModes, TheLightFlavourRefusesBothModes) {
    auto bench = start({}, Flavour::light);
    for (const char* mode : {"rs232", "rs485"}) {
        EXPECT_EQ(answer(enter(*bench, std::string("m ") + mode + "\r")),
                  "mode only available for Wirrow full\r\n" + scenario::kPrompt)
            << mode;
    }
    // Without a name the command lists the modes, and the refused ones must not be offered there
    // either.
    const std::string list = answer(enter(*bench, "m\r"));
    EXPECT_EQ(list.find("rs232"), std::string::npos);
    EXPECT_EQ(list.find("rs485"), std::string::npos);
    EXPECT_EQ(pin_config(*bench, "PA2"), kFloatingInput) << "left as reset made it";
}

TEST_P(RsModes, LeavingAModeSwitchesItsTransceiverOffAndFloatsUsart2) {
    struct Case {
        const char* mode;
        std::vector<std::string> answers;
    };
    // RS-232 is set up with flow control so that RTS and CTS are in use as well and have to be
    // released.
    const Case cases[] = {{"rs232", {"", "", "", "", "2"}}, {"rs485", {"", "", "", ""}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        auto bench = start();
        setup(*bench, c.mode, c.answers);
        enter(*bench, "q\r");
        // The levels opposite to those of the running RS-232 mode; they are expected after leaving
        // either mode.
        EXPECT_TRUE(pin_output(*bench, "PB5"));
        EXPECT_FALSE(pin_output(*bench, "PC15"));
        EXPECT_TRUE(rs485_idle(*bench));
        // USART2's CTS, RTS, TX and RX pins, in this order.
        for (const char* pin : {"PA0", "PA1", "PA2", "PA3"}) EXPECT_EQ(pin_config(*bench, pin), kFloatingInput) << pin;
        Rs232Transceiver& rs232 = *bench->board().rs232();
        Rs485Transceiver& rs485 = *bench->board().rs485();
        EXPECT_FALSE(rs232.drivers_on() || rs232.receivers_on() || rs485.driver_on() || rs485.receiver_on());
        // RCC's APB1ENR register, where bit 17 is USART2EN.
        EXPECT_EQ(bench->peek(0x4002101C) & (1u << 17), 0u) << "USART2's clock off";
    }
}

// The README's RS-485/422 session, typed into wirrow-sim.
TEST_P(RsModes, TheReadmeSessionAgainstAResponder) {
    // The image is named only when the test runs with the board build; otherwise the simulator is
    // started without the option.
    const std::string image = firmware() == scenario::kBoardImage ? " --image " + firmware() : "";
    int status = 0;
    // The doubled backslashes leave the \r for the shell's printf to turn into carriage returns.
    // The first one ends the mode command and the next four accept the defaults of the four
    // questions.
    const std::string out = scenario::run_command(
        "printf 'm rs485\\r\\r\\r\\r\\ra 0x41 r\\r' | " + scenario::kSimulator + image +
            " --attach rs485-peer:turnaround=4 --linger 200",
        status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("write: 'A'/0x41\r\nread: 'A'/0x41 (no error)\r\n"), std::string::npos) << out;
}

}  // namespace

// TEST_P only defines the test bodies; they run once the suite is instantiated with its
// parameters, which is done here.
WIRROW_SCENARIO_ON_BOTH_BUILDS(RsModes);
