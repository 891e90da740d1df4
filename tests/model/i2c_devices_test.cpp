// The I2C devices against their datasheets, driven by a bit-banged master
// of the test's own (not the peripheral model): the target base (7- and
// 10-bit addressing, acknowledge, read, write, clock stretching), the
// SSD1306 (control bytes, commands, addressing modes, what the glass shows
// under each remap), the 24C02 and 24C32 EEPROMs (page write, write cycle,
// reads), the LM75 sensor, the register file at a 10-bit address, the bus
// monitor and the misbehaving device; and the display's picture files.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "model/net_log.h"
#include "sim/devices/eeprom_24c02.h"
#include "sim/devices/eeprom_24c32.h"
#include "sim/devices/i2c_bus_holder.h"
#include "sim/devices/i2c_register_file.h"
#include "sim/devices/i2c_target.h"
#include "sim/devices/lm75.h"
#include "sim/devices/ssd1306.h"
#include "sim/host/png_image.h"
#include "tests/support/temp_file.h"

namespace {

using namespace sim;
using wirrow_test::NetLog;

// A master made of two open-drain outputs, stepping simulated time itself.
// It waits for SCL to rise after each release, so targets may stretch.
struct Master {
    Scheduler sched;
    Net scl{"SCL"}, sda{"SDA"};
    NetSource scl_pullup{scl}, sda_pullup{sda};
    NetSource scl_out{scl}, sda_out{sda};
    Time half = microseconds(5);
    Time stretched = 0;  // how long the last clock pulse was held low by a target

