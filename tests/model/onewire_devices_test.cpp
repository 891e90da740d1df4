// The 1-Wire devices against their data sheets, driven by a bit-banged
// master of the test's own (not the firmware's driver): reset and presence
// timing, the ROM layer (READ ROM, MATCH ROM, SEARCH ROM with its bit and
// complement, ALARM SEARCH), the DS18B20's conversion times, temperature
// register, scratchpad and its CRC, EEPROM copy and recall, the alarm flag,
// parasite power with and without the strong pull-up, and the bad-CRC fault.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "model/net_log.h"
#include "sim/devices/ds18b20.h"
#include "sim/devices/ds2401.h"

namespace {

using namespace sim;
using wirrow_test::NetLog;

// A master of one open-drain output and a 4.7 kOhm pull-up to 3.3 V, timed
// as the data sheets' standard speed wants it.
struct Master {
    Scheduler sched;
    Net line{"OWR"};
    NetSource pullup{line}, out{line}, strong{line};

    Master() { pullup.drive(3.3, 4700.0); }
    void wait(Time t) { sched.advance_to(sched.now() + t); }
    void low_for(Time t) {
        out.drive(0.0, 10.0);
        wait(t);
        out.release();
    }
    bool reset() {
        low_for(microseconds(500));
        wait(microseconds(70));
        const bool presence = !line.level();
        wait(microseconds(430));
        return presence;
    }
    void write_bit(bool bit) {
        low_for(microseconds(bit ? 6 : 60));
        wait(microseconds(bit ? 58 : 4));
    }
    bool read_bit() {
        low_for(microseconds(2));
        wait(microseconds(8));  // sampled 10 us after the falling edge
        const bool bit = line.level();
        wait(microseconds(54));
        return bit;
    }
    void write(std::vector<uint8_t> bytes) {
        for (uint8_t byte : bytes)
            for (unsigned bit = 0; bit < 8; ++bit) write_bit((byte >> bit) & 1u);
    }
    uint8_t read_byte() {
        uint8_t byte = 0;
        for (unsigned bit = 0; bit < 8; ++bit) byte |= static_cast<uint8_t>(read_bit() << bit);
        return byte;
    }
    std::vector<uint8_t> read(size_t n) {
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < n; ++i) bytes.push_back(read_byte());
        return bytes;
    }
    void match(uint64_t rom) {
        write({0x55});
        for (unsigned i = 0; i < 8; ++i) write({static_cast<uint8_t>(rom >> (8 * i))});
    }
};

uint64_t rom_of(const std::vector<uint8_t>& bytes) {
    uint64_t rom = 0;
    for (unsigned i = 0; i < 8; ++i) rom |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return rom;
}

TEST(OneWireRom, CrcAndCodes) {
    const uint8_t maxim_example[] = {0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00};
    EXPECT_EQ(0xA2, OneWireSlave::crc8(maxim_example, 7));
    EXPECT_EQ(0xA200000001B81C02ULL, OneWireSlave::make_rom(0x02, 0x0001B81C));
    const uint64_t rom = OneWireSlave::make_rom(0x28, 0x123456789ABCULL);
    EXPECT_TRUE(OneWireSlave::rom_crc_ok(rom));
    EXPECT_FALSE(OneWireSlave::rom_crc_ok(rom ^ 1));
}

// DS18B20 and DS2401: a reset of at least 480 us is answered 15-60 us after
// the line rises by a presence pulse of 60-240 us; a shorter low is none.
TEST(OneWireRom, ResetAndPresenceTiming) {
    Master m;
    Ds2401 device(m.sched, m.line);
    NetLog log(m.line, m.sched);
    m.low_for(microseconds(400));
    m.wait(microseconds(500));
    EXPECT_EQ(0u, device.presence_pulses()) << "400 us is no reset";
    EXPECT_EQ(2u, log.edges().size());

    m.low_for(microseconds(480));
    const Time released = m.sched.now();
    m.wait(microseconds(480));
    ASSERT_EQ(6u, log.edges().size());
    const Time presence_start = log.edges()[4].first, presence_end = log.edges()[5].first;
    EXPECT_GE(presence_start - released, microseconds(15));
    EXPECT_LE(presence_start - released, microseconds(60));
    EXPECT_GE(presence_end - presence_start, microseconds(60));
    EXPECT_LE(presence_end - presence_start, microseconds(240));
}

