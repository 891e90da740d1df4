// The I2C master driver on the simulated board, called through a probe
// firmware: the set-up figures and the SCL they give, every result code
// against real targets on the connector's bus (I2C2), the composite write,
// the time limit of the waits, the pull-up check and the bus recovery, and
// a 10-bit selection judged by sigrok-cli's i2c decoder. Host build only:
// the probe is built for the host (the display suite runs the real
// firmware's I2C traffic on both builds).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "i2c_decode.h"
#include "scenario_support.h"
#include "sim/devices/eeprom_24c02.h"
#include "sim/devices/i2c_bus_holder.h"
#include "sim/devices/i2c_target.h"
#include "sim/kernel/vcd_writer.h"
#include "tests/model/net_log.h"
#include "tests/support/temp_file.h"

namespace {

using namespace sim;
using wirrow_test::NetLog;

const std::string kProbe = scenario::kTestFirmwareDir + "/test_firmware_i2c_probe.so";

constexpr uint32_t kI2c1 = 0x40005400, kI2c2 = 0x40005800;
constexpr uint32_t kCr1 = 0x00, kCr2 = 0x04, kCcr = 0x1C, kTrise = 0x20;
constexpr uint32_t kCr1Pe = 1u << 0, kCr1Start = 1u << 8, kCr1Stop = 1u << 9;
constexpr uint32_t kCcrFs = 1u << 15, kCcrDuty = 1u << 14;
constexpr uint32_t kGpioBCrl = 0x40010C00, kGpioBCrh = 0x40010C04, kGpioBOdr = 0x40010C0C;
constexpr uint32_t kRccApb1Enr = 0x4002101C;
constexpr double kPullupOhms = 4700.0;
// How long a wait of the I2C master lasts at most: a line held longer is stuck.
constexpr Time kWaitLimit = milliseconds(25);

// Result codes as the probe prints them.
enum Rc : unsigned { kNone, kInProgress, kNotMaster, kNotTransmit, kNotReceive, kNotReady, kNak, kBusError };

// A target that takes its address but refuses every data byte.
class RefusingTarget : public I2cTarget {
public:
    using I2cTarget::I2cTarget;

protected:
    bool byte_written(uint8_t) override { return false; }
    uint8_t byte_requested() override { return 0x00; }
};

// The board with the probe, and on the connector's I2C lines (signal 2 =
// PB10 = SCL, signal 1 = PB11 = SDA) pull-ups, a 24C02 at 0x50, a 10-bit
// EEPROM at 0x2A5, a target at 0x21 that refuses data, a device that holds
// lines on command and a monitor; a monitor on the display's bus too.
class I2cMaster : public ::testing::Test {
protected:
    void SetUp() override { boot(true); }

    void boot(bool oled) {
        devices_.reset();
        Bench::Options options;
        options.firmware = kProbe;
        options.oled_fitted = oled;
        bench_ = std::make_unique<Bench>(options);
        devices_ = std::make_unique<Devices>(*bench_);
        ASSERT_TRUE(bench_->run_until_console("probe ready\r\n", seconds(1)));
        bench_->take_console();
    }

    void TearDown() override {
        devices_.reset();
        bench_.reset();
    }

    // One request; its answer without the closing ".".
    std::string ask(const std::string& request, Time timeout = seconds(2)) {
        bench_->take_console();
        // The line's end reaches the probe one typing gap per character after
        // its first one.
        asked_at_ = bench_->now() + request.size() * Bench::kTypingGap;
        bench_->type(request + "\r");
        EXPECT_TRUE(bench_->run_until_typed(seconds(1))) << request;
        const bool answered = bench_->run_until_console(".\r\n", timeout);
        EXPECT_TRUE(answered) << request << ": no answer";
        answered_at_ = bench_->console_bytes().empty() ? bench_->now() : bench_->console_bytes().back().at;
        std::string answer = bench_->take_console();
        const size_t end = answer.rfind(".\r\n");
        return end == std::string::npos ? answer : answer.substr(0, end);
    }
    unsigned rc(const std::string& request, Time timeout = seconds(2)) {
        const std::string answer = ask(request, timeout);
        unsigned value = 99;
        if (std::sscanf(answer.c_str(), "rc %u", &value) != 1) ADD_FAILURE() << request << " answered " << answer;
        return value;
    }
    Time answer_time() const { return answered_at_ > asked_at_ ? answered_at_ - asked_at_ : 0; }

