// The serial flasher protocol of SPI mode's `serprog` command, spoken byte
// by byte as a flash programmer does, on the UART console and over USB,
// with a 25-series flash on the connector: the queries and their answers,
// SPI operations that read, program and erase, the frequency and the pins,
// and what a broken or vanishing programmer leaves (nothing on the flash,
// the protocol in step, the prompt back, the mode's settings restored).
// On both builds.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scenario_support.h"
#include "sim/devices/spi_flash.h"
#include "usb_support.h"

namespace {

using namespace sim;
using scenario::enter;
using Link = Bench::Options::Link;

constexpr uint32_t kSpi2Cr1 = 0x40003800;
const std::string kAck = "\x06", kNak = "\x15";

std::string bytes(std::initializer_list<unsigned> values) {
    std::string s;
    for (unsigned v : values) s.push_back(static_cast<char>(v));
    return s;
}

std::string le(uint32_t value, unsigned count) {
    std::string s;
    for (unsigned i = 0; i < count; ++i) s.push_back(static_cast<char>(value >> (8 * i)));
    return s;
}

// O_SPIOP: the bytes to write, how many to read back.
std::string spi_op(const std::string& write, uint32_t read) {
    return "\x13" + le(static_cast<uint32_t>(write.size()), 3) + le(read, 3) + write;
}

std::string hex(const std::string& s) {
    std::string text;
    char item[4];
    for (unsigned char c : s) {
        std::snprintf(item, sizeof item, "%02X ", c);
        text += item;
    }
    return text;
}

class Serprog : public scenario::Scenario {
protected:
    // The board with a 64 KiB flash, a USB host on the cable with the port
    // open, the console on `link`, in SPI mode with the dialogue's answers.
    void start(Link link, std::vector<std::string> answers = std::vector<std::string>(6, "")) {
        Bench::Options options;
        options.firmware = firmware();
        options.link = link;
        options.usb_host = true;
        bench = std::make_unique<Bench>(options);
        flash = &bench->attach<SpiFlash>("spiflash:size=64K");
        ASSERT_TRUE(bench->run_until_usb_open(seconds(1)));
        bench->run_until([&] { return bench->uart_console().find("HiZ: ") != std::string::npos; }, seconds(1),
                         milliseconds(1));
        bench->run_until_quiet(scenario::kAnswered, seconds(2));
        enter(*bench, "m spi\r");
        for (const std::string& answer : answers) enter(*bench, answer + "\r");
        ASSERT_NE(bench->console().rfind("SPI: "), std::string::npos) << "SPI mode did not start";
        this->link = link;
    }
    // Types the command on the console link; the line that tells where the
    // protocol now runs comes back.
    void begin() {
        const std::string shown = enter(*bench, "serprog\r");
        const std::string expected = link == Link::usb
                                         ? "serprog on usb until the programmer is done; a key on uart ends it\r\n"
                                         : "serprog on uart until the programmer is done; a key on usb ends it\r\n";
        ASSERT_NE(shown.find(expected), std::string::npos) << shown;
        received_total = sent_total = 0;
    }
    void send(const std::string& out) {
        sent_total += out.size();
        if (link == Link::usb) bench->usb_host()->write(out);
        else bench->send_raw(out);
    }
    // Sends `out` and runs until `length` bytes have come back (or 2 s
    // passed), then a little longer for any byte too many.
    std::string exchange(const std::string& out, size_t length) {
        (void)take();
        send(out);
        std::string got;
        bench->run_until(
            [&] {
                got += bench->take_console();
                return got.size() >= length;
            },
            seconds(2), microseconds(200));
        bench->run_for(milliseconds(5));
        got += bench->take_console();
        received_total += got.size();
        return got;
    }
    // What came since the last look (counted as received).
    std::string take() {
        const std::string got = bench->take_console();
        received_total += got.size();
        return got;
    }
    // Runs until the status register's busy bit is clear.
    void wait_until_ready() {
        for (int i = 0; i < 100; ++i) {
            const std::string status = exchange(spi_op("\x05", 1), 2);
            ASSERT_EQ(2u, status.size());
            if ((status[1] & 1) == 0) return;
            bench->run_for(milliseconds(1));
        }
        FAIL() << "the flash stayed busy";
    }
    // The line that ends a session, up to its duration (" in N ms").
    std::string end_line(const std::string& why) const {
        return "serprog ended (" + why + "): " + std::to_string(sent_total) + " bytes received, " +
               std::to_string(received_total) + " bytes sent in ";
    }
    uint32_t spi_divider() { return (bench->peek(kSpi2Cr1) >> 3) & 7; }

