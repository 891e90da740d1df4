// I2C peripheral model against RM0008 chapter 26 (master mode): the event
// sequences of the master transmitter and receiver (EV5, EV6, EV8_1, EV8,
// EV8_2, EV7, EV9) with their clearing sequences, SCL timing from CCR,
// clock stretching, bus busy, arbitration loss, misplaced start, PE and
// SWRST, and the interrupt lines; then the chip's routing of I2C1 and I2C2.
#include "sim/mcu/i2c.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/fake_port.h"
#include "model/net_log.h"
#include "sim/devices/eeprom_24c02.h"
#include "sim/devices/i2c_bus_holder.h"
#include "sim/devices/i2c_target.h"
#include "sim/mcu/gpio.h"
#include "sim/mcu/nvic.h"
#include "sim/mcu/rcc.h"
#include "sim/mcu/stm32f103.h"
#include "support/svd.h"

namespace {

using sim::Eeprom24c02;
using sim::I2c;
using sim::I2cBusHolder;
using sim::I2cLine;
using sim::I2cMonitor;
using sim::Net;
using sim::NetSource;
using sim::Scheduler;
using sim::Time;
using sim::microseconds;
using sim::milliseconds;
using sim::nanoseconds;
using wirrow_test::NetLog;

// Register map and bits, RM0008 26.6.
constexpr uint32_t CR1 = 0x00, CR2 = 0x04, DR = 0x10, SR1 = 0x14, SR2 = 0x18, CCR = 0x1C, TRISE = 0x20;
constexpr uint32_t CR1_PE = 1 << 0, CR1_START = 1 << 8, CR1_STOP = 1 << 9, CR1_ACK = 1 << 10, CR1_POS = 1 << 11,
                   CR1_SWRST = 1 << 15;
constexpr uint32_t CR2_ITERREN = 1 << 8, CR2_ITEVTEN = 1 << 9, CR2_ITBUFEN = 1 << 10;
constexpr uint32_t SB = 1 << 0, ADDR = 1 << 1, BTF = 1 << 2, ADD10 = 1 << 3, RXNE = 1 << 6, TXE = 1 << 7,
                   BERR = 1 << 8, ARLO = 1 << 9, AF = 1 << 10;
constexpr uint32_t MSL = 1 << 0, BUSY = 1 << 1, TRA = 1 << 2;
constexpr uint32_t CCR_DUTY = 1 << 14, CCR_FS = 1 << 15;

constexpr uint32_t kPclk1 = 36000000;
constexpr double kPullupOhms = 4700.0;

// The chip side as the model sees it: open-drain outputs onto the nets.
struct FakeWiring : model_test::FakePort {
    FakeWiring(Net& scl, Net& sda) : FakePort(kPclk1) {
        connect(static_cast<unsigned>(I2cLine::scl), scl, true);
        connect(static_cast<unsigned>(I2cLine::sda), sda, true);
    }
    const bool& event_line = lines[I2c::event_interrupt];
    const bool& error_line = lines[I2c::error_interrupt];
};

// One I2C peripheral on a bus with pull-ups, a 24C02 at 0x50, a 10-bit
// EEPROM at 0x2A5, a monitor and a device that misbehaves on command.
struct Bus {
    Scheduler sched;
    Net scl{"SCL"}, sda{"SDA"};
    NetSource scl_pullup{scl}, sda_pullup{sda};
    FakeWiring wiring{scl, sda};
    I2c i2c{sched, wiring};
    I2cMonitor monitor{sched, scl, sda};
    Eeprom24c02 eeprom{sched, scl, sda, 0x50};
    Eeprom24c02 eeprom10{sched, scl, sda, 0x2A5, true};
    I2cBusHolder holder{sched, scl, sda};
    NetLog scl_log{scl, sched};
    NetLog sda_log{sda, sched};

    Bus() {
        scl_pullup.drive(3.3, kPullupOhms);
        sda_pullup.drive(3.3, kPullupOhms);
        i2c.reset();
        for (unsigned i = 0; i < 256; ++i) eeprom.memory()[i] = static_cast<uint8_t>(0xA0 ^ i);
        for (unsigned i = 0; i < 256; ++i) eeprom10.memory()[i] = static_cast<uint8_t>(0x30 + i);
        // Powering the pull-ups looked like a stop condition.
        monitor.clear();
        scl_log.clear();
        sda_log.clear();
    }

    uint32_t read(uint32_t reg) { return i2c.read(reg, 4); }
    void write(uint32_t reg, uint32_t value) { i2c.write(reg, value, 4); }
    void set_bits(uint32_t reg, uint32_t bits) { write(reg, read(reg) | bits); }
    void clear_bits(uint32_t reg, uint32_t bits) { write(reg, read(reg) & ~bits); }

    // Standard mode 100 kHz from a 36 MHz clock, as RM0008 26.6.8's example.
    void configure(uint32_t ccr = 180, uint32_t trise = 37) {
        write(CR2, 36);
        write(CCR, ccr);
        write(TRISE, trise);
        write(CR1, CR1_PE);
    }

    void run(Time duration) { sched.advance_to(sched.now() + duration); }
    // Polls `done` after each event, as software polling a flag would see it.
    bool run_until(const std::function<bool()>& done, Time limit = milliseconds(2)) {
        const Time deadline = sched.now() + limit;
        while (!done()) {
            const auto next = sched.next_event_time();
            if (!next || *next > deadline) {
                sched.advance_to(deadline);
                return done();
            }
            sched.advance_to(*next);
        }
        return true;
    }
    // Waits for SR1 flags without reading SR1 (no clearing sequence starts).
    bool until_flags(uint32_t flags, Time limit = milliseconds(2)) {
        return run_until([&] { return (peek_sr1() & flags) != 0; }, limit);
    }
    // SR1 as it stands, through a second model-free path: the flags are only
    // visible through reads, so the tests read SR1 where the manual's
    // sequences do and otherwise watch the bus.
    uint32_t peek_sr1() { return last_sr1 = read(SR1); }
    uint32_t last_sr1 = 0;