    uint32_t peek(uint32_t address) { return bench_->peek(address); }

    struct Devices {
        explicit Devices(Bench& bench)
            : scl(bench.board().mcu().pin('B', 10)),
              sda(bench.board().mcu().pin('B', 11)),
              scl_pullup(scl),
              sda_pullup(sda),
              eeprom(bench.scheduler(), scl, sda, 0x50),
              eeprom10(bench.scheduler(), scl, sda, 0x2A5, true),
              refusing(bench.scheduler(), scl, sda, 0x21),
              holder(bench.scheduler(), scl, sda),
              monitor(bench.scheduler(), scl, sda),
              oled_monitor(bench.scheduler(), bench.board().mcu().pin('B', 6), bench.board().mcu().pin('B', 7)) {
            scl_pullup.drive(3.3, kPullupOhms);
            sda_pullup.drive(3.3, kPullupOhms);
            for (unsigned i = 0; i < 256; ++i) eeprom.memory()[i] = static_cast<uint8_t>(i ^ 0x5A);
            for (unsigned i = 0; i < 256; ++i) eeprom10.memory()[i] = static_cast<uint8_t>(0x80 + i);
            monitor.clear();
        }
        Net& scl;
        Net& sda;
        NetSource scl_pullup;
        NetSource sda_pullup;
        Eeprom24c02 eeprom;
        Eeprom24c02 eeprom10;
        RefusingTarget refusing;
        I2cBusHolder holder;
        I2cMonitor monitor;
        I2cMonitor oled_monitor;
    };