    Master() {
        scl_pullup.drive(3.3, 4700.0);
        sda_pullup.drive(3.3, 4700.0);
    }
    void set(NetSource& out, bool high) {
        if (high) out.release();
        else out.drive(0.0, NetSource::kOutputOhms);
    }
    void wait(Time t) { sched.advance_to(sched.now() + t); }
    void release_scl() {
        set(scl_out, true);
        const Time from = sched.now();
        while (!scl.level()) {
            const auto next = sched.next_event_time();
            ASSERT_TRUE(next.has_value()) << "SCL held low for good";
            sched.advance_to(*next);
        }
        stretched = sched.now() - from;
    }
    void start() {
        // SCL may just have fallen: the target lets go of SDA a hold time later.
        wait(half);
        set(sda_out, true);
        wait(half);
        release_scl();
        wait(half);
        set(sda_out, false);
        wait(half);
        set(scl_out, false);
        wait(half);
    }
    void stop() {
        set(sda_out, false);
        wait(half);
        release_scl();
        wait(half);
        set(sda_out, true);
        wait(half);
    }
    // One clock with SDA released (read) or driven; returns SDA as sampled.
    bool clock(bool bit) {
        set(sda_out, bit);
        wait(half);
        release_scl();
        const bool sampled = sda.level();
        wait(half);
        set(scl_out, false);
        return sampled;
    }
    // Returns whether the byte was acknowledged.
    bool write(uint8_t byte) {
        for (int i = 7; i >= 0; --i) clock((byte >> i) & 1u);
        return !clock(true);
    }
    uint8_t read(bool ack) {
        uint8_t byte = 0;
        for (int i = 0; i < 8; ++i) byte = static_cast<uint8_t>((byte << 1) | (clock(true) ? 1 : 0));
        clock(!ack);
        return byte;
    }
    // A whole write transfer; returns the acknowledge of every byte.
    std::string send(uint8_t address, const std::vector<uint8_t>& bytes) {
        std::string acks;
        start();
        acks += write(static_cast<uint8_t>(address << 1)) ? '+' : '-';
        for (uint8_t b : bytes) acks += write(b) ? '+' : '-';
        stop();
        return acks;
    }
    // A whole read transfer (the current address); every byte but the last
    // acknowledged. Empty when the address is refused.
    std::vector<uint8_t> receive(uint8_t address, size_t count) {
        std::vector<uint8_t> out;
        start();
        if (write(static_cast<uint8_t>(address << 1 | 1)))
            for (size_t i = 0; i < count; ++i) out.push_back(read(i + 1 < count));
        stop();
        return out;
    }
};

// A target that keeps what it is told and answers from a counter.
class Recorder : public I2cTarget {
public:
    using I2cTarget::I2cTarget;
    std::vector<uint8_t> written;
    std::vector<bool> master_acks;
    std::string events;
    uint8_t next = 0x10;
    bool refuse_address = false;

protected:
    bool address_matched(bool read) override {
        events += read ? 'R' : 'W';
        return !refuse_address;
    }
    bool byte_written(uint8_t byte) override {
        written.push_back(byte);
        return byte != 0xEE;  // refuses this one
    }
    uint8_t byte_requested() override { return next++; }
    void byte_read(bool acknowledged) override { master_acks.push_back(acknowledged); }
    void stopped() override { events += 'P'; }
    void restarted() override { events += 'r'; }
};

// ---------------------------------------------------------------- target base

TEST(I2cTarget, SevenBitWriteReadAndRefusals) {
    Master m;
    Recorder target(m.sched, m.scl, m.sda, 0x2C);
    I2cMonitor monitor(m.sched, m.scl, m.sda);
    monitor.clear();
    EXPECT_EQ("+++--", m.send(0x2C, {0x01, 0x02, 0xEE, 0x03}));
    EXPECT_EQ((std::vector<uint8_t>{0x01, 0x02, 0xEE}), target.written) << "nothing taken after a refusal";
    EXPECT_EQ("-", m.send(0x2D, {})) << "another address";
    // Read: three bytes, the last not acknowledged by the master.
    m.start();
    EXPECT_TRUE(m.write(0x2C << 1 | 1));
    EXPECT_EQ(0x10, m.read(true));
    EXPECT_EQ(0x11, m.read(true));
    EXPECT_EQ(0x12, m.read(false));
    m.stop();
    EXPECT_EQ((std::vector<bool>{true, true, false}), target.master_acks);
    EXPECT_EQ("WPRP", target.events);
    target.refuse_address = true;
    EXPECT_EQ("--", m.send(0x2C, {0x05}));
    EXPECT_EQ("S 58+ 01+ 02+ EE- 03- P S 5A- P S 59+ 10+ 11+ 12- P S 58- 05- P", monitor.text());
}

TEST(I2cTarget, RepeatedStartEndsOneTransferAndBeginsTheNext) {
    Master m;
    Recorder target(m.sched, m.scl, m.sda, 0x2C);
    m.start();
    EXPECT_TRUE(m.write(0x2C << 1));
    EXPECT_TRUE(m.write(0x42));
    m.start();
    EXPECT_TRUE(m.write(0x2C << 1 | 1));
    EXPECT_EQ(0x10, m.read(false));
    m.stop();
    EXPECT_EQ("WrRP", target.events);
}

TEST(I2cTarget, TenBitAddressing) {
    // Header 11110xx0 with address bits 9-8, then the low byte; a read
    // repeats the header with the direction bit after a repeated start.
    Master m;
    Recorder target(m.sched, m.scl, m.sda, 0x2A5, true);
    Recorder other(m.sched, m.scl, m.sda, 0x0A5, true);  // same low byte, other upper bits
    Recorder seven(m.sched, m.scl, m.sda, 0x7A);         // 0xF4 >> 1, but 7-bit
    m.start();
    EXPECT_TRUE(m.write(0xF4));
    EXPECT_TRUE(m.write(0xA5));
    EXPECT_TRUE(m.write(0x33));
    m.start();
    EXPECT_TRUE(m.write(0xF5));
    EXPECT_EQ(0x10, m.read(false));
    m.stop();
    EXPECT_EQ((std::vector<uint8_t>{0x33}), target.written);
    EXPECT_EQ("WrRP", target.events);
    EXPECT_TRUE(other.written.empty());
    EXPECT_EQ("", other.events);
    EXPECT_EQ("", seven.events) << "a 10-bit header is no 7-bit address";
    // Without the selection since the last stop, the read header is refused.
    m.start();
    EXPECT_FALSE(m.write(0xF5));
    m.stop();
}

TEST(I2cTarget, ClockStretchingAfterEveryAcknowledge) {
    Master m;
    Recorder target(m.sched, m.scl, m.sda, 0x2C);
    target.set_clock_stretch(microseconds(80));
    m.start();
    EXPECT_TRUE(m.write(0x2C << 1));
    m.clock(false);  // the next byte's first bit: its pulse waited
    EXPECT_GE(m.stretched, microseconds(80) - m.half - microseconds(1));
    for (int i = 0; i < 7; ++i) m.clock(false);
    EXPECT_EQ(0u, m.stretched) << "no stretching inside a byte";
    m.clock(true);
    m.stop();
}

// The bench's timing and stretch keys: the data after SCL's falling edge
// from 0 (tHD;DAT) to 0.9 us (fast mode's tVD;DAT), and stretching after
// the address and after every byte.
TEST(I2cTarget, TimingAndStretchKeys) {
    struct Case {
        std::map<std::string, std::string> keys;
        Time data_out, stretch;
    } cases[] = {
        {{}, nanoseconds(100), 0},
        {{{"timing", "early"}}, 0, 0},
        {{{"timing", "late"}}, nanoseconds(900), microseconds(100)},
        {{{"timing", "late"}, {"stretch", "20"}}, nanoseconds(900), microseconds(20)},
        {{{"timing", "early"}, {"stretch", "50"}}, 0, microseconds(50)},
    };
    for (const Case& c : cases) {
        std::string name;
        for (const auto& [key, value] : c.keys) name += key + "=" + value + " ";
        SCOPED_TRACE(name);
        Master m;
        Eeprom24c02 eeprom(m.sched, m.scl, m.sda, 0x50);
        eeprom.set_timing(I2cTargetTiming::from(DeviceSettings(Eeprom24c02::kKind, c.keys)));
        eeprom.memory()[0] = 0x80;
        eeprom.memory()[1] = 0x81;
        // A byte read, and how long the target held its first clock.
        const auto read = [&m](bool ack, Time& first_held) {
            uint8_t byte = 0;
            for (int i = 0; i < 8; ++i) {
                byte = static_cast<uint8_t>((byte << 1) | (m.clock(true) ? 1 : 0));
                if (i == 0) first_held = m.stretched;
            }
            m.clock(!ack);
            return byte;
        };
        const Time held = c.stretch > m.half ? c.stretch - m.half : 0;  // the master waits half a period anyway
        NetLog sda(m.sda, m.sched);
        m.start();
        ASSERT_TRUE(m.write(0x50 << 1 | 1));
        // SCL just fell after the acknowledge: SDA goes from the ACK to
        // the first bit, a 1.
        const Time fell = m.sched.now();
        Time first_held = 0;
        EXPECT_EQ(0x80, read(true, first_held));
        ASSERT_FALSE(sda.rising(fell).empty());
        EXPECT_EQ(c.data_out, sda.rising(fell).front() - fell);
        EXPECT_EQ(held, first_held) << "after the address";
        EXPECT_EQ(0x81, read(false, first_held));
        EXPECT_EQ(held, first_held) << "after a byte";
        m.stop();
    }
}

TEST(I2cTarget, AbsentTargetLetsGoAndIgnoresTheBus) {
    Master m;
    Recorder target(m.sched, m.scl, m.sda, 0x2C);
    target.set_present(false);
    EXPECT_EQ("-", m.send(0x2C, {}));
    EXPECT_EQ("", target.events);
}

// ---------------------------------------------------------------- SSD1306

struct Display {
    Master m;
    Ssd1306 oled{m.sched, m.scl, m.sda};
    // The firmware's initialisation of the module.
    const std::vector<uint8_t> init = {0x00, 0xAE, 0xA8, 0x3F, 0xD3, 0x00, 0xA1, 0xC8, 0xDA, 0x12, 0x40, 0x81,
                                       0xFF, 0xA6, 0xD5, 0xF0, 0xD9, 0x22, 0xDB, 0x20, 0x8D, 0x14, 0x20, 0x00};
    std::string send(const std::vector<uint8_t>& bytes) { return m.send(0x3C, bytes); }
    void commands(const std::vector<uint8_t>& list) {
        std::vector<uint8_t> bytes{0x00};
        bytes.insert(bytes.end(), list.begin(), list.end());
        send(bytes);
    }
    void data(const std::vector<uint8_t>& list) {
        std::vector<uint8_t> bytes{0x40};
        bytes.insert(bytes.end(), list.begin(), list.end());
        send(bytes);
    }
    unsigned lit() const {
        unsigned n = 0;
        for (const auto& row : oled.glass())
            for (bool p : row) n += p ? 1 : 0;
        return n;
    }
};

TEST(Ssd1306, ControlBytesSelectCommandsAndData) {
    Display d;
    // Co = 1: one byte, then another control byte; D/C# picks the kind.
    EXPECT_EQ("+++++", d.send({0x80, 0xAF, 0xC0, 0x5A}));
    EXPECT_TRUE(d.oled.display_on());
    EXPECT_EQ(0x5A, d.oled.ram()[0]);
    // Co = 0: everything after the control byte, here commands with arguments.
    d.commands({0x81, 0x12, 0xA7, 0xAE});
    EXPECT_EQ(0x12, d.oled.contrast());
    EXPECT_TRUE(d.oled.inverted());
    EXPECT_FALSE(d.oled.display_on());
    EXPECT_EQ(2u, d.oled.transfers().size());
    EXPECT_EQ((std::vector<uint8_t>{0x00, 0x81, 0x12, 0xA7, 0xAE}), d.oled.transfers()[1]);
    EXPECT_EQ(2u, d.oled.frames());
    EXPECT_EQ("-", d.m.send(0x3D, {})) << "only its own address";
}

TEST(Ssd1306, TheFirmwaresInitialisation) {
    Display d;
    d.send(d.init);
    EXPECT_FALSE(d.oled.display_on());
    EXPECT_TRUE(d.oled.segment_remap());
    EXPECT_TRUE(d.oled.com_remap());
    EXPECT_TRUE(d.oled.charge_pump());
    EXPECT_EQ(0, d.oled.addressing_mode());
    EXPECT_EQ(63, d.oled.multiplex_ratio());
    EXPECT_EQ(0xFF, d.oled.contrast());
    EXPECT_EQ(0x12, d.oled.com_pins());
}

TEST(Ssd1306, HorizontalAddressingFillsTheRamAndWraps) {
    Display d;
    d.send(d.init);
    std::vector<uint8_t> frame(1024);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7 + i / 128);
    d.data(frame);
    for (size_t i = 0; i < frame.size(); ++i) ASSERT_EQ(frame[i], d.oled.ram()[i]) << i;
    EXPECT_EQ(0u, d.oled.column_pointer());
    EXPECT_EQ(0u, d.oled.page_pointer());
    // A window of columns 10-11, pages 2-3: four bytes fill it, the fifth wraps.
    d.commands({0x21, 10, 11, 0x22, 2, 3});
    d.data({1, 2, 3, 4, 5});
    EXPECT_EQ(5, d.oled.ram()[2 * 128 + 10]);
    EXPECT_EQ(2, d.oled.ram()[2 * 128 + 11]);
    EXPECT_EQ(3, d.oled.ram()[3 * 128 + 10]);
    EXPECT_EQ(4, d.oled.ram()[3 * 128 + 11]);
}

