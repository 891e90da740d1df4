// USART operations: the register values RM0008 27.6 requires for each
// setting, positions from the SVD.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fake_bus.h"
#include "platform/rcc.h"
#include "platform/usart.h"
#include "svd_lookup.h"

namespace {

using svd_lookup::address;
using svd_lookup::field;
using svd_lookup::get;

// Runs the USART driver functions against a simulated register bus and judges them by what reaches
// the registers. Each test puts the bus in a known state, calls the driver, then reads the
// register back or walks the access log. Expected addresses and field masks are looked up by name
// through svd_lookup, so a wrong constant in the driver shows as a mismatch. The bus and the two
// rcc frequency variables are shared state: the fixture resets the bus before each test, while
// tests of the baud rate set the frequencies they depend on.
class Usart : public ::testing::Test {
protected:
    void SetUp() override { fake::bus().reset(); }
};

// Each case is checked twice where possible: against an exact BRR value, and against the ideal
// divider computed from the clock. For example 36 MHz / 9600 = 3750 = 0xEA6, and 72 MHz / 115200 =
// 625 = 0x271.
TEST_F(Usart, BaudRateDividerComesFromTheRightBusClockRoundedToNearest) {
    const struct {
        uint32_t usart;
        const char* name;
        uint32_t apb1, apb2, baud;
        uint32_t expected_brr;  // 0: only the rounding bound is checked
    } cases[] = {
        // 72 MHz / (16 x 4.875) = 923 kbit/s, the closest to 921600.
        {USART1, "USART1", 36000000, 72000000, 921600, 0x4E},
        {USART1, "USART1", 36000000, 72000000, 115200, 0x271},
        {USART2, "USART2", 36000000, 72000000, 115200, 0},
        {USART3, "USART3", 36000000, 72000000, 9600, 0xEA6},
        {USART3, "USART3", 36000000, 72000000, 921600, 0},
        {USART2, "USART2", 36000000, 72000000, 1200, 0},
        // Before the clock set-up everything runs from the 8 MHz HSI.
        {USART1, "USART1", 8000000, 8000000, 115200, 0},
        {USART2, "USART2", 8000000, 8000000, 9600, 0},
        {USART2, "USART2", 8000000, 8000000, 57600, 0},  // 138.9: truncating would be off by 0.9
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.baud));
        rcc_apb1_frequency = c.apb1;
        rcc_apb2_frequency = c.apb2;
        // The log must start empty for each case, because the single-write check below would
        // otherwise count the writes of earlier cases.
        fake::bus().clear_log();
        usart_set_baudrate(c.usart, c.baud);
        const uint32_t brr_address = address(c.name, "BRR");
        const std::vector<fake::Access> writes = fake::bus().writes_to(brr_address);
        ASSERT_EQ(1u, writes.size());
        EXPECT_FALSE(fake::bus().touched_outside(brr_address, brr_address));
        const uint32_t brr = writes.back().value;
        if (c.expected_brr != 0) EXPECT_EQ(c.expected_brr, brr);
        // RM0008 27.3.4: baud = f / (16 x USARTDIV), USARTDIV = mantissa +
        // fraction / 16; the nearest divider is off by at most half a
        // fraction step.
        const double usartdiv = get(brr, field(c.name, "BRR", "DIV_Mantissa")) +
                                get(brr, field(c.name, "BRR", "DIV_Fraction")) / 16.0;
        // USART1 is clocked from APB2, the others from APB1. The cases with 36 and 72 MHz expose a
        // mix-up, since the divider would be off by a factor of two; those with both buses at 8
        // MHz cannot.
        const double clock = c.usart == USART1 ? c.apb2 : c.apb1;
        const double ideal = clock / (16.0 * c.baud);
        // A fraction step is 1/16, so half a step is 1/32; the 1e-9 only absorbs floating-point
        // error. At 8 MHz and 57600 baud the ideal is 8.6806: a BRR of 139 gives 8.6875 and
        // passes, while 138 gives 8.625 and fails.
        EXPECT_LE(std::fabs(usartdiv - ideal), 1.0 / 32 + 1e-9) << "USARTDIV " << usartdiv << ", ideal " << ideal;
    }
}

// Checks the split of the divider into its two fields: 72 MHz / 921600 = 78.125, rounded to 78 = 4
// x 16 + 14.
TEST_F(Usart, Divider921600At72MHzIsMantissa4Fraction14) {
    rcc_apb2_frequency = 72000000;
    usart_set_baudrate(USART1, 921600);
    const uint32_t brr = fake::bus().peek(address("USART1", "BRR"));
    EXPECT_EQ(4u, get(brr, field("USART1", "BRR", "DIV_Mantissa")));
    EXPECT_EQ(14u, get(brr, field("USART1", "BRR", "DIV_Fraction")));
}

// One configuration operation: which fields must hold which values after
// it; every other bit of the register must be what it was. `dont_care`
// fields are the ones the manual leaves free for that setting.
struct ConfigCase {
    std::string what;
    // Takes the USART base address. Setters that need a second argument are wrapped in lambdas
    // that fix it; the enable and disable functions fit as they are.
    std::function<void(uint32_t)> operation;
    const char* reg;
    std::vector<std::pair<const char*, uint32_t>> expected;
    // Empty by default, so a row names it only when a field is free, as PS is while PCE is 0.
    std::vector<const char*> dont_care = {};
};

