// The USB device peripheral model against RM0008 chapter 23: the register
// reset values (checked against the SVD), the write semantics of EPnR
// (toggle, write-0-to-clear, read-only and plain bits), ISTR, the packet
// memory seen as half-words at a 32-bit stride, the buffer descriptor
// table, SETUP/OUT/IN transactions with their handshakes and data toggles,
// bus reset, suspend and wake-up, frames, the interrupt lines, and what a
// core reset leaves alone on the chip.
#include "sim/mcu/usb.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "model/fake_port.h"
#include "sim/kernel/scheduler.h"
#include "sim/mcu/stm32f103.h"
#include "sim/mcu/gpio.h"
#include "support/svd.h"

namespace {

using namespace sim;

// Register offsets and bits as RM0008 23.5 gives them.
constexpr uint32_t CNTR = 0x40, ISTR = 0x44, FNR = 0x48, DADDR = 0x4C, BTABLE = 0x50;
constexpr uint32_t EP(unsigned n) { return 4 * n; }
constexpr uint16_t CTR_RX = 1u << 15, DTOG_RX = 1u << 14, STAT_RX = 3u << 12, SETUP = 1u << 11,
                   EP_TYPE = 3u << 9, EP_KIND = 1u << 8, CTR_TX = 1u << 7, DTOG_TX = 1u << 6, STAT_TX = 3u << 4;
constexpr uint16_t RX_STALL = 1u << 12, RX_NAK = 2u << 12, RX_VALID = 3u << 12;
constexpr uint16_t TX_STALL = 1u << 4, TX_NAK = 2u << 4, TX_VALID = 3u << 4;
constexpr uint16_t BULK = 0u << 9, CONTROL = 1u << 9, ISO = 2u << 9, INTERRUPT = 3u << 9;
constexpr uint16_t FRES = 1u << 0, PDWN = 1u << 1, LPMODE = 1u << 2, FSUSP = 1u << 3;
constexpr uint16_t CTRM = 1u << 15, WKUPM = 1u << 12, SUSPM = 1u << 11, RESETM = 1u << 10, SOFM = 1u << 9,
                   ESOFM = 1u << 8;
constexpr uint16_t I_CTR = 1u << 15, I_WKUP = 1u << 12, I_SUSP = 1u << 11, I_RESET = 1u << 10, I_SOF = 1u << 9,
                   I_ESOF = 1u << 8, I_DIR = 1u << 4;
constexpr uint16_t EF = 1u << 7;
constexpr uint16_t LCK = 1u << 13;

class UsbPeripheralTest : public ::testing::Test {
protected:
    UsbPeripheralTest() {
        usb = std::make_unique<UsbPeripheral>(scheduler, port);
    }

    uint16_t reg(uint32_t offset) { return static_cast<uint16_t>(usb->read(offset, 4)); }
    void set(uint32_t offset, uint16_t value) { usb->write(offset, value, 4); }
    // Packet memory at a byte offset (even), as the CPU reaches it.
    void pma_write(uint32_t offset, uint16_t value) { usb->packet_memory().write(2 * offset, value, 2); }
    uint16_t pma_read(uint32_t offset) { return static_cast<uint16_t>(usb->packet_memory().read(2 * offset, 2)); }
    void run_for(Time t) { scheduler.advance_to(scheduler.now() + t); }