    std::unique_ptr<Bench> bench;
    SpiFlash* flash = nullptr;
    Link link = Link::uart;
    size_t sent_total = 0, received_total = 0;
};

TEST_P(Serprog, AnswersEveryCommandAndStaysInStepAfterTheOnesItRefuses) {
    start(Link::uart);
    begin();
    // The ops served, as a 256-bit map: 00-05, 08, 10-15.
    const std::string command_map = bytes({0x3F, 0x01, 0x3F}) + std::string(29, '\0');
    const struct {
        const char* what;
        std::string command;
        std::string answer;
    } cases[] = {
        {"NOP", bytes({0x00}), kAck},
        {"Q_IFACE: version 1", bytes({0x01}), kAck + bytes({1, 0})},
        {"Q_CMDMAP", bytes({0x02}), kAck + command_map},
        {"Q_PGMNAME", bytes({0x03}), kAck + "Wirrow" + std::string(10, '\0')},
        {"Q_SERBUF: the receive ring", bytes({0x04}), kAck + bytes({0x00, 0x02})},
        {"Q_BUSTYPE: SPI", bytes({0x05}), kAck + bytes({0x08})},
        {"Q_WRNMAXLEN", bytes({0x08}), kAck + bytes({0x00, 0x04, 0x00})},
        {"Q_RDNMAXLEN", bytes({0x11}), kAck + bytes({0x00, 0x00, 0x01})},
        {"SYNCNOP", bytes({0x10}), kNak + kAck},
        {"S_BUSTYPE SPI", bytes({0x12, 0x08}), kAck},
        {"S_BUSTYPE parallel", bytes({0x12, 0x01}), kNak},
        {"S_BUSTYPE SPI and LPC", bytes({0x12, 0x0A}), kNak},
        {"S_BUSTYPE none", bytes({0x12, 0x00}), kNak},
        {"S_SPI_FREQ 0 Hz", bytes({0x14, 0, 0, 0, 0}), kNak},
        {"Q_CHIPSIZE (parallel chips)", bytes({0x06}), kNak},
        {"R_BYTE with its address", bytes({0x09, 0x00, 0x10, 0x00}), kNak},
        {"R_NBYTES with address and length", bytes({0x0A, 0, 0, 0, 0x10, 0, 0}), kNak},
        {"O_WRITEN with two data bytes", bytes({0x0D, 2, 0, 0, 0, 0, 0, 0x00, 0x10}), kNak},
        {"O_DELAY", bytes({0x0E, 0x10, 0, 0, 0}), kNak},
        {"an op beyond the protocol", bytes({0x42}), kNak},
        {"another", bytes({0xFF}), kNak},
    };
    for (const auto& c : cases) {
        // A NOP after each: answered on its own, so nothing of the command
        // was left over or taken from it.
        EXPECT_EQ(hex(c.answer + kAck), hex(exchange(c.command + bytes({0x00}), c.answer.size() + 1))) << c.what;
    }
    EXPECT_EQ(0xFFu, flash->memory()[0]);
}

TEST_P(Serprog, SetsTheNearestFrequencyNotAboveTheRequestAndDrivesOrReleasesThePins) {
    start(Link::uart);
    begin();
    // The SPI clock is 36 MHz / 2^(divider + 1).
    const struct {
        uint32_t requested;
        uint32_t set;
    } cases[] = {
        {18000000, 18000000}, {50000000, 18000000}, {10000000, 9000000}, {9000000, 9000000},
        {8999999, 4500000},   {1000000, 562500},    {140625, 140625},    {1000, 140625},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(kAck + le(c.set, 4)), hex(exchange("\x14" + le(c.requested, 4), 5))) << c.requested;
        EXPECT_EQ(c.set, 36000000u >> (spi_divider() + 1)) << c.requested;
    }
    // Released: SCK, MOSI and SS float; driven: SCK and MOSI the SPI's
    // push-pull outputs, SS a push-pull output held high.
    EXPECT_EQ(hex(kAck), hex(exchange(bytes({0x15, 0x00}), 1)));
    for (const char* pin : {"PB12", "PB13", "PB15"}) EXPECT_EQ(0x4u, scenario::pin_config(*bench, pin)) << pin;
    EXPECT_EQ(hex(kAck), hex(exchange(bytes({0x15, 0x01}), 1)));
    EXPECT_EQ(0x3u, scenario::pin_config(*bench, "PB12"));
    EXPECT_TRUE(scenario::pin_output(*bench, "PB12"));
    EXPECT_EQ(0xBu, scenario::pin_config(*bench, "PB13"));
    EXPECT_EQ(0xBu, scenario::pin_config(*bench, "PB15"));
}

