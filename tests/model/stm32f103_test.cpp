// The micro-controller composite: its table and the bus map against the
// SVD, bus faults, clock gating and peripheral resets, a model added by one
// row, the USART pin routing under AFIO remaps, their kernel clocks and
// interrupt lines, the debug port's pins, resets, and the identification
// registers.

#include "sim/mcu/stm32f103.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/net_log.h"
#include "sim/mcu/chip_row.h"
#include "sim/mcu/device_info.h"
#include "sim/mcu/gpio.h"
#include "sim/mcu/systick.h"
#include "support/svd.h"

namespace {

using sim::milliseconds;
using sim::Net;
using sim::NetSource;
using sim::ResetKind;
using sim::Scheduler;
using sim::Stm32f103;
using sim::Time;

// RCC (RM0008 7.3) and the bits used here.
constexpr uint32_t RCC = 0x40021000, RCC_CR = RCC + 0x00, RCC_CFGR = RCC + 0x04, RCC_APB2RSTR = RCC + 0x0C,
                   RCC_APB2ENR = RCC + 0x18, RCC_APB1ENR = RCC + 0x1C, RCC_CSR = RCC + 0x24;
// These positions match the reset register too: port B is bit 3 in RCC_APB2ENR and in
// RCC_APB2RSTR. A plain write of such a mask replaces the whole enable register and so gates the
// blocks left out of it; set() adds to what is already on.
constexpr uint32_t APB2_AFIO = 1u << 0, APB2_IOPA = 1u << 2, APB2_IOPB = 1u << 3, APB2_IOPC = 1u << 4,
                   APB2_USART1 = 1u << 14;
constexpr uint32_t APB1_USART2 = 1u << 17, APB1_USART3 = 1u << 18;
// The first three are reset causes that add up until RMVF is written as 1, so a value expected
// from RCC_CSR depends on the resets before it.
constexpr uint32_t CSR_PINRSTF = 1u << 26, CSR_PORRSTF = 1u << 27, CSR_SFTRSTF = 1u << 28, CSR_RMVF = 1u << 24;
constexpr uint32_t FLASH_ACR = 0x40022000;
constexpr uint32_t GPIOA = 0x40010800, GPIOB = 0x40010C00, GPIOC = 0x40011000;
constexpr uint32_t CRL = 0x00, CRH = 0x04, IDR = 0x08, ODR = 0x0C, BSRR = 0x10;
constexpr uint32_t AFIO_MAPR = 0x40010004;
constexpr uint32_t USART1 = 0x40013800, USART2 = 0x40004400, USART3 = 0x40004800;
constexpr uint32_t USART_DR = 0x04, USART_BRR = 0x08, USART_CR1 = 0x0C;
constexpr uint32_t CR1_UE = 1u << 13, CR1_TE = 1u << 3, CR1_TXEIE = 1u << 7;
constexpr uint32_t SCB_AIRCR = 0xE000ED0C, STK_CTRL = 0xE000E010, NVIC_ISER0 = 0xE000E100;
constexpr uint32_t DBGMCU_IDCODE = 0xE0042000, DBGMCU_CR = 0xE0042004;
constexpr uint32_t F_SIZE = 0x1FFFF7E0, U_ID = 0x1FFFF7E8;

// Four-bit pin configurations for CRL and CRH, mode in the low two bits and function in the high
// two: 0x2 is a general-purpose push-pull output, 0xB an alternate-function one. A pin out of
// reset holds 0x4, a floating input, which makes a fresh CRL read 0x44444444.
constexpr uint32_t kOutPushPull = 0x2, kAfPushPull = 0xB;

// A chip on a board of bare nets, built anew for each test. No clock is enabled beyond the reset
// state, so a test must turn on a block in RCC before its registers answer.
class Stm32f103Test : public ::testing::Test {
protected:
    Stm32f103Test() {
        // Three full ports and PD0 to PD2 give 51 nets. They must exist before the chip is built,
        // because its constructor asks for them.
        for (char port : {'A', 'B', 'C', 'D'})
            for (unsigned n = 0; n < (port == 'D' ? 3u : 16u); ++n) {
                const std::string name = std::string("P") + port + std::to_string(n);
                board_nets[name] = std::make_unique<Net>(name);
            }
        // The chip keeps references to these nets. A request for a pin outside the map makes at()
        // throw, so a chip asking for PD5 could not even be constructed.
        mcu = std::make_unique<Stm32f103>(scheduler, [this](char port, unsigned pin) -> Net& {
            asked.push_back(std::string("P") + port + std::to_string(pin));
            return *board_nets.at(std::string("P") + port + std::to_string(pin));
        });
    }

    // A bus fault is recorded as a failure but does not stop the test; the caller then gets 0.
    // Tests that expect a fault call mcu->read() directly.
    uint32_t read(uint32_t address) {
        uint32_t value = 0;
        EXPECT_TRUE(mcu->read(address, 4, value)) << std::hex << address;
        return value;
    }
    void write(uint32_t address, uint32_t value) { EXPECT_TRUE(mcu->write(address, value, 4)) << std::hex << address; }
    void set(uint32_t address, uint32_t bits) { write(address, read(address) | bits); }
    // Read-modify-write of one pin's nibble: PA9 goes to CRH, since 9 is not below 8, at shift 4 *
    // (9 % 8) = 4, which leaves the other seven pins as they were. The port's clock must be on;
    // otherwise the read gives 0 and the write is ignored.
    void configure(uint32_t port, unsigned pin, uint32_t nibble) {
        const uint32_t reg = port + (pin < 8 ? CRL : CRH);
        const unsigned shift = 4 * (pin % 8);
        write(reg, (read(reg) & ~(0xFu << shift)) | (nibble << shift));
    }
    Net& net(const std::string& name) { return *board_nets.at(name); }
    void run_for(Time duration) { scheduler.advance_to(scheduler.now() + duration); }