    std::unique_ptr<Bench> bench_;
    std::unique_ptr<Devices> devices_;
    Time asked_at_ = 0;
    Time answered_at_ = 0;
};

// ---------------------------------------------------------------- set-up

TEST_F(I2cMaster, SetupFiguresAndTheClockTheyGive) {
    struct Case {
        unsigned khz;
        uint32_t ccr;  // the whole register: divider and mode
        uint32_t trise;
        double scl_period_us;  // what the bus then runs at
    } cases[] = {
        {100, 180, 38, 10.0},
        {400, 45 | kCcrFs, 12, 3.75},  // the duty cycle stays 2:1, so two thirds of 400 kHz
        {101, 178 | kCcrFs, 12, 178 * 3 / 36.0},
        {1000, 45 | kCcrFs, 12, 3.75},
        // Below 5 kHz the divider needs more than its 12 bits: the slowest
        // it holds (about 4.4 kHz) serves, and the mode bits stay clear.
        {0, 4095, 38, 2 * 4095 / 36.0},
        {1, 4095, 38, 2 * 4095 / 36.0},
        {4, 4095, 38, 2 * 4095 / 36.0},
        {5, 3600, 38, 200.0},
    };
    for (const Case& c : cases) {
        // The probe takes hexadecimal numbers.
        char request[32];
        std::snprintf(request, sizeof request, "setup 2 %x", c.khz);
        ask(request);
        EXPECT_EQ(c.ccr, peek(kI2c2 + kCcr)) << c.khz << " kHz";
        EXPECT_EQ(c.trise, peek(kI2c2 + kTrise)) << c.khz << " kHz";
        EXPECT_EQ(36u, peek(kI2c2 + kCr2) & 0x3F) << c.khz << " kHz: the APB1 clock in MHz";
        EXPECT_EQ(kCr1Pe, peek(kI2c2 + kCr1)) << c.khz << " kHz";
        NetLog scl(devices_->scl, bench_->scheduler());
        ASSERT_EQ(kNone, rc("swrite 2 50 0 0", seconds(2))) << c.khz << " kHz";
        const auto rising = scl.rising();
        ASSERT_GE(rising.size(), 9u) << c.khz << " kHz";
        // Between two rising edges of the address byte: one SCL period.
        EXPECT_NEAR(c.scl_period_us, to_seconds(rising[5] - rising[4]) * 1e6, 0.01) << c.khz << " kHz";
    }
}

TEST_F(I2cMaster, SetupPutsThePinsOnTheAlternateFunctionAndReleaseFloatsThem) {
    ask("setup 2 64");
    // PB10 and PB11: alternate-function open-drain, 10 MHz (CNF 11, MODE 01).
    EXPECT_EQ(0xDDu, (peek(kGpioBCrh) >> 8) & 0xFF);
    EXPECT_NE(0u, peek(kRccApb1Enr) & (1u << 22));
    ask("release 2");
    EXPECT_EQ(0x44u, (peek(kGpioBCrh) >> 8) & 0xFF) << "floating inputs";
    EXPECT_EQ(0u, peek(kRccApb1Enr) & (1u << 22)) << "peripheral clock off";
    EXPECT_EQ(0u, peek(kI2c2 + kCcr)) << "and reset";
}

// ---------------------------------------------------------------- transfers

TEST_F(I2cMaster, WriteThenReadBackThroughTheEeprom) {
    ask("setup 2 64");
    EXPECT_EQ(kNone, rc("swrite 2 50 0 10 c1 c2 c3"));
    EXPECT_EQ("S A0+ 10+ C1+ C2+ C3+ P", devices_->monitor.text());
    bench_->run_for(Eeprom24c02::kWriteCycle);
    EXPECT_EQ(0xC1, devices_->eeprom.memory()[0x10]);
    EXPECT_EQ(0xC3, devices_->eeprom.memory()[0x12]);
    devices_->monitor.clear();
    // Word address, repeated start, three bytes: all but the last acknowledged.
    // The reading follows its selection at once: the peripheral takes the
    // first byte as soon as the address phase is over.
    EXPECT_EQ("rc 0;rc 0;rc 0;rc 0;rc 0;rc 0 c1 c2 c3;rc 0",
              ask("start 2;select 2 50 0 1;write 2 10;start 2;select 2 50 0 0;read 2 3;stop 2"));
    EXPECT_EQ("S A0+ 10+ Sr A1+ C1+ C2+ C3- P", devices_->monitor.text());
    // One byte: not acknowledged; the selection starts by itself.
    devices_->monitor.clear();
    EXPECT_EQ("rc 0;rc 0 49;rc 0", ask("select 2 50 0 0;read 2 1;stop 2"));
    EXPECT_EQ("S A1+ 49- P", devices_->monitor.text()) << "the EEPROM's address counter went on to 0x13";
}

TEST_F(I2cMaster, ReadRunsEndExactlyWhereAsked) {
    // The EEPROM at 0x50 sends memory[0], [1], ... = 5A, 5B, 58, 59, 5E.
    struct Case {
        std::vector<const char*> lines;
        const char* answers;  // of the last line
        const char* bus_shows;
    } cases[] = {
        {{"select 2 50 0 0;read 2 1"}, "rc 0;rc 0 5a", "S A1+ 5A- P"},
        {{"select 2 50 0 0;read 2 2"}, "rc 0;rc 0 5a 5b", "S A1+ 5A+ 5B- P"},
        {{"select 2 50 0 0;read 2 3"}, "rc 0;rc 0 5a 5b 58", "S A1+ 5A+ 5B+ 58- P"},
        {{"select 2 50 0 0;read 2 5"}, "rc 0;rc 0 5a 5b 58 59 5e", "S A1+ 5A+ 5B+ 58+ 59+ 5E- P"},
        // One run over several calls, each told how many bytes follow.
        {{"select 2 50 0 0;read 2 1 0 3;read 2 2 0 1;read 2 1 0 0"}, "rc 0;rc 0 5a;rc 0 5b 58;rc 0 59",
         "S A1+ 5A+ 5B+ 58+ 59- P"},
        // The caller slow between the calls of a run: its stop is over
        // before the last byte is taken from the peripheral.
        {{"select 2 50 0 0;read 2 1 0 1;wait 64;read 2 1"}, "rc 0;rc 0 5a;;rc 0 5b", "S A1+ 5A+ 5B- P"},
        {{"select 2 50 0 0;read 2 1 0 2;read 2 1 0 1;wait 64;read 2 1"}, "rc 0;rc 0 5a;rc 0 5b;;rc 0 58",
         "S A1+ 5A+ 5B+ 58- P"},
        // The selection on one line, the reading on the next: the slave
        // waits at its address meanwhile.
        {{"select 2 50 0 0", "read 2 2"}, "rc 0 5a 5b", "S A1+ 5A+ 5B- P"},
        // A repeated start in place of the stop, then a selection.
        {{"select 2 50 0 0;read 2 2 1;select 2 50 0 0;read 2 1"}, "rc 0;rc 0 5a 5b;rc 0;rc 0 58",
         "S A1+ 5A+ 5B- Sr A1+ 58- P"},
        // Selected for reading and not read: the byte under way is refused.
        {{"select 2 50 0 0;stop 2"}, "rc 0;rc 0", "S A1+ 5A- P"},
        {{"select 2 50 0 0;start 2;select 2 50 0 1;stop 2"}, "rc 0;rc 0;rc 0;rc 0", "S A1+ 5A- Sr A0+ P"},
    };
    ask("setup 2 64");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines.front());
        // A word address of 0 first, with the monitor cleared after it.
        ASSERT_EQ(kNone, rc("swrite 2 50 0 0"));
        devices_->monitor.clear();
        std::string answer;
        for (const char* line : c.lines) answer = ask(line);
        EXPECT_EQ(c.answers, answer);
        bench_->run_for(milliseconds(1));
        EXPECT_EQ(c.bus_shows, devices_->monitor.text());
        EXPECT_EQ("rc 0", ask("stop 2")) << "the bus is idle";
    }
}

