// GPIO and AFIO operations against fake ports that behave as RM0008 9.2
// says: BSRR/BRR act on ODR and read as 0, the SWJ_CFG bits of AFIO_MAPR are
// write-only. Pin slots are found through the SVD, configurations are
// RM0008's table 20.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "fake_bus.h"
#include "platform/gpio.h"
#include "svd_lookup.h"

namespace {

using svd_lookup::address;
using svd_lookup::field;
using svd_lookup::get;

// Stands in for the write side of one GPIO port. The constructor looks up the three register
// addresses by port name, so the fake needs no offsets of its own. ODR is kept in the bus's
// memory, not in this object, so a test can preset it with poke and read the outcome with peek.
class FakePort : public fake::Model {
public:
    explicit FakePort(const char* name)
        : odr_(address(name, "ODR")), bsrr_(address(name, "BSRR")), brr_(address(name, "BRR")) {}

    // Returning true claims the access and supplies the value; false declines it. Answering 0 for
    // BSRR and BRR means that a driver doing a read-modify-write on them gains nothing from the
    // read.
    bool read(fake::Bus&, uint32_t address, uint32_t& value) override {
        if (address != bsrr_ && address != brr_) return false;
        value = 0;
        return true;
    }

    // Turns a write to BSRR or BRR into its effect on ODR and declines other addresses, ODR
    // included. With ODR at 0x00E1, writing 0x00210002 to BSRR first clears bits 0 and 5, giving
    // 0x00C0, then sets bit 1, giving 0x00C2.
    bool write(fake::Bus& bus, uint32_t address, uint32_t value) override {
        uint32_t odr = bus.peek(odr_);
        if (address == bsrr_) {
            // Set has priority over reset for the same pin.
            odr = (odr & ~(value >> 16)) | (value & 0xFFFF);
        } else if (address == brr_) {
            odr &= ~(value & 0xFFFF);
        } else {
            return false;
        }
        // A port has 16 pins, so the upper half of ODR stays 0. The value goes in by poke rather
        // than as a bus write, because the tests assert that no write to ODR was logged.
        bus.poke(odr_, odr & 0xFFFF);
        return true;
    }

private:
    uint32_t odr_, bsrr_, brr_;
};

// Keeps the written SWJ_CFG apart from the rest of MAPR. Reads show the field as 0, so code that
// reads MAPR, adds a remap and writes it back without supplying the field again is caught with 0
// in last_swj_written.
class FakeAfio : public fake::Model {
public:
    // Starts with all bits set, a value no expected configuration has, so a missing write to MAPR
    // cannot pass for a correct one.
    uint32_t last_swj_written = 0xFFFFFFFF;

    bool read(fake::Bus& bus, uint32_t address, uint32_t& value) override {
        if (address != mapr_) return false;
        value = bus.peek(mapr_) & ~swj_.mask();
        return true;
    }

