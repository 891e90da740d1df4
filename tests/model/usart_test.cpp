// USART model against RM0008 chapter 27: frames measured on the TX net,
// frames from an independent serial peer on the RX net, status flags and
// their clearing sequences, flow control and the interrupt line.

#include "sim/mcu/usart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "model/fake_port.h"
#include "model/net_log.h"
#include "model/run_until.h"
#include "sim/devices/serial_peer.h"
#include "sim/kernel/vcd_writer.h"
#include "tests/support/temp_file.h"

namespace {

using sim::Net;
using sim::NetSource;
using sim::Scheduler;
using sim::SerialFormat;
using sim::SerialParity;
using sim::SerialPeer;
using sim::SerialStopBits;
using sim::Time;
using sim::Usart;
using sim::UsartSignal;
using wirrow_test::NetLog;

// Register map and bits, RM0008 27.6.
constexpr uint32_t SR = 0x00, DR = 0x04, BRR = 0x08, CR1 = 0x0C, CR2 = 0x10, CR3 = 0x14, GTPR = 0x18;
constexpr uint32_t SR_PE = 1 << 0, SR_FE = 1 << 1, SR_NE = 1 << 2, SR_ORE = 1 << 3, SR_IDLE = 1 << 4,
                   SR_RXNE = 1 << 5, SR_TC = 1 << 6, SR_TXE = 1 << 7, SR_CTS = 1 << 9;
// Tests compare SR under this mask together with RXNE, so an error flag that should not be there
// fails the check just as a missing one does.
constexpr uint32_t SR_ERRORS = SR_PE | SR_FE | SR_NE | SR_ORE;
constexpr uint32_t CR1_SBK = 1 << 0, CR1_RE = 1 << 2, CR1_TE = 1 << 3, CR1_IDLEIE = 1 << 4, CR1_RXNEIE = 1 << 5,
                   CR1_TCIE = 1 << 6, CR1_TXEIE = 1 << 7, CR1_PEIE = 1 << 8, CR1_PS = 1 << 9, CR1_PCE = 1 << 10,
                   CR1_M = 1 << 12, CR1_UE = 1 << 13;
// The two-bit code does not rise with the length: 0 is one stop bit, 1 is half, 2 is two and 3 is
// one and a half. Code 0 is also the reset state, which is why enable() with no cr2 gives one stop
// bit.
constexpr uint32_t CR2_STOP_1 = 0u << 12, CR2_STOP_0_5 = 1u << 12, CR2_STOP_2 = 2u << 12, CR2_STOP_1_5 = 3u << 12;
constexpr uint32_t CR3_EIE = 1 << 0, CR3_DMAR = 1 << 6, CR3_RTSE = 1 << 8, CR3_CTSE = 1 << 9, CR3_CTSIE = 1 << 10;

constexpr uint32_t kClock = 72000000;
// Read as a plain integer this is 625, the number of kernel clocks in a bit, and 72000000 / 625 =
// 115200. Bench::bits relies on that reading.
constexpr uint32_t kBrr115200 = 0x271;  // 72 MHz / (16 * 39.0625): exactly 115200 baud

// The chip side as the model sees it: TX and RTS drive nets push-pull, RX
// and CTS come from nets that a test may swap (a remap).
class FakeWiring : public model_test::FakePort {
public:
    // The nets are held by reference or pointer and must outlive this object. Both outputs are
    // driven high here, before a Usart exists, so the nets already sit at the idle level when the
    // model and the logs attach.
    FakeWiring(Net& tx, Net& rts, Net& rx, Net& cts) : FakePort(kClock), tx_(tx), rts_(rts), rx_net(&rx), cts_net(&cts) {
        // Outputs start at their idle levels (usart.h).
        tx_.drive(3.3, NetSource::kOutputOhms);
        rts_.drive(3.3, NetSource::kOutputOhms);
    }
    // Called by the model to set an output. A signal other than TX or RTS falls through both tests
    // and is ignored. The change reaches the net at once, at the current simulated time.
    void drive(unsigned signal, bool level) override {
        const double v = level ? 3.3 : 0.0;
        if (signal == static_cast<unsigned>(UsartSignal::tx)) tx_.drive(v, NetSource::kOutputOhms);
        if (signal == static_cast<unsigned>(UsartSignal::rts)) rts_.drive(v, NetSource::kOutputOhms);
    }
    // Tells the model which net an input is on. A signal that is not RX gets the CTS net. The
    // count lets a test prove that the model asked again after an enable instead of going on with
    // the net it was given before.
    Net& net(unsigned signal) override {
        if (signal == static_cast<unsigned>(UsartSignal::rx)) {
            ++rx_queries;
            return *rx_net;
        }
        return *cts_net;
    }

    NetSource tx_;
    NetSource rts_;
    // Pointers, so that a test can swap the net in mid-run. The swap alone does not tell the
    // model, which notices it when it next calls net().
    Net* rx_net;
    Net* cts_net;
    // Another name for the base class's clock, not a copy: a test that assigns to it changes the
    // clock of the port itself. The base is built before this member, so the binding is valid.
    uint32_t& clock_hz = clock;
    const bool& irq = lines[0];
    int rx_queries = 0;
};

// One USART with a serial peer on its TX and RX nets and a driver on CTS
// (the far end's RTS, low: go ahead).
struct Bench {
    // The order of these members matters, since they are built from top to bottom and destroyed in
    // reverse. The scheduler and nets come before everything that refers to them, wiring comes
    // before the USART that calls it, and the logs come after wiring has set the idle levels, so a
    // new log starts without edges.
    Scheduler sched;
    Net tx{"TX"}, rx{"RX"}, cts{"CTS"}, rts{"RTS"};
    NetSource cts_in{cts};
    // A second source on RX besides the peer's own. It stays undriven until glitch_at uses it.
    NetSource glitch{rx};
    FakeWiring wiring{tx, rts, rx, cts};
    Usart usart{sched, wiring};
    // The nets are named from the chip's side: the peer sends on the first, the chip's RX, and
    // listens on the second, the chip's TX.
    SerialPeer peer{sched, rx, tx, SerialFormat{115200}};
    NetLog tx_log{tx, sched};
    NetLog rts_log{rts, sched};
    // The divider that bits() measures with. enable() keeps it in step with the register, but a
    // direct write to BRR does not touch it, so bits() then still gives the earlier bit time.
    uint32_t brr = kBrr115200;

