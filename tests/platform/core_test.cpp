// Interrupt enables, reset requests and the electronic signature reads.
#include <gtest/gtest.h>

#include <bitset>
#include <cstdint>
#include <string>

#include "fake_bus.h"
#include "platform/desig.h"
#include "platform/nvic.h"
#include "platform/scb.h"
#include "svd_lookup.h"

namespace {

using svd_lookup::address;
using svd_lookup::field;
using svd_lookup::get;
using svd_lookup::put;

// PM0056 4.3.2/4.3.3: writing 1 to an ISER bit enables, to an ICER bit
// disables, 0 does nothing; both read back the enabled set.
class FakeNvic : public fake::Model {
public:
    // Bit n stands for interrupt n. The ISER and ICER registers are two views of this one set, and
    // tests preset or compare it directly, without bus traffic.
    std::bitset<64> enabled;

    bool read(fake::Bus&, uint32_t a, uint32_t& value) override {
        const int index = register_index(a);
        if (index < 0) return false;
        // index % 2 selects the word, so ISER0 and ICER0 both return bits 0 to 31, and ISER1 and
        // ICER1 both return bits 32 to 63.
        value = static_cast<uint32_t>((enabled >> (32 * (index % 2))).to_ullong());
        return true;
    }
    bool write(fake::Bus&, uint32_t a, uint32_t value) override {
        const int index = register_index(a);
        if (index < 0) return false;
        // Writing 0x100 to ISER1 (index 1) finds bit 8 and enables interrupt 32 + 8 = 40. The same
        // value written to ICER1 (index 3) disables it, because index < 2 is then false.
        for (unsigned bit = 0; bit < 32; ++bit) {
            if ((value & (1u << bit)) == 0) continue;
            enabled.set(32 * (index % 2) + bit, index < 2);
        }
        return true;
    }

private:
    // 0, 1: ISER0/1; 2, 3: ICER0/1.
    int register_index(uint32_t a) const {
        for (int i = 0; i < 4; ++i)
            if (a == registers_[i]) return i;
        return -1;
    }
    // The order matters: read() and write() take the word from index % 2 and the direction, enable
    // or disable, from index < 2.
    uint32_t registers_[4] = {address("NVIC", "ISER0"), address("NVIC", "ISER1"), address("NVIC", "ICER0"),
                              address("NVIC", "ICER1")};
};

class Nvic : public ::testing::Test {
protected:
    void SetUp() override {
        fake::bus().reset();
        fake::bus().attach(nvic);
    }
    FakeNvic nvic;
};

const uint8_t some_irqs[] = {NVIC_WWDG_IRQ,    NVIC_USB_LP_CAN_RX0_IRQ, NVIC_TIM1_UP_IRQ, NVIC_TIM2_IRQ,
                             NVIC_I2C1_ER_IRQ, NVIC_USART1_IRQ,         NVIC_USART3_IRQ,  NVIC_DMA2_CHANNEL4_5_IRQ};

TEST_F(Nvic, EnableSetsOnlyThatInterrupt) {
    for (const uint8_t irq : some_irqs) {
        SCOPED_TRACE("IRQ " + std::to_string(irq));
        nvic.enabled.reset();
        // One interrupt in each word is already on, set directly so that the log stays empty for
        // the write check below.
        nvic.enabled.set(5).set(40);
        fake::bus().clear_log();
        nvic_enable_irq(irq);
        std::bitset<64> expected;
        expected.set(5).set(40).set(irq);
        EXPECT_EQ(expected, nvic.enabled);
        // Register irq / 32, bit irq % 32.
        const auto writes = fake::bus().writes_to(address("NVIC", irq < 32 ? "ISER0" : "ISER1"));
        ASSERT_EQ(1u, writes.size());
        // Writing the whole enabled set back to ISER would leave `enabled` just the same, so only
        // the logged value shows that a single bit was written.
        EXPECT_EQ(1u << (irq % 32), writes[0].value);
    }
}

TEST_F(Nvic, DisableClearsOnlyThatInterrupt) {
    for (const uint8_t irq : some_irqs) {
        SCOPED_TRACE("IRQ " + std::to_string(irq));
        nvic.enabled.reset();
        // With every interrupt on, a read-modify-write of ICER would show: the register reads back
        // the enabled set, and writing that back would disable the whole word.
        for (unsigned n = 0; n < NVIC_IRQ_COUNT; ++n) nvic.enabled.set(n);
        std::bitset<64> expected = nvic.enabled;
        expected.reset(irq);
        nvic_disable_irq(irq);
        EXPECT_EQ(expected, nvic.enabled);
    }
}

// AIRCR (PM0056 4.4.4): writes without the key 0x05FA are ignored; reads
// show 0xFA05 in the key field. After an accepted reset request the model
// lets the program run a few more accesses, then leaves it: the reset.
class FakeResetController : public fake::Model {
public:
    std::vector<uint32_t> accepted;
    unsigned ignored_writes = 0;
    unsigned reads_after_request = 0;