    // EV5: start, then SB.
    void start() {
        set_bits(CR1, CR1_START);
        ASSERT_TRUE(until_flags(SB)) << "no SB after START";
    }
    // SB cleared by reading SR1 and writing DR with the address.
    void address(uint8_t byte) {
        read(SR1);
        write(DR, byte);
    }
};

// ---------------------------------------------------------------- registers

TEST(I2cRegisters, ResetValuesAndWritableBitsOfTheVendorDescription) {
    Bus bus;
    const svd::Device* device = svd::reference_device();
    ASSERT_NE(device, nullptr) << svd::reference().error;
    const svd::Peripheral* block = device->peripheral("I2C1");
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->base_address, sim::stm32f103_row("I2C1")->base);
    ASSERT_NE(device->peripheral("I2C2"), nullptr);
    EXPECT_EQ(device->peripheral("I2C2")->base_address, sim::stm32f103_row("I2C2")->base);
    auto irq_of = sim::stm32f103_irq;
    const struct {
        const char* name;
        unsigned irq;
    } irqs[] = {{"I2C1_EV", irq_of("I2C1", I2c::event_interrupt)}, {"I2C1_ER", irq_of("I2C1", I2c::error_interrupt)},
                {"I2C2_EV", irq_of("I2C2", I2c::event_interrupt)}, {"I2C2_ER", irq_of("I2C2", I2c::error_interrupt)}};
    for (const auto& i : irqs) EXPECT_EQ(device->interrupt(i.name), std::optional<unsigned>(i.irq)) << i.name;
    for (const svd::Register& reg : block->registers) EXPECT_EQ(reg.reset_value, bus.read(reg.offset)) << reg.name;
    // Configuration registers keep exactly their fields' bits (PE stays 0,
    // so that nothing starts).
    for (const char* name : {"CR2", "OAR1", "OAR2", "CCR", "TRISE"}) {
        const svd::Register* reg = block->reg(name);
        ASSERT_NE(reg, nullptr) << name;
        uint32_t fields = 0;
        for (const svd::Field& f : reg->fields) fields |= f.mask();
        bus.write(reg->offset, 0xFFFF);
        EXPECT_EQ(fields & 0xFFFF, bus.read(reg->offset)) << name;
    }
}

TEST(I2cRegisters, ClockControlIsWritableOnlyWhileDisabled) {
    Bus bus;
    bus.configure(180, 37);
    bus.write(CCR, 45 | CCR_FS);
    bus.write(TRISE, 12);
    EXPECT_EQ(180u, bus.read(CCR)) << "CCR must be configured only when the I2C is disabled";
    EXPECT_EQ(37u, bus.read(TRISE));
    bus.clear_bits(CR1, CR1_PE);
    bus.write(CCR, 45 | CCR_FS);
    EXPECT_EQ(45u | CCR_FS, bus.read(CCR));
}

TEST(I2cRegisters, SoftwareResetReturnsEveryRegister) {
    Bus bus;
    bus.configure();
    bus.write(CR2, 36 | CR2_ITEVTEN);
    bus.set_bits(CR1, CR1_ACK);
    bus.set_bits(CR1, CR1_SWRST);
    EXPECT_EQ(CR1_SWRST, bus.read(CR1));
    bus.write(CR2, 20);
    EXPECT_EQ(0u, bus.read(CR2)) << "held in reset while SWRST is set";
    bus.clear_bits(CR1, CR1_SWRST);
    EXPECT_EQ(0u, bus.read(CR1));
    EXPECT_EQ(0u, bus.read(CR2));
    EXPECT_EQ(0u, bus.read(CCR));
    EXPECT_EQ(2u, bus.read(TRISE));
}

// ---------------------------------------------------------------- timing

struct TimingCase {
    const char* name;
    uint32_t ccr;
    double high_us;
    double low_us;
};

TEST(I2cTiming, SclHighAndLowFollowCcrAndMode) {
    // RM0008 26.6.8: Sm: Thigh = Tlow = CCR x TPCLK1; Fm DUTY=0: Thigh = CCR,
    // Tlow = 2 x CCR; Fm DUTY=1: Thigh = 9 x CCR, Tlow = 16 x CCR.
    const TimingCase cases[] = {
        {"standard 100 kHz", 180, 5.0, 5.0},
        {"standard at the largest divider", 4095, 4095 / 36.0, 4095 / 36.0},
        {"fast, duty 2", 45 | CCR_FS, 1.25, 2.5},
        {"fast, duty 16/9", 4 | CCR_FS | CCR_DUTY, 1.0, 16 * 4 / 36.0},
    };
    for (const TimingCase& c : cases) {
        Bus bus;
        bus.configure(c.ccr);
        bus.start();
        bus.address(0xA0);
        ASSERT_TRUE(bus.until_flags(ADDR | AF, milliseconds(20))) << c.name;
        // The address byte: 9 clock pulses after the start's falling edge.
        const auto rising = bus.scl_log.rising();
        const auto falling = bus.scl_log.falling();
        ASSERT_GE(rising.size(), 9u) << c.name;
        ASSERT_GE(falling.size(), 10u) << c.name;
        for (unsigned k = 0; k < 8; ++k) {
            const double high = sim::to_seconds(falling[k + 1] - rising[k]) * 1e6;
            const double low = sim::to_seconds(rising[k + 1] - falling[k + 1]) * 1e6;
            EXPECT_NEAR(c.high_us, high, 0.01) << c.name << " clock " << k;
            EXPECT_NEAR(c.low_us, low, 0.01) << c.name << " clock " << k;
        }
    }
}

TEST(I2cTiming, NoClockWithoutDividerOrPeripheralFrequency) {
    // FREQ must be 2..36 MHz and CCR at least 1 for SCL to run.
    struct Case {
        uint32_t freq;
        uint32_t ccr;
    } cases[] = {{0, 180}, {1, 180}, {36, 0}};
    for (const Case& c : cases) {
        Bus bus;
        bus.write(CR2, c.freq);
        bus.write(CCR, c.ccr);
        bus.write(CR1, CR1_PE);
        bus.set_bits(CR1, CR1_START);
        bus.run(milliseconds(1));
        EXPECT_TRUE(bus.scl_log.edges().empty() && bus.sda_log.edges().empty()) << c.freq << "/" << c.ccr;
        EXPECT_EQ(CR1_START, bus.read(CR1) & CR1_START) << "the request stays pending";
    }
}

TEST(I2cTiming, TheHighPeriodCountsFromTheReleaseOfAStretchedClock) {
    Bus bus;
    bus.configure();
    bus.eeprom.set_clock_stretch(microseconds(40));
    bus.start();
    bus.address(0xA0);
    ASSERT_TRUE(bus.until_flags(ADDR));
    bus.read(SR2);
    bus.write(DR, 0x00);
    ASSERT_TRUE(bus.run_until([&] { return bus.monitor.byte_count() == 2; }));
    // After the address's acknowledge clock the target held SCL for 40 us:
    // the next pulse's low period is that long, its high period unchanged.
    const auto rising = bus.scl_log.rising();
    const auto falling = bus.scl_log.falling();
    const Time ack_fall = falling[9];
    const Time first_data_rise = rising[9];
    EXPECT_GE(first_data_rise - ack_fall, microseconds(40));
    EXPECT_NEAR(5.0, sim::to_seconds(falling[10] - rising[9]) * 1e6, 0.01);
}