TEST(Ssd1306, VerticalAndPageAddressing) {
    Display d;
    d.commands({0x20, 0x01, 0x21, 0, 127, 0x22, 0, 7});
    d.data({1, 2, 3, 4, 5, 6, 7, 8, 9});
    for (unsigned page = 0; page < 8; ++page) EXPECT_EQ(page + 1, d.oled.ram()[page * 128]);
    EXPECT_EQ(9, d.oled.ram()[1]) << "then the next column";
    // Page addressing: B0-B7 and 00-1F set the pointer; the column wraps
    // inside the page.
    d.commands({0x20, 0x02, 0xB5, 0x0E, 0x17});
    d.data({0xA1, 0xA2});
    EXPECT_EQ(0xA1, d.oled.ram()[5 * 128 + 0x7E]);
    EXPECT_EQ(0xA2, d.oled.ram()[5 * 128 + 0x7F]);
    d.data({0xA3});
    EXPECT_EQ(0xA3, d.oled.ram()[5 * 128 + 0x7E]) << "back to the column start, same page";
}

TEST(Ssd1306, PageModePointerCommandsDoNothingInHorizontalMode) {
    // The datasheet gives B0-B7 and 00-1F for page addressing only.
    Display d;
    d.send(d.init);
    d.data({1, 2, 3});
    d.commands({0xB4, 0x05, 0x12});
    EXPECT_EQ(3u, d.oled.column_pointer());
    EXPECT_EQ(0u, d.oled.page_pointer());
}