std::vector<ConfigCase> config_cases() {
    return {
        {"8 data bits", [](uint32_t u) { usart_set_databits(u, 8); }, "CR1", {{"M", 0}}},
        {"9 data bits", [](uint32_t u) { usart_set_databits(u, 9); }, "CR1", {{"M", 1}}},
        // RM0008 27.6.5: STOP 00 = 1, 01 = 0.5, 10 = 2, 11 = 1.5 stop bits.
        {"1 stop bit", [](uint32_t u) { usart_set_stopbits(u, USART_STOPBITS_1); }, "CR2", {{"STOP", 0b00}}},
        {"0.5 stop bit", [](uint32_t u) { usart_set_stopbits(u, USART_STOPBITS_0_5); }, "CR2", {{"STOP", 0b01}}},
        {"2 stop bits", [](uint32_t u) { usart_set_stopbits(u, USART_STOPBITS_2); }, "CR2", {{"STOP", 0b10}}},
        {"1.5 stop bits", [](uint32_t u) { usart_set_stopbits(u, USART_STOPBITS_1_5); }, "CR2", {{"STOP", 0b11}}},
        {"no parity", [](uint32_t u) { usart_set_parity(u, USART_PARITY_NONE); }, "CR1", {{"PCE", 0}}, {"PS"}},
        {"even parity", [](uint32_t u) { usart_set_parity(u, USART_PARITY_EVEN); }, "CR1", {{"PCE", 1}, {"PS", 0}}},
        {"odd parity", [](uint32_t u) { usart_set_parity(u, USART_PARITY_ODD); }, "CR1", {{"PCE", 1}, {"PS", 1}}},
        {"receive only", [](uint32_t u) { usart_set_mode(u, USART_MODE_RX); }, "CR1", {{"RE", 1}, {"TE", 0}}},
        {"transmit only", [](uint32_t u) { usart_set_mode(u, USART_MODE_TX); }, "CR1", {{"RE", 0}, {"TE", 1}}},
        {"both directions", [](uint32_t u) { usart_set_mode(u, USART_MODE_TX_RX); }, "CR1", {{"RE", 1}, {"TE", 1}}},
        {"no flow control", [](uint32_t u) { usart_set_flow_control(u, USART_FLOWCONTROL_NONE); }, "CR3",
         {{"RTSE", 0}, {"CTSE", 0}}},
        {"RTS", [](uint32_t u) { usart_set_flow_control(u, USART_FLOWCONTROL_RTS); }, "CR3",
         {{"RTSE", 1}, {"CTSE", 0}}},
        {"CTS", [](uint32_t u) { usart_set_flow_control(u, USART_FLOWCONTROL_CTS); }, "CR3",
         {{"RTSE", 0}, {"CTSE", 1}}},
        {"RTS and CTS", [](uint32_t u) { usart_set_flow_control(u, USART_FLOWCONTROL_RTS_CTS); }, "CR3",
         {{"RTSE", 1}, {"CTSE", 1}}},
        {"enable", usart_enable, "CR1", {{"UE", 1}}},
        {"disable", usart_disable, "CR1", {{"UE", 0}}},
        {"receive interrupt on", usart_enable_rx_interrupt, "CR1", {{"RXNEIE", 1}}},
        {"receive interrupt off", usart_disable_rx_interrupt, "CR1", {{"RXNEIE", 0}}},
        {"transmit interrupt on", usart_enable_tx_interrupt, "CR1", {{"TXEIE", 1}}},
        {"transmit interrupt off", usart_disable_tx_interrupt, "CR1", {{"TXEIE", 0}}},
    };
}

// Runs every row on every instance from both starting values. Setting 2 stop bits from 0xFFFF
// shows why: STOP must go from 11 to 10, and an operation that only ORs its bits in would leave
// 11.
TEST_F(Usart, ConfigurationOperationsSetTheManualsBitsAndKeepTheRest) {
    const struct {
        uint32_t usart;
        const char* name;
    } instances[] = {{USART1, "USART1"}, {USART2, "USART2"}, {USART3, "USART3"}};
    for (const ConfigCase& c : config_cases()) {
        for (const auto& instance : instances) {
            // From all-clear and from all-set, so that both a missing set
            // and a missing clear show, and so does a disturbed neighbour.
            for (const uint32_t before : {0x0000u, 0xFFFFu}) {
                SCOPED_TRACE(c.what + " on " + instance.name + " from " + std::to_string(before));
                const uint32_t reg = address(instance.name, c.reg);
                fake::bus().reset();
                fake::bus().poke(reg, before);
                c.operation(instance.usart);
                const uint32_t after = fake::bus().peek(reg);
                // Collects the masks of the fields the row accounts for; whatever remains outside
                // it must be unchanged.
                uint32_t checked = 0;
                for (const auto& [name, value] : c.expected) {
                    const svd::Field& f = field(instance.name, c.reg, name);
                    EXPECT_EQ(value, get(after, f)) << name;
                    checked |= f.mask();
                }
                for (const char* name : c.dont_care) checked |= field(instance.name, c.reg, name).mask();
                // The comparison covers all 32 bits, so bits 16 and up, which are 0 in both
                // starting values, must stay 0 too.
                EXPECT_EQ(before & ~checked, after & ~checked) << "other bits changed";
                EXPECT_FALSE(fake::bus().touched_outside(reg, reg));
            }
        }
    }
}