// The debugger's read of SR1 is no step of a clearing sequence: SB stays
// through the DR write that follows a peek, ADDR through the SR2 read.
TEST(I2cPeek, StatusWithoutStartingAClearingSequence) {
    Bus bus;
    bus.configure();
    auto peeked = [&](uint32_t flag) {
        return bus.run_until([&] { return (bus.i2c.peek(SR1, 4) & flag) != 0; });
    };
    bus.set_bits(CR1, CR1_START);
    ASSERT_TRUE(peeked(SB));
    EXPECT_EQ(MSL | BUSY, bus.i2c.peek(SR2, 4) & (MSL | BUSY));
    bus.write(DR, 0xA0);
    EXPECT_EQ(SB, bus.i2c.peek(SR1, 4) & SB) << "no SR1 read before the DR write";
    bus.address(0xA0);
    ASSERT_TRUE(peeked(ADDR));
    bus.read(SR2);
    EXPECT_EQ(ADDR, bus.i2c.peek(SR1, 4) & ADDR) << "no SR1 read before the SR2 read";
    bus.read(SR1);
    bus.read(SR2);
    EXPECT_EQ(0u, bus.i2c.peek(SR1, 4) & ADDR);
}

// ---------------------------------------------------------------- master transmitter

TEST(I2cMasterTransmitter, EventSequenceOfTheManual) {
    Bus bus;
    bus.configure();
    bus.set_bits(CR1, CR1_START);
    ASSERT_TRUE(bus.until_flags(SB));
    // EV5: SB=1; MSL and BUSY set; START cleared once the start is sent.
    EXPECT_EQ(0u, bus.read(CR1) & CR1_START);
    EXPECT_EQ(MSL | BUSY, bus.read(SR2) & (MSL | BUSY | TRA));
    EXPECT_EQ("S", bus.monitor.text());
    // SB stays until SR1 is read and DR written.
    bus.run(microseconds(50));
    bus.read(SR1);
    bus.write(DR, 0xA0);
    EXPECT_EQ(0u, bus.read(SR1) & SB);
    ASSERT_TRUE(bus.until_flags(ADDR | AF));
    // EV6: ADDR; SCL is stretched until it is cleared (read SR1, then SR2).
    EXPECT_EQ(ADDR, bus.last_sr1 & (ADDR | AF | TXE));
    const Time addr_at = bus.sched.now();
    bus.run(microseconds(100));
    EXPECT_FALSE(bus.scl.level()) << "SCL held low while ADDR is set";
    EXPECT_TRUE(bus.scl_log.rising(addr_at).empty());
    EXPECT_EQ(MSL | BUSY | TRA, bus.read(SR2));
    EXPECT_EQ(0u, bus.read(SR1) & ADDR);
    // EV8_1: TxE with shift register and DR empty; write the first byte.
    EXPECT_EQ(TXE, bus.read(SR1) & (TXE | BTF));
    bus.write(DR, 0x10);
    // EV8: the byte went to the shift register, DR is empty again at once.
    EXPECT_EQ(TXE, bus.read(SR1) & (TXE | BTF));
    bus.write(DR, 0x55);
    EXPECT_EQ(0u, bus.read(SR1) & TXE) << "DR full behind the shift register";
    ASSERT_TRUE(bus.until_flags(TXE));
    // EV8_2: TxE and BTF once the last byte went out with DR still empty.
    ASSERT_TRUE(bus.until_flags(BTF));
    EXPECT_EQ(TXE | BTF, bus.last_sr1 & (TXE | BTF));
    bus.set_bits(CR1, CR1_STOP);
    ASSERT_TRUE(bus.run_until([&] { return (bus.read(CR1) & CR1_STOP) == 0; }));
    // The stop clears TxE and BTF, MSL, BUSY and TRA.
    EXPECT_EQ(0u, bus.read(SR1) & (TXE | BTF));
    EXPECT_EQ(0u, bus.read(SR2));
    EXPECT_EQ("S A0+ 10+ 55+ P", bus.monitor.text());
    bus.run(Eeprom24c02::kWriteCycle);
    EXPECT_EQ(0x55, bus.eeprom.memory()[0x10]);
}

TEST(I2cMasterTransmitter, DataWrittenBeforeAddrIsClearedWaitsForIt) {
    Bus bus;
    bus.configure();
    bus.start();
    bus.address(0xA0);
    ASSERT_TRUE(bus.until_flags(ADDR));
    bus.write(DR, 0x20);
    bus.run(microseconds(200));
    EXPECT_EQ(1u, bus.monitor.byte_count()) << "no data while ADDR stretches SCL";
    bus.read(SR2);
    ASSERT_TRUE(bus.run_until([&] { return bus.monitor.byte_count() == 2; }));
    EXPECT_EQ("S A0+ 20+", bus.monitor.text());
}

TEST(I2cMasterTransmitter, SbNeedsTheReadOfSr1BeforeTheWrite) {
    Bus bus;
    bus.configure();
    bus.set_bits(CR1, CR1_START);
    ASSERT_TRUE(bus.run_until([&] { return bus.monitor.text() == "S"; }));
    bus.run(microseconds(20));
    bus.write(DR, 0xA0);  // without reading SR1 first
    bus.run(microseconds(200));
    EXPECT_EQ(SB, bus.read(SR1) & SB);
    EXPECT_EQ(0u, bus.monitor.byte_count());
    bus.write(DR, 0xA0);
    ASSERT_TRUE(bus.until_flags(ADDR));
    EXPECT_EQ("S A0+", bus.monitor.text());
}