TEST_F(I2cMaster, LastBytesStayWholeWhenAnInterruptFollowsTheStopRequest) {
    // The chip shifts byte N one bit further when byte N-1 is read only
    // after the stop is on the bus. Another handler (30 us, three SCL
    // periods) is made pending at every moment, 20 ns apart, of the first
    // 2 us after the BTF that ends the run (SCL falling at the end of byte
    // N): whenever it comes, the bytes read are those sent.
    struct Case {
        unsigned count;
        const char* answer;
    } cases[] = {
        {2, "rc 0;rc 0 5a 5b"},     // POS
        {3, "rc 0;rc 0 5a 5b 58"},  // BTF
        {5, "rc 0;rc 0 5a 5b 58 59 5e"},
    };
    constexpr unsigned kTim2Irq = 28;
    ask("setup 2 64");
    ask("load 1e");
    Nvic& nvic = bench_->board().mcu().nvic();
    // SCL falling edges since the last start condition.
    unsigned falls = 0;
    unsigned trigger_at = 0;
    Time delay = 0;
    bool sda_high = devices_->sda.level(), scl_high = devices_->scl.level();
    const size_t sda_watch = devices_->sda.on_change([&](const Net& n) {
        if (sda_high && !n.level() && scl_high) falls = 0;
        sda_high = n.level();
    });
    const size_t scl_watch = devices_->scl.on_change([&](const Net& n) {
        if (scl_high && !n.level() && ++falls == trigger_at) {
            trigger_at = 0;
            bench_->scheduler().after(delay, [&] { nvic.software_trigger(kTim2Irq); });
        }
        scl_high = n.level();
    });
    for (const Case& c : cases) {
        for (delay = 0; delay <= microseconds(2); delay += nanoseconds(20)) {
            SCOPED_TRACE(std::to_string(c.count) + " bytes, handler " + std::to_string(delay / 1000) + " ns after BTF");
            ASSERT_EQ(kNone, rc("swrite 2 50 0 0"));
            // The start, the address's and every byte's nine clocks.
            trigger_at = 1 + 9 * (c.count + 1);
            EXPECT_EQ(c.answer, ask("select 2 50 0 0;read 2 " + std::to_string(c.count)));
            EXPECT_EQ(0u, trigger_at) << "the run ended before its last byte";
            EXPECT_FALSE(nvic.irq_pending(kTim2Irq)) << "the handler ran";
        }
    }
    devices_->scl.remove_listener(scl_watch);
    devices_->sda.remove_listener(sda_watch);
}