    // Powered, out of reset, past tSTARTUP, function enabled at `address`.
    void bring_up(uint8_t address = 0, uint16_t masks = 0) {
        set(CNTR, FRES);
        run_for(microseconds(2));
        set(CNTR, masks);
        set(ISTR, 0);
        set(DADDR, EF | address);
    }
    // Endpoint register n (0..3) as endpoint n of `type`, with buffers in
    // packet memory: TX at 0x40 + 0x80 n, RX at 0x80 + 0x80 n, 64 bytes each.
    void endpoint(unsigned n, uint16_t type, uint16_t rx, uint16_t tx) {
        pma_write(8 * n + 0, static_cast<uint16_t>(0x40 + 0x80 * n));
        pma_write(8 * n + 2, 0);
        pma_write(8 * n + 4, static_cast<uint16_t>(0x80 + 0x80 * n));
        pma_write(8 * n + 6, 0x8400);  // BL_SIZE = 1, NUM_BLOCK = 1: 64 bytes
        // Toggle the status fields from their current value to the wanted one.
        const uint16_t r = reg(EP(n));
        set(EP(n), static_cast<uint16_t>(type | n | CTR_RX | CTR_TX | ((r ^ rx) & STAT_RX) | ((r ^ tx) & STAT_TX)));
    }
    void load_tx(unsigned n, const std::vector<uint8_t>& data) {
        const uint32_t base = 0x40 + 0x80 * n;
        for (size_t i = 0; i < data.size(); i += 2)
            pma_write(static_cast<uint32_t>(base + i),
                      static_cast<uint16_t>(data[i] | (i + 1 < data.size() ? data[i + 1] << 8 : 0)));
        pma_write(8 * n + 2, static_cast<uint16_t>(data.size()));
    }
    std::vector<uint8_t> rx_bytes(unsigned n) {
        const uint16_t count = pma_read(8 * n + 6) & 0x3FF;
        std::vector<uint8_t> out;
        for (uint16_t i = 0; i < count; ++i) {
            const uint16_t w = pma_read(0x80 + 0x80 * n + (i & ~1u));
            out.push_back(static_cast<uint8_t>(i & 1 ? w >> 8 : w));
        }
        return out;
    }

    // The chip side: both lines, the transceiver's hold on the pins, the
    // clock (48 MHz while `clocked`).
    struct Port : model_test::FakePort {
        explicit Port(UsbPeripheralTest& t) : FakePort(48000000), test(t) {}
        void set_interrupt(unsigned line, bool asserted) override {
            (line == UsbPeripheral::low_priority_interrupt ? test.lp : test.hp) = asserted;
        }
        void take_pins(bool taken) override { test.transceiver_calls.push_back(taken); }
        bool clocked() const override { return test.clocked; }
        UsbPeripheralTest& test;
    };

    Scheduler scheduler;
    bool lp = false, hp = false, clocked = true;
    std::vector<bool> transceiver_calls;
    Port port{*this};
    std::unique_ptr<UsbPeripheral> usb;
};

const std::array<uint8_t, 8> kSetup = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x40, 0x00};

TEST_F(UsbPeripheralTest, ResetValuesAreTheSvdsAndReadAsSuch) {
    const svd::Device* device = svd::reference_device();
    ASSERT_NE(device, nullptr) << svd::reference().error;
    const svd::Peripheral* p = device->peripheral("USB");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->base_address, sim::stm32f103_row("USB")->base);
    for (const svd::Register& r : p->registers) {
        if (r.name == "FNR") continue;  // read-only; its RXDP bit shows the line
        EXPECT_EQ(usb->read(r.offset, 4), r.reset_value) << r.name;
    }
    // Values written, then a reset.
    set(CNTR, CTRM);
    set(DADDR, EF | 5);
    set(BTABLE, 0x100);
    set(EP(3), CONTROL | 3);
    usb->reset();
    for (const svd::Register& r : p->registers)
        if (r.name != "FNR") EXPECT_EQ(usb->read(r.offset, 4), r.reset_value) << r.name << " after reset";
}

TEST_F(UsbPeripheralTest, EndpointRegisterBitsWriteAsRm0008Says) {
    // Each bit kind from a known state: what a write of 0 and of 1 leaves.
    struct Case {
        const char* bit;
        uint16_t mask;
        uint16_t before;
        uint16_t written;
        uint16_t after;
    };
    const Case cases[] = {
        // Toggle bits: 1 flips, 0 keeps.
        {"DTOG_RX 0, write 1", DTOG_RX, 0, DTOG_RX, DTOG_RX},
        {"DTOG_RX 1, write 1", DTOG_RX, DTOG_RX, DTOG_RX, 0},
        {"DTOG_RX 1, write 0", DTOG_RX, DTOG_RX, 0, DTOG_RX},
        {"STAT_RX 00, write 11", STAT_RX, 0, RX_VALID, RX_VALID},
        {"STAT_RX 11, write 01", STAT_RX, RX_VALID, RX_STALL, RX_NAK},
        {"STAT_RX 10, write 10", STAT_RX, RX_NAK, RX_NAK, 0},
        {"DTOG_TX 0, write 1", DTOG_TX, 0, DTOG_TX, DTOG_TX},
        {"STAT_TX 10, write 01", STAT_TX, TX_NAK, TX_STALL, TX_VALID},
        // Plain bits: as written.
        {"EP_TYPE written 11", EP_TYPE, CONTROL, INTERRUPT, INTERRUPT},
        {"EP_KIND written 0", EP_KIND, EP_KIND, 0, 0},
        {"EA written 0x9", 0xF, 0x3, 0x9, 0x9},
    };
    for (const Case& c : cases) {
        usb->reset();
        // Reach `before` through the register's own rules: toggles from 0.
        set(EP(1), static_cast<uint16_t>(c.before | CTR_RX | CTR_TX));
        ASSERT_EQ(reg(EP(1)) & c.mask, c.before) << c.bit;
        set(EP(1), static_cast<uint16_t>(c.written | CTR_RX | CTR_TX | (reg(EP(1)) & (EP_TYPE | EP_KIND | 0xF) & ~c.mask)));
        EXPECT_EQ(reg(EP(1)) & c.mask, c.after) << c.bit;
    }
}