TEST_P(Serprog, SpiOperationsReadProgramAndEraseTheFlash) {
    start(Link::uart);
    for (size_t i = 0; i < flash->memory().size(); ++i) flash->memory()[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    begin();
    // Winbond's ID of a 64 KiB part.
    EXPECT_EQ(hex(kAck + bytes({0xEF, 0x30, 0x10})), hex(exchange(spi_op("\x9F", 3), 4)));
    const std::string read = exchange(spi_op(bytes({0x03, 0x00, 0x01, 0x10}), 300), 301);
    EXPECT_EQ(hex(kAck + std::string(flash->memory().begin() + 0x110, flash->memory().begin() + 0x110 + 300)),
              hex(read));
    // A sector erase, then a page programmed.
    EXPECT_EQ(hex(kAck), hex(exchange(spi_op("\x06", 0), 1)));
    EXPECT_EQ(hex(kAck), hex(exchange(spi_op(bytes({0x20, 0x00, 0x20, 0x00}), 0), 1)));
    wait_until_ready();
    EXPECT_EQ(std::vector<uint8_t>(4096, 0xFF),
              std::vector<uint8_t>(flash->memory().begin() + 0x2000, flash->memory().begin() + 0x3000));
    std::string page;
    for (int i = 0; i < 256; ++i) page.push_back(static_cast<char>(255 - i));
    EXPECT_EQ(hex(kAck), hex(exchange(spi_op("\x06", 0), 1)));
    EXPECT_EQ(hex(kAck), hex(exchange(spi_op(bytes({0x02, 0x00, 0x21, 0x00}) + page, 0), 1)));
    wait_until_ready();
    EXPECT_EQ(hex(page), hex(std::string(flash->memory().begin() + 0x2100, flash->memory().begin() + 0x2200)));
    EXPECT_EQ(0xFF, flash->memory()[0x2200]);
}

TEST_P(Serprog, BrokenInputNeitherReachesTheFlashNorPutsTheProtocolOutOfStep) {
    start(Link::uart);
    begin();
    const Time began = bench->now();
    const std::vector<uint8_t> before = flash->memory();
    const struct {
        const char* what;
        std::string bytes;
        std::string answer;
    } cases[] = {
        // Cut short after a write enable: no page is programmed.
        {"a page program cut short", spi_op(bytes({0x02, 0, 0, 0}) + std::string(256, '\0'), 0).substr(0, 110), ""},
        {"O_SPIOP cut inside its lengths", bytes({0x13, 0x05, 0x00}), ""},
        // Too long: taken whole and refused.
        {"1025 bytes to write", spi_op("\xC7" + std::string(1024, '\0'), 0), kNak},
        {"65537 bytes to read", spi_op("\x03" + std::string(3, '\0'), 65537), kNak},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(kAck), hex(exchange(spi_op("\x06", 0), 1))) << c.what;
        EXPECT_EQ(hex(c.answer), hex(exchange(c.bytes, c.answer.size()))) << c.what;
        // A command cut short is dropped half a second after its last byte.
        bench->run_for(milliseconds(600));
        EXPECT_EQ(hex(kNak + kAck + kAck), hex(exchange(bytes({0x10, 0x00}), 3))) << "in step after " << c.what;
        EXPECT_FALSE(flash->busy()) << c.what;
        EXPECT_TRUE(flash->memory() == before) << c.what;
    }
    // The longest write is taken. The write enable latch is still set:
    // nothing that would have cleared it reached the flash.
    EXPECT_EQ(hex(kAck + bytes({0x02})), hex(exchange(spi_op("\x05" + std::string(1023, '\0'), 1), 2)));
    // Garbage (a fixed pseudo-random run) with pauses, then the programmer's
    // synchronisation finds the protocol in step.
    uint32_t seed = 12345;
    for (int burst = 0; burst < 4; ++burst) {
        std::string garbage;
        for (int i = 0; i < 100; ++i) {
            seed = seed * 1103515245u + 12345u;
            garbage.push_back(static_cast<char>(seed >> 16));
        }
        exchange(garbage, 0);
        bench->run_for(milliseconds(600));
    }
    (void)take();
    EXPECT_EQ(hex(kNak + kAck + kAck), hex(exchange(bytes({0x10, 0x00}), 3))) << "in step after garbage";
    EXPECT_TRUE(flash->memory() == before);
    // Three seconds of silence end the session, with what passed.
    (void)take();
    ASSERT_TRUE(bench->run_until_console(" ms\r\n", seconds(4)));
    const std::string shown = bench->take_console();
    const size_t at = shown.find(end_line("programmer silent"));
    ASSERT_NE(at, std::string::npos) << shown;
    // The time from the first byte to the last answer: at least the eight
    // pauses of 600 ms, at most the whole session less its closing silence.
    const unsigned long ms = std::stoul(shown.substr(at + end_line("programmer silent").size()));
    EXPECT_GE(ms, 8 * 600u);
    EXPECT_LE(ms, static_cast<unsigned long>(to_seconds(bench->now() - began) * 1000) - 3000);
    EXPECT_NE(enter(*bench, "h\r").find("s|serprog"), std::string::npos) << "the shell is back";
}

