// SPI peripheral model against RM0008 chapter 25 (master mode): the reset
// values, the clock phase and polarity diagrams (figure 240) in all four
// modes with either bit order and both frame formats, the baud rate
// prescaler, the Tx/Rx buffers with TXE, RXNE, BSY and back-to-back frames,
// overrun and its clearing sequence, the mode fault, the bidirectional data
// wire and receive-only clocking with the manual's stop procedure, the
// interrupt line; then SPI2 on the chip's port B pins.
#include "sim/mcu/spi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/fake_port.h"
#include "model/net_log.h"
#include "model/run_until.h"
#include "sim/mcu/chip_row.h"
#include "sim/mcu/rcc.h"
#include "sim/mcu/stm32f103.h"
#include "support/svd.h"

namespace {

using sim::Net;
using sim::NetSource;
using sim::Scheduler;
using sim::Spi;
using sim::Time;
using sim::nanoseconds;
using sim::microseconds;
using wirrow_test::NetLog;

// Register map and bits, RM0008 25.5.
constexpr uint32_t CR1 = 0x00, CR2 = 0x04, SR = 0x08, DR = 0x0C, CRCPR = 0x10, I2SPR = 0x20;
constexpr uint32_t CPHA = 1 << 0, CPOL = 1 << 1, MSTR = 1 << 2, SPE = 1 << 6, LSBFIRST = 1 << 7, SSI = 1 << 8,
                   SSM = 1 << 9, RXONLY = 1 << 10, DFF = 1 << 11, BIDIOE = 1 << 14, BIDIMODE = 1 << 15;
constexpr uint32_t SSOE = 1 << 2, ERRIE = 1 << 5, RXNEIE = 1 << 6, TXEIE = 1 << 7;
constexpr uint32_t RXNE = 1 << 0, TXE = 1 << 1, MODF = 1 << 5, OVR = 1 << 6, BSY = 1 << 7;
constexpr uint32_t BR(unsigned code) { return code << 3; }

constexpr uint32_t kPclk = 36000000;
// A master that ignores its NSS pin and sees itself unselected.
constexpr uint32_t kMaster = MSTR | SSM | SSI;

// The chip side as the model sees it: push-pull outputs on four nets, NSS
// with a pull-up. The nets outlive the port's sources on them.
struct Lines {
    Net nss{"NSS"}, sck{"SCK"}, miso{"MISO"}, mosi{"MOSI"};
};
struct Wiring : Lines, model_test::FakePort {
    Wiring() : FakePort(kPclk) {
        connect(Spi::kNss, nss);
        connect(Spi::kSck, sck);
        connect(Spi::kMiso, miso);
        connect(Spi::kMosi, mosi);
        nss_pullup.drive(3.3, 10000.0);
    }
    NetSource nss_pullup{nss};
    bool irq() const { return lines[Spi::kInterrupt]; }
};

// A slave as figure 240 draws it: it shifts out on the edge opposite to the
// sampling edge (CPHA 1: on the first edge; CPHA 0: its first bit is out
// before the first edge) and samples on the sampling edge. It also records
// what it sampled on MOSI.
class PatternSlave {
public:
    PatternSlave(Net& sck, Net& mosi, Net& miso, bool cpol, bool cpha, bool lsb_first, unsigned bits, uint16_t word)
        : sck_(sck), mosi_(mosi), out_(miso), cpol_(cpol), cpha_(cpha), lsb_(lsb_first), bits_(bits), word_(word) {
        if (!cpha_) put(0);
        listener_ = sck_.on_change([this](const Net& n) {
            if (n.level() == level_) return;
            level_ = n.level();
            const bool leading = level_ != cpol_;
            const bool sampling = leading != cpha_;
            if (sampling) {
                received_ = static_cast<uint16_t>(received_ | (mosi_.level() << position(sampled_)));
                ++sampled_;
                if (!cpha_ && sampled_ < bits_) pending_ = true;
            } else if (cpha_) {
                put(shifted_++);
            } else if (pending_) {
                pending_ = false;
                put(sampled_);
            }
        });
        level_ = sck_.level();
    }
    ~PatternSlave() { sck_.remove_listener(listener_); }
    uint16_t received() const { return received_; }
    unsigned sampled() const { return sampled_; }

private:
    unsigned position(unsigned index) const { return lsb_ ? index : bits_ - 1 - index; }
    void put(unsigned index) {
        if (index < bits_) out_.drive(((word_ >> position(index)) & 1U) ? 3.3 : 0.0, 50.0);
    }
    Net& sck_;
    Net& mosi_;
    NetSource out_;
    bool cpol_, cpha_, lsb_;
    unsigned bits_;
    uint16_t word_;
    size_t listener_ = 0;
    bool level_ = false;
    bool pending_ = false;
    unsigned sampled_ = 0, shifted_ = 0;
    uint16_t received_ = 0;
};

struct Bench {
    Scheduler sched;
    Wiring wiring;
    Spi spi{sched, wiring};