// The ends of the data sheets' windows a slave can be set to answer at:
// presence 15-60 us after the rise for 60-240 us, a write slot sampled
// 15-60 us after its falling edge, a 0 held 15-60 us in a read slot.
TEST(OneWireRom, TimingAtEitherEndOfTheWindows) {
    struct Case {
        DeviceTiming timing;
        Time presence_wait, presence_low, sample, hold;
    } cases[] = {
        {DeviceTiming::early, microseconds(15), microseconds(60), microseconds(15), microseconds(15)},
        {DeviceTiming::late, microseconds(60), microseconds(240), microseconds(60), microseconds(60)},
    };
    const uint64_t rom = OneWireSlave::make_rom(Ds2401::kFamily, 0x5A);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timing == DeviceTiming::early ? "early" : "late");
        for (int off : {-1, 1}) {
            // READ ROM (0x33 = 1100 1100, least significant bit first) with
            // write slots whose lows end 1 us before or after the sample
            // point: a 0 held past it is a 0, a 1 let go before it a 1.
            Master m;
            Ds2401 device(m.sched, m.line, rom);
            device.set_timing(OneWireTiming::of(c.timing));
            NetLog log(m.line, m.sched);
            m.low_for(microseconds(480));
            const Time released = m.sched.now();
            m.wait(microseconds(480));
            ASSERT_EQ(4u, log.edges().size());
            EXPECT_NEAR(double(c.presence_wait), double(log.edges()[2].first - released), double(microseconds(1)));
            EXPECT_NEAR(double(c.presence_low), double(log.edges()[3].first - log.edges()[2].first),
                        double(microseconds(1)));
            const Time zero_low = c.sample + microseconds(off), one_low = c.sample - microseconds(1);
            for (unsigned bit = 0; bit < 8; ++bit) {
                const bool one = (0x33 >> bit) & 1u;
                m.low_for(one ? one_low : zero_low);
                m.wait(microseconds(120) - (one ? one_low : zero_low));
            }
            const uint8_t family = m.read_byte();
            EXPECT_EQ(off > 0 ? 0x01 : 0xFF, family) << "write-0 lows " << (off > 0 ? "past" : "short of")
                                                       << " the sample point";
            if (off < 0) continue;
            // The serial's first bit (of 0x5A), a 0: held from the slot's
            // falling edge for the hold time.
            log.clear();
            m.low_for(microseconds(2));
            m.wait(microseconds(100));
            ASSERT_EQ(2u, log.edges().size());
            EXPECT_NEAR(double(c.hold), double(log.edges()[1].first - log.edges()[0].first), double(microseconds(1)));
        }
    }
}

TEST(OneWireRom, ReadRomMatchRomAndSkipRom) {
    Master m;
    const uint64_t rom = OneWireSlave::make_rom(Ds2401::kFamily, 0xBEEF42);
    Ds2401 device(m.sched, m.line, rom);
    ASSERT_TRUE(m.reset());
    m.write({0x33});
    EXPECT_EQ(rom, rom_of(m.read(8)));

    Ds18b20::Config config;
    config.rom = OneWireSlave::make_rom(Ds18b20::kFamily, 7);
    Ds18b20 sensor(m.sched, m.line, config);
    // MATCH ROM selects one: the other stays quiet while the sensor sends.
    ASSERT_TRUE(m.reset());
    m.match(config.rom);
    m.write({0xBE});
    const auto pad = m.read(9);
    EXPECT_EQ(0x50, pad[0]) << "+85 C at power-on";
    EXPECT_EQ(0x05, pad[1]);
    EXPECT_EQ(0, OneWireSlave::crc8(pad.data(), 9));
    // A code that matches nobody: the bus stays high.
    ASSERT_TRUE(m.reset());
    m.match(config.rom ^ (1ULL << 20));
    m.write({0xBE});
    EXPECT_EQ(std::vector<uint8_t>(9, 0xFF), m.read(9));
    // SKIP ROM with one sensor on the bus.
    ASSERT_TRUE(m.reset());
    m.write({0xCC, 0xBE});
    EXPECT_EQ(pad, m.read(9));
}