    Bench() { cts_in.drive(0.0, 50.0); }

    uint32_t read(uint32_t reg) { return usart.read(reg, 4); }
    void write(uint32_t reg, uint32_t value) { usart.write(reg, value, 4); }
    // A read followed by a write, meant for the control registers. For SR the read would itself be
    // the first half of a clearing sequence, so the tests clear SR flags with a plain write.
    void set_bits(uint32_t reg, uint32_t bits) { write(reg, read(reg) | bits); }
    void clear_bits(uint32_t reg, uint32_t bits) { write(reg, read(reg) & ~bits); }
    // More than a look: this read is the first half of the sequence that clears TC on a DR write,
    // and the error flags and IDLE on a DR read. Adding or removing a call, even inside an EXPECT,
    // can change what a later DR access does.
    uint32_t sr() { return read(SR); }

    // A bit lasts USARTDIV * 16 kernel-clock cycles, that is BRR cycles (27.3.4).
    Time bits(double n) const { return static_cast<Time>(std::llround(n * 1e12 * brr / wiring.clock_hz)); }

    void run(Time duration) { sched.advance_to(sched.now() + duration); }
    // The limit is simulated time, not wall-clock time. Callers check the result, since false
    // means that the condition did not come true within the limit.
    bool run_until(const std::function<bool()>& done, Time limit = sim::milliseconds(20)) {
        return model_test::run_until(sched, done, limit);
    }

    // Configures and enables; then lets the idle preamble that TE sends pass.
    void enable(uint32_t cr1 = 0, uint32_t cr2 = 0, uint32_t cr3 = 0, uint32_t baud_brr = kBrr115200) {
        // Set before anything else so that the wait at the end is measured in bits of the new
        // rate.
        brr = baud_brr;
        write(BRR, brr);
        write(CR2, cr2);
        write(CR3, cr3);
        // CR1 goes last because UE with TE starts the preamble at once, and its length and rate
        // come from the CR2 and BRR values already in place.
        write(CR1, CR1_UE | CR1_TE | CR1_RE | cr1);
        // The longest preamble is that of 9 data bits with 2 stop bits: 1 + 9 + 2 = 12 bits.
        // Thirteen therefore cover every format, and a DR write after this starts its frame
        // immediately.
        run(bits(13));
    }

    // The peer sends and the stop bits have passed.
    void peer_sends(std::initializer_list<uint16_t> words) {
        peer.send(words);
        // On a time-out ASSERT_TRUE leaves this helper and not the calling test, which runs on
        // with the failure recorded. The macro also requires that the function return void.
        ASSERT_TRUE(run_until([&] { return peer.drained(); }));
    }

    // Forces RX low (or high) for [from, from + length): a spike of noise.
    void glitch_at(Time from, Time length, bool high = false) {
        // Only schedules the spike, so call it before the simulation runs past `from`, which is an
        // absolute time. The 1 ohm drive is strong enough to override the peer on the same net.
        sched.at(from, [this, high] { glitch.drive(high ? 3.3 : 0.0, 1.0); });
        // Released rather than driven to the other level, so the line goes back to whatever the
        // peer is sending at that moment.
        sched.at(from + length, [this] { glitch.release(); });
    }
};

// Inheriting the bench lets TEST_F bodies call read(), write() and the rest directly. Table-driven
// tests use plain TEST and build a Bench for each row instead, so no flag or pending frame carries
// over between rows.
class UsartTest : public ::testing::Test, protected Bench {};

// --- registers ------------------------------------------------------------------

TEST(UsartRegisters, ResetValuesWritableBitsAndReset) {
    struct Row {
        const char* name;
        uint32_t offset;
        uint32_t reset_value;
        uint32_t writable;
    };
    const Row rows[] = {
        {"BRR", BRR, 0x0000, 0xFFFF},
        {"CR1", CR1, 0x0000, 0x3FFF},
        {"CR2", CR2, 0x0000, 0x7F6F},  // bits 4, 7 and 15 reserved
        {"CR3", CR3, 0x0000, 0x07FF},
        {"GTPR", GTPR, 0x0000, 0xFFFF},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bench b;
        EXPECT_EQ(b.read(row.offset), row.reset_value);
        // For CR1 this also sets UE, TE and SBK. No simulated time passes before the value is read
        // back, so SBK, which the model clears once the break has gone out, still reads as 1 and
        // belongs in the 0x3FFF mask.
        b.write(row.offset, 0xFFFFFFFF);
        EXPECT_EQ(b.read(row.offset), row.writable);
        b.usart.reset();
        EXPECT_EQ(b.read(row.offset), row.reset_value);
    }
    Bench b;
    EXPECT_EQ(b.sr(), SR_TXE | SR_TC);
    EXPECT_EQ(b.read(DR), 0u);
    EXPECT_FALSE(b.wiring.irq);
}

TEST_F(UsartTest, HalfwordAccessReachesTheLowLanes) {
    usart.write(BRR, 0x1234, 2);
    EXPECT_EQ(usart.read(BRR, 2), 0x1234u);
    EXPECT_EQ(read(BRR), 0x1234u);
}

// --- transmitter timing ------------------------------------------------------------

TEST(UsartBaud, BitTimeIsBrrKernelCycles) {
    struct Row {
        uint32_t clock_hz;
        uint32_t brr;
        double baud;  // nominal
    };
    const Row rows[] = {
        {72000000, 0x4E, 921600},    // USARTDIV 4.875: 923077 baud, 0.16 % fast
        {72000000, 0x271, 115200},   // USARTDIV 39.0625: exact
        {36000000, 0x138, 115200},   // USARTDIV 19.5: 115385 baud
        {8000000, 0x341, 9600},      // USARTDIV 52.0625: 9604 baud
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.baud);
        Bench b;
        // Must come before enable(), whose wait uses bits(), and bits() divides by this clock.
        b.wiring.clock_hz = row.clock_hz;
        b.enable(0, 0, 0, row.brr);
        b.tx_log.clear();
        b.write(DR, 0x55);  // start 0, then 1 0 1 0 1 0 1 0, stop 1: an edge at every bit
        b.run(b.bits(12));
        const auto& edges = b.tx_log.edges();
        // Ten edges bound nine bits: the fall into the start bit, eight changes between start and
        // data bits, and the rise into the stop bit. The end of the stop bit leaves no edge.
        ASSERT_EQ(edges.size(), 10u);
        const double expected_ps = 1e12 * row.brr / row.clock_hz;
        for (size_t i = 1; i < edges.size(); ++i) {
            const double bit = static_cast<double>(edges[i].first - edges[i - 1].first);
            // The tight check is against the divider, with 2 ps left for rounding; the loose one
            // below is against the nominal rate. For 0x4E, which is 78, a bit lasts 78 / 72 MHz =
            // 1083333 ps, and times 921600 baud that is 0.9984, inside the 0.5 % allowed.
            EXPECT_NEAR(bit, expected_ps, 2.0) << "bit " << i;
            EXPECT_NEAR(bit * row.baud / 1e12, 1.0, 0.005) << "bit " << i;
        }
        EXPECT_TRUE(b.tx.level());
    }
}