TEST_F(UsbPeripheralTest, TransferCompleteFlagsClearOnlyWhenWrittenZeroAndSetupIsReadOnly) {
    bring_up(0);
    endpoint(0, CONTROL, RX_VALID, TX_NAK);
    ASSERT_EQ(usb->setup(0, 0, kSetup), UsbHandshake::ack);
    const uint16_t r = reg(EP(0));
    ASSERT_TRUE(r & CTR_RX);
    ASSERT_TRUE(r & SETUP);
    // Writing 1 to CTR_RX and 0 to SETUP changes neither.
    set(EP(0), static_cast<uint16_t>((r & (EP_TYPE | 0xF)) | CTR_RX | CTR_TX));
    EXPECT_TRUE(reg(EP(0)) & CTR_RX);
    EXPECT_TRUE(reg(EP(0)) & SETUP);
    // 0 clears CTR_RX; SETUP stays until the next completed OUT.
    set(EP(0), static_cast<uint16_t>((r & (EP_TYPE | 0xF)) | CTR_TX));
    EXPECT_FALSE(reg(EP(0)) & CTR_RX);
    EXPECT_TRUE(reg(EP(0)) & SETUP);
}

TEST_F(UsbPeripheralTest, PacketMemoryIsHalfWordsAtA32BitStride) {
    // CPU offset 4n holds packet-memory bytes 2n and 2n+1.
    usb->packet_memory().write(0x10, 0xBEEF, 2);
    EXPECT_EQ(usb->packet_memory_bytes()[8], 0xEF);
    EXPECT_EQ(usb->packet_memory_bytes()[9], 0xBE);
    EXPECT_EQ(usb->packet_memory().read(0x10, 4), 0xBEEFu);  // upper half of the slot reads 0
    // The upper half-word of each slot is not backed.
    usb->packet_memory().write(0x12, 0x1234, 2);
    EXPECT_EQ(usb->packet_memory().read(0x12, 2), 0u);
    EXPECT_EQ(usb->packet_memory_bytes()[9], 0xBE);
    // A 32-bit write stores its low half-word only.
    usb->packet_memory().write(0x3FC, 0xCAFE1234, 4);
    EXPECT_EQ(usb->packet_memory_bytes()[510], 0x34);
    EXPECT_EQ(usb->packet_memory_bytes()[511], 0x12);
    // SRAM: a peripheral reset keeps it.
    usb->reset();
    EXPECT_EQ(usb->packet_memory().read(0x10, 2), 0xBEEFu);
}

TEST_F(UsbPeripheralTest, NothingAnswersUntilPoweredOutOfResetEnabledAndAddressed) {
    endpoint(0, CONTROL, RX_VALID, TX_NAK);
    const struct {
        const char* state;
        std::function<void()> make;
        uint8_t address;
    } cases[] = {
        {"powered down (reset state)", [] {}, 0},
        {"held in reset (FRES)", [this] { set(CNTR, FRES); run_for(microseconds(2)); set(DADDR, EF); }, 0},
        {"before tSTARTUP", [this] { set(CNTR, 0); set(DADDR, EF); }, 0},
        {"function disabled (EF = 0)", [this] { bring_up(0); set(DADDR, 0); }, 0},
        {"another address", [this] { bring_up(5); }, 6},
        {"clock stopped", [this] { bring_up(0); clocked = false; }, 0},
    };
    for (const auto& c : cases) {
        usb->reset();
        clocked = true;
        c.make();
        endpoint(0, CONTROL, RX_VALID, TX_NAK);
        EXPECT_EQ(usb->setup(c.address, 0, kSetup), UsbHandshake::none) << c.state;
        EXPECT_EQ(usb->in(c.address, 0).handshake, UsbHandshake::none) << c.state;
        EXPECT_FALSE(reg(EP(0)) & CTR_RX) << c.state;
    }
    clocked = true;
    usb->reset();
    bring_up(5);
    endpoint(0, CONTROL, RX_VALID, TX_NAK);
    EXPECT_EQ(usb->setup(5, 0, kSetup), UsbHandshake::ack);
}