    bool write(fake::Bus& bus, uint32_t address, uint32_t value) override {
        if (address != mapr_) return false;
        last_swj_written = get(value, swj_);
        bus.poke(mapr_, value & ~swj_.mask());
        return true;
    }

private:
    uint32_t mapr_ = address("AFIO", "MAPR");
    // This is a reference into the register description, not a copy, so the description must
    // outlive the fake.
    const svd::Field& swj_ = field("AFIO", "MAPR", "SWJ_CFG");
};

// googletest builds a new fixture for each test, so the two fakes start fresh. The bus behind
// fake::bus() is shared between tests, which is why SetUp resets it before attaching them.
class Gpio : public ::testing::Test {
protected:
    void SetUp() override {
        fake::bus().reset();
        fake::bus().attach(port_b);
        fake::bus().attach(afio);
    }
    FakePort port_b{"GPIOB"};
    FakeAfio afio;
};

// The MODE and CNF bits of pin n, wherever its slot is.
struct Slot {
    uint32_t mode, cnf;
};

// CRL holds pins 0 to 7 and CRH pins 8 to 15, but the field names count on through both: pin 9 is
// MODE9 and CNF9 in CRH. The caller passes both register values, so the same function decodes the
// state before and after a call.
Slot slot(const char* port, uint32_t crl, uint32_t crh, unsigned pin) {
    const std::string n = std::to_string(pin);
    const char* reg = pin < 8 ? "CRL" : "CRH";
    const uint32_t value = pin < 8 ? crl : crh;
    return {get(value, field(port, reg, "MODE" + n)), get(value, field(port, reg, "CNF" + n))};
}

TEST_F(Gpio, SetModeWritesTheSlotsOfTheGivenPinsOnly) {
    const struct {
        const char* what;
        uint8_t mode, cnf;
        // These hold the expected bits as literals, so a wrong GPIO_MODE_ or GPIO_CNF_ constant
        // fails here instead of being compared with itself.
        uint32_t manual_mode, manual_cnf;  // RM0008 table 20 and 21
        uint16_t pins;
    } cases[] = {
        {"USART TX: AF push-pull 2 MHz", GPIO_MODE_OUTPUT_2_MHZ, GPIO_CNF_OUTPUT_ALTFN_PUSHPULL, 0b10, 0b10, GPIO9},
        {"USART RX: input with pull", GPIO_MODE_INPUT, GPIO_CNF_INPUT_PULL_UPDOWN, 0b00, 0b10, GPIO10},
        {"floating input", GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, 0b00, 0b01, GPIO8},
        {"analog inputs", GPIO_MODE_INPUT, GPIO_CNF_INPUT_ANALOG, 0b00, 0b00, GPIO4 | GPIO5},
        {"open drain 10 MHz", GPIO_MODE_OUTPUT_10_MHZ, GPIO_CNF_OUTPUT_OPENDRAIN, 0b01, 0b01, GPIO3 | GPIO4},
        {"push-pull 50 MHz, first and last pin", GPIO_MODE_OUTPUT_50_MHZ, GPIO_CNF_OUTPUT_PUSHPULL, 0b11, 0b00,
         GPIO0 | GPIO15},
        {"I2C: AF open drain", GPIO_MODE_OUTPUT_2_MHZ, GPIO_CNF_OUTPUT_ALTFN_OPENDRAIN, 0b10, 0b11, GPIO6 | GPIO7},
        {"across CRL and CRH", GPIO_MODE_OUTPUT_2_MHZ, GPIO_CNF_OUTPUT_OPENDRAIN, 0b10, 0b01, GPIO7 | GPIO8},
        {"every pin", GPIO_MODE_OUTPUT_10_MHZ, GPIO_CNF_OUTPUT_PUSHPULL, 0b01, 0b00, 0xFFFF},
    };
    const uint32_t crl = address("GPIOB", "CRL"), crh = address("GPIOB", "CRH"), odr = address("GPIOB", "ODR");
    // Every slot starts different from the others and from what is written.
    const uint32_t crl_before = 0x89ABCDEF, crh_before = 0xFEDCBA98;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake::bus().poke(crl, crl_before);
        fake::bus().poke(crh, crh_before);
        fake::bus().poke(odr, 0x1234);
        fake::bus().clear_log();
        gpio_set_mode(GPIOB, c.mode, c.cnf, c.pins);
        // Walks all 16 pins, so a slot changed by mistake shows up too. For GPIO9 in the first
        // case the slot goes from 0x9 (MODE 01, CNF 10) to 0xA (MODE 10, CNF 10), while its
        // neighbours keep 0x8 and 0xA.
        for (unsigned pin = 0; pin < 16; ++pin) {
            const Slot now = slot("GPIOB", fake::bus().peek(crl), fake::bus().peek(crh), pin);
            const Slot before = slot("GPIOB", crl_before, crh_before, pin);
            const bool chosen = (c.pins & (1u << pin)) != 0;
            EXPECT_EQ(chosen ? c.manual_mode : before.mode, now.mode) << "pin " << pin;
            EXPECT_EQ(chosen ? c.manual_cnf : before.cnf, now.cnf) << "pin " << pin;
        }
        // The pull direction lives in ODR: the mode change must leave it.
        EXPECT_EQ(0x1234u, fake::bus().peek(odr));
        EXPECT_FALSE(fake::bus().touched_outside(crl, crh));
    }
}