TEST(I2cMasterTransmitter, AcknowledgeFailureHoldsTheBusUntilStop) {
    struct Case {
        const char* name;
        uint8_t address;
        bool eeprom_writing;
        std::string expected;
    } cases[] = {
        {"absent slave", 0x42 << 1, false, "S 84- P"},
        {"EEPROM in its write cycle", 0xA0, true, "S A0- P"},
    };
    for (const Case& c : cases) {
        Bus bus;
        bus.configure();
        if (c.eeprom_writing) {
            bus.start();
            bus.address(0xA0);
            ASSERT_TRUE(bus.until_flags(ADDR));
            bus.read(SR2);
            bus.write(DR, 0x00);
            bus.write(DR, 0x99);
            ASSERT_TRUE(bus.until_flags(BTF));
            bus.set_bits(CR1, CR1_STOP);
            ASSERT_TRUE(bus.run_until([&] { return (bus.read(SR2) & BUSY) == 0; }));
            ASSERT_TRUE(bus.eeprom.writing());
            bus.monitor.clear();
        }
        bus.start();
        bus.address(c.address);
        ASSERT_TRUE(bus.until_flags(ADDR | AF)) << c.name;
        EXPECT_EQ(AF, bus.last_sr1 & (AF | ADDR)) << c.name;
        bus.run(microseconds(100));
        EXPECT_FALSE(bus.scl.level()) << c.name << ": SCL held after the NACK";
        EXPECT_EQ(MSL | BUSY, bus.read(SR2) & (MSL | BUSY)) << c.name;
        // AF is cleared by software writing 0; the other bits ignore a 1.
        bus.write(SR1, 0xFFFF & ~AF);
        EXPECT_EQ(0u, bus.read(SR1) & AF) << c.name;
        bus.set_bits(CR1, CR1_STOP);
        ASSERT_TRUE(bus.run_until([&] { return (bus.read(SR2) & (MSL | BUSY)) == 0; })) << c.name;
        EXPECT_EQ(c.expected, bus.monitor.text()) << c.name;
    }
}

TEST(I2cMasterTransmitter, StopRequestedDuringAByteComesAfterIt) {
    Bus bus;
    bus.configure();
    bus.start();
    bus.address(0xA0);
    ASSERT_TRUE(bus.until_flags(ADDR));
    bus.read(SR2);
    bus.write(DR, 0x30);
    bus.write(DR, 0x31);
    bus.run(microseconds(30));  // in the middle of 0x30
    bus.set_bits(CR1, CR1_STOP);
    ASSERT_TRUE(bus.run_until([&] { return (bus.read(SR2) & BUSY) == 0; }));
    EXPECT_EQ("S A0+ 30+ P", bus.monitor.text()) << "the byte in DR is dropped";
}

// ---------------------------------------------------------------- master receiver

TEST(I2cMasterReceiver, ThreeBytesWithBtfAndTheLastNacked) {
    // RM0008 26.3.3, N > 2: wait for BTF (N-2 in DR, N-1 in the shift
    // register, SCL stretched), clear ACK, read N-2, wait BTF, STOP, read
    // N-1 and N.
    Bus bus;
    bus.configure();
    bus.eeprom.memory()[0x40] = 0x11;
    bus.eeprom.memory()[0x41] = 0x22;
    bus.eeprom.memory()[0x42] = 0x33;
    // Word address 0x40, then a repeated start for reading.
    bus.start();
    bus.address(0xA0);
    ASSERT_TRUE(bus.until_flags(ADDR));
    bus.read(SR2);
    bus.write(DR, 0x40);
    ASSERT_TRUE(bus.until_flags(BTF));
    bus.set_bits(CR1, CR1_START | CR1_ACK);
    ASSERT_TRUE(bus.until_flags(SB));
    bus.address(0xA1);
    ASSERT_TRUE(bus.until_flags(ADDR));
    EXPECT_EQ(MSL | BUSY, bus.read(SR2)) << "receiver: TRA clear";
    ASSERT_TRUE(bus.until_flags(BTF, milliseconds(1)));
    EXPECT_EQ(RXNE | BTF, bus.last_sr1 & (RXNE | BTF));
    const Time btf_at = bus.sched.now();
    bus.run(microseconds(100));
    EXPECT_TRUE(bus.scl_log.rising(btf_at).empty()) << "SCL stretched while BTF";
    bus.clear_bits(CR1, CR1_ACK);
    bus.read(SR1);
    EXPECT_EQ(0x11, bus.read(DR));
    ASSERT_TRUE(bus.until_flags(BTF));
    bus.set_bits(CR1, CR1_STOP);
    EXPECT_EQ(0x22, bus.read(DR));
    EXPECT_EQ(0x33, bus.read(DR));
    EXPECT_EQ(0u, bus.read(SR1) & RXNE);
    ASSERT_TRUE(bus.run_until([&] { return (bus.read(SR2) & BUSY) == 0; }));
    EXPECT_EQ("S A0+ 40+ Sr A1+ 11+ 22+ 33- P", bus.monitor.text());
}

TEST(I2cMasterReceiver, ClocksOnAfterAddrAndWaitsOnlyWithDrAndShiftRegisterFull) {
    // RM0008 26.3.3: after ADDR is cleared the interface receives bytes
    // into DR through the shift register; when DR has not been read before
    // the end of the next reception, BTF is set and SCL stretched until DR
    // is read.
    Bus bus;
    bus.configure();
    bus.set_bits(CR1, CR1_ACK);
    bus.start();
    bus.address(0xA1);
    ASSERT_TRUE(bus.until_flags(ADDR));
    const Time addr_at = bus.sched.now();
    bus.run(microseconds(100));
    EXPECT_TRUE(bus.scl_log.rising(addr_at).empty()) << "SCL held while ADDR is set";
    bus.read(SR2);
    // The first data clock follows within one low period.
    const Time cleared_at = bus.sched.now();
    ASSERT_TRUE(bus.run_until([&] { return !bus.scl_log.rising(cleared_at).empty(); }));
    EXPECT_LE(bus.scl_log.rising(cleared_at).front() - cleared_at, microseconds(6));
    // Nobody reads DR: byte 1 waits there, byte 2 in the shift register.
    ASSERT_TRUE(bus.until_flags(BTF));
    EXPECT_EQ(RXNE | BTF, bus.last_sr1 & (RXNE | BTF));
    const Time btf_at = bus.sched.now();
    bus.run(microseconds(300));
    EXPECT_TRUE(bus.scl_log.rising(btf_at).empty()) << "SCL stretched while BTF";
    EXPECT_FALSE(bus.scl.level());
    EXPECT_EQ("S A1+ A0+ A1+", bus.monitor.text());
    // Reading DR moves byte 2 up (RxNE stays) and lets byte 3 in at once.
    bus.read(SR1);
    EXPECT_EQ(0xA0, bus.read(DR));
    EXPECT_EQ(RXNE, bus.read(SR1) & (RXNE | BTF));
    ASSERT_TRUE(bus.run_until([&] { return bus.monitor.byte_count() == 4; }));
    EXPECT_EQ(0xA1, bus.read(DR));
    EXPECT_EQ(0xA2, (bus.until_flags(RXNE), bus.read(DR)));
}