TEST_F(UsbPeripheralTest, TransceiverOwnsThePinsWhilePoweredAndStartsAfterTStartup) {
    set(CNTR, FRES);
    set(CNTR, FRES | PDWN);
    set(CNTR, 0);
    EXPECT_EQ(transceiver_calls, (std::vector<bool>{true, false, true}));
    set(DADDR, EF);
    endpoint(0, CONTROL, RX_VALID, TX_NAK);
    EXPECT_EQ(usb->setup(0, 0, kSetup), UsbHandshake::none);
    run_for(nanoseconds(1100));
    EXPECT_EQ(usb->setup(0, 0, kSetup), UsbHandshake::ack);
    usb->reset();
    EXPECT_EQ(transceiver_calls.back(), false);
}

TEST_F(UsbPeripheralTest, SetupIsTakenWhateverStatRxSaysShortOfDisabled) {
    const struct {
        uint16_t stat_rx;
        UsbHandshake expected;
    } cases[] = {{RX_VALID, UsbHandshake::ack}, {RX_NAK, UsbHandshake::ack}, {RX_STALL, UsbHandshake::ack},
                 {0, UsbHandshake::none}};
    for (const auto& c : cases) {
        usb->reset();
        bring_up(0);
        endpoint(0, CONTROL, c.stat_rx, TX_STALL);
        EXPECT_EQ(usb->setup(0, 0, kSetup), c.expected) << std::hex << c.stat_rx;
        if (c.expected != UsbHandshake::ack) continue;
        const uint16_t r = reg(EP(0));
        EXPECT_TRUE(r & CTR_RX);
        EXPECT_TRUE(r & SETUP);
        // Both directions NAK until the software has looked; both stages
        // that follow start with DATA1.
        EXPECT_EQ(r & STAT_RX, RX_NAK);
        EXPECT_EQ(r & STAT_TX, TX_NAK);
        EXPECT_TRUE(r & DTOG_RX);
        EXPECT_TRUE(r & DTOG_TX);
        EXPECT_EQ(rx_bytes(0), std::vector<uint8_t>(kSetup.begin(), kSetup.end()));
    }
    // Only control endpoints take SETUP.
    usb->reset();
    bring_up(0);
    endpoint(0, BULK, RX_VALID, TX_NAK);
    EXPECT_EQ(usb->setup(0, 0, kSetup), UsbHandshake::none);
}

TEST_F(UsbPeripheralTest, OutTransactionsFollowStatRxAndTheToggle) {
    const std::vector<uint8_t> data = {1, 2, 3, 4, 5};
    const struct {
        uint16_t stat_rx;
        UsbHandshake expected;
    } cases[] = {{0, UsbHandshake::none}, {RX_STALL, UsbHandshake::stall}, {RX_NAK, UsbHandshake::nak},
                 {RX_VALID, UsbHandshake::ack}};
    for (const auto& c : cases) {
        usb->reset();
        bring_up(3);
        endpoint(2, BULK, c.stat_rx, 0);
        EXPECT_EQ(usb->out(3, 2, false, data), c.expected) << std::hex << c.stat_rx;
        EXPECT_EQ((reg(EP(2)) & CTR_RX) != 0, c.expected == UsbHandshake::ack);
    }
    // A correct reception: data and count in place, toggle advanced, NAK.
    const uint16_t r = reg(EP(2));
    EXPECT_EQ(rx_bytes(2), data);
    EXPECT_TRUE(r & DTOG_RX);
    EXPECT_EQ(r & STAT_RX, RX_NAK);
    EXPECT_EQ(reg(ISTR) & (I_CTR | I_DIR | 0xF), I_CTR | I_DIR | 2);
    // The same DATA0 again (our ACK was lost): acknowledged, dropped.
    set(EP(2), static_cast<uint16_t>((r & (EP_TYPE | 0xF)) | CTR_TX | ((r ^ RX_VALID) & STAT_RX)));
    EXPECT_EQ(usb->out(3, 2, false, std::vector<uint8_t>{9, 9}), UsbHandshake::ack);
    EXPECT_FALSE(reg(EP(2)) & CTR_RX);
    EXPECT_EQ(rx_bytes(2), data);
    // DATA1 is the next one.
    EXPECT_EQ(usb->out(3, 2, true, std::vector<uint8_t>{7}), UsbHandshake::ack);
    EXPECT_EQ(rx_bytes(2), std::vector<uint8_t>{7});
}