// SEARCH ROM: each device sends its bit and the complement, the wired AND
// shows 0 0 where they differ; the master's direction drops the others.
TEST(OneWireRom, SearchBitComplementAndDirection) {
    Master m;
    const uint64_t a = OneWireSlave::make_rom(0x01, 0x10), b = OneWireSlave::make_rom(0x01, 0x30);
    Ds2401 first(m.sched, m.line, a), second(m.sched, m.line, b);
    ASSERT_TRUE(m.reset());
    m.write({0xF0});
    uint64_t found = 0;
    unsigned conflicts = 0;
    for (unsigned bit = 0; bit < 64; ++bit) {
        const bool value = m.read_bit(), complement = m.read_bit();
        ASSERT_FALSE(value && complement) << "bit " << bit;
        bool direction = value;
        if (!value && !complement) {
            ++conflicts;
            direction = true;  // take the 1 branch at every conflict
        }
        if (direction) found |= 1ULL << bit;
        m.write_bit(direction);
    }
    EXPECT_EQ(b, found) << "serials 0x10 and 0x30 differ in bit 13, then the CRC";
    EXPECT_GE(conflicts, 1u);
    // The one left is selected: ALARM SEARCH without an alarm finds nobody.
    ASSERT_TRUE(m.reset());
    m.write({0xEC});
    EXPECT_TRUE(m.read_bit() && m.read_bit());
}

struct ConversionCase {
    unsigned resolution;
    double celsius;
    uint16_t expected_register;
};

// Conversion times and the temperature register at each resolution (the
// data sheet's table: 93.75, 187.5, 375, 750 ms; 0.5 to 0.0625 C a step);
// read slots show 0 while it converts and 1 when done.
TEST(Ds18b20, ConversionTimeAndTemperatureRegister) {
    const ConversionCase cases[] = {
        {12, 25.0625, 0x0191}, {11, 25.0625, 0x0190}, {10, 10.125, 0x00A0},
        {9, -10.125, 0xFF5E & 0xFFF8}, {12, -55.0, 0xFC90}, {12, 125.0, 0x07D0},
    };
    for (const auto& c : cases) {
        Master m;
        Ds18b20::Config config;
        config.resolution = c.resolution;
        config.temperature = c.celsius;
        Ds18b20 sensor(m.sched, m.line, config);
        ASSERT_TRUE(m.reset());
        m.write({0xCC, 0x44});
        const Time started = m.sched.now();
        EXPECT_FALSE(m.read_bit());
        m.sched.advance_to(started + Ds18b20::conversion_time(c.resolution) - microseconds(100));
        EXPECT_FALSE(m.read_bit()) << c.resolution << " bits: still busy";
        m.wait(microseconds(100));
        EXPECT_TRUE(m.read_bit()) << c.resolution << " bits: done";
        ASSERT_TRUE(m.reset());
        m.write({0xCC, 0xBE});
        const auto pad = m.read(9);
        EXPECT_EQ(c.expected_register, pad[0] | (pad[1] << 8)) << c.celsius << " C at " << c.resolution;
        EXPECT_EQ(0x1F | ((c.resolution - 9) << 5), pad[4]);
        EXPECT_EQ(0, OneWireSlave::crc8(pad.data(), 9));
    }
    EXPECT_EQ(milliseconds(750), Ds18b20::conversion_time(12));
    EXPECT_EQ(microseconds(93750), Ds18b20::conversion_time(9));
}