TEST_F(UsartTest, BaudRateIsTakenAtEachFrameStart) {
    enable();
    tx_log.clear();
    write(DR, 0x55);
    // The first byte has already moved to the shift register, so this one waits in TDR and its
    // frame starts while the new divider is in force.
    write(DR, 0x55);
    run(bits(3));
    const double fast_bit = 1e12 * 312 / kClock;
    // Written straight to the register, so the bench's own brr stays at 625 and bits() below still
    // means the old bit time. That is why the new one is worked out separately in fast_bit.
    write(BRR, 312);  // mid-frame: the first frame keeps its rate
    run(bits(20));
    const auto& edges = tx_log.edges();
    ASSERT_EQ(edges.size(), 20u);
    for (size_t i = 1; i < 10; ++i)
        EXPECT_NEAR(static_cast<double>(edges[i].first - edges[i - 1].first), bits(1), 2.0) << i;
    // Frame one's stop bit is whole; frame two runs at the new rate.
    EXPECT_NEAR(static_cast<double>(edges[10].first - edges[9].first), bits(1), 2.0);
    // Edges 0 to 9 belong to the first frame and 10 to 19 to the second. The gap from 9 to 10 is
    // the first frame's stop bit, so intervals at the new rate begin with index 11.
    for (size_t i = 11; i < 20; ++i)
        EXPECT_NEAR(static_cast<double>(edges[i].first - edges[i - 1].first), fast_bit, 2.0) << i;
}