TEST_F(UsbPeripheralTest, OutTooLargeForTheBufferGetsNoHandshakeAndStatusOutStallsData) {
    bring_up(0);
    endpoint(1, BULK, RX_VALID, 0);
    EXPECT_EQ(usb->out(0, 1, false, std::vector<uint8_t>(65, 0xAA)), UsbHandshake::none);
    EXPECT_FALSE(reg(EP(1)) & CTR_RX);
    EXPECT_NE(usb->packet_memory_bytes()[0x80 + 0x80 + 64], 0xAA) << "written past the buffer";
    // STATUS_OUT (EP_KIND on a control endpoint): only zero-length OUTs pass.
    endpoint(0, CONTROL, RX_VALID, TX_NAK);
    set(EP(0), static_cast<uint16_t>((reg(EP(0)) & (EP_TYPE | 0xF)) | EP_KIND | CTR_RX | CTR_TX));
    EXPECT_EQ(usb->out(0, 0, false, std::vector<uint8_t>{1}), UsbHandshake::stall);
    EXPECT_EQ(usb->out(0, 0, false, {}), UsbHandshake::ack);
}

TEST_F(UsbPeripheralTest, InTransactionsFollowStatTxAndSendTheBufferWithTheToggle) {
    const struct {
        uint16_t stat_tx;
        UsbHandshake expected;
    } cases[] = {{0, UsbHandshake::none}, {TX_STALL, UsbHandshake::stall}, {TX_NAK, UsbHandshake::nak},
                 {TX_VALID, UsbHandshake::ack}};
    const std::vector<uint8_t> data = {0x10, 0x20, 0x30};
    for (const auto& c : cases) {
        usb->reset();
        bring_up(1);
        endpoint(2, BULK, 0, c.stat_tx);
        load_tx(2, data);
        const UsbInResponse r = usb->in(1, 2);
        EXPECT_EQ(r.handshake, c.expected) << std::hex << c.stat_tx;
        if (c.expected != UsbHandshake::ack) {
            EXPECT_TRUE(r.data.empty());
            continue;
        }
        EXPECT_EQ(r.data, data);
        EXPECT_FALSE(r.data1);
    }
    const uint16_t r = reg(EP(2));
    EXPECT_TRUE(r & CTR_TX);
    EXPECT_TRUE(r & DTOG_TX);
    EXPECT_EQ(r & STAT_TX, TX_NAK);
    EXPECT_EQ(reg(ISTR) & (I_CTR | I_DIR | 0xF), I_CTR | 2);
    // Refilled: DATA1 this time, and a zero-length packet is a packet.
    load_tx(2, {});
    set(EP(2), static_cast<uint16_t>((r & (EP_TYPE | 0xF)) | CTR_RX | ((r ^ TX_VALID) & STAT_TX)));
    const UsbInResponse second = usb->in(1, 2);
    EXPECT_EQ(second.handshake, UsbHandshake::ack);
    EXPECT_TRUE(second.data1);
    EXPECT_TRUE(second.data.empty());
}

TEST_F(UsbPeripheralTest, EndpointsAreFoundByTheirAddressFieldNotTheirRegister) {
    bring_up(0);
    endpoint(1, BULK, 0, TX_VALID);
    set(EP(1), static_cast<uint16_t>((reg(EP(1)) & EP_TYPE) | CTR_RX | CTR_TX | 0x7));  // EA = 7
    load_tx(1, {0x42});
    EXPECT_EQ(usb->in(0, 1).handshake, UsbHandshake::none);
    EXPECT_EQ(usb->in(0, 7).data, std::vector<uint8_t>{0x42});
    EXPECT_EQ(reg(ISTR) & 0xF, 1) << "EP_ID names the register";
}