    uint32_t rd(uint32_t offset) { return spi.read(offset, 4); }
    void wr(uint32_t offset, uint32_t value) { spi.write(offset, value, 4); }
    bool run_until(const std::function<bool()>& done, Time limit = microseconds(100)) {
        return model_test::run_until(sched, done, limit);
    }
    void run_for(Time t) { sched.advance_to(sched.now() + t); }
};

TEST(SpiModel, ResetValuesFollowTheManual) {
    Bench b;
    const svd::Device* device = svd::reference_device();
    ASSERT_NE(device, nullptr) << svd::reference().error;
    const svd::Peripheral* spi2 = device->peripheral("SPI2");
    ASSERT_NE(spi2, nullptr);
    EXPECT_EQ(sim::stm32f103_row("SPI2")->base, spi2->base_address);
    EXPECT_EQ(sim::stm32f103_irq("SPI2", Spi::kInterrupt), device->interrupt("SPI2").value_or(0));
    for (const svd::Register& reg : spi2->registers) {
        // The file writes the manual's binary 0000 0010 (I2SDIV = 2) as decimal 10.
        if (reg.name == "I2SPR") continue;
        EXPECT_EQ(reg.reset_value, b.rd(reg.offset)) << reg.name;
    }
    EXPECT_EQ(TXE, b.rd(SR));
    EXPECT_EQ(7u, b.rd(CRCPR));
    EXPECT_EQ(2u, b.rd(I2SPR));
    // SCK idles at CPOL even before the SPI is enabled.
    EXPECT_FALSE(b.wiring.sck.level());
    b.wr(CR1, CPOL);
    EXPECT_TRUE(b.wiring.sck.level());
}

struct FrameCase {
    unsigned mode;
    bool lsb_first;
    bool sixteen;
    uint16_t sent;
    uint16_t answered;
};

TEST(SpiModel, FramesInEveryModeBitOrderAndWidth) {
    const FrameCase cases[] = {
        {0, false, false, 0x9F, 0xC2},   {1, false, false, 0x9F, 0xC2},   {2, false, false, 0x9F, 0xC2},
        {3, false, false, 0x9F, 0xC2},   {0, true, false, 0x01, 0x80},    {1, true, false, 0x35, 0xA6},
        {2, true, false, 0x35, 0xA6},    {3, true, false, 0x80, 0x01},    {0, false, true, 0x1234, 0xBEEF},
        {1, false, true, 0x8001, 0x7FFE}, {2, true, true, 0x1234, 0xBEEF}, {3, true, true, 0x00FF, 0xF00F},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + (c.lsb_first ? " lsb" : " msb") + (c.sixteen ? " 16" : " 8"));
        Bench b;
        const bool cpol = c.mode & 2, cpha = c.mode & 1;
        const unsigned bits = c.sixteen ? 16 : 8;
        b.wr(CR1, kMaster | BR(2) | (cpol ? CPOL : 0) | (cpha ? CPHA : 0) | (c.lsb_first ? LSBFIRST : 0) |
                      (c.sixteen ? DFF : 0));
        EXPECT_EQ(cpol, b.wiring.sck.level()) << "idle level";
        PatternSlave slave(b.wiring.sck, b.wiring.mosi, b.wiring.miso, cpol, cpha, c.lsb_first, bits, c.answered);
        NetLog sck(b.wiring.sck, b.sched);
        b.wr(CR1, kMaster | SPE | BR(2) | (cpol ? CPOL : 0) | (cpha ? CPHA : 0) | (c.lsb_first ? LSBFIRST : 0) |
                      (c.sixteen ? DFF : 0));
        b.wr(DR, c.sent);
        ASSERT_TRUE(b.run_until([&] { return (b.rd(SR) & RXNE) != 0; }));
        EXPECT_EQ(bits, slave.sampled());
        EXPECT_EQ(c.sent, slave.received());
        EXPECT_EQ(c.answered, b.rd(DR));
        EXPECT_EQ(2 * bits, sck.edges().size());
        EXPECT_EQ(cpol, b.wiring.sck.level()) << "back at idle";
        EXPECT_EQ(0u, b.rd(SR) & BSY);
    }
}

