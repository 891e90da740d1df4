// SPI mode on the simulated board, typed at as a user would, with devices
// on the I/O connector: the setup dialogue, the connector labels, the slave
// select line, a 25-series flash (ID, page program with the busy bit polled,
// erase, writes without write enable), a loopback in every mode, bit order
// and frame width, the 3-wire device on the bidirectional line, open-drain
// drive, and a key press ending a wait. What went over the wire is judged by
// sigrok-cli's spi decoder (stacked with spiflash for the flash) on a VCD
// trace of CS#, SCK, MOSI and MISO.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include "scenario_support.h"
#include "sim/devices/spi_3wire.h"
#include "sim/devices/spi_flash.h"
#include "sim/kernel/vcd_writer.h"
#include "tests/model/net_log.h"

namespace {

using namespace sim;
using scenario::enter;
using wirrow_test::NetLog;

const std::string kSpiPrompt = "\r\x1b[KSPI: ";

constexpr uint32_t kSpi2Cr1 = 0x40003800;
constexpr uint32_t kMstr = 1u << 2, kSpe = 1u << 6, kSsi = 1u << 8, kSsm = 1u << 9, kBidiOe = 1u << 14,
                   kBidiMode = 1u << 15;

// The answers of one dialogue, in the order of the questions; "" keeps the
// value shown.
struct Answers {
    std::string duplex = "", frequency = "", width = "", order = "", mode = "", drive = "";
};

// One `action` line with a trace of the bus around it.
struct Traced {
    std::string console;
    std::string vcd;
};

struct Words {
    std::vector<unsigned> mosi, miso;
    std::string raw;
};

class SpiMode : public scenario::Scenario {
protected:
    void SetUp() override {
        bench_ = boot();
        bench_->run_until_quiet(scenario::kAnswered, seconds(2));
    }
    void TearDown() override {
        bench_.reset();
        for (const auto& path : traces_) std::remove(path.c_str());
    }

    Net& cs() { return bench_->board().net("PB12"); }
    Net& sck() { return bench_->board().net("PB13"); }
    Net& miso() { return bench_->board().net("PB14"); }
    Net& mosi() { return bench_->board().net("PB15"); }

    // The devices on their default pins: the SPI mode's CS#, SCK, MOSI, MISO.
    SpiFlash& attach_flash() { return bench_->attach<SpiFlash>("spiflash"); }
    void attach_loopback() { bench_->attach("spi-loopback"); }
    Spi3Wire& attach_three_wire() { return bench_->attach<Spi3Wire>("spi-3wire"); }

    // Enters SPI mode and answers every question; returns what the console showed.
    std::string configure(const Answers& s) {
        std::string shown = enter(*bench_, "m spi\r");
        for (const std::string* answer : {&s.duplex, &s.frequency, &s.width, &s.order, &s.mode, &s.drive})
            shown += enter(*bench_, *answer + "\r");
        return shown;
    }

    // Runs one line (its "\r" is the Enter) and records the bus meanwhile.
    Traced traced(const std::string& line, Time timeout = seconds(5)) {
        const std::string path = ::testing::TempDir() + "spi_" + std::to_string(::getpid()) + "_" +
                                 std::to_string(traces_.size()) + ".vcd";
        traces_.push_back(path);
        Traced t;
        t.vcd = path;
        {
            VcdWriter trace(bench_->scheduler(), path);
            trace.add(cs(), "CS");
            trace.add(sck(), "SCK");
            trace.add(mosi(), "MOSI");
            trace.add(miso(), "MISO");
            // The trace starts with the Enter and ends with the fresh prompt.
            bench_->type(line.substr(0, line.find('\r')));
            bench_->run_until_typed(seconds(2));
            bench_->run_until_quiet(milliseconds(20), seconds(1));
            bench_->take_console();
            EXPECT_TRUE(trace.start());
            bench_->type("\r");
            EXPECT_TRUE(bench_->run_until_console(kSpiPrompt, timeout));
            t.console = bench_->take_console();
            trace.finish(microseconds(10));
        }
        return t;
    }