// WRITE SCRATCHPAD, COPY SCRATCHPAD (into the EEPROM), RECALL E2; and the
// alarm flag after a conversion, which the alarm search answers to.
TEST(Ds18b20, ScratchpadEepromAndAlarm) {
    Master m;
    Ds18b20::Config config;
    config.temperature = 30.5;
    Ds18b20 sensor(m.sched, m.line, config);
    ASSERT_TRUE(m.reset());
    m.write({0xCC, 0x4E, 30, static_cast<uint8_t>(-5), 0x1F});  // TH 30, TL -5, 9 bits
    ASSERT_TRUE(m.reset());
    m.write({0xCC, 0x48});
    m.wait(Ds18b20::kCopyTime);
    ASSERT_TRUE(m.reset());
    m.write({0xCC, 0x4E, 100, 0, 0x7F});
    ASSERT_TRUE(m.reset());
    m.write({0xCC, 0xB8});
    ASSERT_TRUE(m.reset());
    m.write({0xCC, 0xBE});
    auto pad = m.read(9);
    EXPECT_EQ(30, pad[2]);
    EXPECT_EQ(0xFB, pad[3]);
    EXPECT_EQ(0x1F, pad[4]);

    EXPECT_FALSE(sensor.alarm()) << "no conversion yet";
    ASSERT_TRUE(m.reset());
    m.write({0xCC, 0x44});
    m.wait(Ds18b20::conversion_time(9));
    EXPECT_TRUE(sensor.alarm()) << "30.5 C: at TH 30";
    ASSERT_TRUE(m.reset());
    m.write({0xEC});
    const bool bit = m.read_bit(), complement = m.read_bit();
    EXPECT_NE(bit, complement) << "the sensor answers the alarm search";

    sensor.set_temperature(29.9);
    ASSERT_TRUE(m.reset());
    m.write({0xCC, 0x44});
    m.wait(Ds18b20::conversion_time(9));
    EXPECT_FALSE(sensor.alarm());
}

struct ParasiteCase {
    const char* what;
    bool strong_pullup;
    Time after_release;
    bool converts;
};

// Parasite power: the strong pull-up within 10 us of the command's last
// slot keeps the part alive; without it, or too late, the part browns out
// and reads +85 C. READ POWER SUPPLY tells parasite parts by a 0.
TEST(Ds18b20, ParasitePowerNeedsTheStrongPullupInTime) {
    const ParasiteCase cases[] = {
        {"strong pull-up after 3 us", true, microseconds(3), true},
        {"strong pull-up after 40 us", true, microseconds(40), false},
        {"4.7 kOhm pull-up only", false, 0, false},
    };
    for (const auto& c : cases) {
        Master m;
        Ds18b20::Config config;
        config.parasite = true;
        config.temperature = 21.0;
        Ds18b20 sensor(m.sched, m.line, config);
        ASSERT_TRUE(m.reset());
        m.write({0xCC, 0xB4});
        EXPECT_FALSE(m.read_bit()) << "parasite-powered";
        ASSERT_TRUE(m.reset());
        m.write({0xCC});
        for (unsigned bit = 0; bit < 7; ++bit) m.write_bit((0x44 >> bit) & 1u);
        m.low_for(microseconds(60));  // bit 7, a 0
        m.wait(c.after_release);
        if (c.strong_pullup) m.strong.drive(3.3, 40.0);
        m.wait(milliseconds(760));
        m.strong.release();
        ASSERT_TRUE(m.reset());
        m.write({0xCC, 0xBE});
        const auto pad = m.read(9);
        EXPECT_EQ(c.converts ? 0x0150 : 0x0550, pad[0] | (pad[1] << 8)) << c.what;
        EXPECT_EQ(c.converts ? 1u : 0u, sensor.conversions()) << c.what;
        EXPECT_EQ(c.converts ? 0u : 1u, sensor.brown_outs()) << c.what;
    }
    Master m;
    Ds18b20 powered(m.sched, m.line, Ds18b20::Config{});
    ASSERT_TRUE(m.reset());
    m.write({0xCC, 0xB4});
    EXPECT_TRUE(m.read_bit()) << "externally powered";
}

// The bad-CRC fault spoils the CRC byte of the ROM code and the scratchpad.
TEST(Ds18b20, BadCrcFault) {
    Master m;
    Ds18b20::Config config;
    Ds18b20 sensor(m.sched, m.line, config);
    sensor.set_bad_crc(true);
    ASSERT_TRUE(m.reset());
    m.write({0x33});
    const auto rom = m.read(8);
    EXPECT_NE(0, OneWireSlave::crc8(rom.data(), 8));
    EXPECT_EQ(config.rom & 0x00FFFFFFFFFFFFFFULL, rom_of(rom) & 0x00FFFFFFFFFFFFFFULL);
    m.write({0xBE});
    const auto pad = m.read(9);
    EXPECT_NE(0, OneWireSlave::crc8(pad.data(), 9));
}

}  // namespace