TEST(UsartPreamble, TeSendsAnIdleFrameBeforeTheFirstData) {
    struct Row {
        const char* name;
        uint32_t cr1;
        uint32_t cr2;
        double idle_bits;  // a whole frame of 1s, stop bits included
    };
    const Row rows[] = {
        {"8N1", 0, CR2_STOP_1, 10},
        {"9N2", CR1_M, CR2_STOP_2, 12},
        {"8N1.5", 0, CR2_STOP_1_5, 10.5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bench b;
        // The registers are written by hand because enable() would run past the very preamble that
        // is measured here.
        b.write(BRR, b.brr);
        b.write(CR2, row.cr2);
        // Written while UE and TE are still clear, so the byte waits in TDR and goes out as soon
        // as the preamble ends. The first falling edge is then its start bit, and its distance
        // from the enable is the length of the preamble.
        b.write(DR, 0x00);
        const Time enabled = b.sched.now();
        b.write(CR1, CR1_UE | CR1_TE | row.cr1);
        EXPECT_TRUE(b.tx.level());
        b.run(b.bits(row.idle_bits + 2));
        const auto falls = b.tx_log.falling();
        ASSERT_FALSE(falls.empty());
        EXPECT_NEAR(static_cast<double>(falls[0] - enabled), b.bits(row.idle_bits), 2.0);
    }
}

TEST_F(UsartTest, TxeAndTcForBackToBackBytes) {
    enable();
    tx_log.clear();
    // This check is also the SR read that the next DR write needs in order to clear TC.
    ASSERT_EQ(sr() & (SR_TXE | SR_TC), SR_TXE | SR_TC);
    write(DR, 'A');  // after the SR read: clears TC
    const Time start_a = sched.now();
    EXPECT_EQ(sr() & SR_TC, 0u);
    run(bits(0.5));
    EXPECT_NE(sr() & SR_TXE, 0u) << "TDR moved to the idle shift register";
    write(DR, 'B');
    EXPECT_EQ(sr() & SR_TXE, 0u);

    // The times are counted from the start of A, a tenth of a bit on either side of the frame ends
    // at 10 and 20 bits. A flag that changes early or late by more than that is caught.
    sched.advance_to(start_a + bits(9.9));
    EXPECT_EQ(sr() & (SR_TXE | SR_TC), 0u) << "B waits in TDR during A";
    sched.advance_to(start_a + bits(10.1));
    EXPECT_EQ(sr() & (SR_TXE | SR_TC), SR_TXE) << "A done with TXE clear: no TC";
    sched.advance_to(start_a + bits(19.9));
    EXPECT_EQ(sr() & SR_TC, 0u);
    sched.advance_to(start_a + bits(20.1));
    EXPECT_EQ(sr() & (SR_TXE | SR_TC), SR_TXE | SR_TC);

    const auto falls = tx_log.falling();
    ASSERT_GE(falls.size(), 2u);
    EXPECT_NEAR(static_cast<double>(falls.front() - start_a), 0.0, 2.0);
    // B's start bit follows A's stop bit without a gap.
    EXPECT_TRUE(std::count_if(falls.begin(), falls.end(), [&](Time t) {
        return std::llabs(static_cast<long long>(t - (start_a + bits(10)))) <= 2;
    }) == 1);
    ASSERT_EQ(peer.received().size(), 2u);
    EXPECT_EQ(peer.received_text(), "AB");
    for (const auto& byte : peer.received()) EXPECT_FALSE(byte.framing_error);
}

TEST_F(UsartTest, TcClearingSequences) {
    enable();
    // A DR write with no SR read before it leaves TC set.
    write(DR, 'x');
    EXPECT_NE(sr() & SR_TC, 0u);
    ASSERT_TRUE(run_until([&] { return peer.received().size() == 1; }));
    // The peer can report the byte before the stop bit is over, while TC waits for its end. The
    // extra bit time closes that gap.
    run(bits(1));
    // SR read, then DR write.
    ASSERT_NE(sr() & SR_TC, 0u);
    write(DR, 'y');
    EXPECT_EQ(sr() & SR_TC, 0u);
    run(bits(11));
    ASSERT_NE(sr() & SR_TC, 0u);
    // Writing 0 to it.
    write(SR, ~SR_TC);
    // The complement writes 0 to TC and 1 to the other flags, and a 1 leaves a flag as it is.
    EXPECT_EQ(sr() & SR_TC, 0u);
    EXPECT_NE(sr() & SR_TXE, 0u) << "TXE is read-only";
}

// --- frame formats -----------------------------------------------------------------

struct FormatCase {
    const char* name;
    uint32_t cr1;
    uint32_t cr2;
    SerialFormat peer;
    uint16_t written;       // to DR
    uint16_t peer_sees;     // data bits at the peer
    uint16_t peer_sends;
    // With parity on, the received parity bit takes the top place of the word. 0x54 has three 1s,
    // so even parity adds a 1 and an 8-bit character reads 0x154; odd parity adds a 0 and it reads
    // 0x054.
    uint16_t read;          // from DR: the parity bit stays in the MSB
    double frame_bits;      // start to start, back to back
    bool peer_can_judge;    // the peer samples whole stop bits only
};

// The written values show that the transmitter replaces the top bit. For 7E1, 0xC1 goes into DR,
// but bit 7 gives way to the parity of 0x41, which is 0, and the peer sees 0x41. For 8N1 the ninth
// bit of 0x1A5 is dropped and 0xA5 goes out. Parity takes up a place in the word, so 8 data bits
// with parity need CR1_M and 11 line bits.
const FormatCase kFormats[] = {
    {"8N1", 0, CR2_STOP_1, {115200, 8, SerialParity::none, SerialStopBits::one},
     0x1A5, 0xA5, 0x3C, 0x3C, 10, true},
    {"8E1", CR1_M | CR1_PCE, CR2_STOP_1, {115200, 8, SerialParity::even, SerialStopBits::one},
     0x054, 0x54, 0x54, 0x154, 11, true},
    {"8O1", CR1_M | CR1_PCE | CR1_PS, CR2_STOP_1, {115200, 8, SerialParity::odd, SerialStopBits::one},
     0x154, 0x54, 0x54, 0x054, 11, true},
    {"7E1", CR1_PCE, CR2_STOP_1, {115200, 7, SerialParity::even, SerialStopBits::one},
     0xC1, 0x41, 0x41, 0x41, 10, true},
    {"7O1", CR1_PCE | CR1_PS, CR2_STOP_1, {115200, 7, SerialParity::odd, SerialStopBits::one},
     0x41, 0x41, 0x41, 0xC1, 10, true},
    {"9N1", CR1_M, CR2_STOP_1, {115200, 9, SerialParity::none, SerialStopBits::one},
     0x1A5, 0x1A5, 0x15A, 0x15A, 11, true},
    {"8N2", 0, CR2_STOP_2, {115200, 8, SerialParity::none, SerialStopBits::two},
     0x5A, 0x5A, 0xC3, 0xC3, 11, true},
    {"8N1.5", 0, CR2_STOP_1_5, {115200, 8, SerialParity::none, SerialStopBits::one_and_half},
     0x5A, 0x5A, 0xC3, 0xC3, 10.5, true},
    {"8N0.5", 0, CR2_STOP_0_5, {115200, 8, SerialParity::none, SerialStopBits::one},
     0x5A, 0x5A, 0xC3, 0xC3, 9.5, false},
};

TEST(UsartFormats, TransmitBackToBack) {
    for (const FormatCase& c : kFormats) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.peer.set_format(c.peer);
        b.enable(c.cr1, c.cr2);
        b.tx_log.clear();
        const Time start = b.sched.now();
        ASSERT_NE(b.sr() & SR_TC, 0u);  // SR read, then DR write: clears TC
        b.write(DR, c.written);
        b.write(DR, c.written);
        // Stops a quarter bit before the end of the second frame, and the next run goes a quarter
        // bit past it. For 8N1 the two looks at TC are at 19.75 and 20.25 bits.
        b.run(b.bits(2 * c.frame_bits - 0.25));
        EXPECT_EQ(b.sr() & SR_TC, 0u);
        b.run(b.bits(0.5));
        EXPECT_NE(b.sr() & SR_TC, 0u) << "TC at the end of the second frame's stop bits";
        // The second start bit comes right after the first frame's stop bits.
        const Time second = start + b.bits(c.frame_bits);
        EXPECT_TRUE(b.tx_log.level_at(second - b.bits(0.25)));
        EXPECT_FALSE(b.tx_log.level_at(second + b.bits(0.25)));
        const auto falls = b.tx_log.falling(second - b.bits(0.25));
        ASSERT_FALSE(falls.empty());
        EXPECT_NEAR(static_cast<double>(falls[0] - second), 0.0, 2.0);
        // With half a stop bit the peer's bytes are not compared, but the timing checks above
        // still apply to that format.
        if (c.peer_can_judge) {
            ASSERT_EQ(b.peer.received().size(), 2u);
            for (const auto& byte : b.peer.received()) {
                EXPECT_EQ(byte.value, c.peer_sees);
                EXPECT_FALSE(byte.framing_error);
                EXPECT_FALSE(byte.parity_error);
            }
        }
    }
}

TEST(UsartFormats, Receive) {
    for (const FormatCase& c : kFormats) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.peer.set_format(c.peer);
        b.enable(c.cr1, c.cr2);
        b.peer_sends({c.peer_sends});
        EXPECT_EQ(b.sr() & (SR_RXNE | SR_ERRORS), SR_RXNE);
        EXPECT_EQ(b.read(DR), c.read);
        EXPECT_EQ(b.sr() & SR_RXNE, 0u);
        // And a second one right behind the first.
        b.peer_sends({c.peer_sends, static_cast<uint16_t>(c.peer_sends ^ 0x01)});
        EXPECT_EQ(b.sr() & (SR_RXNE | SR_ERRORS), SR_RXNE | SR_ORE);
        EXPECT_EQ(b.read(DR), c.read);
    }
}