    // The words sigrok's spi decoder sees, with the mode, bit order and
    // width given; `miso` false decodes the data line alone.
    static Words decode(const std::string& vcd, unsigned mode, bool lsb_first, unsigned bits, bool with_miso = true) {
        Words w;
        const std::string decoder = std::string("spi:clk=SCK:mosi=MOSI") + (with_miso ? ":miso=MISO" : "") +
                                    ":cs=CS:cpol=" + std::to_string(mode >> 1) + ":cpha=" + std::to_string(mode & 1) +
                                    ":bitorder=" + (lsb_first ? "lsb-first" : "msb-first") +
                                    ":wordsize=" + std::to_string(bits);
        for (const char* row : {"mosi-data", "miso-data"}) {
            if (!with_miso && std::string(row) == "miso-data") break;
            int status = 0;
            const std::string out = scenario::run_command(
                "sigrok-cli -i " + vcd + " -I vcd -P " + decoder + " -A spi=" + row + " --protocol-decoder-samplenum",
                status);
            EXPECT_EQ(0, status) << "sigrok-cli is needed (Debian package sigrok-cli): " << out;
            EXPECT_EQ(std::string::npos, out.find("arning")) << out;
            std::vector<std::pair<long, unsigned>> items;
            const std::regex line_re(R"((\d+)-\d+ spi-1: ([0-9A-Fa-f]+))");
            for (std::sregex_iterator it(out.begin(), out.end(), line_re), end; it != end; ++it)
                items.emplace_back(std::stol((*it)[1]), static_cast<unsigned>(std::stoul((*it)[2], nullptr, 16)));
            std::stable_sort(items.begin(), items.end());
            auto& words = std::string(row) == "mosi-data" ? w.mosi : w.miso;
            for (const auto& [at, value] : items) words.push_back(value);
            w.raw += out;
        }
        return w;
    }

    // The annotations of the spiflash decoder stacked on spi (mode 0).
    static std::string flash_decode(const std::string& vcd) {
        int status = 0;
        const std::string out = scenario::run_command(
            "sigrok-cli -i " + vcd +
                " -I vcd -P spi:clk=SCK:mosi=MOSI:miso=MISO:cs=CS,spiflash -A spiflash --protocol-decoder-samplenum",
            status);
        EXPECT_EQ(0, status) << out;
        EXPECT_EQ(std::string::npos, out.find("arning")) << out;
        return out;
    }

    // "read: 0x.." values of a console text, in order.
    static std::vector<unsigned> reads(const std::string& console) {
        std::vector<unsigned> out;
        const std::regex re(R"(read: 0x([0-9a-f]+)\r\n)");
        for (std::sregex_iterator it(console.begin(), console.end(), re), end; it != end; ++it)
            out.push_back(static_cast<unsigned>(std::stoul((*it)[1], nullptr, 16)));
        return out;
    }