    bool read(fake::Bus& bus, uint32_t a, uint32_t& value) override {
        // The count comes before the address check, so reads of other registers advance it too.
        // The third read to reach the model after an accepted request leaves the body, which ends
        // a driver that spins on reads.
        if (!accepted.empty() && ++reads_after_request >= 3) bus.escape();
        if (a != aircr_) return false;
        // The key field reads back differently from what a write needs, so a driver that writes
        // the read value back without replacing the key ends up in ignored_writes.
        value = put(0xFA05, key_) | (bus.peek(aircr_) & ~key_.mask());
        return true;
    }
    bool write(fake::Bus& bus, uint32_t a, uint32_t value) override {
        if (a != aircr_) return false;
        if (get(value, key_) != 0x05FA) {
            ++ignored_writes;
            return true;
        }
        accepted.push_back(value);
        // Only the priority grouping is stored. The request bits are kept in `accepted`, where the
        // test looks at them, and do not read back.
        bus.poke(aircr_, value & field("SCB", "AIRCR", "PRIGROUP").mask());
        return true;
    }
    void waited(fake::Bus& bus, uint32_t) override {
        // Covers a driver that passes the time with wait_cycles and makes no reads: its first wait
        // after the request ends the run.
        if (!accepted.empty()) bus.escape();
    }

private:
    uint32_t aircr_ = address("SCB", "AIRCR");
    // One field serves both directions: read() places 0xFA05 in it, and write() expects 0x05FA
    // there.
    const svd::Field& key_ = field("SCB", "AIRCR", "VECTKEYSTAT");
};

TEST(Scb, ResetRequestsCarryTheKeyKeepThePriorityGroupingAndNeverReturn) {
    const struct {
        const char* what;
        void (*request)();
        // Expected bit values: each request must set its own bit and leave the other at 0.
        uint32_t sysresetreq, vectreset;
    } cases[] = {
        {"system reset", scb_reset_system, 1, 0},
        {"core reset", scb_reset_core, 0, 1},
    };
    const svd::Field& prigroup = field("SCB", "AIRCR", "PRIGROUP");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake::bus().reset();
        // A fresh model for each case keeps the accepted and ignored counts separate.
        FakeResetController scb;
        fake::bus().attach(scb);
        // A grouping other than 0 is needed here: a driver that wrote just the key and the request
        // bit would turn the 5 into 0.
        fake::bus().poke(address("SCB", "AIRCR"), put(5, prigroup));
        // Escaped means it was still letting time pass after the request,
        // as the simulator needs to let the reset happen.
        EXPECT_EQ(fake::Outcome::escaped, fake::bus().run(c.request));
        ASSERT_EQ(1u, scb.accepted.size());
        EXPECT_EQ(0u, scb.ignored_writes);
        const uint32_t written = scb.accepted[0];
        EXPECT_EQ(c.sysresetreq, get(written, field("SCB", "AIRCR", "SYSRESETREQ")));
        EXPECT_EQ(c.vectreset, get(written, field("SCB", "AIRCR", "VECTRESET")));
        EXPECT_EQ(0u, get(written, field("SCB", "AIRCR", "VECTCLRACTIVE")));
        EXPECT_EQ(5u, get(written, prigroup));
    }
}

TEST(Desig, FlashSizeIsTheHalfWordAt0x1FFFF7E0) {
    fake::bus().reset();
    // RM0008 30.1.1: F_SIZE, 16 bits, in KiB; the next half-word is not part of it.
    fake::bus().poke(0x1FFFF7E0, 0xABCD0100);
    EXPECT_EQ(0x0100, desig_get_flash_size());
    // The value alone could come from a word read cut down to 16 bits, so the log is checked for a
    // single access of size 2.
    ASSERT_EQ(1u, fake::bus().log().size());
    EXPECT_EQ(0x1FFFF7E0u, fake::bus().log()[0].address);
    EXPECT_EQ(2u, fake::bus().log()[0].size);
}

TEST(Desig, UniqueIdWordsComeInAddressOrder) {
    fake::bus().reset();
    // RM0008 30.2: bits 31:0 at 0x1FFFF7E8, 63:32 at 0x1FFFF7EC, 95:64 at 0x1FFFF7F0.
    fake::bus().poke(0x1FFFF7E8, 0x11111111);
    fake::bus().poke(0x1FFFF7EC, 0x22222222);
    fake::bus().poke(0x1FFFF7F0, 0x33333333);
    uint32_t id[3] = {};
    desig_get_unique_id(id);
    EXPECT_EQ(0x11111111u, id[0]);
    EXPECT_EQ(0x22222222u, id[1]);
    EXPECT_EQ(0x33333333u, id[2]);
    // The upper bound is the last byte of the third word, 0x1FFFF7F0 + 3. The check passes
    // whatever the access width, as long as each access starts within these 12 bytes.
    EXPECT_FALSE(fake::bus().touched_outside(0x1FFFF7E8, 0x1FFFF7F3));
}

}  // namespace