TEST_F(Usart, GetFlagReadsTheStatusRegisterOnly) {
    // Builds the SR contents from the SVD, while the flag argument comes from the driver's own
    // constants, so the two definitions are checked against each other.
    const auto bit = [](const char* f) { return field("USART2", "SR", f).mask(); };
    const struct {
        uint32_t sr;
        uint32_t flag;
        bool expected;
    } cases[] = {
        {bit("TXE") | bit("TC"), USART_SR_TXE, true},   {bit("TXE") | bit("TC"), USART_SR_TC, true},
        {bit("TXE") | bit("TC"), USART_SR_RXNE, false}, {bit("RXNE") | bit("ORE"), USART_SR_RXNE, true},
        {bit("RXNE") | bit("ORE"), USART_SR_TXE, false}, {bit("FE") | bit("NE") | bit("PE"), USART_SR_FE, true},
        {bit("FE"), USART_SR_NE, false},                {bit("PE"), USART_SR_PE, true},
    };
    const uint32_t sr = address("USART2", "SR");
    for (const auto& c : cases) {
        fake::bus().reset();
        fake::bus().poke(sr, c.sr);
        // The comparison is with a bool, so a set flag must come back as true or 1; the raw mask
        // would not compare equal.
        EXPECT_EQ(c.expected, usart_get_flag(USART2, c.flag)) << "SR " << c.sr << " flag " << c.flag;
        // Touching DR after SR would clear RXNE and the error flags.
        EXPECT_FALSE(fake::bus().touched_outside(sr, sr));
    }
}

TEST_F(Usart, SendAndReceiveUseTheNineDataBits) {
    const uint32_t dr = address("USART3", "DR");
    const uint32_t data_bits = field("USART3", "DR", "DR").mask();
    // 0x2A5 has bit 9 set, just above the data field, so 0x0A5 must be written; 0x1FF shows that
    // the ninth bit is not lost.
    for (const uint16_t value : {uint16_t{0x041}, uint16_t{0x1FF}, uint16_t{0x2A5}}) {
        fake::bus().reset();
        usart_send(USART3, value);
        const std::vector<fake::Access> writes = fake::bus().writes_to(dr);
        ASSERT_EQ(1u, writes.size());
        EXPECT_EQ(value & data_bits, writes[0].value);
        EXPECT_FALSE(fake::bus().touched_outside(dr, dr));
    }
    // Clears the writes logged by the sends, so that the last check sees only what usart_recv
    // does.
    fake::bus().reset();
    fake::bus().poke(dr, 0xFFFF);
    EXPECT_EQ(data_bits, usart_recv(USART3));
    EXPECT_TRUE(fake::bus().writes_to(dr).empty());
}

TEST_F(Usart, BlockingSendWaitsForAnEmptyTransmitRegister) {
    const uint32_t sr = address("USART1", "SR"), dr = address("USART1", "DR");
    const uint32_t txe = field("USART1", "SR", "TXE").mask();
    const uint32_t tc = field("USART1", "SR", "TC").mask();
    // TXE first appears in the fourth value. The second has TC alone, which must not be taken for
    // an empty transmit register.
    fake::bus().script_reads(sr, {0, tc, 0, txe});
    fake::bus().poke(sr, txe);
    usart_send_blocking(USART1, 'W');

    // DR written once, and only after a status read that showed TXE.
    int last_sr_read = -1;
    unsigned sr_reads = 0, dr_writes = 0;
    for (const fake::Access& a : fake::bus().log()) {
        if (a.op == fake::Op::read && a.address == sr) {
            last_sr_read = static_cast<int>(a.value);
            ++sr_reads;
        }
        if (a.op == fake::Op::write && a.address == dr) {
            ++dr_writes;
            EXPECT_EQ('W', a.value);
            // This has to stop the test before the cast below: -1 converted to unsigned has every
            // bit set and would pass as TXE.
            ASSERT_NE(-1, last_sr_read);
            EXPECT_NE(0u, static_cast<uint32_t>(last_sr_read) & txe);
        }
    }
    EXPECT_EQ(1u, dr_writes);
    // The first three scripted values lack TXE, so a correct wait needs at least four reads.
    EXPECT_GE(sr_reads, 4u);

    // With TXE never set it keeps waiting.
    fake::bus().reset();
    fake::bus().poke(sr, tc);
    // The wait has no timeout of its own, so it runs under the bus's limit, and running into that
    // limit is the expected result.
    EXPECT_EQ(fake::Outcome::runaway, fake::bus().run([] { usart_wait_send_ready(USART1); }, 1000));
    EXPECT_TRUE(fake::bus().writes_to(dr).empty());
}

}  // namespace