// How software ends a reception, and what the bus shows when it does so in
// time and when it is late. The EEPROM at 0x50 sends A0, A1, A2, A3 ... and
// lets SDA go after a byte it is not acknowledged for (FF from then on).
struct Ending {
    const char* name;
    std::function<void(Bus&)> steps;
    std::string bus_shows;
    std::vector<uint8_t> read;
};

void select_for_reading(Bus& bus, uint32_t cr1_bits) {
    bus.set_bits(CR1, cr1_bits);
    bus.start();
    bus.address(0xA1);
    ASSERT_TRUE(bus.until_flags(ADDR));
}
void clear_addr(Bus& bus) {
    bus.read(SR1);
    bus.read(SR2);
}
// The byte count the monitor has seen, the address included.
void until_bytes(Bus& bus, size_t count) {
    ASSERT_TRUE(bus.run_until([&] { return bus.monitor.byte_count() == count; }));
}
std::vector<uint8_t> read_dr_while_rxne(Bus& bus) {
    std::vector<uint8_t> out;
    while (bus.read(SR1) & RXNE) out.push_back(static_cast<uint8_t>(bus.read(DR)));
    return out;
}

TEST(I2cMasterReceiver, EndingsInTimeAndLate) {
    std::vector<uint8_t> got;
    auto rxne_then_read = [&](Bus& bus) {
        ASSERT_TRUE(bus.until_flags(RXNE));
        got.push_back(static_cast<uint8_t>(bus.read(DR)));
    };
    auto btf = [](Bus& bus) { ASSERT_TRUE(bus.until_flags(BTF)); };
    // N = 2 as RM0008 gives it, up to its STOP or START: ACK cleared and POS
    // set during EV6, ADDR cleared, wait for BTF.
    auto two_bytes_with_pos_up_to_btf = [&](Bus& bus) {
        select_for_reading(bus, CR1_ACK);
        bus.clear_bits(CR1, CR1_ACK);
        bus.set_bits(CR1, CR1_POS);
        clear_addr(bus);
        btf(bus);
    };
    // The errata sheet's sequence for N > 2 up to its STOP: BTF, ACK
    // cleared, N-2 read, STOP; N-1 is read next.
    auto up_to_the_stop_of_four = [&](Bus& bus) {
        select_for_reading(bus, CR1_ACK);
        clear_addr(bus);
        rxne_then_read(bus);
        btf(bus);
        bus.clear_bits(CR1, CR1_ACK);
        got.push_back(static_cast<uint8_t>(bus.read(DR)));
        bus.set_bits(CR1, CR1_STOP);
    };
    const Ending cases[] = {
        // EV6_3: ACK cleared during EV6, STOP just after ADDR is cleared.
        {"one byte, EV6_3", [&](Bus& bus) {
             select_for_reading(bus, 0);
             bus.clear_bits(CR1, CR1_ACK);
             clear_addr(bus);
             bus.set_bits(CR1, CR1_STOP);
             rxne_then_read(bus);
         }, "S A1+ A0- P", {0xA0}},
        // The STOP comes after the byte has been received: the master has
        // already started the next one (the errata's extra byte).
        {"one byte, STOP late", [&](Bus& bus) {
             select_for_reading(bus, 0);
             clear_addr(bus);
             rxne_then_read(bus);
             until_bytes(bus, 2);
             bus.run(microseconds(20));
             bus.set_bits(CR1, CR1_STOP);
         }, "S A1+ A0- FF- P", {0xA0}},
        // Without POS the ACK bit counts at the acknowledge clock: cleared
        // while the byte comes in is still in time.
        {"one byte, ACK cleared after ADDR", [&](Bus& bus) {
             select_for_reading(bus, CR1_ACK);
             clear_addr(bus);
             bus.run(microseconds(20));
             bus.clear_bits(CR1, CR1_ACK);
             bus.set_bits(CR1, CR1_STOP);
             rxne_then_read(bus);
         }, "S A1+ A0- P", {0xA0}},
        // EV7_1 in time: after reading the second last byte, ACK cleared and
        // STOP set before the last byte's acknowledge clock.
        {"three bytes, EV7_1", [&](Bus& bus) {
             select_for_reading(bus, CR1_ACK);
             clear_addr(bus);
             rxne_then_read(bus);
             rxne_then_read(bus);
             bus.clear_bits(CR1, CR1_ACK);
             bus.set_bits(CR1, CR1_STOP);
             rxne_then_read(bus);
         }, "S A1+ A0+ A1+ A2- P", {0xA0, 0xA1, 0xA2}},
        {"three bytes, EV7_1 late", [&](Bus& bus) {
             select_for_reading(bus, CR1_ACK);
             clear_addr(bus);
             rxne_then_read(bus);
             rxne_then_read(bus);
             until_bytes(bus, 4);
             bus.run(microseconds(20));
             bus.clear_bits(CR1, CR1_ACK);
             bus.set_bits(CR1, CR1_STOP);
             rxne_then_read(bus);
         }, "S A1+ A0+ A1+ A2+ A3- P", {0xA0, 0xA1, 0xA2}},
        // N = 2 as RM0008 gives it: then STOP, read DR twice.
        {"two bytes, POS set during EV6", [&](Bus& bus) {
             two_bytes_with_pos_up_to_btf(bus);
             bus.set_bits(CR1, CR1_STOP);
             got = read_dr_while_rxne(bus);
         }, "S A1+ A0+ A1- P", {0xA0, 0xA1}},
        {"two bytes, POS and ACK first, ACK cleared after ADDR", [&](Bus& bus) {
             select_for_reading(bus, CR1_ACK | CR1_POS);
             clear_addr(bus);
             bus.clear_bits(CR1, CR1_ACK);
             btf(bus);
             bus.set_bits(CR1, CR1_STOP);
             got = read_dr_while_rxne(bus);
         }, "S A1+ A0+ A1- P", {0xA0, 0xA1}},
        // The same without POS: the first byte is refused already, and the
        // master still clocks the second before it waits.
        {"two bytes, ACK cleared during EV6 without POS", [&](Bus& bus) {
             select_for_reading(bus, CR1_ACK);
             bus.clear_bits(CR1, CR1_ACK);
             clear_addr(bus);
             btf(bus);
             bus.set_bits(CR1, CR1_STOP);
             got = read_dr_while_rxne(bus);
         }, "S A1+ A0- FF- P", {0xA0, 0xFF}},
        // A repeated start in place of the stop: the same timing.
        {"two bytes, then a repeated start", [&](Bus& bus) {
             two_bytes_with_pos_up_to_btf(bus);
             bus.set_bits(CR1, CR1_START);
             got = read_dr_while_rxne(bus);
             ASSERT_TRUE(bus.until_flags(SB));
         }, "S A1+ A0+ A1- Sr", {0xA0, 0xA1}},
        // Method 2 for N > 2: the ACK bit changes only while BTF holds SCL.
        {"four bytes, BTF method", [&](Bus& bus) {
             select_for_reading(bus, CR1_ACK);
             clear_addr(bus);
             rxne_then_read(bus);  // N-3
             btf(bus);             // N-2 in DR, N-1 in the shift register
             bus.clear_bits(CR1, CR1_ACK);
             bus.run(microseconds(200));
             got.push_back(static_cast<uint8_t>(bus.read(DR)));
             btf(bus);  // N-1 in DR, N in the shift register, refused
             bus.run(microseconds(200));
             bus.set_bits(CR1, CR1_STOP);
             for (uint8_t b : read_dr_while_rxne(bus)) got.push_back(b);
         }, "S A1+ A0+ A1+ A2+ A3- P", {0xA0, 0xA1, 0xA2, 0xA3}},
        // The errata sheet's "wrong data read into data register": byte N-1
        // read only once the stop is on the bus, byte N comes out of the
        // shift register one bit to the left (A1 -> 43, A3 -> 47). The bus
        // itself shows nothing wrong.
        {"two bytes, POS, byte N-1 read after the stop", [&](Bus& bus) {
             two_bytes_with_pos_up_to_btf(bus);
             bus.set_bits(CR1, CR1_STOP);
             ASSERT_TRUE(bus.run_until([&] { return !bus.i2c.master(); }));
             got = read_dr_while_rxne(bus);
         }, "S A1+ A0+ A1- P", {0xA0, 0x43}},
        // The sheet's sequence for N > 2, N-1 read in time and after the stop.
        {"four bytes, BTF, STOP, byte N-1 read at once", [&](Bus& bus) {
             up_to_the_stop_of_four(bus);
             got.push_back(static_cast<uint8_t>(bus.read(DR)));
             rxne_then_read(bus);
         }, "S A1+ A0+ A1+ A2+ A3- P", {0xA0, 0xA1, 0xA2, 0xA3}},
        {"four bytes, BTF, STOP, byte N-1 read after the stop", [&](Bus& bus) {
             up_to_the_stop_of_four(bus);
             ASSERT_TRUE(bus.run_until([&] { return !bus.i2c.master(); }));
             for (uint8_t b : read_dr_while_rxne(bus)) got.push_back(b);
         }, "S A1+ A0+ A1+ A2+ A3- P", {0xA0, 0xA1, 0xA2, 0x47}},
        // Asked for while ADDR still holds SCL, a stop comes at once: no
        // byte is clocked. It works here only because the slave's first bit
        // (of A0) is a 1; see the next test.
        {"stop before ADDR is cleared", [&](Bus& bus) {
             select_for_reading(bus, CR1_ACK);
             bus.set_bits(CR1, CR1_STOP);
             ASSERT_TRUE(bus.run_until([&] { return !bus.i2c.master(); }));
             clear_addr(bus);
             bus.run(microseconds(200));
         }, "S A1+ P", {}},
    };
    for (const Ending& c : cases) {
        SCOPED_TRACE(c.name);
        Bus bus;
        bus.configure();
        got.clear();
        c.steps(bus);
        ASSERT_TRUE(bus.run_until([&] { return (bus.read(CR1) & (CR1_STOP | CR1_START)) == 0; }));
        bus.run(microseconds(100));
        EXPECT_EQ(c.bus_shows, bus.monitor.text());
        EXPECT_EQ(c.read, got);
        if (c.bus_shows.back() == 'P') EXPECT_EQ(0u, bus.read(SR2) & (MSL | BUSY));
    }
}