TEST_F(UsbPeripheralTest, IstrReportsTheLowestPendingEndpointAndItsFlagsClearWrittenZero) {
    bring_up(0);
    endpoint(1, BULK, RX_VALID, TX_VALID);
    endpoint(3, BULK, RX_VALID, 0);
    ASSERT_EQ(usb->out(0, 3, false, std::vector<uint8_t>{1}), UsbHandshake::ack);
    EXPECT_EQ(reg(ISTR) & (I_CTR | I_DIR | 0xF), I_CTR | I_DIR | 3);
    ASSERT_EQ(usb->in(0, 1).handshake, UsbHandshake::ack);
    EXPECT_EQ(reg(ISTR) & (I_CTR | I_DIR | 0xF), I_CTR | 1);
    // CTR follows the endpoint registers; writing ISTR does not clear it.
    set(ISTR, 0);
    EXPECT_TRUE(reg(ISTR) & I_CTR);
    // Event flags: 0 clears, 1 keeps.
    usb->bus_reset();
    usb->start_of_frame(1);
    ASSERT_EQ(reg(ISTR) & (I_RESET | I_SOF), I_RESET | I_SOF);
    set(ISTR, static_cast<uint16_t>(~I_SOF));
    EXPECT_EQ(reg(ISTR) & (I_RESET | I_SOF), I_RESET);
}

TEST_F(UsbPeripheralTest, LowPriorityLineFollowsTheEnabledEventsHighPriorityTheFastEndpoints) {
    bring_up(0, 0);
    endpoint(1, BULK, RX_VALID, 0);
    ASSERT_EQ(usb->out(0, 1, false, std::vector<uint8_t>{1}), UsbHandshake::ack);
    EXPECT_FALSE(lp) << "CTRM is off";
    set(CNTR, CTRM);
    EXPECT_TRUE(lp);
    EXPECT_FALSE(hp) << "a single-buffered bulk endpoint";
    // Clearing the flag releases the line.
    set(EP(1), static_cast<uint16_t>((reg(EP(1)) & (EP_TYPE | 0xF)) | CTR_TX));
    EXPECT_FALSE(lp);
    // Isochronous: both lines.
    endpoint(2, ISO, RX_VALID, 0);
    usb->out(0, 2, false, std::vector<uint8_t>{1});
    EXPECT_TRUE(lp);
    EXPECT_TRUE(hp);
    // A bus reset with RESETM.
    set(CNTR, RESETM);
    EXPECT_FALSE(lp);
    usb->bus_reset();
    EXPECT_TRUE(lp);
}

TEST_F(UsbPeripheralTest, BusResetDisablesEndpointsAndTheAddressButKeepsTheRest) {
    bring_up(9, CTRM | RESETM);
    set(BTABLE, 0x40);
    endpoint(0, CONTROL, RX_VALID, TX_NAK);
    endpoint(1, INTERRUPT, 0, TX_VALID);
    usb->bus_reset();
    for (unsigned n = 0; n < 8; ++n) EXPECT_EQ(reg(EP(n)), 0) << n;
    EXPECT_EQ(reg(DADDR), 0);
    EXPECT_EQ(reg(BTABLE), 0x40);
    EXPECT_EQ(reg(CNTR), CTRM | RESETM);
    EXPECT_TRUE(reg(ISTR) & I_RESET);
    // Forcing a reset does the same.
    set(DADDR, EF | 3);
    set(ISTR, 0);
    set(CNTR, FRES);
    EXPECT_TRUE(reg(ISTR) & I_RESET);
    EXPECT_EQ(reg(DADDR), 0);
}