TEST_F(I2cMaster, EveryResultCode) {
    ask("setup 2 64");
    struct Step {
        const char* request;
        unsigned rc;
        const char* why;
    };
    const Step steps[] = {
        {"read 2 1", kNotMaster, "no start condition sent"},
        {"write 2 1", kNotMaster, "no start condition sent"},
        {"stop 2", kNone, "a stop on an idle bus does nothing"},
        {"select 2 42 0 1", kNak, "absent 7-bit slave"},
        {"write 2 1", kNotReady, "the address refusal is still flagged"},
        {"read 2 1", kNotReceive, "the master sent the address: a transmitter still"},
        {"stop 2", kNone, "the caller sends the stop after a NAK"},
        {"select 2 50 0 0", kNone, "EEPROM for reading"},
        {"write 2 1", kNotTransmit, "a write after a selection for reading"},
        {"stop 2", kNone, ""},
        {"select 2 50 0 1", kNone, "EEPROM for writing"},
        {"read 2 1", kNotReceive, "a read after a selection for writing"},
        {"stop 2", kNone, ""},
        // The refusal of a byte shows while the next one is queued...
        {"select 2 21 0 1", kNone, "the refusing target takes its address"},
        {"write 2 1 2", kNak, "byte 1 refused while byte 2 waits"},
        {"stop 2", kNone, ""},
        // ... the refusal of the last byte by the write that sent it, and
        // still at the next one.
        {"select 2 21 0 1", kNone, ""},
        {"write 2 1", kNak, "the last byte waits for its acknowledge"},
        {"write 2 2", kNotReady, "still flagged"},
        {"stop 2", kNone, ""},
    };
    for (const Step& s : steps) EXPECT_EQ(s.rc, rc(s.request)) << s.request << ": " << s.why;
    // The reading selection's first byte comes in unacknowledged (ACK is
    // off after reset); the refused byte 1 leaves byte 2 unsent.
    EXPECT_EQ("S 84- P S A1+ 5A- P S A0+ P S 42+ 01- P S 42+ 01- P", devices_->monitor.text());
}

TEST_F(I2cMaster, EmptyTransfersTouchNothing) {
    ask("setup 2 64");
    EXPECT_EQ("rc 0 0", ask("empty 2 r"));
    EXPECT_EQ("rc 0 0", ask("empty 2 w"));
    EXPECT_EQ(kNone, rc("stop 2"));
    EXPECT_EQ("", devices_->monitor.text());
    // Also in the middle of a transfer: nothing is sent, the master waits.
    EXPECT_EQ(kNone, rc("select 2 50 0 1"));
    EXPECT_EQ("rc 0 0", ask("empty 2 w"));
    EXPECT_EQ(kNone, rc("stop 2"));
    EXPECT_EQ("S A0+ P", devices_->monitor.text());
}