    // 8 MHz crystal, PLL x9: SYSCLK = HCLK = PCLK2 = 72 MHz, PCLK1 = 36 MHz.
    void clock_72mhz() {
        set(RCC_CR, 1u << 16);
        // Simulated time has to pass for the crystal to become ready before the PLL is started
        // from it.
        run_for(milliseconds(3));
        // The wait states go up before the switch to 72 MHz, so the flash setting is already valid
        // when the fast clock arrives.
        write(FLASH_ACR, 0x12);  // prefetch on, two wait states
        // PLL source HSE, multiplier code 7 for x9, PPRE1 code 4 for HCLK / 2 and ADC prescaler
        // code 2 for PCLK2 / 6. That makes 8 MHz * 9 = 72 MHz, with PCLK1 at 36 MHz once the PLL
        // is selected.
        write(RCC_CFGR, (1u << 16) | (7u << 18) | (4u << 8) | (2u << 14));
        set(RCC_CR, 1u << 24);
        // The PLL needs time to lock before SW can select it.
        run_for(milliseconds(1));
        set(RCC_CFGR, 2);
        // ASSERT leaves just this helper: if the clock is wrong the failure is recorded and the
        // calling test still runs on.
        ASSERT_EQ(mcu->hclk_hz(), 72000000u);
    }

    // Declaration order matters here. Members are destroyed in reverse, so the chip goes first,
    // while the scheduler and the nets it refers to still exist.
    Scheduler scheduler;
    std::map<std::string, std::unique_ptr<Net>> board_nets;
    std::vector<std::string> asked;
    std::unique_ptr<Stm32f103> mcu;
};

TEST_F(Stm32f103Test, AsksTheBoardOnlyForThePackagePins) {
    // Counting the requests shows that pins without a package ball were not asked for; the lookups
    // below then show that the chip uses the very nets it was given.
    EXPECT_EQ(asked.size(), 16u * 3 + 3);
    EXPECT_EQ(&mcu->pin('A', 9), &net("PA9"));
    EXPECT_EQ(&mcu->pin('D', 2), &net("PD2"));
    EXPECT_NE(&mcu->pin('D', 5), nullptr) << "unbonded port bits have nets of their own";
    EXPECT_EQ(&mcu->gpio('B').net(6), &net("PB6"));
    EXPECT_THROW(mcu->pin('H', 0), std::out_of_range);
}

// Each block at its SVD base address, read through the bus at the offset
// of a register whose reset value the SVD gives right.
TEST_F(Stm32f103Test, BlocksSitAtTheirSvdAddresses) {
    const svd::Device* device = svd::reference_device();
    ASSERT_NE(device, nullptr) << svd::reference().error;
    // Turns on all of APB2 except bit 1. A gated block reads 0, which would not match a nonzero
    // reset value such as 0x44444444 in CRL.
    write(RCC_APB2ENR, 0xFFFD);
    write(RCC_APB1ENR, APB1_USART2 | APB1_USART3);
    struct Probe {
        const char* peripheral;
        const char* reg;
    };
    const Probe probes[] = {{"RCC", "CR"},     {"RCC", "AHBENR"},  {"FLASH", "ACR"},  {"FLASH", "OBR"},
                            {"AFIO", "MAPR"},  {"GPIOA", "CRL"},   {"GPIOB", "CRH"},  {"GPIOC", "CRL"},
                            {"GPIOD", "CRL"},  {"GPIOE", "CRH"},   {"GPIOF", "CRL"},  {"GPIOG", "CRH"},
                            {"USART1", "SR"},  {"USART2", "SR"},   {"USART3", "SR"},  {"STK", "CTRL"},
                            {"NVIC", "ISER0"}, {"SCB", "VTOR"},    {"SCB_ACTRL", "ACTRL"}};
    for (const Probe& probe : probes) {
        const svd::Peripheral* p = device->peripheral(probe.peripheral);
        ASSERT_NE(p, nullptr) << probe.peripheral;
        const svd::Register* r = p->reg(probe.reg);
        ASSERT_NE(r, nullptr) << probe.peripheral << " " << probe.reg;
        uint32_t value = 0;
        ASSERT_TRUE(mcu->read(p->base_address + r->offset, 4, value)) << probe.peripheral;
        EXPECT_EQ(value, r->reset_value) << probe.peripheral << " " << probe.reg;
    }
    // The identification blocks the SVD lists without usable values.
    const svd::Peripheral* dbg = device->peripheral("DBG");
    ASSERT_NE(dbg, nullptr);
    EXPECT_EQ(dbg->base_address, DBGMCU_IDCODE);
    // The low 12 bits are the device identifier; the mask drops the revision in the upper half, so
    // 0x10036414 gives 0x414.
    EXPECT_EQ(read(dbg->base_address) & 0xFFF, 0x414u);
    const svd::Peripheral* scb = device->peripheral("SCB");
    ASSERT_NE(scb, nullptr);
    EXPECT_EQ(read(scb->base_address), 0x411FC231u) << "CPUID at the SCB base";
}

// Every row against the vendor's description: the blocks the SVD lists at
// its base, each interrupt line at the IRQ of its SVD name.
TEST(Stm32f103Table, RowsMatchTheSvd) {
    const svd::Device* device = svd::reference_device();
    ASSERT_NE(device, nullptr) << svd::reference().error;
    // Blocks the SVD does not list (or lists otherwise): the USB packet
    // memory, ICTR/ACTLR (the SVD starts at ACTLR), the device signature,
    // the core's debug blocks (at their ARMv7-M addresses).
    const std::map<std::string, uint32_t> not_in_svd = {{"USB_PMA", 0x40006000}, {"SCnSCB", 0xE000E000},
                                                        {"DESIG", 0x1FFFF7E0},   {"DWT", 0xE0001000},
                                                        {"DCB", 0xE000EDF0}};
    // Keyed by row name and the index of the interrupt line within that row. Several lines may
    // share one name, as the four of TIM2 do, and a row that gains a line needs an entry here or
    // the lookup below fails.
    const std::map<std::pair<std::string, unsigned>, std::string> interrupts = {
        {{"RCC", 0}, "RCC"},           {{"USART1", 0}, "USART1"},          {{"USART2", 0}, "USART2"},
        {{"USART3", 0}, "USART3"},     {{"USB", 0}, "USB_LP_CAN_RX0"},     {{"USB", 1}, "USB_HP_CAN_TX"},
        {{"I2C1", 0}, "I2C1_EV"},      {{"I2C1", 1}, "I2C1_ER"},           {{"I2C2", 0}, "I2C2_EV"},
        {{"I2C2", 1}, "I2C2_ER"},      {{"ADC1", 0}, "ADC1_2"},            {{"TIM1", 0}, "TIM1_UP"},
        {{"TIM1", 1}, "TIM1_CC"},      {{"TIM1", 2}, "TIM1_TRG_COM"},      {{"TIM1", 3}, "TIM1_BRK"},
        {{"SPI2", 0}, "SPI2"},
        {{"TIM2", 0}, "TIM2"},         {{"TIM2", 1}, "TIM2"},              {{"TIM2", 2}, "TIM2"},
        {{"TIM2", 3}, "TIM2"}};
    for (const sim::ChipRow& row : sim::stm32f103_table()) {
        SCOPED_TRACE(row.name);
        if (auto it = not_in_svd.find(row.name); it != not_in_svd.end()) {
            EXPECT_EQ(row.base, it->second);
        } else {
            const svd::Peripheral* block = device->peripheral(row.name);
            ASSERT_NE(block, nullptr) << "no such block in the SVD";
            EXPECT_EQ(row.base, block->base_address);
        }
        for (unsigned line = 0; line < row.interrupts.size(); ++line) {
            // Numbers under kFirstIrqException are core exceptions, which have no IRQ number to
            // compare with the SVD.
            if (row.interrupts[line].exception < sim::Nvic::kFirstIrqException) continue;  // SysTick
            const auto name = interrupts.find({row.name, line});
            ASSERT_NE(name, interrupts.end()) << "line " << line << " has no expected SVD name here";
            // Both sides are optionals, so a name the SVD does not know compares unequal instead
            // of passing as IRQ 0.
            EXPECT_EQ(device->interrupt(name->second), std::optional<unsigned>(sim::stm32f103_irq(row.name, line)))
                << name->second;
        }
    }
    // The two lookups report an unknown name differently: the row search returns null, the IRQ
    // search throws.
    EXPECT_EQ(sim::stm32f103_row("NOSUCH"), nullptr);
    EXPECT_THROW(sim::stm32f103_irq("DAC", 0), std::out_of_range);
}

// A model the chip has never heard of, added by one row: it is mapped at
// its base, gated and reset by its RCC bits and by the system reset, gets
// its kernel clock and clock changes, interrupts through the NVIC, and
// drives its pin where the AFIO remap routes it.
class ScratchModel : public sim::Peripheral {
public:
    static constexpr uint32_t kData = 0x0, kControl = 0x4, kClock = 0x8, kReads = 0xC;
    static constexpr uint32_t kInterrupt = 1u << 0, kOutputHigh = 1u << 1;