TEST_F(UsbPeripheralTest, ThreeMillisecondsWithoutTrafficSuspendAndTrafficWakes) {
    bring_up(0, SUSPM | WKUPM);
    usb->bus_reset();
    set(ISTR, 0);
    run_for(microseconds(2900));
    EXPECT_FALSE(reg(ISTR) & I_SUSP);
    run_for(microseconds(200));
    EXPECT_TRUE(reg(ISTR) & I_SUSP);
    EXPECT_TRUE(lp);
    set(ISTR, 0);
    set(CNTR, SUSPM | WKUPM | FSUSP | LPMODE);
    run_for(milliseconds(10));
    EXPECT_FALSE(reg(ISTR) & I_SUSP) << "suspended already";
    usb->resume();
    EXPECT_TRUE(reg(ISTR) & I_WKUP);
    EXPECT_FALSE(reg(CNTR) & LPMODE) << "hardware leaves low-power mode on wake-up";
    EXPECT_TRUE(reg(CNTR) & FSUSP) << "software clears FSUSP";
    // Frames keep it awake.
    set(CNTR, SUSPM | WKUPM);
    set(ISTR, 0);
    for (int i = 0; i < 10; ++i) {
        usb->start_of_frame(static_cast<uint16_t>(i));
        run_for(milliseconds(1));
    }
    EXPECT_FALSE(reg(ISTR) & I_SUSP);
}

TEST_F(UsbPeripheralTest, FramesSetSofTheFrameNumberTheLockAndMissingOnesEsof) {
    bring_up(0, SOFM | ESOFM);
    usb->bus_reset();
    usb->start_of_frame(0x123);
    EXPECT_EQ(reg(FNR) & 0x7FF, 0x123);
    EXPECT_FALSE(reg(FNR) & LCK);
    run_for(milliseconds(1));
    usb->start_of_frame(0x124);
    EXPECT_TRUE(reg(FNR) & LCK) << "locked after two frames";
    EXPECT_TRUE(reg(ISTR) & I_SOF);
    set(ISTR, 0);
    run_for(microseconds(1500));
    EXPECT_TRUE(reg(ISTR) & I_ESOF);
    EXPECT_EQ((reg(FNR) >> 11) & 3, 1) << "LSOF counts the missing frame";
}

// On the chip: the USB block is mapped, clock-gated, keeps its state across
// a core reset (the DFU hand-over), and while powered owns PA12 (D+).
TEST(UsbOnTheChip, CoreResetLeavesTheRegistersAndTransceiverPinsFollowPower) {
    Scheduler scheduler;
    std::array<std::unique_ptr<Net>, 64> nets;
    Stm32f103 chip(scheduler, [&](char port, unsigned pin) -> Net& {
        auto& n = nets[(port - 'A') * 16 + pin];
        if (!n) n = std::make_unique<Net>(std::string("P") + port + std::to_string(pin));
        return *n;
    });
    chip.apply_reset(ResetKind::power_on);
    NetSource pullup(chip.pin('A', 12));
    pullup.drive(3.3, 1500.0);
    uint32_t value = 0;
    auto write = [&](uint32_t a, uint32_t v) { ASSERT_TRUE(chip.write(a, v, 4)); };
    auto read = [&](uint32_t a) {
        EXPECT_TRUE(chip.read(a, 4, value));
        return value;
    };
    const uint32_t base = sim::stm32f103_row("USB")->base;
    EXPECT_EQ(read(base + CNTR), 0u) << "no clock: reads 0";
    write(0x4002101C, 1u << 23);  // RCC_APB1ENR USBEN
    EXPECT_EQ(read(base + CNTR), 0x3u);
    // PA12 as a push-pull output driven low: D+ is low until the
    // transceiver takes the pin.
    write(0x40021018, 1u << 2);                        // GPIOA clock
    write(0x40010804, (read(0x40010804) & ~0xF0000u) | 0x20000u);  // CRH: PA12 output 2 MHz push-pull
    write(0x40010814, 1u << 12);                       // BRR: low
    EXPECT_FALSE(chip.pin('A', 12).level());
    write(base + CNTR, FRES);
    EXPECT_TRUE(chip.pin('A', 12).level()) << "the transceiver owns D+";
    write(base + DADDR, EF | 7);
    write(base + CNTR, CTRM | RESETM);
    chip.apply_reset(ResetKind::core);
    EXPECT_EQ(read(base + DADDR), EF | 7u);
    EXPECT_EQ(read(base + CNTR), uint32_t{CTRM | RESETM});
    EXPECT_TRUE(chip.pin('A', 12).level());
    // The RCC's USB reset powers it down: the GPIO has the pin again.
    write(0x40021010, 1u << 23);
    write(0x40021010, 0);
    EXPECT_EQ(read(base + CNTR), 0x3u);
    EXPECT_FALSE(chip.pin('A', 12).level());
}

}  // namespace