TEST_F(I2cMaster, CompositeWriteSendsAStopUnlessTheStartFailed) {
    ask("setup 2 64");
    EXPECT_EQ(kNak, rc("swrite 2 42 0 1 2"));
    EXPECT_EQ("S 84- P", devices_->monitor.text()) << "a stop after the refused address";
    devices_->monitor.clear();
    EXPECT_EQ(kNak, rc("swrite 2 21 0 7"));
    EXPECT_EQ("S 42+ 07- P", devices_->monitor.text()) << "the refusal of the last byte is reported";
    // A start left pending (SDA held: the bus never frees) fails the next
    // start at once; the composite write then sends nothing, no stop either.
    devices_->monitor.clear();
    devices_->holder.hold_sda();
    EXPECT_EQ(kBusError, rc("start 2"));
    EXPECT_EQ(kInProgress, rc("swrite 2 50 0 1"));
    EXPECT_EQ(kCr1Start, peek(kI2c2 + kCr1) & (kCr1Start | kCr1Stop)) << "no stop was requested";
    EXPECT_EQ("S", devices_->monitor.text()) << "only the holder's own start condition";
}

// ---------------------------------------------------------------- faults

TEST_F(I2cMaster, HeldLinesEndEveryWaitWithinTheTimeLimit) {
    // A wait lasts 25 ms on the core's cycle counter, far above a byte at
    // the slowest clock (2 ms); the answer itself takes well under 1 ms.
    struct Case {
        const char* name;
        bool hold_scl;
        const char* request;
    } cases[] = {
        {"SCL held before the start", true, "start 2"},
        {"SDA held before the start", false, "start 2"},
        {"SCL held before the selection", true, "select 2 50 0 1"},
        {"SCL held before the composite write", true, "swrite 2 50 0 1 2 3"},
    };
    for (const Case& c : cases) {
        ask("setup 2 64");
        if (c.hold_scl) devices_->holder.hold_scl();
        else devices_->holder.hold_sda();
        EXPECT_EQ(kBusError, rc(c.request, seconds(5))) << c.name;
        EXPECT_GE(answer_time(), kWaitLimit) << c.name;
        EXPECT_LT(answer_time(), kWaitLimit + milliseconds(1)) << c.name;
        devices_->holder.release();
        ask("recover 2");
    }
    // A transfer the target stretches for 20 ms per byte, within the limit,
    // is legitimate.
    ask("setup 2 64");
    devices_->monitor.clear();
    devices_->eeprom.set_clock_stretch(milliseconds(20));
    EXPECT_EQ(kNone, rc("swrite 2 50 0 30 31", seconds(5)));
    EXPECT_EQ("S A0+ 30+ 31+ P", devices_->monitor.text());
}

TEST_F(I2cMaster, ClockHeldInTheMiddleOfAWriteEndsInABusError) {
    ask("setup 2 64");
    EXPECT_EQ(kNone, rc("select 2 50 0 1"));
    // In the middle of the first data byte, with the second one queued.
    devices_->holder.hold_scl_after_clocks(4);
    EXPECT_EQ(kBusError, rc("write 2 0 1 2 3 4 5 6 7", seconds(5)));
    EXPECT_GE(answer_time(), kWaitLimit);
    EXPECT_LT(answer_time(), kWaitLimit + milliseconds(1));
    EXPECT_EQ("S A0+", devices_->monitor.text());
}

TEST_F(I2cMaster, ArbitrationLossAndMisplacedStartStayUntilSetup) {
    struct Case {
        const char* name;
        const char* request;
        bool in_data;  // disturbed during the data rather than the address
    } cases[] = {
        {"arbitration lost in the address", "select 2 50 0 1", false},
        // The first byte is taken at once; the disturbance shows while the
        // second one waits.
        {"misplaced start in a data byte", "write 2 ff ff", true},
    };
    for (const Case& c : cases) {
        ask("setup 2 64");
        devices_->monitor.clear();
        if (c.in_data) {
            ASSERT_EQ(kNone, rc("select 2 50 0 1")) << c.name;
            devices_->holder.start_condition_after(3);
        } else {
            // The address byte of 0x50 for writing is 1010 0000: the first
            // bit is a 1, another master sends a 0 there.
            devices_->holder.pull_sda_for_clock(1);
        }
        EXPECT_EQ(kBusError, rc(c.request)) << c.name;
        devices_->holder.release();
        // The fault flag stays: every later wait ends at once.
        EXPECT_EQ(kBusError, rc("start 2")) << c.name;
        EXPECT_LT(answer_time(), milliseconds(5)) << c.name;
        EXPECT_EQ(kBusError, rc("stop 2")) << c.name;
        ask("recover 2");
        ask("setup 2 64");
        EXPECT_EQ(kNone, rc("swrite 2 50 0 20 21")) << c.name << ": working again after setup";
    }
}