TEST_P(Serprog, OverUsbAnswersComeInWholePacketsAndAClosedPortEndsTheSession) {
    start(Link::usb);
    for (size_t i = 0; i < flash->memory().size(); ++i) flash->memory()[i] = static_cast<uint8_t>(i ^ (i >> 8));
    const std::vector<uint8_t> before = flash->memory();
    begin();
    const size_t uart_before = bench->uart_console().size();
    EXPECT_EQ(hex(kAck + bytes({0xFF, 0xFF})), hex(exchange(bytes({0x04}), 3))) << "Q_SERBUF: flow controlled";
    const size_t first = bench->usb_host()->received_bytes().size();
    const std::string read = exchange(spi_op(bytes({0x03, 0x00, 0x00, 0x00}), 1000), 1001);
    EXPECT_EQ(hex(kAck + std::string(before.begin(), before.begin() + 1000)), hex(read));
    // The host reads two packets at a time (as Linux's cdc-acm does): a
    // read's bytes arrive together, and only the last one is short.
    std::vector<size_t> packets;
    const auto& got = bench->usb_host()->received_bytes();
    for (size_t i = first; i < got.size(); ++i) {
        if (i == first || got[i].at != got[i - 1].at) packets.push_back(0);
        ++packets.back();
    }
    ASSERT_FALSE(packets.empty());
    for (size_t i = 0; i + 1 < packets.size(); ++i) EXPECT_EQ(0u, packets[i] % 64) << "read " << i;
    EXPECT_EQ(1001u % 64, packets.back() % 64);
    // The host closes the port in the middle of a page program.
    EXPECT_EQ(hex(kAck), hex(exchange(spi_op("\x06", 0), 1)));
    exchange(spi_op(bytes({0x02, 0, 0, 0}) + std::string(256, '\0'), 0).substr(0, 100), 0);
    const auto closed = bench->usb_control(sim::usb_setup_packet(0x21, 0x22, 0, 0, 0), {}, milliseconds(200));
    ASSERT_TRUE(closed.has_value());
    ASSERT_TRUE(bench->run_until([&] { return bench->uart_console().find(" ms\r\n", uart_before) !=
                                              std::string::npos; },
                                 seconds(1), milliseconds(1)));
    // Nothing of the protocol reached the UART link: only the end line.
    const std::string uart = bench->uart_console().substr(uart_before);
    EXPECT_EQ(0u, uart.find(end_line("port closed"))) << uart;
    EXPECT_FALSE(flash->busy());
    EXPECT_TRUE(flash->memory() == before);
}