TEST(I2cMasterReceiver, NoStopWhileTheSlaveDrivesAZeroBit) {
    // The slave drives the first bit of its byte as soon as it has
    // acknowledged its address for reading. A 0 there keeps SDA low, so the
    // stop asked for during EV6 cannot rise: the bus stays taken.
    Bus bus;
    bus.configure();
    bus.eeprom.memory()[0] = 0x2A;
    select_for_reading(bus, 0);
    bus.set_bits(CR1, CR1_STOP);
    bus.run(milliseconds(1));
    EXPECT_EQ("S A1+", bus.monitor.text());
    EXPECT_FALSE(bus.sda.level());
    EXPECT_TRUE(bus.i2c.master());
}

// ---------------------------------------------------------------- 10-bit

TEST(I2cTenBit, HeaderAdd10LowByteAndReadThroughRepeatedStart) {
    // RM0008 26.3.3: EV9 (ADD10) cleared by reading SR1 then writing the
    // second address byte to DR; a read follows a repeated start with the
    // header's direction bit set.
    Bus bus;
    bus.configure();
    bus.start();
    bus.address(0xF4);
    ASSERT_TRUE(bus.until_flags(ADD10 | AF));
    EXPECT_EQ(ADD10, bus.last_sr1 & (ADD10 | ADDR | AF));
    bus.read(SR1);
    bus.write(DR, 0xA5);
    EXPECT_EQ(0u, bus.read(SR1) & ADD10);
    ASSERT_TRUE(bus.until_flags(ADDR | AF));
    EXPECT_EQ(ADDR, bus.last_sr1 & (ADDR | AF));
    EXPECT_EQ(MSL | BUSY | TRA, bus.read(SR2));
    bus.write(DR, 0x07);  // word address
    ASSERT_TRUE(bus.until_flags(BTF));
    bus.set_bits(CR1, CR1_START);
    ASSERT_TRUE(bus.until_flags(SB));
    bus.address(0xF5);
    ASSERT_TRUE(bus.until_flags(ADDR | AF));
    EXPECT_EQ(ADDR, bus.last_sr1 & (ADDR | AF));
    EXPECT_EQ(MSL | BUSY, bus.read(SR2));
    bus.set_bits(CR1, CR1_STOP);
    ASSERT_TRUE(bus.until_flags(RXNE));
    EXPECT_EQ(0x37, bus.read(DR));
    ASSERT_TRUE(bus.run_until([&] { return (bus.read(SR2) & BUSY) == 0; }));
    EXPECT_EQ("S F4+ A5+ 07+ Sr F5+ 37- P", bus.monitor.text());
}