TEST(SpiModel, EightBitFramesSendOnlyTheLowByte) {
    Bench b;
    PatternSlave slave(b.wiring.sck, b.wiring.mosi, b.wiring.miso, false, false, false, 8, 0x00);
    b.wr(CR1, kMaster | SPE);
    b.wr(DR, 0xAB5A);
    ASSERT_TRUE(b.run_until([&] { return (b.rd(SR) & RXNE) != 0; }));
    EXPECT_EQ(0x5Au, slave.received());
    EXPECT_EQ(0x00u, b.rd(DR)) << "8-bit frames read back as a byte";
}

TEST(SpiModel, BaudRateDividesPclkByTwoToTheCodePlusOne) {
    for (unsigned code = 0; code < 8; ++code) {
        Bench b;
        NetLog sck(b.wiring.sck, b.sched);
        b.wr(CR1, kMaster | SPE | BR(code));
        b.wr(DR, 0x55);
        ASSERT_TRUE(b.run_until([&] { return (b.rd(SR) & RXNE) != 0; }, microseconds(200)));
        const auto rising = sck.rising();
        ASSERT_EQ(8u, rising.size());
        // Within a picosecond: the half periods are rounded each.
        const double expected = static_cast<double>(sim::cycles_to_time(2u << code, kPclk));
        EXPECT_NEAR(expected, static_cast<double>(rising[1] - rising[0]), 1.0) << "BR " << code;
        EXPECT_NEAR(expected, static_cast<double>(b.spi.sck_period()), 1.0);
    }
}

TEST(SpiModel, TxBufferRefilledInTimeGivesBackToBackFrames) {
    Bench b;
    NetLog sck(b.wiring.sck, b.sched);
    b.wr(CR1, kMaster | SPE | BR(1));
    EXPECT_EQ(TXE, b.rd(SR)) << "idle: empty, not busy";
    b.wr(DR, 0x11);
    // The first word went straight into the shift register.
    EXPECT_EQ(TXE | BSY, b.rd(SR));
    b.wr(DR, 0x22);
    EXPECT_EQ(BSY, b.rd(SR)) << "second word waits in the Tx buffer";
    ASSERT_TRUE(b.run_until([&] { return (b.rd(SR) & RXNE) != 0; }));
    EXPECT_EQ(TXE | BSY | RXNE, b.rd(SR)) << "second frame started as the first ended";
    EXPECT_EQ(0x00u, b.rd(DR));
    EXPECT_EQ(TXE | BSY, b.rd(SR)) << "reading DR clears RXNE";
    ASSERT_TRUE(b.run_until([&] { return (b.rd(SR) & RXNE) != 0; }));
    EXPECT_EQ(TXE | RXNE, b.rd(SR));
    // 32 edges at an even pace: no gap between the frames.
    const auto& edges = sck.edges();
    ASSERT_EQ(32u, edges.size());
    const Time half = b.spi.sck_period() / 2;
    for (size_t i = 1; i < edges.size(); ++i) EXPECT_EQ(half, edges[i].first - edges[i - 1].first) << i;
}