// What each remap does to a RAM image with one pixel in the top-left
// corner of the RAM (page 0, column 0, bit 0) and one at column 10, row 20.
TEST(Ssd1306, TheGlassShowsTheRamThroughTheRemaps) {
    struct Case {
        const char* name;
        std::vector<uint8_t> commands;
        int corner_x, corner_y;  // where RAM (0, 0) appears; -1: nowhere lit
        int other_x, other_y;    // where RAM column 10, row 20 appears
    } cases[] = {
        {"firmware's remaps: upright", {0xA1, 0xC8}, 0, 0, 10, 20},
        {"no remap: turned by 180 degrees", {0xA0, 0xC0}, 127, 63, 117, 43},
        {"segment re-map only: upside down", {0xA1, 0xC0}, 0, 63, 10, 43},
        {"COM re-map only: mirrored", {0xA0, 0xC8}, 127, 0, 117, 20},
        {"start line 8", {0xA1, 0xC8, 0x48}, 0, 56, 10, 12},
        {"display offset 8", {0xA1, 0xC8, 0xD3, 0x08}, 0, 8, 10, 28},
    };
    for (const Case& c : cases) {
        Display d;
        d.send(d.init);
        d.data({0x01});
        d.commands({0x21, 10, 10, 0x22, 2, 2});
        d.data({0x10});  // row 20 = page 2, bit 4
        std::vector<uint8_t> list = c.commands;
        list.push_back(0xAF);
        d.commands(list);
        const auto glass = d.oled.glass();
        EXPECT_EQ(2u, d.lit()) << c.name;
        EXPECT_TRUE(glass[c.corner_y][c.corner_x]) << c.name;
        EXPECT_TRUE(glass[c.other_y][c.other_x]) << c.name;
    }
}