// ---------------------------------------------------------------- pull-up check

TEST_F(I2cMaster, PullUpCheckLeavesThePortAsItWas) {
    // A distinctive state first: PB10 input with pull-up, PB11 output
    // open-drain released, PB6/PB7 as the display's alternate function.
    const uint32_t crl = 0xDD000000 | (peek(kGpioBCrl) & 0x00FFFFFF);
    const uint32_t crh = (peek(kGpioBCrh) & ~0xFF00u) | 0x6800u;
    const uint32_t odr = (1u << 10) | (1u << 11) | (1u << 6) | (1u << 7);
    char request[64];
    std::snprintf(request, sizeof request, "pins %x %x %x", crl, crh, odr);
    struct Case {
        const char* name;
        int hold;  // 0 nothing, 1 SCL, 2 SDA, 3 no pull-ups at all
        unsigned expected;
    } cases[] = {
        {"pulled up", 0, 1},
        {"SCL held low", 1, 0},
        {"SDA held low", 2, 0},
        {"no pull-up resistors", 3, 0},
    };
    for (const Case& c : cases) {
        ask(request);
        if (c.hold == 1) devices_->holder.hold_scl();
        if (c.hold == 2) devices_->holder.hold_sda();
        if (c.hold == 3) {
            devices_->scl_pullup.release();
            devices_->sda_pullup.release();
        }
        const uint32_t before[3] = {peek(kGpioBCrl), peek(kGpioBCrh), peek(kGpioBOdr)};
        EXPECT_EQ("signals " + std::to_string(c.expected), ask("check 2")) << c.name;
        EXPECT_EQ(before[0], peek(kGpioBCrl)) << c.name;
        EXPECT_EQ(before[1], peek(kGpioBCrh)) << c.name;
        EXPECT_EQ(before[2], peek(kGpioBOdr)) << c.name;
        devices_->holder.release();
        devices_->scl_pullup.drive(3.3, kPullupOhms);
        devices_->sda_pullup.drive(3.3, kPullupOhms);
    }
    EXPECT_EQ("signals 1", ask("check 1")) << "the display module's pull-ups";
}

TEST_F(I2cMaster, PullUpCheckWithoutTheDisplayModule) {
    boot(false);
    EXPECT_EQ("signals 0", ask("check 1"));
}

// ---------------------------------------------------------------- recovery

TEST_F(I2cMaster, RecoveryFreesATargetHoldingSda) {
    ask("setup 2 64");
    // A target stopped in the middle of a byte: SDA low until three more
    // clock pulses have gone by.
    devices_->holder.hold_sda_until_clocks(3);
    EXPECT_EQ(kBusError, rc("start 2", seconds(5))) << "the bus is not free";
    devices_->monitor.clear();
    ask("recover 2");
    EXPECT_FALSE(devices_->holder.holding_sda());
    EXPECT_TRUE(devices_->sda.level());
    EXPECT_TRUE(devices_->scl.level());
    // Clocked free (no condition while SCL is low), then the start, one
    // clock pulse and the stop.
    EXPECT_EQ("S P", devices_->monitor.text());
    // Enabled, but its clock settings are gone until the next setup.
    EXPECT_EQ(kCr1Pe, peek(kI2c2 + kCr1));
    EXPECT_EQ(0u, peek(kI2c2 + kCcr));
    EXPECT_EQ(0xDDu, (peek(kGpioBCrh) >> 8) & 0xFF) << "pins back on the alternate function";
    ask("setup 2 64");
    EXPECT_EQ(kNone, rc("swrite 2 50 0 40 41"));
}