    explicit ScratchModel(sim::ChipPort& port) : port_(port) {}
    // The count goes up before the value is taken, so a read of kReads includes itself: the first
    // read ever made returns 1.
    uint32_t read(uint32_t offset, unsigned size) override {
        ++reads_;  // the side effect a debugger's read must not have
        return peek(offset, size);
    }
    uint32_t peek(uint32_t offset, unsigned) override {
        switch (offset) {
            case kData: return data_;
            case kControl: return control_;
            // Asked from the port at the time of the read, so a changed prescaler shows up without
            // the model storing a frequency.
            case kClock: return port_.clock_hz();
            case kReads: return reads_;
            default: return 0;
        }
    }
    void write(uint32_t offset, uint32_t value, unsigned) override {
        if (offset == kData) data_ = value;
        if (offset == kControl) set_control(value);
    }
    // Goes through set_control() so that a reset also lowers the interrupt line and the output,
    // not just the stored bits. The read count and the public counters carry on across resets.
    void reset() override {
        data_ = 0;
        set_control(0);
        ++resets;
    }
    void clock_changed() override { ++clock_changes; }
    void remapped() override { ++remaps; }

    unsigned resets = 0, clock_changes = 0, remaps = 0;

private:
    // Both outputs are recomputed from the whole value on each write, so writing 0 withdraws the
    // interrupt and drives the signal low in one step.
    void set_control(uint32_t value) {
        control_ = value;
        port_.set_interrupt(0, (value & kInterrupt) != 0);
        port_.drive(0, (value & kOutputHigh) != 0);
    }
    sim::ChipPort& port_;
    uint32_t data_ = 0, control_ = 0, reads_ = 0;
};

// In a hole of the memory map, gated by APB1 bit 27 (BKP, not modelled),
// on a free IRQ, its output on PC13 or, with MAPR bit 12, on PC14.
const sim::ChipRow kScratchRow{
    .name = "SCRATCH",
    .base = 0x40007800,
    .size = 0x400,
    .clock_enable = sim::RccBit{sim::Rcc::Bus::apb1, 27},
    .reset_bit = sim::RccBit{sim::Rcc::Bus::apb1, 27},
    .clock = sim::ClockSource::pclk1,
    .interrupts = {sim::irq(41)},
    .remap = {.shift = 12, .width = 1},
    .signals = {{"OUT", {sim::pin('C', 13), sim::pin('C', 14)}}},
    .make = [](sim::ModelContext& c) -> sim::Peripheral& { return c.own<ScratchModel>(c.port); }};

TEST_F(Stm32f103Test, ModelAddedByOneRowIsMappedClockedResetAndInterrupts) {
    // A second chip on the same scheduler and nets as the fixture's. The fixture's chip is left
    // unconfigured here, so its PC13 and PC14 stay inputs and do not disturb the voltages measured
    // below.
    Stm32f103 chip(scheduler, [this](char port, unsigned pin) -> Net& {
        return *board_nets.at(std::string("P") + port + std::to_string(pin));
    }, {}, std::span(&kScratchRow, 1));
    chip.apply_reset(ResetKind::power_on);
    auto& scratch = chip.model<ScratchModel>("SCRATCH");
    const uint32_t base = kScratchRow.base;
    auto rd = [&](uint32_t address) {
        // Starts at a nonzero value so that a 0 coming back must have been written by the bus.
        uint32_t value = 0xDEAD;
        EXPECT_TRUE(chip.read(address, 4, value)) << std::hex << address;
        return value;
    };
    auto wr = [&](uint32_t address, uint32_t value) { EXPECT_TRUE(chip.write(address, value, 4)); };
    // The row uses bit 27 for both the clock enable and the reset, so one mask serves APB1ENR and
    // APB1RSTR.
    constexpr uint32_t kBkp = 1u << 27;
    constexpr uint32_t RCC_APB1RSTR = 0x40021010;

    // Mapped, behind its clock gate.
    wr(base + ScratchModel::kData, 0x1234);
    EXPECT_EQ(rd(base + ScratchModel::kData), 0u) << "no clock: reads 0, ignores writes";
    wr(RCC_APB1ENR, kBkp);
    wr(base + ScratchModel::kData, 0x1234);
    EXPECT_EQ(rd(base + ScratchModel::kData), 0x1234u);
    uint32_t value = 0;
    // The block is 0x400 bytes long, so this is the first address after it.
    EXPECT_FALSE(chip.read(base + 0x400, 4, value)) << "the end of its block";
    EXPECT_FALSE(mcu->read(base, 4, value)) << "a chip without the row";

    // Its kernel clock, and the notice when it changes.
    EXPECT_EQ(rd(base + ScratchModel::kClock), 8000000u) << "PCLK1 from the HSI";
    // Compared as a difference, because the power-on reset may already have caused notices. More
    // than one notice for a single prescaler write is accepted.
    const unsigned changes = scratch.clock_changes;
    wr(RCC_CFGR, 4u << 8);  // PPRE1: HCLK / 2
    // PPRE1 code 4 halves the 8 MHz HCLK for APB1.
    EXPECT_EQ(rd(base + ScratchModel::kClock), 4000000u);
    EXPECT_GT(scratch.clock_changes, changes);

    // The debugger's read has no side effect.
    const uint32_t reads = rd(base + ScratchModel::kReads);
    ASSERT_TRUE(chip.peek(base + ScratchModel::kReads, 4, value));
    EXPECT_EQ(value, reads) << "the peek counts no read";
    EXPECT_EQ(rd(base + ScratchModel::kReads), reads + 1);

    // Interrupting: a level line on IRQ 41.
    EXPECT_FALSE(chip.nvic().irq_line(41));
    wr(base + ScratchModel::kControl, ScratchModel::kInterrupt);
    EXPECT_TRUE(chip.nvic().irq_line(41));
    EXPECT_TRUE(chip.nvic().irq_pending(41));
    wr(base + ScratchModel::kControl, 0);
    EXPECT_FALSE(chip.nvic().irq_line(41));

    // Its output where the remap routes it (AF push-pull on PC13 and PC14).
    wr(RCC_APB2ENR, APB2_AFIO | APB2_IOPC);
    // PC13 and PC14 are pins 5 and 6 of CRH, so their nibbles start at bits 20 and 24; the mask
    // clears exactly those two.
    wr(GPIOC + CRH, (rd(GPIOC + CRH) & ~0x0FF00000u) | (kAfPushPull << 20) | (kAfPushPull << 24));
    wr(base + ScratchModel::kControl, ScratchModel::kOutputHigh);
    EXPECT_NEAR(net("PC13").voltage(), 3.3, 1e-9);
    // PC14 is already an alternate-function output but no signal is routed to it, which shows as a
    // driven 0 V and not as a floating net.
    EXPECT_NEAR(net("PC14").voltage(), 0.0, 1e-9);
    wr(AFIO_MAPR, 1u << 12);
    // Exactly one notice since construction: the resets and the earlier register writes must not
    // have counted as remaps.
    EXPECT_EQ(scratch.remaps, 1u);
    EXPECT_NEAR(net("PC13").voltage(), 0.0, 1e-9) << "let go";
    EXPECT_NEAR(net("PC14").voltage(), 3.3, 1e-9);

    // Reset by its RCC bit (and held there), and by a system reset.
    wr(base + ScratchModel::kData, 0x55);
    wr(RCC_APB1RSTR, kBkp);
    // The clock is still enabled, so this 0 comes from the reset and not from the gate.
    EXPECT_EQ(rd(base + ScratchModel::kData), 0u);
    wr(base + ScratchModel::kData, 0x66);
    EXPECT_EQ(rd(base + ScratchModel::kData), 0u) << "held in reset";
    wr(RCC_APB1RSTR, 0);
    wr(base + ScratchModel::kData, 0x77);
    // Taken here because earlier resets, through RCC or at power-on, may have been counted
    // already.
    const unsigned resets = scratch.resets;
    chip.apply_reset(ResetKind::core);
    EXPECT_EQ(scratch.resets, resets) << "a core reset leaves the peripherals";
    chip.apply_reset(ResetKind::system);
    EXPECT_EQ(scratch.resets, resets + 1);
    // The system reset also cleared the enable bit. Without turning the clock back on, the next
    // read would give 0 whatever the register held.
    wr(RCC_APB1ENR, kBkp);
    EXPECT_EQ(rd(base + ScratchModel::kData), 0u);
}

TEST_F(Stm32f103Test, OverlappingRowIsRefused) {
    sim::ChipRow row = kScratchRow;
    // The moved row starts at 0x40013A00, within the block at 0x40013800. The table has to be
    // rejected while the chip is being constructed, before any access could be routed to two
    // models.
    row.base = 0x40013800 + 0x200;  // inside USART1
    EXPECT_THROW(Stm32f103(scheduler, [this](char port, unsigned pin) -> Net& {
        return *board_nets.at(std::string("P") + port + std::to_string(pin));
    }, {}, std::span(&row, 1)), std::logic_error);
}

TEST_F(Stm32f103Test, NothingMappedIsABusFault) {
    // PWR, SPI1, DMA1, the USB OTG space, the ITM, the FPB, the bootloader
    // ROM, past the end of the SCB, between RCC and FLASH.
    for (uint32_t address : {0x40007000u, 0x40013000u, 0x40020000u, 0x50000000u, 0xE0000000u, 0xE0002000u,
                             0x1FFFF000u, 0xE000ED40u, 0x40021400u, 0x00000000u, 0xFFFFFFFCu}) {
        uint32_t value = 0;
        EXPECT_FALSE(mcu->read(address, 4, value)) << std::hex << address;
        EXPECT_FALSE(mcu->write(address, 0, 4)) << std::hex << address;
    }
    // A word access running past the end of a block.
    uint32_t value = 0;
    // The unique ID takes 12 bytes from 0x1FFFF7E8, so the block ends at 0x1FFFF7F4. Four bytes
    // from here would reach 0x1FFFF7F6, while the two-byte read below ends exactly at the limit.
    EXPECT_FALSE(mcu->read(0x1FFFF7F2, 4, value));
    EXPECT_TRUE(mcu->read(0x1FFFF7F2, 2, value));
}

TEST_F(Stm32f103Test, ClockGatedBlockReadsZeroAndIgnoresWrites) {
    write(GPIOA + ODR, 0xFFFF);
    configure(GPIOA, 0, kOutPushPull);
    EXPECT_TRUE(net("PA0").floating()) << "write ignored without the clock";
    set(RCC_APB2ENR, APB2_IOPA);
    // The 0xFFFF written while gated is lost, not held back until the clock comes on.
    EXPECT_EQ(read(GPIOA + ODR), 0u);
    EXPECT_EQ(read(GPIOA + CRL), 0x44444444u);
    // The output level is set before the pin becomes an output, so PA0 goes straight to high.
    write(GPIOA + ODR, 0x5);
    configure(GPIOA, 0, kOutPushPull);
    EXPECT_NEAR(net("PA0").voltage(), 3.3, 1e-9);
    write(RCC_APB2ENR, 0);
    EXPECT_EQ(read(GPIOA + ODR), 0u);
    // A gated port reads 0 even where its reset value is nonzero, which tells the gate apart from
    // a reset.
    EXPECT_EQ(read(GPIOA + CRL), 0u);
    EXPECT_NEAR(net("PA0").voltage(), 3.3, 1e-9) << "the port keeps its state";
    set(RCC_APB2ENR, APB2_IOPA);
    EXPECT_EQ(read(GPIOA + ODR), 0x5u);
}

TEST_F(Stm32f103Test, ApbResetPutsAPeripheralBackAndHoldsIt) {
    set(RCC_APB2ENR, APB2_IOPB);
    // Bit 0 in the lower half of BSRR sets ODR bit 0.
    write(GPIOB + BSRR, 1u << 0);
    configure(GPIOB, 0, kOutPushPull);
    ASSERT_NEAR(net("PB0").voltage(), 3.3, 1e-9);
    write(RCC_APB2RSTR, 1u << 3);  // IOPBRST
    EXPECT_TRUE(net("PB0").floating());
    // The clock is on, so the reset value is visible; a gated port would read 0 here.
    EXPECT_EQ(read(GPIOB + CRL), 0x44444444u);
    EXPECT_EQ(read(GPIOB + ODR), 0u);
    write(GPIOB + ODR, 0xFF);
    EXPECT_EQ(read(GPIOB + ODR), 0u) << "held in reset";
    write(RCC_APB2RSTR, 0);
    write(GPIOB + ODR, 0xFF);
    EXPECT_EQ(read(GPIOB + ODR), 0xFFu);
}

// One USART mapping: the MAPR value that selects it, the pin that must carry TX, and the pins of
// the alternative mappings that must not.
struct RouteCase {
    const char* name;
    uint32_t mapr;
    const char* tx;                    // the pin that shows TX's idle high
    std::vector<const char*> others;   // TX pins of the other mappings, low
};

class Stm32f103UsartRoutes : public Stm32f103Test, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(Stm32f103UsartRoutes, TransmitIdleLevelReachesTheRemappedPin) {
    const RouteCase& c = GetParam();
    // The USART clocks stay off: the test relies on TX resting high from reset without the USART
    // being enabled.
    write(RCC_APB2ENR, APB2_AFIO | APB2_IOPA | APB2_IOPB | APB2_IOPC);
    write(AFIO_MAPR, c.mapr);
    // Every candidate pin as an alternate-function push-pull output.
    auto port_of = [](const char* pin) { return pin[1] == 'A' ? GPIOA : pin[1] == 'B' ? GPIOB : GPIOC; };
    std::vector<const char*> all = c.others;
    all.push_back(c.tx);
    // Skips the two-letter port prefix, so "PB10" gives pin 10.
    for (const char* pin : all) configure(port_of(pin), static_cast<unsigned>(std::stoi(pin + 2)), kAfPushPull);
    EXPECT_NEAR(net(c.tx).voltage(), 3.3, 1e-9) << c.tx;
    // An alternate-function output with no signal behind it is driven low, so a TX left on the
    // wrong pin would show as 3.3 V.
    for (const char* pin : c.others) EXPECT_NEAR(net(pin).voltage(), 0.0, 1e-9) << pin;
}

// Bit 2 of MAPR moves USART1 and bits 4 and 5 select the USART3 mapping, where 01 is the partial
// remap. USART2 has no alternative pin in this list, hence its empty set.
INSTANTIATE_TEST_SUITE_P(
    Stm32f103, Stm32f103UsartRoutes,
    ::testing::Values(RouteCase{"usart1_default", 0, "PA9", {"PB6"}},
                      RouteCase{"usart1_remap", 1u << 2, "PB6", {"PA9"}},
                      RouteCase{"usart2_default", 0, "PA2", {}},
                      RouteCase{"usart3_default", 0, "PB10", {"PC10"}},
                      RouteCase{"usart3_partial_remap", 1u << 4, "PC10", {"PB10"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Stm32f103Test, RemapMovesTheOutputAndReleasesTheOldPin) {
    write(RCC_APB2ENR, APB2_AFIO | APB2_IOPA | APB2_IOPB);
    configure(GPIOA, 9, kAfPushPull);
    configure(GPIOB, 6, kAfPushPull);
    EXPECT_NEAR(net("PA9").voltage(), 3.3, 1e-9);
    EXPECT_NEAR(net("PB6").voltage(), 0.0, 1e-9);
    write(AFIO_MAPR, 1u << 2);
    EXPECT_NEAR(net("PA9").voltage(), 0.0, 1e-9);
    EXPECT_NEAR(net("PB6").voltage(), 3.3, 1e-9);
    // A pin another peripheral has taken since is not released by the USART
    // when it moves away.
    const int other_peripheral = 0;
    // The address serves as the owner's identity and the value behind it does not matter. From
    // here on PB6 belongs to this owner.
    mcu->gpio('B').set_alternate_output(6, true, &other_peripheral);
    write(AFIO_MAPR, 0);
    EXPECT_NEAR(net("PA9").voltage(), 3.3, 1e-9);
    // High because of the new owner; a USART that cleared its former pin without checking
    // ownership would pull it to 0 V.
    EXPECT_NEAR(net("PB6").voltage(), 3.3, 1e-9);
    mcu->gpio('B').set_alternate_output(6, false, &other_peripheral);
    EXPECT_NEAR(net("PB6").voltage(), 0.0, 1e-9);
}

// The start bit of 0x55 lasts one bit time: BRR 0x271 is 115200 baud on a
// 72 MHz kernel clock, half that on 36 MHz.
TEST_F(Stm32f103Test, UsartKernelClocksArePclk2ForUsart1AndPclk1ForTheOthers) {
    clock_72mhz();
    write(RCC_APB2ENR, APB2_IOPA | APB2_IOPB | APB2_USART1);
    write(RCC_APB1ENR, APB1_USART2 | APB1_USART3);
    configure(GPIOA, 9, kAfPushPull);
    configure(GPIOA, 2, kAfPushPull);
    configure(GPIOB, 10, kAfPushPull);
    struct Line {
        uint32_t base;
        const char* pin;
        double bit_us;
    };
    // One bit is 8.68 us at 115200 baud. The same divisor on half the clock gives 57600 baud and
    // 17.36 us.
    const Line lines[] = {{USART1, "PA9", 1e6 / 115200}, {USART2, "PA2", 2e6 / 115200}, {USART3, "PB10", 2e6 / 115200}};
    std::vector<std::unique_ptr<wirrow_test::NetLog>> logs;
    for (const Line& line : lines) {
        // Logging starts once the pin already shows the idle high level, so the first falling edge
        // is the start bit.
        logs.push_back(std::make_unique<wirrow_test::NetLog>(net(line.pin), scheduler));
        // 0x271 is 625, and 72 MHz / 625 = 115200.
        write(line.base + USART_BRR, 0x271);
        write(line.base + USART_CR1, CR1_UE | CR1_TE);
        // Data goes out lowest bit first and bit 0 of 0x55 is 1, so the line rises right after the
        // start bit and the first low pulse is one bit long.
        write(line.base + USART_DR, 0x55);
    }
    // A ten-bit frame at the slower rate takes about 174 us, so all three are finished.
    run_for(milliseconds(1));
    for (size_t i = 0; i < logs.size(); ++i) {
        const auto falls = logs[i]->falling();
        ASSERT_FALSE(falls.empty()) << lines[i].pin;
        const auto rises = logs[i]->rising(falls.front());
        ASSERT_FALSE(rises.empty()) << lines[i].pin;
        EXPECT_NEAR(sim::to_seconds(rises.front() - falls.front()) * 1e6, lines[i].bit_us, 0.05) << lines[i].pin;
    }
}

TEST_F(Stm32f103Test, UsartInterruptsReachIrqs37To39) {
    write(RCC_APB2ENR, APB2_USART1);
    write(RCC_APB1ENR, APB1_USART2 | APB1_USART3);
    const std::pair<uint32_t, unsigned> usarts[] = {{USART1, 37}, {USART2, 38}, {USART3, 39}};
    for (const auto& [base, irq] : usarts) {
        EXPECT_FALSE(mcu->nvic().irq_line(irq));
        // TXE is set after reset: with TXEIE the line rises.
        write(base + USART_CR1, CR1_UE | CR1_TE | CR1_TXEIE);
        EXPECT_TRUE(mcu->nvic().irq_line(irq)) << irq;
        // The lines raised in earlier rounds stay high, so just the higher numbers can be expected
        // low.
        for (unsigned other = 37; other <= 39; ++other)
            if (other > irq) EXPECT_FALSE(mcu->nvic().irq_line(other)) << other;
    }
}

TEST_F(Stm32f103Test, DebugPortOwnsItsPinsUntilSwjConfigReleasesThem) {
    // After reset: JTMS and JTDI pulled up, JTCK pulled down, JTDO floating,
    // NJTRST pulled up.
    EXPECT_NEAR(net("PA13").voltage(), 3.3, 1e-9);
    EXPECT_NEAR(net("PA14").voltage(), 0.0, 1e-9);
    EXPECT_NEAR(net("PA15").voltage(), 3.3, 1e-9);
    // Shows that the level comes from the weak internal pull and not from an output stage.
    EXPECT_NEAR(net("PA15").source_resistance(), NetSource::kInternalPullOhms, 1e-6);
    EXPECT_TRUE(net("PB3").floating());
    EXPECT_NEAR(net("PB4").voltage(), 3.3, 1e-9);

    write(RCC_APB2ENR, APB2_AFIO | APB2_IOPA | APB2_IOPB);
    configure(GPIOA, 15, kOutPushPull);  // ODR 0: low, once the pin is free
    configure(GPIOB, 3, kOutPushPull);
    EXPECT_NEAR(net("PA15").voltage(), 3.3, 1e-9) << "still JTDI";
    EXPECT_TRUE(net("PB3").floating()) << "still JTDO";

    write(AFIO_MAPR, 2u << 24);  // JTAG off, serial wire on
    // The settings written while the debug port held the pin were kept, and they take effect as
    // soon as it is free.
    EXPECT_NEAR(net("PA15").voltage(), 0.0, 1e-9);
    EXPECT_NEAR(net("PB3").voltage(), 0.0, 1e-9);
    EXPECT_TRUE(net("PB4").floating()) << "back to its GPIO reset state";
    EXPECT_NEAR(net("PA13").voltage(), 3.3, 1e-9) << "SWDIO stays";
    // Since the field reads as 0, changing another remap bit through set() would write 0 back into
    // it and give the pins to the full debug port again.
    EXPECT_EQ(read(AFIO_MAPR), 0u) << "SWJ_CFG is write-only";

    mcu->apply_reset(ResetKind::system);
    EXPECT_NEAR(net("PA15").voltage(), 3.3, 1e-9) << "a system reset gives the pins back to the debug port";
}

TEST_F(Stm32f103Test, AircrReachesTheResetHandler) {
    std::vector<ResetKind> requests;
    // The handler just records the requests, so the chip is not reset between the writes.
    mcu->on_reset_request([&](ResetKind kind) { requests.push_back(kind); });
    // The upper half must be 0x05FA for the write to count. Bit 2 then asks for a system reset and
    // bit 0 for a core reset; the third write has no key and must produce no request.
    write(SCB_AIRCR, 0x05FA0004);
    write(SCB_AIRCR, 0x05FA0001);
    write(SCB_AIRCR, 0x00000004);
    EXPECT_EQ(requests, (std::vector<ResetKind>{ResetKind::system, ResetKind::core}));
}

TEST_F(Stm32f103Test, SystemResetRestoresPeripheralsAndSetsTheSoftwareFlag) {
    // Moves the clock away from its reset state, so that 8 MHz afterwards proves the RCC was
    // reset.
    clock_72mhz();
    set(RCC_APB2ENR, APB2_IOPA);
    write(GPIOA + BSRR, 1u << 1);
    configure(GPIOA, 1, kOutPushPull);
    write(DBGMCU_CR, 0x7);
    write(NVIC_ISER0, 1u << 5);
    write(STK_CTRL, 0x5);
    mcu->apply_reset(ResetKind::system);
    // Flags add up: the power-on and pin flags are still there because RMVF was not written, and
    // the system reset adds its own.
    EXPECT_EQ(read(RCC_CSR), CSR_PORRSTF | CSR_PINRSTF | CSR_SFTRSTF);
    EXPECT_EQ(mcu->hclk_hz(), 8000000u);
    EXPECT_EQ(read(RCC_APB2ENR), 0u);
    EXPECT_TRUE(net("PA1").floating());
    EXPECT_EQ(read(DBGMCU_CR), 0x7u) << "DBGMCU_CR is reset by power-on only";
    EXPECT_EQ(read(NVIC_ISER0), 0u);
    EXPECT_EQ(read(STK_CTRL), 0u);

    mcu->apply_reset(ResetKind::power_on);
    // A power-on reset clears the software flag instead of adding to it.
    EXPECT_EQ(read(RCC_CSR), CSR_PORRSTF | CSR_PINRSTF);
    EXPECT_EQ(read(DBGMCU_CR), 0u);
}

TEST_F(Stm32f103Test, CoreResetLeavesPeripheralsAndFlags) {
    // With the flags cleared first, the 0 read after the reset shows that a core reset sets none
    // of its own.
    write(RCC_CSR, CSR_RMVF);  // what the hand-over to the bootloader does first
    set(RCC_APB2ENR, APB2_IOPA);
    write(GPIOA + BSRR, 1u << 1);
    configure(GPIOA, 1, kOutPushPull);
    write(NVIC_ISER0, 1u << 5);
    write(STK_CTRL, 0x5);
    mcu->apply_reset(ResetKind::core);
    EXPECT_EQ(read(RCC_CSR), 0u);
    EXPECT_NEAR(net("PA1").voltage(), 3.3, 1e-9);
    EXPECT_EQ(read(RCC_APB2ENR), APB2_IOPA);
    EXPECT_EQ(read(NVIC_ISER0), 0u) << "the NVIC belongs to the core";
    EXPECT_EQ(read(STK_CTRL), 0u);
}

TEST_F(Stm32f103Test, IdentificationRegisters) {
    uint32_t value = 0;
    // The size is a half-word in KiB; 256 is what a chip built without a configuration reports.
    ASSERT_TRUE(mcu->read(F_SIZE, 2, value));
    EXPECT_EQ(value, 256u);
    EXPECT_EQ(read(U_ID), 0x0668FF48u);
    EXPECT_EQ(read(U_ID + 4), 0x5056754Bu);
    EXPECT_EQ(read(U_ID + 8), 0x87193617u);
    // The address is inside the first word, 0x0668FF48, stored lowest byte first as 48 FF 68 06,
    // so offset 1 holds 0xFF.
    ASSERT_TRUE(mcu->read(U_ID + 1, 1, value));
    EXPECT_EQ(value, 0xFFu);
    // The helper expects the bus to accept the write: it is dropped without a fault.
    write(U_ID, 0);
    EXPECT_EQ(read(U_ID), 0x0668FF48u) << "system memory is read-only";
    EXPECT_EQ(read(DBGMCU_IDCODE), 0x10036414u);
    write(DBGMCU_CR, 0xFFFFFFFF);
    // Bits 0 to 2 and 5 to 20 can be written; the rest stay 0.
    EXPECT_EQ(read(DBGMCU_CR), 0x001FFFE7u);
}

TEST_F(Stm32f103Test, ConfiguredIdentityAndCrystal) {
    sim::Stm32f103Config config;
    config.flash_kib = 512;
    config.unique_id = {1, 2, 3};
    config.hse_hz = 12000000;
    Stm32f103 other(scheduler, [this](char port, unsigned pin) -> Net& {
        return *board_nets.at(std::string("P") + port + std::to_string(pin));
    }, config);
    uint32_t value = 0;
    ASSERT_TRUE(other.read(F_SIZE, 2, value));
    EXPECT_EQ(value, 512u);
    ASSERT_TRUE(other.read(U_ID + 8, 4, value));
    EXPECT_EQ(value, 3u);
    // Keeps the reset bits 0x83 of the internal oscillator and adds HSEON, bit 16.
    other.write(RCC_CR, 0x10083, 4);
    // Asks for the crystal before it has had time to start; the 3 ms below cover the start-up, and
    // without a PLL the system clock then equals the configured 12 MHz.
    other.write(RCC_CFGR, 1, 4);
    scheduler.advance_to(scheduler.now() + milliseconds(3));
    EXPECT_EQ(other.hclk_hz(), 12000000u);
}

TEST_F(Stm32f103Test, FlashWaitStatesAgainstTheSystemClock) {
    EXPECT_TRUE(mcu->flash_wait_states_ok()) << "8 MHz, zero wait states";
    // Prefetch on but still zero wait states. clock_72mhz() would not do here, as it raises the
    // wait states before speeding up.
    write(FLASH_ACR, 0x10);
    set(RCC_CR, 1u << 16);
    run_for(milliseconds(3));
    write(RCC_CFGR, (1u << 16) | (7u << 18));
    set(RCC_CR, 1u << 24);
    run_for(milliseconds(1));
    set(RCC_CFGR, 2);
    EXPECT_EQ(mcu->hclk_hz(), 72000000u);
    EXPECT_FALSE(mcu->flash_wait_states_ok()) << "72 MHz needs two wait states";
    write(FLASH_ACR, 0x12);
    // The answer follows the present register value and clock, so correcting the setting
    // afterwards is enough.
    EXPECT_TRUE(mcu->flash_wait_states_ok());
}

// The bus of a block follows from its address (RM0008 3.3): every row with
// an RCC enable bit sits on the bus that bit belongs to.
TEST(Stm32f103Table, EachRowsAddressLiesOnTheBusOfItsClockEnable) {
    for (const sim::ChipRow& row : sim::stm32f103_table()) {
        if (!row.clock_enable) continue;
        SCOPED_TRACE(row.name);
        const Stm32f103::BusOf bus = Stm32f103::bus_of(row.base);
        switch (row.clock_enable->bus) {
            case sim::Rcc::Bus::apb1: EXPECT_EQ(bus, Stm32f103::BusOf::apb1); break;
            case sim::Rcc::Bus::apb2: EXPECT_EQ(bus, Stm32f103::BusOf::apb2); break;
            case sim::Rcc::Bus::ahb: EXPECT_EQ(bus, Stm32f103::BusOf::ahb); break;
        }
    }
}

// Two PCLK cycles an APB transfer, less the core's own one, in HCLK cycles
// with each bus's divider (RCC_CFGR PPRE1, PPRE2); one on the AHB, none on
// the core's private bus.
TEST_F(Stm32f103Test, BusCyclesFollowTheBusAndItsDivider) {
    struct Case {
        uint32_t cfgr_prescalers;  // PPRE1 (10:8), PPRE2 (13:11)
        uint32_t apb1, apb2;
    } cases[] = {
        {0, 1, 1},                             // both undivided
        {4u << 8, 3, 1},                       // APB1 / 2
        {(5u << 8) | (6u << 11), 7, 15},       // APB1 / 4, APB2 / 8
    };
    const uint32_t usart2_sr = 0x40004400, usart1_sr = 0x40013800, rcc_cr = 0x40021000, syst_cvr = 0xE000E018;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cfgr_prescalers);
        write(RCC_CFGR, c.cfgr_prescalers);
        EXPECT_EQ(mcu->bus_cycles(usart2_sr), c.apb1);
        EXPECT_EQ(mcu->bus_cycles(usart1_sr), c.apb2);
        EXPECT_EQ(mcu->bus_cycles(rcc_cr), 1u);
        EXPECT_EQ(mcu->bus_cycles(syst_cvr), 0u);
    }
}

TEST_F(Stm32f103Test, SysTickFollowsTheCoreClock) {
    // 8 MHz HSI: 1000 HCLK ticks take 125 us.
    write(0xE000E014, 999);
    // A write to the current-value register clears the count, so the timer starts from the reload
    // value; 999 down to 0 makes 1000 ticks.
    write(0xE000E018, 0);
    // Enable, exception request and core clock as source. Without the middle bit the timer would
    // run but never become pending.
    write(STK_CTRL, 0x7);
    const Time start = scheduler.now();
    // One time unit short of the expiry, which pins the event down to the exact instant.
    scheduler.advance_to(start + sim::microseconds(125) - 1);
    EXPECT_FALSE(mcu->nvic().exception_pending(sim::Nvic::kSysTickException));
    scheduler.advance_to(start + sim::microseconds(125));
    EXPECT_TRUE(mcu->nvic().exception_pending(sim::Nvic::kSysTickException));
}

}  // namespace