TEST(I2cTenBit, ReadHeaderWithoutSelectionIsRefused) {
    Bus bus;
    bus.configure();
    bus.start();
    bus.address(0xF5);
    ASSERT_TRUE(bus.until_flags(ADDR | AF));
    EXPECT_EQ(AF, bus.last_sr1 & (ADDR | AF));
}

TEST(I2cTenBit, RestartWhileAddrIsStillSet) {
    // The low address byte acknowledged (ADDR) and the repeated start asked
    // for before ADDR is cleared: the restart goes out, ADDR stays until
    // SR1 and SR2 are read.
    Bus bus;
    bus.configure();
    bus.start();
    bus.address(0xF4);
    ASSERT_TRUE(bus.until_flags(ADD10));
    bus.read(SR1);
    bus.write(DR, 0xA5);
    ASSERT_TRUE(bus.until_flags(ADDR));
    bus.set_bits(CR1, CR1_START);
    ASSERT_TRUE(bus.until_flags(SB));
    EXPECT_EQ(SB | ADDR, bus.last_sr1 & (SB | ADDR));
    bus.read(SR2);
    EXPECT_EQ(0u, bus.read(SR1) & ADDR);
    bus.write(DR, 0xF5);
    ASSERT_TRUE(bus.until_flags(ADDR));
    EXPECT_EQ("S F4+ A5+ Sr F5+", bus.monitor.text());
}

// ---------------------------------------------------------------- bus state and faults

TEST(I2cBusState, StartWaitsForAFreeBus) {
    Bus bus;
    bus.configure();
    bus.holder.hold_sda();
    EXPECT_EQ(BUSY, bus.read(SR2) & BUSY) << "BUSY on SDA low";
    bus.set_bits(CR1, CR1_START);
    bus.run(milliseconds(1));
    EXPECT_EQ(CR1_START, bus.read(CR1) & CR1_START);
    EXPECT_EQ(0u, bus.read(SR1) & SB);
    // SDA let go while SCL is high: a stop condition frees the bus.
    bus.holder.release();
    EXPECT_EQ(0u, bus.read(SR2) & BUSY);
    ASSERT_TRUE(bus.until_flags(SB));
    // The holder's own start and stop, then the master's start.
    EXPECT_EQ("S P S", bus.monitor.text());
}

TEST(I2cBusState, HeldClockKeepsTheBusBusyUntilAStop) {
    Bus bus;
    bus.configure();
    bus.holder.hold_scl();
    bus.holder.release();
    EXPECT_EQ(BUSY, bus.read(SR2) & BUSY) << "no stop condition seen yet";
    bus.set_bits(CR1, CR1_START);
    bus.run(milliseconds(1));
    EXPECT_EQ(0u, bus.read(SR1) & SB);
    bus.clear_bits(CR1, CR1_PE);
    EXPECT_EQ(BUSY, bus.read(SR2) & BUSY) << "BUSY is kept up to date with PE = 0";
}

TEST(I2cBusState, ClockHeldInTheMiddleOfAByteStopsTheTransfer) {
    Bus bus;
    bus.configure();
    bus.start();
    bus.address(0xA0);
    bus.run(microseconds(33));
    bus.holder.hold_scl();
    bus.run(milliseconds(5));
    EXPECT_EQ(0u, bus.read(SR1) & (ADDR | AF));
    EXPECT_EQ(0u, bus.monitor.byte_count());
    bus.holder.release();
    ASSERT_TRUE(bus.until_flags(ADDR | AF));
    EXPECT_EQ("S A0+", bus.monitor.text());
}

TEST(I2cBusState, ArbitrationLostReleasesTheLinesAndLeavesMasterMode) {
    Bus bus;
    bus.configure();
    bus.write(CR2, 36 | CR2_ITERREN);
    bus.start();
    // 0xFE: the second bit is a 1; another master sends a 0 there.
    bus.holder.pull_sda_for_clock(1);
    bus.address(0xFE);
    ASSERT_TRUE(bus.until_flags(ARLO));
    EXPECT_TRUE(bus.wiring.error_line);
    EXPECT_EQ(BUSY, bus.read(SR2) & (MSL | BUSY)) << "slave mode, the other master's transfer goes on";
    bus.run(microseconds(100));
    EXPECT_TRUE(bus.scl.level()) << "SCL released";
    bus.write(SR1, bus.read(SR1) & ~ARLO);
    EXPECT_FALSE(bus.wiring.error_line);
}

TEST(I2cBusState, MisplacedStartSetsBerrWithoutStoppingTheMaster) {
    Bus bus;
    bus.configure();
    bus.start();
    bus.address(0xA0);
    ASSERT_TRUE(bus.until_flags(ADDR));
    bus.read(SR2);
    // 0xFF: SDA high during every data bit; a start condition in bit 3.
    bus.holder.start_condition_after(3);
    bus.write(DR, 0xFF);
    ASSERT_TRUE(bus.until_flags(BERR));
    EXPECT_EQ(MSL, bus.read(SR2) & MSL) << "a master keeps the bus after BERR";
    ASSERT_TRUE(bus.until_flags(BTF | AF));
    bus.write(SR1, bus.read(SR1) & ~BERR);
    EXPECT_EQ(0u, bus.read(SR1) & BERR);
}

TEST(I2cBusState, DisablingReleasesTheLinesAndClearsTheFlags) {
    Bus bus;
    bus.configure();
    bus.start();
    bus.address(0x42 << 1);
    ASSERT_TRUE(bus.until_flags(AF));
    EXPECT_FALSE(bus.scl.level());
    bus.clear_bits(CR1, CR1_PE);
    EXPECT_TRUE(bus.scl.level());
    EXPECT_TRUE(bus.sda.level());
    EXPECT_EQ(0u, bus.read(SR1));
    EXPECT_EQ(0u, bus.read(SR2) & (MSL | TRA));
}

TEST(I2cBusState, SoftwareResetAbortsTheMaster) {
    Bus bus;
    bus.configure();
    bus.start();
    bus.address(0xA1);
    ASSERT_TRUE(bus.until_flags(ADDR));
    bus.read(SR2);  // the target starts sending
    bus.run(microseconds(15));
    bus.set_bits(CR1, CR1_SWRST);
    bus.clear_bits(CR1, CR1_SWRST);
    EXPECT_TRUE(bus.scl.level());
    EXPECT_EQ(0u, bus.read(SR1));
    EXPECT_EQ(0u, bus.read(SR2) & MSL);
    EXPECT_EQ(0u, bus.read(CCR));
}