TEST(SpiModel, OverrunKeepsTheUnreadFrameUntilDrThenSrAreRead) {
    Bench b;
    PatternSlave first(b.wiring.sck, b.wiring.mosi, b.wiring.miso, false, false, false, 8, 0xA1);
    b.wr(CR1, kMaster | SPE);
    b.wr(CR2, ERRIE);
    b.wr(DR, 0x01);
    ASSERT_TRUE(b.run_until([&] { return (b.rd(SR) & RXNE) != 0 && !b.spi.shifting(); }));
    b.wr(DR, 0x02);  // received while RXNE is still set: lost
    ASSERT_TRUE(b.run_until([&] { return (b.rd(SR) & OVR) != 0; }));
    EXPECT_TRUE(b.wiring.irq()) << "ERRIE";
    EXPECT_EQ(0xA1u, b.rd(DR)) << "the first frame stays";
    EXPECT_EQ(OVR, b.rd(SR) & OVR) << "still set on the SR read that clears it";
    EXPECT_EQ(0u, b.rd(SR) & OVR);
    EXPECT_FALSE(b.wiring.irq());
}

TEST(SpiModel, ModeFaultDisablesTheMasterUntilAcknowledged) {
    // Software NSS: SSM set, SSI clear.
    Bench b;
    b.wr(CR2, ERRIE);
    b.wr(CR1, MSTR | SSM | SPE);
    EXPECT_EQ(MODF, b.rd(SR) & MODF);
    EXPECT_EQ(0u, b.rd(CR1) & (MSTR | SPE)) << "MODF clears MSTR and SPE";
    EXPECT_TRUE(b.wiring.irq());
    Bench c;
    c.wr(CR1, MSTR | SSM);
    c.wr(CR1, kMaster | SPE);  // no SR access since the fault: stays off
    EXPECT_EQ(0u, c.rd(CR1) & (MSTR | SPE));
    EXPECT_EQ(MODF, c.rd(SR) & MODF);
    c.wr(CR1, kMaster | SPE);
    EXPECT_EQ(0u, c.rd(SR) & MODF);
    EXPECT_EQ(kMaster | SPE, c.rd(CR1));

    // Hardware NSS: the pin pulled low under an enabled master.
    Bench h;
    h.wr(CR1, MSTR | SPE);
    EXPECT_EQ(0u, h.rd(SR) & MODF) << "NSS high";
    NetSource other_master(h.wiring.nss);
    other_master.drive(0.0, 50.0);
    EXPECT_EQ(MODF, h.rd(SR) & MODF);
    EXPECT_EQ(0u, h.rd(CR1) & SPE);

    // With SSOE the master drives NSS low itself and sees no fault.
    Bench o;
    o.wr(CR2, SSOE);
    o.wr(CR1, MSTR | SPE);
    EXPECT_FALSE(o.wiring.nss.level());
    EXPECT_EQ(0u, o.rd(SR) & MODF);
    o.wr(CR1, MSTR);
    EXPECT_TRUE(o.wiring.nss.level()) << "released when disabled";
}