TEST_F(I2cMaster, RecoveryWithTheClockHeldGivesUpWithinTheTimeLimit) {
    ask("setup 2 64");
    devices_->holder.hold_scl();
    ask("recover 2", seconds(5));
    EXPECT_GE(answer_time(), kWaitLimit) << "the first pulse's release ends the recovery";
    EXPECT_LT(answer_time(), kWaitLimit + milliseconds(1));
    EXPECT_EQ(0xDDu, (peek(kGpioBCrh) >> 8) & 0xFF);
    EXPECT_EQ(kCr1Pe, peek(kI2c2 + kCr1));
}

TEST_F(I2cMaster, RecoveryOnAFreeBusIsAStartAPulseAndAStop) {
    ask("setup 2 64");
    NetLog scl(devices_->scl, bench_->scheduler());
    ask("recover 2");
    EXPECT_EQ("S P", devices_->monitor.text());
    EXPECT_EQ(1u, scl.falling().size());
    EXPECT_EQ(1u, scl.rising().size());
}

// ---------------------------------------------------------------- 10-bit

TEST_F(I2cMaster, TenBitReadSelectionDecodedBySigrok) {
    ask("setup 2 64");
    const test_support::TempFile file("i2c_ten_bit.vcd");
    const std::string& path = file.path();
    {
        VcdWriter trace(bench_->scheduler(), path);
        trace.add(devices_->scl, "SCL");
        trace.add(devices_->sda, "SDA");
        ASSERT_TRUE(trace.start());
        EXPECT_EQ("rc 0;rc 0 80;rc 0", ask("select 2 2a5 1 0;read 2 1;stop 2"));
        trace.finish();
    }
    EXPECT_EQ("S F4+ A5+ Sr F5+ 80- P", devices_->monitor.text());
    const scenario::I2cDecoded decoded = scenario::sigrok_i2c(path);
    ASSERT_EQ(0, decoded.status) << "sigrok-cli is needed (Debian package sigrok-cli): " << decoded.output;
    ASSERT_EQ(std::string::npos, decoded.output.find("arning")) << decoded.output;
    // The decoder shows the header 0xF4 as the 7-bit "address" 0x7A with the
    // direction bit clear, 0xF5 as 0x7A with it set.
    EXPECT_EQ("S 7Aw+ A5+ Sr 7Ar+ 80- P", decoded.sequence) << decoded.output;
}

}  // namespace

namespace {

// The bench's own EEPROM on the connector, as the I2C mode finds it.
TEST(I2cBench, TheConnectorsEepromAnswersAt0x50) {
    Bench::Options options;
    options.firmware = kProbe;
    options.attach = {"eeprom24c02"};
    Bench bench(options);
    ASSERT_EQ(1u, bench.devices().attached().size());
    auto* eeprom = dynamic_cast<Eeprom24c02*>(bench.devices().find(1).device.get());
    ASSERT_NE(nullptr, eeprom);
    // The breadboard's pull-ups (the EEPROM brings none).
    NetSource scl(bench.board().io(2)), sda(bench.board().io(1));
    scl.drive(3.3, kPullupOhms);
    sda.drive(3.3, kPullupOhms);
    ASSERT_TRUE(bench.run_until_console("probe ready\r\n", seconds(1)));
    bench.type("setup 2 64;swrite 2 50 0 7 99\r");
    ASSERT_TRUE(bench.run_until_console(".\r\n", seconds(1)));
    EXPECT_NE(std::string::npos, bench.console().find("rc 0."));
    bench.run_for(Eeprom24c02::kWriteCycle);
    EXPECT_EQ(0x99, eeprom->memory()[7]);
}

}  // namespace