// ---------------------------------------------------------------- interrupts

TEST(I2cInterrupts, EventLineNeedsItevtenAndBufferFlagsItbufen) {
    Bus bus;
    bus.configure();
    bus.write(CR2, 36 | CR2_ITEVTEN);
    bus.start();
    EXPECT_TRUE(bus.wiring.event_line) << "SB";
    bus.address(0xA0);
    EXPECT_FALSE(bus.wiring.event_line);
    ASSERT_TRUE(bus.until_flags(ADDR));
    EXPECT_TRUE(bus.wiring.event_line) << "ADDR";
    bus.read(SR2);
    EXPECT_FALSE(bus.wiring.event_line) << "TxE alone needs ITBUFEN";
    bus.write(CR2, 36 | CR2_ITEVTEN | CR2_ITBUFEN);
    EXPECT_TRUE(bus.wiring.event_line) << "TxE with ITBUFEN";
    bus.write(CR2, 36 | CR2_ITERREN);
    EXPECT_FALSE(bus.wiring.error_line);
    bus.set_bits(CR1, CR1_STOP);
    ASSERT_TRUE(bus.run_until([&] { return (bus.read(SR2) & BUSY) == 0; }));
    bus.start();
    bus.address(0x42 << 1);
    ASSERT_TRUE(bus.until_flags(AF));
    EXPECT_TRUE(bus.wiring.error_line) << "AF with ITERREN";
}

// ---------------------------------------------------------------- on the chip

struct Chip {
    Scheduler sched;
    std::vector<std::unique_ptr<Net>> nets;
    sim::Stm32f103 mcu;
    Chip()
        : mcu(sched, [this](char port, unsigned pin) -> Net& {
              nets.push_back(std::make_unique<Net>(std::string("P") + port + std::to_string(pin)));
              return *nets.back();
          }) {
        mcu.apply_reset(sim::ResetKind::power_on);
    }
    uint32_t read(uint32_t address) {
        uint32_t value = 0;
        mcu.read(address, 4, value);
        return value;
    }
    void write(uint32_t address, uint32_t value) { mcu.write(address, value, 4); }
};

constexpr uint32_t kRccApb1Enr = 0x4002101C, kRccApb2Enr = 0x40021018, kRccApb1Rstr = 0x40021010;
constexpr uint32_t kGpioBCrl = 0x40010C00, kGpioBCrh = 0x40010C04;
constexpr uint32_t kAfioMapr = 0x40010004;

TEST(I2cOnTheChip, BlocksAtTheirAddressesBehindTheirClocks) {
    struct Case {
        uint32_t base;
        unsigned enable_bit;
    } cases[] = {{0x40005400, 21}, {0x40005800, 22}};
    for (const Case& c : cases) {
        Chip chip;
        chip.write(c.base + TRISE, 9);
        EXPECT_EQ(0u, chip.read(c.base + TRISE)) << "no clock, no register";
        chip.write(kRccApb1Enr, 1u << c.enable_bit);
        EXPECT_EQ(2u, chip.read(c.base + TRISE));
        chip.write(c.base + TRISE, 9);
        EXPECT_EQ(9u, chip.read(c.base + TRISE));
        chip.write(kRccApb1Rstr, 1u << c.enable_bit);
        chip.write(kRccApb1Rstr, 0);
        EXPECT_EQ(2u, chip.read(c.base + TRISE)) << "the RCC reset line resets it";
    }
}

TEST(I2cOnTheChip, LinesOnPortBWithTheI2c1RemapAndTheInterruptNumbers) {
    struct Case {
        const char* name;
        uint32_t base;
        unsigned clock_bit;
        bool remap;
        unsigned scl_pin;
        unsigned sda_pin;
        unsigned event_irq;
    } cases[] = {
        {"I2C1", 0x40005400, 21, false, 6, 7, 31},
        {"I2C1 remapped", 0x40005400, 21, true, 8, 9, 31},
        {"I2C2", 0x40005800, 22, false, 10, 11, 33},
    };
    for (const Case& c : cases) {
        Chip chip;
        chip.write(kRccApb2Enr, (1u << 0) | (1u << 3));  // AFIO, GPIOB
        chip.write(kRccApb1Enr, 1u << c.clock_bit);
        if (c.remap) chip.write(kAfioMapr, 1u << 1);
        // External pull-ups on every candidate pin; the case's two pins are
        // alternate-function open-drain outputs (CNF 11, MODE 01).
        std::vector<std::unique_ptr<NetSource>> pullups;
        for (unsigned pin : {6u, 7u, 8u, 9u, 10u, 11u}) {
            pullups.push_back(std::make_unique<NetSource>(chip.mcu.pin('B', pin)));
            pullups.back()->drive(3.3, kPullupOhms);
        }
        for (unsigned pin : {c.scl_pin, c.sda_pin}) {
            const uint32_t reg = pin < 8 ? kGpioBCrl : kGpioBCrh;
            const unsigned shift = (pin % 8) * 4;
            chip.write(reg, (chip.read(reg) & ~(0xFu << shift)) | (0xDu << shift));
        }
        chip.write(c.base + CR2, 36 | CR2_ITEVTEN);
        chip.write(c.base + CCR, 180);
        chip.write(c.base + CR1, CR1_PE | CR1_START);
        // PCLK1 is still the 8 MHz of the reset clock tree: SB after 22.5 us.
        chip.sched.advance_to(chip.sched.now() + microseconds(30));
        EXPECT_EQ(SB, chip.read(c.base + SR1) & SB) << c.name;
        for (unsigned pin : {6u, 7u, 8u, 9u, 10u, 11u}) {
            const bool ours = pin == c.scl_pin || pin == c.sda_pin;
            EXPECT_EQ(!ours, chip.mcu.pin('B', pin).level()) << c.name << " PB" << pin;
        }
        // SB on the event line; the error line stays low.
        EXPECT_TRUE(chip.mcu.nvic().irq_line(c.event_irq)) << c.name;
        EXPECT_FALSE(chip.mcu.nvic().irq_line(c.event_irq + 1)) << c.name;
        const unsigned other = c.event_irq == 31 ? 33 : 31;
        EXPECT_FALSE(chip.mcu.nvic().irq_line(other)) << c.name;
    }
}

}  // namespace