TEST(Ssd1306, WhatLightsTheGlassAtAll) {
    struct Case {
        const char* name;
        std::vector<uint8_t> commands;
        unsigned lit;
    } cases[] = {
        {"display off", {0xAE}, 0},
        {"on", {0xAF}, 1},
        {"entire display on", {0xAF, 0xA5}, 128 * 64},
        {"entire display on, then following the RAM again", {0xAF, 0xA5, 0xA4}, 1},
        {"inverted", {0xAF, 0xA7}, 128 * 64 - 1},
        {"charge pump off", {0x8D, 0x10, 0xAF}, 0},
        {"multiplex ratio 32: half of the rows", {0xAF, 0xA8, 0x1F, 0xA5}, 128 * 32},
    };
    for (const Case& c : cases) {
        Display d;
        d.send(d.init);
        d.data({0x01});
        d.commands(c.commands);
        EXPECT_EQ(c.lit, d.lit()) << c.name;
    }
}

TEST(Ssd1306, SequentialComPinsInterleaveTheRows) {
    // The module is wired for the alternative COM configuration (DA 12): in
    // the sequential one the rows come out interleaved.
    Display d;
    d.send(d.init);
    d.commands({0xDA, 0x02, 0xAF});
    d.data({0x02});  // RAM row 1
    const auto glass = d.oled.glass();
    EXPECT_FALSE(glass[1][0]);
    EXPECT_EQ(1u, d.lit());
}