// --- receive errors ---------------------------------------------------------------

TEST(UsartReceiveErrors, SetWithRxneAndKeepTheWord) {
    struct Row {
        const char* name;
        uint32_t cr1;
        std::function<void(Bench&)> provoke;
        uint32_t errors;
        uint16_t read;
    };
    const Row rows[] = {
        {"parity mismatch", CR1_M | CR1_PCE,  // even parity expected
         [](Bench& b) {
             b.peer.set_format({115200, 8, SerialParity::odd, SerialStopBits::one});
             b.peer_sends({0x54});  // three 1s: odd parity bit 0
         },
         SR_PE, 0x054},
        {"stop bit low", 0,
         [](Bench& b) {
             // A nine-bit frame sent to an eight-bit receiver places its last data bit where the
             // stop bit is expected. Bit 8 of 0x0A5 is 0, so the receiver sees a low stop bit but
             // still keeps 0xA5.
             b.peer.set_format({115200, 9, SerialParity::none, SerialStopBits::one});
             b.peer_sends({0x0A5});  // the ninth bit lands on the stop bit
         },
         SR_FE, 0xA5},
        {"break", 0, [](Bench& b) { b.peer.send_break(b.bits(25)); b.run_until([&] { return b.peer.drained(); }); },
         SR_FE, 0x00},
        {"noise on a data bit", 0,
         [](Bench& b) {
             // A spike at the centre of data bit 2 (line bit 3) hits one of
             // samples 8, 9, 10 only: the majority keeps the bit.
             const Time t0 = b.sched.now();
             // The spike is 0.05 bit wide, less than the 1/16 bit (0.0625) between samples, so it
             // cannot cover two of them. It is queued first because peer_sends starts the frame at
             // t0 and returns when the frame is over.
             b.glitch_at(t0 + b.bits(3.5) - b.bits(0.025), b.bits(0.05));
             b.peer_sends({0xFF});
         },
         SR_NE, 0xFF},
        {"noise on the start bit", 0,
         [](Bench& b) {
             // High at sample 9 of the start bit: 5 of its 6 samples low.
             const Time t0 = b.sched.now();
             b.glitch_at(t0 + b.bits(0.5) - b.bits(0.025), b.bits(0.05), true);
             b.peer_sends({0x00});
         },
         SR_NE, 0x00},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bench b;
        b.enable(row.cr1);
        row.provoke(b);
        EXPECT_EQ(b.sr() & (SR_RXNE | SR_ERRORS), SR_RXNE | row.errors);
        EXPECT_EQ(b.read(DR), row.read);
        // The SR read two lines up and the DR read after it form the full clearing sequence, so
        // RXNE and the error flag go together.
        EXPECT_EQ(b.sr() & (SR_RXNE | SR_ERRORS), 0u);
    }
}

TEST_F(UsartTest, OverrunKeepsTheFirstByteAndLosesTheSecond) {
    enable(CR1_RXNEIE);
    peer_sends({'A', 'B'});
    EXPECT_EQ(sr() & (SR_RXNE | SR_ORE), SR_RXNE | SR_ORE);
    EXPECT_TRUE(wiring.irq);
    EXPECT_EQ(read(DR), uint32_t{'A'});
    EXPECT_EQ(sr() & (SR_RXNE | SR_ORE), 0u);
    EXPECT_FALSE(wiring.irq);
    peer_sends({'C'});
    EXPECT_EQ(sr() & (SR_RXNE | SR_ORE), SR_RXNE);
    EXPECT_EQ(read(DR), uint32_t{'C'});
}

TEST_F(UsartTest, OverrunHidesTheLostFramesErrors) {
    enable();
    peer.set_format({115200, 9, SerialParity::none, SerialStopBits::one});
    // Received as eight-bit frames, 0x141 is 0x41 with a proper stop bit, since its ninth bit is
    // 1. The ninth bit of 0x042 is 0, which would set FE if that frame were not lost to the
    // overrun.
    peer_sends({0x141, 0x042});  // the second frame's stop-bit position is low
    EXPECT_EQ(sr() & (SR_RXNE | SR_ERRORS), SR_RXNE | SR_ORE);
    EXPECT_EQ(read(DR), 0x41u);
}

TEST_F(UsartTest, OverrunAloneHoldsTheRxneInterrupt) {
    enable(CR1_RXNEIE);
    peer_sends({'A', 'B'});
    write(SR, ~SR_RXNE);  // RXNE cleared by writing 0: ORE stays
    EXPECT_EQ(sr() & (SR_RXNE | SR_ORE), SR_ORE);
    EXPECT_TRUE(wiring.irq);
    // Completes the sequence begun by the sr() call two lines up. Here the DR read is made to
    // clear ORE, not to fetch the byte.
    read(DR);
    EXPECT_FALSE(wiring.irq);
}

TEST_F(UsartTest, ShortSpikeOnAnIdleLineIsNoStartBit) {
    enable();
    // Low only before sample 3: the start bit detection aborts.
    glitch_at(sched.now() + bits(1), bits(0.1));
    run(bits(15));
    EXPECT_EQ(sr() & (SR_RXNE | SR_ERRORS | SR_IDLE), 0u);
    peer_sends({'k'});
    EXPECT_EQ(sr() & (SR_RXNE | SR_ERRORS), SR_RXNE);
    EXPECT_EQ(read(DR), uint32_t{'k'});
}

// --- clearing sequences --------------------------------------------------------------