TEST(SpiModel, BidirectionalWireOutputThenReceiveOnlyFrames) {
    Bench b;
    NetLog sck(b.wiring.sck, b.sched);
    b.wr(CR1, kMaster | BIDIMODE | BIDIOE | SPE);
    EXPECT_FALSE(b.wiring.mosi.floating()) << "the master drives the wire";
    b.wr(DR, 0xC3);
    ASSERT_TRUE(b.run_until([&] { return (b.rd(SR) & RXNE) != 0; }));
    // As in transmit-only mode, what went out is received too.
    EXPECT_EQ(0xC3u, b.rd(DR));
    EXPECT_EQ(16u, sck.edges().size());

    // Output stage off: the line is the slave's, and the master clocks as
    // soon as it is enabled.
    b.wr(CR1, kMaster | BIDIMODE);
    EXPECT_TRUE(b.wiring.mosi.floating()) << "output stage off";
    EXPECT_EQ(16u, sck.edges().size()) << "no clock while disabled";
    PatternSlave slave(b.wiring.sck, b.wiring.mosi, b.wiring.mosi, false, false, false, 8, 0x5E);
    b.wr(CR1, kMaster | BIDIMODE | SPE);
    EXPECT_TRUE(b.spi.shifting());
    // The manual's stop: clear SPE within the last frame; it completes.
    b.run_for(b.spi.sck_period());
    b.wr(CR1, kMaster | BIDIMODE);
    ASSERT_TRUE(b.run_until([&] { return (b.rd(SR) & RXNE) != 0; }));
    EXPECT_EQ(0x5Eu, b.rd(DR));
    b.run_for(microseconds(5));
    EXPECT_EQ(32u, sck.edges().size()) << "exactly one frame clocked in";
    EXPECT_EQ(0u, b.rd(SR) & (BSY | OVR));
}

TEST(SpiModel, ReceiveOnlyRunsOnWhileEnabled) {
    Bench b;
    NetLog sck(b.wiring.sck, b.sched);
    b.wr(CR1, kMaster | RXONLY | SPE);
    b.run_for(b.spi.sck_period() * 8 * 3 + nanoseconds(1));
    EXPECT_EQ(3u * 16, sck.edges().size() - sck.edges().size() % 16);
    EXPECT_EQ(OVR, b.rd(SR) & OVR) << "nobody read the frames";
}

TEST(SpiModel, DisablingBidirectionalReceiveDecidesHowManyFramesComeIn) {
    // RM0008 25.3.8: in receive-only modes the clock runs while SPE is set;
    // the frame whose first SCK edge has gone out completes when SPE is
    // cleared, one that has not started never does. Cleared too soon: none;
    // one SPI clock cycle after SPE (the manual's wait): one; after the
    // frame's end and the next one's first edge: two.
    struct Case {
        const char* name;
        // When SPE is cleared, from its setting: periods, halves, and a
        // nanosecond either side of the edge.
        unsigned periods, halves;
        int ns;
        unsigned frames;
    };
    const Case cases[] = {
        {"at once", 0, 0, 0, 0},
        {"just before the first edge", 0, 1, -1, 0},
        {"just after the first edge", 0, 1, 1, 1},
        {"one SPI clock cycle later", 1, 0, 0, 1},
        {"at the end of the frame", 8, 0, 0, 1},
        {"just after the next frame's first edge", 8, 1, 1, 2},
    };
    for (unsigned br = 0; br < 8; ++br) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", BR " + std::to_string(br));
            Bench b;
            b.wr(CR1, kMaster | BIDIMODE | BR(br));
            NetLog sck(b.wiring.sck, b.sched);
            PatternSlave slave(b.wiring.sck, b.wiring.mosi, b.wiring.mosi, false, false, false, 8, 0xA6);
            b.wr(CR1, kMaster | BIDIMODE | BR(br) | SPE);
            const Time period = b.spi.sck_period();
            b.run_for(period * c.periods + period / 2 * c.halves + static_cast<Time>(int64_t{c.ns} * 1000));
            b.wr(CR1, kMaster | BIDIMODE | BR(br));
            b.run_for(period * 20);
            EXPECT_EQ(16u * c.frames, sck.edges().size());
            EXPECT_FALSE(b.spi.shifting());
            const uint32_t sr = b.rd(SR);
            EXPECT_EQ(c.frames > 0, (sr & RXNE) != 0);
            EXPECT_EQ(c.frames > 1, (sr & OVR) != 0) << "the second frame finds the first unread";
            if (c.frames > 0) EXPECT_EQ(0xA6u, b.rd(DR));
        }
    }
}