    std::unique_ptr<Bench> bench_;
    std::vector<std::string> traces_;
};

TEST_P(SpiMode, DefaultsThroughTheDialogue) {
    const std::string shown = configure({});
    const std::string expected_lists[] = {
        "1) full-duplex\r\n2) bidirectional\r\n",
        "1) 18000 kHz\r\n2) 9000 kHz\r\n3) 4500 kHz\r\n4) 2250 kHz\r\n5) 1125 kHz\r\n6) 562 kHz\r\n7) 281 kHz\r\n"
        "8) 140 kHz\r\n",
        "1) most significant bit first\r\n2) least significant bit first\r\n",
        "1) mode 0 (clock polarity: idle low, clock phase: sample data on rising edge)\r\n"
        "2) mode 1 (clock polarity: idle low, clock phase: sample data on falling edge)\r\n"
        "3) mode 2 (clock polarity: idle high, clock phase: sample data on falling edge)\r\n"
        "4) mode 3 (clock polarity: idle high, clock phase: sample data on rising edge)\r\n",
        "1) push-pull (3.3V)\r\n2) open-drain, with embedded pull-up resistors (2kO)\r\n"
        "3) open-drain, with external pull-up resistors\r\n",
    };
    for (const std::string& list : expected_lists) EXPECT_NE(std::string::npos, shown.find(list)) << list;
    for (const char* question : {"duplex mode (1,2) [1]", "frequency (1-8) [2]", "data frame width in bits (8,16) [8]",
                                 "data frame bit order (1,2) [1]", "mode (1,2,3,4) [1]", "drive mode (1,2,3) [1]"})
        EXPECT_NE(std::string::npos, shown.find(std::string("\r\x1b[K") + question + ": ")) << question;
    EXPECT_EQ(kSpiPrompt, shown.substr(shown.size() - kSpiPrompt.size()));
    EXPECT_EQ(std::string::npos, shown.find("use LV"));
    // 9 MHz, 8-bit, MSB first, mode 0, master with software slave select.
    EXPECT_EQ(kMstr | kSpe | kSsi | kSsm | (1u << 3), bench_->peek(kSpi2Cr1));
    // SS a push-pull output, SCK and MOSI alternate push-pull, MISO a floating input.
    for (const auto& [pin, config] : std::vector<std::pair<std::string, uint32_t>>{
             {"PB12", 0x3}, {"PB13", 0xB}, {"PB14", 0x4}, {"PB15", 0xB}})
        EXPECT_EQ(config, scenario::pin_config(*bench_, pin)) << pin;
    EXPECT_TRUE(cs().level()) << "slave deselected after the set-up";
    const std::string pinout = enter(*bench_, "pinout\r");
    for (const char* label : {"MISO", "SCK", "MOSI", "SS"}) EXPECT_NE(std::string::npos, pinout.find(label)) << pinout;
}

TEST_P(SpiMode, DialogueAsksAgainOnInvalidAnswers) {
    struct Case {
        std::string question;  // prompt shown while the answer is pending
        std::vector<std::string> refused;
        std::string accepted;
        std::string next;  // the prompt after the accepted answer
    };
    const Case cases[] = {
        {"duplex mode (1,2) [1]", {"0", "3", "11", "x", " 1"}, "1", "frequency (1-8) [2]"},
        {"frequency (1-8) [2]", {"0", "9", "10", "a"}, "1", "data frame width in bits (8,16) [8]"},
        {"data frame width in bits (8,16) [8]", {"12", "7", "016", "x8"}, "08", "data frame bit order (1,2) [1]"},
        {"data frame bit order (1,2) [1]", {"3", "12"}, "2", "mode (1,2,3,4) [1]"},
        {"mode (1,2,3,4) [1]", {"0", "5", "44"}, "4", "drive mode (1,2,3) [1]"},
    };
    enter(*bench_, "m spi\r");
    for (const Case& c : cases) {
        for (const std::string& answer : c.refused) {
            // Nothing printed: the question is drawn again, once.
            const std::string shown = enter(*bench_, answer + "\r");
            const std::string question = "\r\x1b[K" + c.question + ": ";
            EXPECT_EQ(question, shown.substr(shown.find("\r\n") + 2)) << answer;
        }
        const std::string shown = enter(*bench_, c.accepted + "\r");
        EXPECT_NE(std::string::npos, shown.find("\r\x1b[K" + c.next + ": ")) << c.accepted << ": " << shown;
    }
    EXPECT_NE(std::string::npos, enter(*bench_, "1\r").find(kSpiPrompt));
    EXPECT_EQ(kMstr | kSpe | kSsi | kSsm | (1u << 7) | 3u, bench_->peek(kSpi2Cr1)) << "18 MHz, LSB first, mode 3";
    // The answers are the next dialogue's defaults.
    std::string again = enter(*bench_, "m spi\r");
    again += enter(*bench_, "\r");
    again += enter(*bench_, "\r");
    EXPECT_NE(std::string::npos, again.find("frequency (1-8) [1]")) << again;
    EXPECT_NE(std::string::npos, again.find("data frame width in bits (8,16) [8]"));
}

TEST_P(SpiMode, JedecIdReadWithSlaveSelectAroundIt) {
    attach_flash();
    configure({});
    NetLog select(cs(), bench_->scheduler());
    const Traced t = traced("a [ 0x9f r:3 ]\r");
    EXPECT_NE(std::string::npos,
              t.console.find("select slave\r\nwrite: 0x9f\r\nread: 0x00\r\nwrite: 0xff\r\nread: 0xef\r\n"
                             "write: 0xff\r\nread: 0x40\r\nwrite: 0xff\r\nread: 0x14\r\nde-select slave\r\n"))
        << t.console;
    ASSERT_EQ(2u, select.edges().size()) << "low once, high again";
    EXPECT_FALSE(select.edges()[0].second);
    EXPECT_TRUE(select.edges()[1].second);
    const Words w = decode(t.vcd, 0, false, 8);
    EXPECT_EQ((std::vector<unsigned>{0x9F, 0xFF, 0xFF, 0xFF}), w.mosi) << w.raw;
    EXPECT_EQ((std::vector<unsigned>{0x00, 0xEF, 0x40, 0x14}), w.miso) << w.raw;
    const std::string flash = flash_decode(t.vcd);
    EXPECT_NE(std::string::npos, flash.find("Command: Read identification (RDID)")) << flash;
    EXPECT_NE(std::string::npos, flash.find("Manufacturer ID: 0xef")) << flash;
    // Every transfer waits for the one before: each frame is a whole byte
    // with CS# low, and between the action commands CS# stays as "]" left it.
    EXPECT_TRUE(cs().level());
}

// The lexical forms every mode shares, plus "[" and "]": what is sent, and
// what is refused before anything reaches the bus.
TEST_P(SpiMode, ActionFormsAndTheirValues) {
    attach_loopback();
    configure({});
    const struct {
        const char* actions;
        std::vector<unsigned> sent;  // empty: refused as malformed
    } cases[] = {
        {"0", {0x00}},       {"00", {0x00}},           {"007", {0x07}},           {"0x1F", {0x1F}},
        {"0b101", {0x05}},   {"255", {0xFF}},          {"0x1234", {0x34}},        {"'a,b'", {'a', ',', 'b'}},
        {"\"hi\":2", {'h', 'i', 'h', 'i'}}, {"x10:3", {0x10, 0x10, 0x10}}, {"r:0", {}},
        {"0a", {}},          {"x", {}},                {"b102", {}},              {"0x", {}},
        {"12a", {}},         {"[0x9f", {}},            {"rr", {}},                {"0x12, 0x34", {}},
        {"\"abc", {}},      {"R", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.actions);
        NetLog clock(sck(), bench_->scheduler());
        const std::string shown = enter(*bench_, std::string("a ") + c.actions + "\r");
        const bool refused = c.sent.empty() && std::string(c.actions) != "r:0";
        EXPECT_EQ(refused, shown.find("malformed action(s)\r\n") != std::string::npos) << shown;
        EXPECT_EQ(c.sent, reads(shown)) << shown;
        EXPECT_EQ(c.sent.size() * 16, clock.edges().size()) << "nothing on the bus for a malformed string";
    }
    const std::string help = enter(*bench_, "a\r");
    EXPECT_NE(std::string::npos,
              help.find("available actions (separated by space or ,):\r\n[/]\tselect/deselect slave\r\n"
                        "0\twrite decimal value\r\n0x0\twrite hexadecimal value\r\n0b0\twrite binary value\r\n"
                        "\"a\"/'a'\twrite ASCII characters\r\nr\tread value\r\nu/m\twait 1 us/ms\r\n"
                        ":n\trepeat action n times\r\n"))
        << help;
}

// The command and the first ID byte share the first frame.
TEST_P(SpiMode, SixteenBitFramesCarryTwoFlashBytes) {
    attach_flash();
    configure({.width = "16"});
    const Traced t = traced("a [ 0x9f00 r ]\r");
    EXPECT_NE(std::string::npos, t.console.find("write: 0x9f00\r\nread: 0x00ef\r\nwrite: 0xffff\r\nread: 0x4014\r\n"))
        << t.console;
    const Words w = decode(t.vcd, 0, false, 16);
    EXPECT_EQ((std::vector<unsigned>{0x9F00, 0xFFFF}), w.mosi) << w.raw;
    EXPECT_EQ((std::vector<unsigned>{0x00EF, 0x4014}), w.miso) << w.raw;
}

TEST_P(SpiMode, PageProgramPolledThenReadBackEraseAndWritesWithoutEnable) {
    SpiFlash& flash = attach_flash();
    configure({});
    // Without write enable the part ignores the program.
    traced("a [ 0x02 0 1 0 0x55 ]\r");
    EXPECT_EQ(0xFF, flash.memory()[0x100]);

    // From 0x1FF: "a" ends the page, "bc" wrap to its start.
    const Traced program = traced("a [ 0x06 ] [ 0x02 0 1 0xff \"abc\" ] [ 0x05 r:3 ]\r");
    // Polled in one select: done within the console lines' time, latch cleared.
    EXPECT_EQ(0x00u, reads(program.console).back()) << program.console;
    const Traced back = traced("a [ 0x03 0 1 0 r:3 ] [ 0x03 0 1 0xff r ]\r");
    const auto values = reads(back.console);
    ASSERT_EQ(12u, values.size()) << back.console;
    EXPECT_EQ((std::vector<unsigned>{'b', 'c', 0xFF}), std::vector<unsigned>(values.begin() + 4, values.begin() + 7));
    EXPECT_EQ('a', values.back());
    std::string decoded = flash_decode(program.vcd);
    for (const char* command : {"Write enable (WREN)", "Page program (PP)", "Read status register (RDSR)"})
        EXPECT_NE(std::string::npos, decoded.find(command)) << command << "\n" << decoded;
    decoded = flash_decode(back.vcd);
    EXPECT_NE(std::string::npos, decoded.find("Read data (READ)")) << decoded;

    // Sector erase: busy with the latch set for its 45 ms, polled around a wait.
    const Traced erase = traced("a [ 0x06 ] [ 0x20 0 0 0 ] [ 0x05 r m:50 r ]\r");
    const auto status = reads(erase.console);
    ASSERT_EQ(1u + 4u + 3u, status.size()) << erase.console;
    EXPECT_EQ((std::vector<unsigned>{0x03, 0x00}), std::vector<unsigned>(status.end() - 2, status.end()));
    EXPECT_EQ(0xFF, flash.memory()[0x1FF]);
    EXPECT_EQ(0xFF, flash.memory()[0x100]);
    EXPECT_NE(std::string::npos, flash_decode(erase.vcd).find("Sector erase (SE)"));
}

// A flash at either end of its data sheet's windows, at the fastest
// clock: output valid at the shifting edge or 8 ns after it; program and
// erase busy for their typical times (early: no data sheet gives shorter
// ones) or their maxima (late: 3 ms and 400 ms), which the polls show.
TEST_P(SpiMode, FlashAtEitherEndOfItsWindows) {
    struct Case {
        const char* timing;
        std::vector<unsigned> erase_polls;  // at once, after 50 ms, after 450 ms
    } cases[] = {
        {"early", {0x03, 0x00, 0x00}},
        {"late", {0x03, 0x03, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timing);
        bench_ = boot();
        bench_->run_until_quiet(scenario::kAnswered, seconds(2));
        bench_->attach(std::string("spiflash:timing=") + c.timing);
        configure({.frequency = "1"});
        // The values read by one line, run to its prompt (waits included).
        const auto run = [&](const std::string& line) {
            bench_->type(line);
            bench_->run_until_typed(seconds(2));
            bench_->run_until_quiet(milliseconds(20), seconds(1));
            bench_->take_console();
            bench_->type("\r");
            EXPECT_TRUE(bench_->run_until_console(kSpiPrompt, seconds(2))) << line;
            return reads(bench_->take_console());
        };
        // In full duplex every byte written reads one too: the reads that
        // count are the last ones.
        const auto last = [](const std::vector<unsigned>& values, size_t n) {
            return values.size() < n ? values : std::vector<unsigned>(values.end() - n, values.end());
        };
        EXPECT_EQ((std::vector<unsigned>{0xEF, 0x40, 0x14}), last(run("a [ 0x9f r:3 ]"), 3));
        EXPECT_EQ((std::vector<unsigned>{0x03, 0x00}), last(run("a [ 0x06 ] [ 0x02 0 1 0 0x11 0x22 ] [ 0x05 r m:4 r ]"), 2))
            << "busy, then done within 4 ms";
        EXPECT_EQ((std::vector<unsigned>{0x11, 0x22}), last(run("a [ 0x03 0 1 0 r:2 ]"), 2));
        EXPECT_EQ(c.erase_polls, last(run("a [ 0x06 ] [ 0x20 0 0 0 ] [ 0x05 r m:50 r m:400 r ]"), 3));
        EXPECT_EQ((std::vector<unsigned>{0xFF, 0xFF}), last(run("a [ 0x03 0 1 0 r:2 ]"), 2));
    }
}

struct ModeCase {
    unsigned mode;
    bool lsb_first;
    unsigned bits;
};

TEST_P(SpiMode, EveryModeBitOrderAndWidthJudgedBySigrok) {
    const ModeCase cases[] = {{0, false, 8}, {1, true, 8},  {2, false, 16}, {3, true, 16},
                              {1, false, 16}, {2, true, 8}, {3, false, 8},  {0, true, 16}};
    attach_loopback();
    for (const ModeCase& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + (c.lsb_first ? " lsb " : " msb ") + std::to_string(c.bits));
        configure({.frequency = "3", .width = std::to_string(c.bits), .order = c.lsb_first ? "2" : "1",
                   .mode = std::to_string(c.mode + 1)});
        EXPECT_EQ(c.mode >= 2, sck().level()) << "clock idles at its polarity";
        const Traced t = traced("a [ 0x1234 0b1 0x8001 \"A\" r ]\r");
        const unsigned mask = c.bits == 8 ? 0xFF : 0xFFFF;
        const std::vector<unsigned> sent{0x1234u & mask, 1, 0x8001u & mask, 'A', mask};
        const Words w = decode(t.vcd, c.mode, c.lsb_first, c.bits);
        EXPECT_EQ(sent, w.mosi) << w.raw;
        EXPECT_EQ(sent, w.miso) << w.raw;
        EXPECT_EQ(sent, reads(t.console)) << t.console;
    }
}

TEST_P(SpiMode, BidirectionalLineWithTheThreeWireDevice) {
    Spi3Wire& device = attach_three_wire();
    const std::string shown = configure({.duplex = "2", .mode = "4"});
    EXPECT_EQ(kMstr | kSpe | kSsi | kSsm | (1u << 3) | 3u | kBidiMode | kBidiOe, bench_->peek(kSpi2Cr1));
    // Nothing on MISO's pin; MOSI is the data line.
    EXPECT_EQ(0x4u, scenario::pin_config(*bench_, "PB14")) << "MISO's pin left floating";
    const std::string pinout = enter(*bench_, "pinout\r");
    EXPECT_NE(std::string::npos, pinout.find("MOSIMISO")) << pinout;
    EXPECT_EQ(pinout.find("MISO"), pinout.rfind("MISO")) << "only in MOSIMISO: " << pinout;

    // The data line never has two drivers: every level on it is a clean one.
    double worst = 3.3;
    const size_t watch = mosi().on_change([&](const Net& n) {
        if (!n.floating()) worst = std::min(worst, std::abs(n.voltage() - 1.65));
    });
    const Traced write = traced("a [ 0x10 0xa5 0x3c ]\r");
    EXPECT_EQ(std::string::npos, write.console.find("read:")) << write.console;
    EXPECT_NE(std::string::npos, write.console.find("write: 0xa5\r\nwrite: 0x3c\r\n"));
    EXPECT_EQ(0xA5, device.registers()[0x10]);
    EXPECT_EQ(0x3C, device.registers()[0x11]);
    const Traced read = traced("a [ 0x80 r ] [ 0x90 r r ]\r");
    EXPECT_EQ((std::vector<unsigned>{Spi3Wire::kIdValue, 0xA5, 0x3C}), reads(read.console)) << read.console;
    const Traced again = traced("a [ 0x90 r:2 ]\r");
    EXPECT_EQ((std::vector<unsigned>{0xA5, 0x3C}), reads(again.console)) << again.console;
    mosi().remove_listener(watch);
    EXPECT_GT(worst, 1.5) << "a level between the rails: two drivers on the line";
    const Words w = decode(again.vcd, 3, false, 8, false);
    EXPECT_EQ((std::vector<unsigned>{0x90, 0xA5, 0x3C}), w.mosi) << w.raw;
}

TEST_P(SpiMode, BidirectionalReadsExactlyOneFrameAtEveryFrequency) {
    // The receiving master clocks for as long as SPE is set: a read that
    // stops it too soon gets no frame (a stale byte), too late two.
    Spi3Wire& device = attach_three_wire();
    device.registers()[0x20] = 0xC6;
    device.registers()[0x21] = 0x5B;
    for (unsigned frequency = 1; frequency <= 8; ++frequency) {
        SCOPED_TRACE("frequency " + std::to_string(frequency));
        configure({.duplex = "2", .frequency = std::to_string(frequency), .mode = "4"});
        const Traced t = traced("a [ 0xa0 r:2 ] [ 0x80 r ]\r");
        EXPECT_EQ((std::vector<unsigned>{0xC6, 0x5B, Spi3Wire::kIdValue}), reads(t.console)) << t.console;
        const Words w = decode(t.vcd, 3, false, 8, false);
        EXPECT_EQ((std::vector<unsigned>{0xA0, 0xC6, 0x5B, 0x80, Spi3Wire::kIdValue}), w.mosi) << w.raw;
    }
}

TEST_P(SpiMode, OpenDrainWithEmbeddedPullups) {
    attach_flash();
    const std::string shown = configure({.drive = "2"});
    EXPECT_NE(std::string::npos, shown.find("use LV to set pull-up voltage\r\n")) << shown;
    // SS an open-drain output, SCK and MOSI alternate open-drain.
    for (const auto& [pin, config] :
         std::vector<std::pair<std::string, uint32_t>>{{"PB12", 0x7}, {"PB13", 0xF}, {"PB15", 0xF}})
        EXPECT_EQ(config, scenario::pin_config(*bench_, pin)) << pin;
    EXPECT_TRUE(bench_->board().pullups_on());
    enter(*bench_, "LV 3.3\r");
    const Traced t = traced("a [ 0x9f r:3 ]\r");
    const auto values = reads(t.console);
    ASSERT_EQ(4u, values.size()) << t.console;
    EXPECT_EQ((std::vector<unsigned>{0xEF, 0x40, 0x14}), std::vector<unsigned>(values.begin() + 1, values.end()));
    enter(*bench_, "m hiz\r");
    EXPECT_FALSE(bench_->board().pullups_on()) << "the exit switches them off";
}

// SPI2 losing its clock mid-session (RCC_APB1ENR.SPI2EN cleared: every
// register then reads 0): each wait for TXE, RXNE or the end of BSY runs
// out, and the mode says so instead of printing a stale or made-up frame.
TEST_P(SpiMode, ADeadPeripheralGivesErrorsNeverData) {
    constexpr uint32_t kRccApb1enr = 0x4002101C, kSpi2en = 1u << 14;
    const struct {
        const char* duplex;
        const char* line;
        const char* shown;
    } cases[] = {
        {"1", "a 0x41", "write: 0x41 (error)\r\n"},
        {"1", "a r", "write: 0xff (error)\r\n"},
        {"2", "a r", "read: (error)\r\n"},
        {"2", "a 0x41", "write: 0x41 (error)\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.duplex) + " " + c.line);
        configure({.duplex = c.duplex});
        Stm32f103& mcu = bench_->board().mcu();
        const uint32_t enabled = bench_->peek(kRccApb1enr);
        ASSERT_TRUE(mcu.write(kRccApb1enr, enabled & ~kSpi2en, 4));
        const std::string shown = enter(*bench_, std::string(c.line) + "\r");
        EXPECT_NE(std::string::npos, shown.find(c.shown)) << shown;
        EXPECT_EQ(std::string::npos, shown.find("read: 0x")) << shown;
        ASSERT_TRUE(mcu.write(kRccApb1enr, enabled, 4));
    }
}

// Not a timed test: prints the bus's share of a 256-byte read at 18 MHz.
TEST_P(SpiMode, LongReadSckDuty) {
    SpiFlash& flash = attach_flash();
    for (size_t i = 0; i < 256; ++i) flash.memory()[i] = static_cast<uint8_t>(i);
    configure({.frequency = "1"});
    NetLog clock(sck(), bench_->scheduler());
    const Traced t = traced("a [ 0x03 0 0 0 r:256 ]\r", seconds(10));
    const auto values = reads(t.console);
    ASSERT_EQ(260u, values.size());
    for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(i, values[4 + i]);
    const auto rising = clock.rising();
    ASSERT_EQ(260u * 8, rising.size());
    const Time period = rising[1] - rising[0];
    const double bus = to_seconds(period * rising.size());
    const double elapsed = to_seconds(rising.back() - rising.front() + period);
    std::printf("SCK %.1f MHz, 260 frames: bus %.2f us of %.2f us elapsed, duty %.3f %%\n", 1e-6 / to_seconds(period),
                bus * 1e6, elapsed * 1e6, 100.0 * bus / elapsed);
    RecordProperty("sck_duty_percent", std::to_string(100.0 * bus / elapsed));
    const Words w = decode(t.vcd, 0, false, 8);
    ASSERT_EQ(260u, w.miso.size());
    for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(i, w.miso[4 + i]);
}

WIRROW_SCENARIO_ON_BOTH_BUILDS(SpiMode);

}  // namespace