// ---------------------------------------------------------------- EEPROM

TEST(Eeprom24c02, PageWriteCycleAndAcknowledgePolling) {
    Master m;
    Eeprom24c02 eeprom(m.sched, m.scl, m.sda);
    // Word address 0x06: the page is 0x00-0x07, so the 3rd byte rolls over.
    EXPECT_EQ("+++++", m.send(0x50, {0x06, 0xA1, 0xA2, 0xA3}));
    EXPECT_TRUE(eeprom.writing());
    EXPECT_EQ("-", m.send(0x50, {})) << "no acknowledge during the write cycle";
    m.wait(Eeprom24c02::kWriteCycle);
    EXPECT_EQ("+", m.send(0x50, {}));
    EXPECT_EQ(0xA1, eeprom.memory()[0x06]);
    EXPECT_EQ(0xA2, eeprom.memory()[0x07]);
    EXPECT_EQ(0xA3, eeprom.memory()[0x00]);
    EXPECT_EQ(0xFF, eeprom.memory()[0x08]);
    // The word address alone starts no write cycle.
    EXPECT_EQ("++", m.send(0x50, {0x10}));
    EXPECT_FALSE(eeprom.writing());
}

TEST(Eeprom24c02, RandomAndSequentialRead) {
    Master m;
    Eeprom24c02 eeprom(m.sched, m.scl, m.sda);
    for (unsigned i = 0; i < 256; ++i) eeprom.memory()[i] = static_cast<uint8_t>(i);
    m.start();
    EXPECT_TRUE(m.write(0x50 << 1));
    EXPECT_TRUE(m.write(0xFE));
    m.start();
    EXPECT_TRUE(m.write(0x50 << 1 | 1));
    EXPECT_EQ(0xFE, m.read(true));
    EXPECT_EQ(0xFF, m.read(true));
    EXPECT_EQ(0x00, m.read(false)) << "wraps at the end of the array";
    m.stop();
    EXPECT_FALSE(eeprom.writing());
}

TEST(Eeprom24c32, TwoAddressBytesPagesOf32AndAcknowledgePolling) {
    Master m;
    Eeprom24c32 eeprom(m.sched, m.scl, m.sda, 0x51);
    EXPECT_EQ("-", m.send(0x50, {})) << "another address";
    // Address 0x0FFE, high byte first (its upper four bits do not count:
    // 0xFF is 0x0F): the page is 0x0FE0-0x0FFF, the third byte rolls over.
    EXPECT_EQ("++++++", m.send(0x51, {0xFF, 0xFE, 0x11, 0x22, 0x33}));
    EXPECT_TRUE(eeprom.writing());
    // Polling: refused until the 5 ms write cycle is over.
    unsigned polls = 0;
    while (m.send(0x51, {}) == "-") ++polls;
    EXPECT_GT(polls, 10u);
    EXPECT_FALSE(eeprom.writing());
    EXPECT_EQ(0x11, eeprom.memory()[0x0FFE]);
    EXPECT_EQ(0x22, eeprom.memory()[0x0FFF]);
    EXPECT_EQ(0x33, eeprom.memory()[0x0FE0]);
    EXPECT_EQ(0xFF, eeprom.memory()[0x0000]) << "not the next page";
    // A random read: the two address bytes, a repeated start, then the
    // sequential read runs on across the page and wraps at the array's end.
    m.start();
    EXPECT_TRUE(m.write(0x51 << 1));
    EXPECT_TRUE(m.write(0x0F));
    EXPECT_TRUE(m.write(0xFE));
    m.start();
    EXPECT_TRUE(m.write(0x51 << 1 | 1));
    EXPECT_EQ(0x11, m.read(true));
    EXPECT_EQ(0x22, m.read(true));
    EXPECT_EQ(0xFF, m.read(false)) << "address 0x0000";
    m.stop();
    // The current address read goes on from there.
    EXPECT_EQ(std::vector<uint8_t>({0xFF}), m.receive(0x51, 1));
    EXPECT_EQ(2u, eeprom.word_address());
    EXPECT_FALSE(eeprom.writing()) << "reads start no write cycle";
}

