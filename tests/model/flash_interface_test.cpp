// Flash interface registers against RM0008 3.3.3 and PM0075: reset values,
// latency and prefetch, the key sequences and the lock-up after a wrong key.

#include "sim/mcu/flash_interface.h"

#include <gtest/gtest.h>

#include <string>

#include "sim/mcu/chip_row.h"
#include "support/svd.h"

namespace {

using sim::FlashInterface;

// Drives a simulated flash controller through 32-bit accesses at its register offsets, then checks
// the readback alongside the model's own accessors for lock, latency and prefetch. The fixture
// builds a fresh FlashInterface for each test, so a test begins locked and with no keys written.
// Where a test needs a second start, it calls reset() and repeats the key writes.
constexpr uint32_t ACR = 0x00, KEYR = 0x04, OPTKEYR = 0x08, SR = 0x0C, CR = 0x10;
constexpr uint32_t CR_PER = 1u << 1, CR_LOCK = 1u << 7, CR_OPTWRE = 1u << 9;

class FlashInterfaceTest : public ::testing::Test {
protected:
    uint32_t read(uint32_t offset) { return flash.read(offset, 4); }
    void write(uint32_t offset, uint32_t value) { flash.write(offset, value, 4); }
    // The order of the two keys matters. The helper checks nothing itself, so it also serves where
    // the sequence is expected to fail, as after a wrong key.
    void unlock() {
        write(KEYR, FlashInterface::kKey1);
        write(KEYR, FlashInterface::kKey2);
    }
    FlashInterface flash;
};

TEST_F(FlashInterfaceTest, ResetValuesMatchTheSvd) {
    const svd::Device* device = svd::reference_device();
    ASSERT_NE(device, nullptr) << svd::reference().error;
    const svd::Peripheral* block = device->peripheral("FLASH");
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->base_address, sim::stm32f103_row("FLASH")->base);
    for (const auto& reg : block->registers) EXPECT_EQ(read(reg.offset), reg.reset_value) << reg.name;
}

TEST_F(FlashInterfaceTest, PrefetchStatusFollowsItsEnable) {
    write(ACR, 0x2);  // two wait states, prefetch off
    EXPECT_EQ(read(ACR), 0x2u);
    EXPECT_FALSE(flash.prefetch_enabled());
    // 0x12 is latency 2 with the enable in bit 4. The readback 0x32 has status bit 5 set too; with
    // the enable off, both bits read 0.
    write(ACR, 0x12 | 0x20);  // PRFTBS is read-only
    EXPECT_EQ(read(ACR), 0x32u);
    EXPECT_EQ(flash.latency(), 2u);
}

struct LatencyCase {
    unsigned latency;
    uint32_t sysclk;
    bool sufficient;
};

class FlashLatency : public FlashInterfaceTest, public ::testing::WithParamInterface<LatencyCase> {};

TEST_P(FlashLatency, WaitStatesForTheSystemClock) {
    write(ACR, GetParam().latency);
    EXPECT_EQ(flash.wait_states_sufficient(GetParam().sysclk), GetParam().sufficient);
}

// The limits are inclusive: 24 MHz passes with no wait states and one hertz more fails. One wait
// state is enough at 48 MHz but not at 56 MHz.
INSTANTIATE_TEST_SUITE_P(Flash, FlashLatency,
                         ::testing::Values(LatencyCase{0, 24000000, true}, LatencyCase{0, 24000001, false},
                                           LatencyCase{1, 48000000, true}, LatencyCase{1, 56000000, false},
                                           LatencyCase{2, 72000000, true}));

TEST_F(FlashInterfaceTest, KeySequenceUnlocksControlRegister) {
    write(CR, CR_PER);
    EXPECT_EQ(read(CR), CR_LOCK) << "locked: write ignored";
    unlock();
    EXPECT_EQ(read(CR), 0u);
    write(CR, CR_PER);
    EXPECT_EQ(read(CR), CR_PER);
    write(CR, CR_LOCK);
    EXPECT_EQ(read(CR), CR_LOCK) << "LOCK set by software locks again";
    unlock();
    EXPECT_FALSE(flash.locked()) << "a new sequence after relocking";
    EXPECT_EQ(read(KEYR), 0u) << "write-only";
}

TEST_F(FlashInterfaceTest, WrongKeyLocksUntilReset) {
    write(KEYR, FlashInterface::kKey1);
    write(KEYR, 0x12345678);
    // The right keys come too late here: the wrong second key has blocked KEYR until reset().
    unlock();
    EXPECT_TRUE(flash.locked());
    flash.reset();
    unlock();
    EXPECT_FALSE(flash.locked());
}

TEST_F(FlashInterfaceTest, OptionKeysNeedTheUnlockedInterface) {
    write(OPTKEYR, FlashInterface::kKey1);
    write(OPTKEYR, FlashInterface::kKey2);
    EXPECT_EQ(read(CR) & CR_OPTWRE, 0u);
    // Starts over from reset, so the option keys written while locked cannot affect the second
    // half.
    flash.reset();
    unlock();
    write(OPTKEYR, FlashInterface::kKey1);
    write(OPTKEYR, FlashInterface::kKey2);
    EXPECT_EQ(read(CR) & CR_OPTWRE, CR_OPTWRE);
    write(CR, CR_OPTWRE);  // software can only clear it
    EXPECT_EQ(read(CR) & CR_OPTWRE, CR_OPTWRE);
    write(CR, 0);
    EXPECT_EQ(read(CR) & CR_OPTWRE, 0u);
    EXPECT_EQ(read(SR), 0u);
}

}  // namespace