TEST(SpiModel, DisablingInTheMiddleOfATransmitFrameCutsItShort) {
    Bench b;
    b.wr(CR1, kMaster | CPOL);
    NetLog sck(b.wiring.sck, b.sched);
    b.wr(CR1, kMaster | CPOL | SPE);
    b.wr(DR, 0xFF);
    b.run_for(b.spi.sck_period() * 2);
    b.wr(CR1, kMaster | CPOL);
    EXPECT_TRUE(b.wiring.sck.level()) << "back at idle";
    b.run_for(microseconds(5));
    EXPECT_EQ(4u, sck.edges().size());
    EXPECT_EQ(0u, b.rd(SR) & (BSY | RXNE));
}

TEST(SpiModel, InterruptLineFollowsEnabledFlags) {
    Bench b;
    b.wr(CR1, kMaster | SPE);
    b.wr(CR2, TXEIE);
    EXPECT_TRUE(b.wiring.irq()) << "TXE is set from reset";
    b.wr(CR2, RXNEIE);
    EXPECT_FALSE(b.wiring.irq());
    b.wr(DR, 0x00);
    ASSERT_TRUE(b.run_until([&] { return b.wiring.irq(); }));
    EXPECT_EQ(RXNE, b.rd(SR) & RXNE);
    b.rd(DR);
    EXPECT_FALSE(b.wiring.irq());
}

TEST(SpiModel, ByteWritesToControlRegistersKeepTheOtherByte) {
    Bench b;
    b.wr(CR1, kMaster | DFF);
    b.spi.write(CR1, CPOL, 1);
    EXPECT_EQ(SSM | SSI | DFF | CPOL, b.rd(CR1)) << "the low byte replaced, the high one kept";
}

// SPI2 on the chip: clock gate and reset line in RCC, the pins of port B.
TEST(SpiModel, Spi2OnPortBPins) {
    Scheduler sched;
    std::vector<std::unique_ptr<Net>> nets;
    sim::Stm32f103 chip(sched, [&](char port, unsigned pin) -> Net& {
        nets.push_back(std::make_unique<Net>(std::string("P") + port + std::to_string(pin)));
        return *nets.back();
    });
    auto write = [&](uint32_t address, uint32_t value) { ASSERT_TRUE(chip.write(address, value, 4)); };
    auto read = [&](uint32_t address) {
        uint32_t value = 0;
        EXPECT_TRUE(chip.read(address, 4, value));
        return value;
    };
    constexpr uint32_t kSpi2 = 0x40003800, kRccApb1Enr = 0x4002101C, kRccApb1Rstr = 0x40021010,
                       kRccApb2Enr = 0x40021018, kGpioBCrh = 0x40010C04;
    write(kSpi2 + CR1, kMaster);
    EXPECT_EQ(0u, read(kSpi2 + CR1)) << "no clock, no register";
    write(kRccApb1Enr, 1u << 14);
    write(kRccApb2Enr, 1u << 3);
    // PB13 and PB15 alternate-function push-pull, PB14 floating input.
    write(kGpioBCrh, 0xB4B44444);
    Net& sck = chip.pin('B', 13);
    Net& mosi = chip.pin('B', 15);
    NetSource miso(chip.pin('B', 14));
    miso.drive(3.3, 50.0);
    NetLog sck_log(sck, sched);
    NetLog mosi_log(mosi, sched);
    write(kSpi2 + CR1, kMaster | SPE | BR(0));
    write(kSpi2 + DR, 0x81);
    ASSERT_TRUE(model_test::run_until(sched, [&] { return (read(kSpi2 + SR) & RXNE) != 0; }, microseconds(10)));
    EXPECT_EQ(0xFFu, read(kSpi2 + DR));
    EXPECT_EQ(16u, sck_log.edges().size());
    // 18 MHz from the reset PCLK1 would be 4 MHz: the HSI's 8 MHz / 2.
    EXPECT_EQ(sim::cycles_to_time(2, chip.rcc().pclk1_hz()), chip.model<Spi>("SPI2").sck_period());
    EXPECT_EQ(3u, mosi_log.edges().size()) << "0x81: high, low ... high";
    // The reset line puts SPI2 back to its reset values.
    write(kRccApb1Rstr, 1u << 14);
    write(kRccApb1Rstr, 0);
    EXPECT_EQ(0u, read(kSpi2 + CR1));
}

}  // namespace