TEST(UsartClearing, ErrorFlagsAndIdleNeedSrReadThenDrRead) {
    struct Row {
        const char* name;
        uint32_t flag;
        std::function<void(Bench&)> provoke;
    };
    const Row rows[] = {
        {"PE", SR_PE,
         [](Bench& b) {
             b.enable(CR1_PCE);
             b.peer.set_format({115200, 7, SerialParity::odd, SerialStopBits::one});
             b.peer_sends({0x41});
         }},
        {"FE", SR_FE,
         [](Bench& b) {
             b.enable();
             b.peer.send_break(b.bits(12));
             b.run_until([&] { return b.peer.drained(); });
         }},
        {"NE", SR_NE,
         [](Bench& b) {
             b.enable();
             // With the start bit as line bit 0, 5.5 bits is the centre of data bit 4. The low
             // spike spoils one sample of a bit that is 1.
             b.glitch_at(b.sched.now() + b.bits(5.5) - b.bits(0.025), b.bits(0.05));
             b.peer_sends({0xFF});
         }},
        {"ORE", SR_ORE,
         [](Bench& b) {
             b.enable();
             b.peer_sends({1, 2});
         }},
        {"IDLE", SR_IDLE,
         [](Bench& b) {
             b.enable();
             b.peer_sends({1});
             // Takes the byte before the line has been idle for a frame. This SR read comes before
             // IDLE is set, so it must not count towards clearing it later.
             b.sr();
             b.read(DR);
             b.run(b.bits(12));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bench b;
        row.provoke(b);
        b.write(SR, 0);  // read-only: writing 0 clears nothing of these
        b.read(DR);      // no SR read since the flag was set
        // Does two jobs: it shows that the DR read alone cleared nothing, and it is the SR read
        // that lets the next DR read clear the flag.
        EXPECT_NE(b.sr() & row.flag, 0u);
        b.read(DR);
        EXPECT_EQ(b.sr() & row.flag, 0u);
    }
}

TEST_F(UsartTest, SrWriteClearsOnlyRxneTcAndCts) {
    enable(0, 0, CR3_CTSE);
    cts_in.drive(3.3, 50.0);  // toggles nCTS: CTS flag
    // Back to low, so that the flag stays set from the toggles while the far end is ready again.
    cts_in.drive(0.0, 50.0);
    peer.set_format({115200, 9, SerialParity::none, SerialStopBits::one});
    peer_sends({0x041});  // framing error
    ASSERT_EQ(sr() & (SR_RXNE | SR_TC | SR_TXE | SR_CTS | SR_FE), SR_RXNE | SR_TC | SR_TXE | SR_CTS | SR_FE);
    write(SR, 0x3FF);  // writing 1s changes nothing
    EXPECT_EQ(sr() & (SR_RXNE | SR_TC | SR_TXE | SR_CTS | SR_FE), SR_RXNE | SR_TC | SR_TXE | SR_CTS | SR_FE);
    write(SR, 0);
    EXPECT_EQ(sr() & (SR_RXNE | SR_TC | SR_TXE | SR_CTS | SR_FE), SR_TXE | SR_FE);
}

// --- idle line ---------------------------------------------------------------------

TEST_F(UsartTest, IdleOneFrameAfterTheLastReceivedFrame) {
    // IDLEIE is the one interrupt enable set. The three bytes below are left unread and overrun,
    // yet the interrupt line follows IDLE alone.
    enable(CR1_IDLEIE);
    run(bits(50));
    EXPECT_EQ(sr() & SR_IDLE, 0u) << "no frame received yet";
    const Time start = sched.now();
    peer.send("abc");
    // No IDLE between back-to-back frames; set a frame's time after the last.
    const Time last_end = start + bits(30);
    sched.advance_to(last_end + bits(9.5));
    EXPECT_EQ(sr() & SR_IDLE, 0u);
    EXPECT_FALSE(wiring.irq);
    sched.advance_to(last_end + bits(10.5));
    EXPECT_NE(sr() & SR_IDLE, 0u);
    EXPECT_TRUE(wiring.irq);
    read(DR);
    EXPECT_EQ(sr() & SR_IDLE, 0u);
    EXPECT_FALSE(wiring.irq);
    run(bits(100));
    glitch_at(sched.now(), bits(0.1));  // rejected as a start bit
    // Far longer than a frame, so a model that took the rejected spike for a new reception would
    // have set IDLE again by now.
    run(bits(100));
    EXPECT_EQ(sr() & SR_IDLE, 0u) << "not again before another frame";
    peer_sends({'d'});
    run(bits(11));
    EXPECT_NE(sr() & SR_IDLE, 0u);
}

// --- flow control --------------------------------------------------------------------

TEST_F(UsartTest, RtsReleasedWhileRdrIsFull) {
    EXPECT_TRUE(rts.level());
    enable(0, 0, CR3_RTSE);
    EXPECT_FALSE(rts.level()) << "receiver ready: nRTS asserted";
    rts_log.clear();
    const Time start = sched.now();
    peer_sends({'r'});
    ASSERT_EQ(rts_log.rising().size(), 1u);
    const Time released = rts_log.rising()[0];
    // RTS goes up when the byte reaches RDR, and that happens while the stop bit, line bit 9, is
    // being received.
    EXPECT_GT(released, start + bits(9));   // during the stop bit
    EXPECT_LT(released, start + bits(10));
    read(DR);
    EXPECT_FALSE(rts.level());
    clear_bits(CR1, CR1_RE);
    EXPECT_TRUE(rts.level()) << "receiver disabled";
    set_bits(CR1, CR1_RE);
    EXPECT_FALSE(rts.level());
    clear_bits(CR3, CR3_RTSE);
    EXPECT_TRUE(rts.level());
}

TEST_F(UsartTest, CtsHighHoldsTheNextFrame) {
    enable(0, 0, CR3_CTSE | CR3_CTSIE);
    cts_in.drive(3.3, 50.0);  // far end not ready
    EXPECT_NE(sr() & SR_CTS, 0u);
    EXPECT_TRUE(wiring.irq);
    write(SR, ~SR_CTS);
    EXPECT_FALSE(wiring.irq);
    write(DR, 'A');
    run(bits(30));
    EXPECT_TRUE(peer.received().empty());
    // TXE clear shows that A is still held in TDR and has not moved to the shift register.
    EXPECT_EQ(sr() & SR_TXE, 0u);
    cts_in.drive(0.0, 50.0);
    EXPECT_NE(sr() & SR_CTS, 0u);
    ASSERT_TRUE(run_until([&] { return peer.received().size() == 1; }, bits(11)));

    // nCTS goes high during a frame: that frame completes, the next waits.
    write(SR, ~SR_CTS);
    // Lets the stop bit of A run out, so that TC is set. The check that follows is also the SR
    // read that allows the write of B to clear TC.
    run(bits(2));
    ASSERT_NE(sr() & SR_TC, 0u);
    write(DR, 'B');
    write(DR, 'C');
    run(bits(3));
    cts_in.drive(3.3, 50.0);
    run(bits(40));
    EXPECT_EQ(peer.received_text(), "AB");
    // C still sits in TDR, which keeps TXE clear, and for the same reason the end of B did not set
    // TC.
    EXPECT_EQ(sr() & (SR_TXE | SR_TC), 0u);
    cts_in.drive(0.0, 50.0);
    run(bits(11));
    EXPECT_EQ(peer.received_text(), "ABC");
    EXPECT_NE(sr() & SR_TC, 0u);
}

TEST_F(UsartTest, CtsFlagOnlyWithCtse) {
    enable();
    cts_in.drive(3.3, 50.0);
    write(DR, 'n');
    run(bits(12));
    EXPECT_EQ(sr() & SR_CTS, 0u);
    EXPECT_EQ(peer.received_text(), "n") << "CTS ignored without CTSE";
}

// --- interrupt line -----------------------------------------------------------------

TEST(UsartInterrupt, EachSourceWithItsEnable) {
    struct Row {
        const char* name;
        uint32_t reg;           // where the enable lives
        uint32_t enable;
        uint32_t cr3;           // configuration besides the enable
        std::function<void(Bench&)> provoke;
        std::function<void(Bench&)> clear;
        // False for a combination that must stay silent: EIE raises the line for a framing error
        // when DMAR is set as well, and not by itself.
        bool asserts;
    };
    auto fe = [](Bench& b) {
        b.peer.set_format({115200, 9, SerialParity::none, SerialStopBits::one});
        b.peer_sends({0x033});
    };
    auto sr_dr = [](Bench& b) {
        b.sr();
        b.read(DR);
    };
    const Row rows[] = {
        {"TXE", CR1, CR1_TXEIE, 0, [](Bench&) {},
         [](Bench& b) {
             b.write(DR, 1);
             // Two writes are needed. The first byte moves straight to the idle shift register and
             // leaves TDR empty again; the second stays there and holds TXE clear.
             b.write(DR, 2);
         },
         true},
        {"TC", CR1, CR1_TCIE, 0, [](Bench&) {},
         [](Bench& b) {
             b.sr();
             b.write(DR, 1);
         },
         true},
        {"RXNE", CR1, CR1_RXNEIE, 0, [](Bench& b) { b.peer_sends({7}); }, [](Bench& b) { b.read(DR); }, true},
        {"PE", CR1, CR1_PEIE, 0,
         [](Bench& b) {
             b.set_bits(CR1, CR1_PCE);
             b.peer.set_format({115200, 7, SerialParity::odd, SerialStopBits::one});
             b.peer_sends({0x41});
         },
         sr_dr, true},
        {"IDLE", CR1, CR1_IDLEIE, 0,
         [](Bench& b) {
             b.peer_sends({7});
             b.sr();
             b.read(DR);
             b.run(b.bits(12));
         },
         sr_dr, true},
        {"CTS", CR3, CR3_CTSIE, CR3_CTSE, [](Bench& b) { b.cts_in.drive(3.3, 50.0); },
         [](Bench& b) { b.write(SR, ~SR_CTS); }, true},
        {"FE with EIE in multi-buffer mode", CR3, CR3_EIE, CR3_DMAR, fe, sr_dr, true},
        {"FE with EIE alone", CR3, CR3_EIE, 0, fe, sr_dr, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bench b;
        b.enable(0, 0, row.cr3);
        row.provoke(b);
        EXPECT_FALSE(b.wiring.irq) << "flag set, enable clear";
        // The enable comes after the flag on purpose. The line has to follow flag AND enable as a
        // level, so a flag that is already standing raises it, and toggling the enable below drops
        // and raises it again without a new event.
        b.set_bits(row.reg, row.enable);
        EXPECT_EQ(b.wiring.irq, row.asserts);
        if (!row.asserts) continue;
        b.clear_bits(row.reg, row.enable);
        EXPECT_FALSE(b.wiring.irq);
        b.set_bits(row.reg, row.enable);
        EXPECT_TRUE(b.wiring.irq);
        row.clear(b);
        EXPECT_FALSE(b.wiring.irq) << "flag cleared";
    }
}

// --- break, enables, pin routing --------------------------------------------------------

TEST(UsartBreak, SbkSendsAFrameOfZerosThenStopBits) {
    struct Row {
        const char* name;
        uint32_t cr1;
        double low_bits;  // start, word and the stop-bit position
    };
    const Row rows[] = {{"8-bit", 0, 10}, {"9-bit", CR1_M, 11}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bench b;
        b.enable(row.cr1);
        // TC is set at this point, so it is cleared first; otherwise the check at the end could
        // not tell whether the break had set it.
        b.write(SR, ~SR_TC);
        b.tx_log.clear();
        const Time start = b.sched.now();
        b.set_bits(CR1, CR1_SBK);
        EXPECT_NE(b.read(CR1) & CR1_SBK, 0u);
        b.run(b.bits(row.low_bits + 3));
        ASSERT_EQ(b.tx_log.edges().size(), 2u);
        EXPECT_NEAR(static_cast<double>(b.tx_log.edges()[0].first - start), 0.0, 2.0);
        EXPECT_NEAR(static_cast<double>(b.tx_log.edges()[1].first - start), b.bits(row.low_bits), 2.0);
        EXPECT_EQ(b.read(CR1) & CR1_SBK, 0u) << "reset by hardware";
        EXPECT_EQ(b.sr() & SR_TC, 0u) << "a break is no data frame";
        ASSERT_EQ(b.peer.received().size(), 1u);
        EXPECT_TRUE(b.peer.received()[0].framing_error);
        EXPECT_EQ(b.peer.received()[0].value, 0u);
    }
}

TEST_F(UsartTest, NothingMovesWithoutUeTeOrRe) {
    write(BRR, brr);
    write(CR1, CR1_TE | CR1_RE);  // UE clear
    // Kept in TDR through both disabled phases below and sent at the end, which shows that
    // clearing UE or TE does not discard it.
    write(DR, 'q');
    peer.send("z");
    run(bits(30));
    EXPECT_TRUE(tx_log.edges().empty());
    EXPECT_EQ(sr() & SR_RXNE, 0u);
    write(CR1, CR1_UE | CR1_RE);  // TE clear
    run(bits(30));
    EXPECT_TRUE(tx_log.edges().empty());
    EXPECT_TRUE(tx.level()) << "idle high";
    write(CR1, CR1_UE | CR1_TE);  // RE clear
    peer_sends({'z'});
    EXPECT_EQ(sr() & SR_RXNE, 0u);
    // The preamble starts when TE is set and takes 10 bits, then the frame of q takes 10 more.
    // peer_sends has used up about 10, and these 12 cover the rest.
    run(bits(12));
    EXPECT_EQ(peer.received_text(), "q") << "TDR goes out once TE is set";
}

TEST_F(UsartTest, RxNetIsAskedForAgainAtEachEnable) {
    Net rx_remapped{"RX_REMAP"};
    SerialPeer remapped_peer{sched, rx_remapped, tx, SerialFormat{115200}};
    enable();
    peer_sends({'1'});
    EXPECT_EQ(read(DR), uint32_t{'1'});

    wiring.rx_net = &rx_remapped;  // AFIO remap: takes effect at the next enable
    remapped_peer.send("2");
    run(bits(12));
    EXPECT_EQ(sr() & SR_RXNE, 0u);

    const int before = wiring.rx_queries;
    clear_bits(CR1, CR1_RE);
    set_bits(CR1, CR1_RE);
    EXPECT_GT(wiring.rx_queries, before);
    remapped_peer.send("3");
    // Both peers send at the same moment on different nets, so the value in DR shows which net the
    // receiver is really listening to.
    peer.send("4");
    run(bits(12));
    EXPECT_EQ(read(DR), uint32_t{'3'});

    // This time UE is toggled instead of RE, as either one must make the model ask again. It also
    // puts the receiver back on the fixture's net before the local rx_remapped is destroyed.
    wiring.rx_net = &rx;
    clear_bits(CR1, CR1_UE);
    set_bits(CR1, CR1_UE);
    peer_sends({'5'});
    EXPECT_EQ(read(DR), uint32_t{'5'});
}

// --- mismatched baud rates ----------------------------------------------------------------

TEST(UsartBaudMismatch, FramingErrors) {
    {
        SCOPED_TRACE("peer at half the rate, model receives");
        Bench b;
        b.enable();
        b.peer.set_format({57600});
        // Nine low bits, start and data, at half the rate last 18 of the receiver's bit times. It
        // looks for the stop bit in the tenth and finds the line still low.
        b.peer_sends({0x00});
        EXPECT_NE(b.sr() & SR_FE, 0u);
    }
    {
        SCOPED_TRACE("peer at twice the rate, peer receives");
        Bench b;
        b.peer.set_format({230400});
        b.enable();
        b.write(DR, 0x00);
        b.run(b.bits(12));
        ASSERT_FALSE(b.peer.received().empty());
        // The same sum the other way round: nine low bits from the model span 18 of the peer's, so
        // the peer finds no stop bit.
        EXPECT_TRUE(b.peer.received()[0].framing_error);
    }
}

// --- an independent decoder ----------------------------------------------------------------

TEST(UsartTrace, SigrokDecodesA921600BaudTransmission) {
    ASSERT_EQ(std::system("command -v sigrok-cli >/dev/null 2>&1"), 0)
        << "sigrok-cli is not installed (Debian package sigrok-cli); this test needs it";
    const test_support::TempFile vcd_file("usart_921600.vcd"), out_file("usart_921600.out"),
        err_file("usart_921600.err");
    const std::string &vcd_path = vcd_file.path(), &out_path = out_file.path(), &err_path = err_file.path();
    const std::string text = "Wirrow\r\n";

    Bench b;
    b.wiring.clock_hz = 72000000;
    b.peer.set_format({921600});
    {
        // The writer has a block of its own so that it is finished and destroyed before sigrok-cli
        // opens the file.
        sim::VcdWriter vcd(b.sched, vcd_path);
        vcd.add(b.tx, "TX");
        ASSERT_TRUE(vcd.start());
        b.enable(0, 0, 0, 0x4E);
        for (char c : text) {
            // Waiting for TXE keeps a byte in TDR from being overwritten. The same SR read,
            // followed by the DR write, clears TC, so the wait after the loop ends with the last
            // character and not with an earlier flag.
            ASSERT_TRUE(b.run_until([&] { return (b.sr() & SR_TXE) != 0; }));
            b.write(DR, static_cast<uint8_t>(c));
        }
        ASSERT_TRUE(b.run_until([&] { return (b.sr() & SR_TC) != 0; }));
        vcd.finish(sim::microseconds(20));
    }
    EXPECT_EQ(b.peer.received_text(), text);

    const std::string command = "sigrok-cli -i " + vcd_path +
                                " -I vcd -P uart:rx=TX:baudrate=921600 -B uart=rx >" + out_path + " 2>" + err_path;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    auto slurp = [](const std::string& path) {
        // Binary mode, because the text ends in a carriage return and a line feed and both must be
        // compared unchanged.
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    // Any message on the error stream fails the test, even when the decoder exits with 0.
    EXPECT_EQ(slurp(err_path), "");
    EXPECT_EQ(slurp(out_path), text);
}

// The debugger's read shows SR and DR without the reads' clearing sequence.
TEST(UsartPeek, ShowsSrAndDrWithoutClearingRxne) {
    Bench b;
    b.enable();
    b.peer_sends({0x5A});
    // The peeks go to SR and then DR, the very order that would clear flags if they counted as
    // reads. RXNE must still be set afterwards, and the ordinary DR read then clears it.
    EXPECT_EQ(b.usart.peek(SR, 4) & SR_RXNE, SR_RXNE);
    EXPECT_EQ(b.usart.peek(DR, 4), 0x5Au);
    EXPECT_EQ(b.usart.peek(DR, 1), 0x5Au);
    EXPECT_EQ(b.sr() & SR_RXNE, SR_RXNE) << "still unread";
    EXPECT_EQ(b.read(DR), 0x5Au);
    EXPECT_EQ(b.sr() & SR_RXNE, 0u);
}

}  // namespace