TEST_P(Serprog, AKeyOnTheOtherLinkEndsItAndTheModesOwnSettingsComeBack) {
    // SPI mode 3, 16-bit frames, least significant bit first, 1.1 MHz.
    start(Link::uart, {"", "5", "16", "2", "4", ""});
    const uint32_t cr1 = bench->peek(kSpi2Cr1);
    const uint32_t pins[] = {scenario::pin_config(*bench, "PB12"), scenario::pin_config(*bench, "PB13"),
                             scenario::pin_config(*bench, "PB14"), scenario::pin_config(*bench, "PB15")};
    begin();
    const size_t usb_before = bench->usb_host()->received().size();
    EXPECT_EQ(hex(kAck + le(18000000, 4)), hex(exchange("\x14" + le(18000000, 4), 5)));
    // The protocol's own frames: mode 0, 8 bits, most significant bit first.
    EXPECT_EQ(0u, bench->peek(kSpi2Cr1) & ((1u << 11) | (1u << 7) | 3u));
    EXPECT_EQ(hex(kAck + bytes({0xEF, 0x30})), hex(exchange(spi_op("\x9F", 2), 3)));
    bench->usb_host()->write("x");
    ASSERT_TRUE(bench->run_until_console(" ms\r\n", milliseconds(100)));
    bench->run_until_quiet(scenario::kAnswered, seconds(1));
    EXPECT_NE(bench->console().find(end_line("key pressed")), std::string::npos);
    // The key ended the session and went nowhere else: the prompt is empty.
    EXPECT_EQ("SPI: ", bench->console().substr(bench->console().size() - 5));
    EXPECT_EQ(cr1, bench->peek(kSpi2Cr1));
    EXPECT_EQ(pins[0], scenario::pin_config(*bench, "PB12"));
    EXPECT_EQ(pins[1], scenario::pin_config(*bench, "PB13"));
    EXPECT_EQ(pins[2], scenario::pin_config(*bench, "PB14"));
    EXPECT_EQ(pins[3], scenario::pin_config(*bench, "PB15"));
    // Over USB only the end line came, none of the protocol.
    const std::string usb = bench->usb_host()->received().substr(usb_before);
    EXPECT_EQ(0u, usb.find(end_line("key pressed"))) << hex(usb);
}

WIRROW_SCENARIO_ON_BOTH_BUILDS(Serprog);

}  // namespace