TEST(Lm75, PointerAndRegisters) {
    Master m;
    Lm75 sensor(m.sched, m.scl, m.sda, 0x49, 25.5);
    // At power-up the pointer selects the temperature: 25.5 degC is 0x19 and
    // bit 7 of the second byte; a longer read repeats the register.
    EXPECT_EQ(std::vector<uint8_t>({0x19, 0x80, 0x19}), m.receive(0x49, 3));
    // Negative temperatures in two's complement, 0.5 degC steps.
    sensor.set_temperature(-25.2);
    EXPECT_EQ(std::vector<uint8_t>({0xE7, 0x00}), m.receive(0x49, 2)) << "-25.0";
    sensor.set_temperature(200);
    EXPECT_EQ(std::vector<uint8_t>({0x7D, 0x00}), m.receive(0x49, 2)) << "125 at most";
    // The thresholds' power-up values, then written and read back (only 9
    // bits are kept).
    EXPECT_EQ("++", m.send(0x49, {0x03}));
    EXPECT_EQ(std::vector<uint8_t>({0x50, 0x00}), m.receive(0x49, 2)) << "80 degC";
    EXPECT_EQ("++", m.send(0x49, {0x02}));
    EXPECT_EQ(std::vector<uint8_t>({0x4B, 0x00}), m.receive(0x49, 2)) << "75 degC";
    EXPECT_EQ("++++", m.send(0x49, {0x02, 0x1E, 0xFF}));
    EXPECT_EQ(std::vector<uint8_t>({0x1E, 0x80}), m.receive(0x49, 2));
    // The configuration is one byte; the temperature ignores writes.
    EXPECT_EQ("+++", m.send(0x49, {0x01, 0x02}));
    EXPECT_EQ(std::vector<uint8_t>({0x02, 0x02}), m.receive(0x49, 2));
    EXPECT_EQ("++++", m.send(0x49, {0x00, 0x12, 0x34}));
    EXPECT_EQ(std::vector<uint8_t>({0x7D, 0x00}), m.receive(0x49, 2));
    // Only the pointer's two low bits count.
    EXPECT_EQ("++", m.send(0x49, {0xFD}));
    EXPECT_EQ(Lm75::kConfiguration, sensor.pointer());
}

TEST(I2cRegisterFile, TenBitWriteAndCombinedRead) {
    Master m;
    I2cRegisterFile device(m.sched, m.scl, m.sda, 0x2A5);
    // Write: header 11110 10 0, the low address byte, the register, data.
    m.start();
    EXPECT_TRUE(m.write(0xF4));
    EXPECT_TRUE(m.write(0xA5));
    EXPECT_TRUE(m.write(0x0E));
    EXPECT_TRUE(m.write(0x11));
    EXPECT_TRUE(m.write(0x22));
    EXPECT_TRUE(m.write(0x33));
    m.stop();
    EXPECT_EQ(0x11, device.registers()[0x0E]);
    EXPECT_EQ(0x22, device.registers()[0x0F]);
    EXPECT_EQ(0x33, device.registers()[0x00]) << "wraps at the end of the file";
    // Read: the register through a write, a repeated start, the header for
    // reading; the pointer advances and wraps.
    m.start();
    EXPECT_TRUE(m.write(0xF4));
    EXPECT_TRUE(m.write(0xA5));
    EXPECT_TRUE(m.write(0x0F));
    m.start();
    EXPECT_TRUE(m.write(0xF5));
    EXPECT_EQ(0x22, m.read(true));
    EXPECT_EQ(0x33, m.read(true));
    EXPECT_EQ(0xA1, m.read(false));
    m.stop();
    // Other 10-bit addresses and the read header without a selection since
    // the last stop are refused.
    m.start();
    EXPECT_TRUE(m.write(0xF4)) << "the header matches every device with these upper bits";
    EXPECT_FALSE(m.write(0xA6));
    m.stop();
    m.start();
    EXPECT_FALSE(m.write(0xF5));
    m.stop();
}