// The expected values come out right because FakePort applies BSRR and BRR to ODR. In the clear
// case the pins are 0x8110, and 0x81F1 without them is 0x00E1; pins outside the mask must keep
// their level.
TEST_F(Gpio, OutputOperationsChangeOnlyTheirPinsAndNeverRewriteOdr) {
    const uint32_t odr = address("GPIOB", "ODR");
    const struct {
        const char* what;
        void (*operation)(uint32_t, uint16_t);
        uint16_t pins;
        uint32_t before, after;
    } cases[] = {
        {"set", gpio_set, GPIO0 | GPIO8, 0x00F0, 0x01F1},
        {"set, already high", gpio_set, GPIO4, 0x00F0, 0x00F0},
        {"clear", gpio_clear, GPIO4 | GPIO8 | GPIO15, 0x81F1, 0x00E1},
        {"toggle", gpio_toggle, GPIO0 | GPIO1 | GPIO5, 0x00E1, 0x00C2},
        {"toggle every pin", gpio_toggle, 0xFFFF, 0x00FF, 0xFF00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake::bus().poke(odr, c.before);
        fake::bus().clear_log();
        c.operation(GPIOB, c.pins);
        EXPECT_EQ(c.after, fake::bus().peek(odr));
        // A read-modify-write of ODR could undo a change an interrupt makes
        // in between; BSRR and BRR exist for that.
        EXPECT_TRUE(fake::bus().writes_to(odr).empty());
    }
}

// 0xA5C3 has bits 0, 1 and 15 set but bit 2 clear, so asking for pins 0, 1, 2 and 15 (0x8007)
// gives 0x8003. The result keeps bits at their pin positions, and an empty mask gives 0.
TEST_F(Gpio, GetReturnsTheInputBitsOfTheGivenPins) {
    const uint32_t idr = address("GPIOB", "IDR");
    fake::bus().poke(idr, 0xA5C3);
    const struct {
        uint16_t pins;
        uint16_t expected;
    } cases[] = {
        {GPIO0 | GPIO1 | GPIO2 | GPIO15, 0x8003}, {GPIO2, 0}, {GPIO7, 0x0080}, {0xFFFF, 0xA5C3}, {0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, gpio_get(GPIOB, c.pins)) << "pins " << c.pins;
}

TEST_F(Gpio, PrimaryRemapWritesTheDebugConfigurationEveryTimeAndKeepsOtherRemaps) {
    const uint32_t mapr = address("AFIO", "MAPR");
    const struct {
        const char* what;
        uint32_t swjcfg;
        uint32_t manual_swj;  // RM0008 9.4.2
        uint32_t maps;
        const char* map_field;
        uint32_t manual_map;
    } cases[] = {
        {"JTAG off, SW on; USART1 remap", AFIO_MAPR_SWJ_CFG_JTAG_OFF_SW_ON, 0b010, AFIO_MAPR_USART1_REMAP,
         "USART1_REMAP", 1},
        {"full SWJ; USART3 partial remap", AFIO_MAPR_SWJ_CFG_FULL_SWJ, 0b000, AFIO_MAPR_USART3_REMAP_PARTIAL_REMAP,
         "USART3_REMAP", 0b01},
        {"no NJTRST; USART3 full remap", AFIO_MAPR_SWJ_CFG_FULL_SWJ_NO_JNTRST, 0b001,
         AFIO_MAPR_USART3_REMAP_FULL_REMAP, "USART3_REMAP", 0b11},
        {"JTAG and SW off; CAN on PB8/PB9", AFIO_MAPR_SWJ_CFG_JTAG_OFF_SW_OFF, 0b100, AFIO_MAPR_CAN1_REMAP_PORTB,
         "CAN_REMAP", 0b10},
        {"JTAG off, SW on; nothing remapped", AFIO_MAPR_SWJ_CFG_JTAG_OFF_SW_ON, 0b010, 0, "USART1_REMAP", 0},
    };
    const svd::Field& i2c1 = field("AFIO", "MAPR", "I2C1_REMAP");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An earlier remap that must survive.
        fake::bus().poke(mapr, i2c1.mask());
        // Put back before each case; otherwise the value from the previous case could hide a call
        // that writes no SWJ_CFG.
        afio.last_swj_written = 0xFFFFFFFF;
        gpio_primary_remap(c.swjcfg, c.maps);
        EXPECT_EQ(c.manual_swj, afio.last_swj_written);
        const uint32_t now = fake::bus().peek(mapr);
        EXPECT_EQ(c.manual_map, get(now, field("AFIO", "MAPR", c.map_field)));
        EXPECT_EQ(1u, get(now, i2c1));
        // Covers what is neither the surviving I2C1 remap nor the field under test. FakeAfio
        // stores MAPR without SWJ_CFG, so those bits are 0 here whatever configuration was
        // written.
        const uint32_t others = ~(i2c1.mask() | field("AFIO", "MAPR", c.map_field).mask());
        EXPECT_EQ(0u, now & others);
    }
}

}  // namespace