// ---------------------------------------------------------------- bus holder

TEST(I2cBusHolder, HoldsAndReleasesOnCommand) {
    Master m;
    I2cBusHolder holder(m.sched, m.scl, m.sda);
    holder.hold_scl();
    EXPECT_FALSE(m.scl.level());
    holder.hold_sda();
    EXPECT_FALSE(m.sda.level());
    holder.release();
    EXPECT_TRUE(m.scl.level());
    EXPECT_TRUE(m.sda.level());
    // Stuck in the middle of a byte: free after the given clock pulses.
    holder.hold_sda_until_clocks(3);
    for (int i = 0; i < 2; ++i) {
        m.set(m.scl_out, false);
        m.wait(microseconds(5));
        m.set(m.scl_out, true);
        m.wait(microseconds(5));
        EXPECT_FALSE(m.sda.level()) << "pulse " << i + 1;
    }
    m.set(m.scl_out, false);
    m.wait(microseconds(5));
    EXPECT_TRUE(m.sda.level());
    EXPECT_FALSE(holder.holding_sda());
}

// ---------------------------------------------------------------- pictures

TEST(DisplayPicture, PngRoundTripOfTheRenderedGlass) {
    Ssd1306::Glass glass{};
    glass[0][0] = true;
    glass[63][127] = true;
    glass[10][20] = true;
    const RgbImage image = render_glass(glass, 3);
    ASSERT_EQ(128u * 3, image.width);
    ASSERT_EQ(64u * 3, image.height);
    const test_support::TempFile file("glass.png");
    const std::string& path = file.path();
    std::string error;
    ASSERT_TRUE(write_png(path, image, &error)) << error;
    RgbImage back;
    ASSERT_TRUE(read_png(path, back, &error)) << error;
    ASSERT_EQ(image.width, back.width);
    ASSERT_EQ(image.height, back.height);
    EXPECT_EQ(image.pixels, back.pixels);
    unsigned lit = 0;
    for (unsigned y = 0; y < back.height; ++y)
        for (unsigned x = 0; x < back.width; ++x)
            if (glass_pixel_lit(back.at(x, y))) {
                ++lit;
                EXPECT_TRUE(glass[y / 3][x / 3]) << x << "," << y;
            }
    EXPECT_EQ(3u * 9, lit);
    EXPECT_FALSE(read_png(path + ".missing", back, &error));
}

TEST(DisplayPicture, BlockCharactersTwoRowsPerLine) {
    Ssd1306::Glass glass{};
    glass[0][0] = true;   // upper half of line 0
    glass[1][1] = true;   // lower half of line 0
    glass[2][2] = true;   // line 1, both halves
    glass[3][2] = true;
    const std::string text = glass_blocks(glass);
    std::vector<std::string> lines;
    for (size_t from = 0, at; (at = text.find("\r\n", from)) != std::string::npos; from = at + 2)
        lines.push_back(text.substr(from, at - from));
    ASSERT_EQ(32u, lines.size());
    EXPECT_EQ(0u, lines[0].find("\xE2\x96\x80\xE2\x96\x84 "));
    EXPECT_EQ(0u, lines[1].find("  \xE2\x96\x88 "));
    EXPECT_EQ(std::string(128, ' '), lines[31]);
}

}  // namespace
