// The micro-controller composite: the bus map against the SVD, bus faults,
// clock gating and peripheral resets, the USART pin routing under AFIO
// remaps, their kernel clocks and interrupt lines, the debug port's pins,
// resets, and the identification registers.

#include "sim/mcu/stm32f103.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/net_log.h"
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
constexpr uint32_t APB2_AFIO = 1u << 0, APB2_IOPA = 1u << 2, APB2_IOPB = 1u << 3, APB2_IOPC = 1u << 4,
                   APB2_USART1 = 1u << 14;
constexpr uint32_t APB1_USART2 = 1u << 17, APB1_USART3 = 1u << 18;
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

constexpr uint32_t kOutPushPull = 0x2, kAfPushPull = 0xB;

class Stm32f103Test : public ::testing::Test {
protected:
    Stm32f103Test() {
        for (char port : {'A', 'B', 'C', 'D'})
            for (unsigned n = 0; n < (port == 'D' ? 3u : 16u); ++n) {
                const std::string name = std::string("P") + port + std::to_string(n);
                board_nets[name] = std::make_unique<Net>(name);
            }
        mcu = std::make_unique<Stm32f103>(scheduler, [this](char port, unsigned pin) -> Net& {
            asked.push_back(std::string("P") + port + std::to_string(pin));
            return *board_nets.at(std::string("P") + port + std::to_string(pin));
        });
    }

    uint32_t read(uint32_t address) {
        uint32_t value = 0;
        EXPECT_TRUE(mcu->read(address, 4, value)) << std::hex << address;
        return value;
    }
    void write(uint32_t address, uint32_t value) { EXPECT_TRUE(mcu->write(address, value, 4)) << std::hex << address; }
    void set(uint32_t address, uint32_t bits) { write(address, read(address) | bits); }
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
        run_for(milliseconds(3));
        write(FLASH_ACR, 0x12);  // prefetch on, two wait states
        write(RCC_CFGR, (1u << 16) | (7u << 18) | (4u << 8) | (2u << 14));
        set(RCC_CR, 1u << 24);
        run_for(milliseconds(1));
        set(RCC_CFGR, 2);
        ASSERT_EQ(mcu->hclk_hz(), 72000000u);
    }

    Scheduler scheduler;
    std::map<std::string, std::unique_ptr<Net>> board_nets;
    std::vector<std::string> asked;
    std::unique_ptr<Stm32f103> mcu;
};

TEST_F(Stm32f103Test, AsksTheBoardOnlyForThePackagePins) {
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
    EXPECT_EQ(read(dbg->base_address) & 0xFFF, 0x414u);
    const svd::Peripheral* scb = device->peripheral("SCB");
    ASSERT_NE(scb, nullptr);
    EXPECT_EQ(read(scb->base_address), 0x411FC231u) << "CPUID at the SCB base";
}

TEST_F(Stm32f103Test, NothingMappedIsABusFault) {
    // PWR, SPI1, DMA1, the USB OTG space, DWT, the bootloader ROM, past the
    // end of the SCB, between RCC and FLASH.
    for (uint32_t address : {0x40007000u, 0x40013000u, 0x40020000u, 0x50000000u, 0xE0001000u, 0x1FFFF000u,
                             0xE000ED40u, 0x40021400u, 0x00000000u, 0xFFFFFFFCu}) {
        uint32_t value = 0;
        EXPECT_FALSE(mcu->read(address, 4, value)) << std::hex << address;
        EXPECT_FALSE(mcu->write(address, 0, 4)) << std::hex << address;
    }
    // A word access running past the end of a block.
    uint32_t value = 0;
    EXPECT_FALSE(mcu->read(0x1FFFF7F2, 4, value));
    EXPECT_TRUE(mcu->read(0x1FFFF7F2, 2, value));
}

TEST_F(Stm32f103Test, ClockGatedBlockReadsZeroAndIgnoresWrites) {
    write(GPIOA + ODR, 0xFFFF);
    configure(GPIOA, 0, kOutPushPull);
    EXPECT_TRUE(net("PA0").floating()) << "write ignored without the clock";
    set(RCC_APB2ENR, APB2_IOPA);
    EXPECT_EQ(read(GPIOA + ODR), 0u);
    EXPECT_EQ(read(GPIOA + CRL), 0x44444444u);
    write(GPIOA + ODR, 0x5);
    configure(GPIOA, 0, kOutPushPull);
    EXPECT_NEAR(net("PA0").voltage(), 3.3, 1e-9);
    write(RCC_APB2ENR, 0);
    EXPECT_EQ(read(GPIOA + ODR), 0u);
    EXPECT_EQ(read(GPIOA + CRL), 0u);
    EXPECT_NEAR(net("PA0").voltage(), 3.3, 1e-9) << "the port keeps its state";
    set(RCC_APB2ENR, APB2_IOPA);
    EXPECT_EQ(read(GPIOA + ODR), 0x5u);
}

TEST_F(Stm32f103Test, ApbResetPutsAPeripheralBackAndHoldsIt) {
    set(RCC_APB2ENR, APB2_IOPB);
    write(GPIOB + BSRR, 1u << 0);
    configure(GPIOB, 0, kOutPushPull);
    ASSERT_NEAR(net("PB0").voltage(), 3.3, 1e-9);
    write(RCC_APB2RSTR, 1u << 3);  // IOPBRST
    EXPECT_TRUE(net("PB0").floating());
    EXPECT_EQ(read(GPIOB + CRL), 0x44444444u);
    EXPECT_EQ(read(GPIOB + ODR), 0u);
    write(GPIOB + ODR, 0xFF);
    EXPECT_EQ(read(GPIOB + ODR), 0u) << "held in reset";
    write(RCC_APB2RSTR, 0);
    write(GPIOB + ODR, 0xFF);
    EXPECT_EQ(read(GPIOB + ODR), 0xFFu);
}

struct RouteCase {
    const char* name;
    uint32_t mapr;
    const char* tx;                    // the pin that shows TX's idle high
    std::vector<const char*> others;   // TX pins of the other mappings, low
};

class Stm32f103UsartRoutes : public Stm32f103Test, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(Stm32f103UsartRoutes, TransmitIdleLevelReachesTheRemappedPin) {
    const RouteCase& c = GetParam();
    write(RCC_APB2ENR, APB2_AFIO | APB2_IOPA | APB2_IOPB | APB2_IOPC);
    write(AFIO_MAPR, c.mapr);
    // Every candidate pin as an alternate-function push-pull output.
    auto port_of = [](const char* pin) { return pin[1] == 'A' ? GPIOA : pin[1] == 'B' ? GPIOB : GPIOC; };
    std::vector<const char*> all = c.others;
    all.push_back(c.tx);
    for (const char* pin : all) configure(port_of(pin), static_cast<unsigned>(std::stoi(pin + 2)), kAfPushPull);
    EXPECT_NEAR(net(c.tx).voltage(), 3.3, 1e-9) << c.tx;
    for (const char* pin : c.others) EXPECT_NEAR(net(pin).voltage(), 0.0, 1e-9) << pin;
}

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
    mcu->gpio('B').set_alternate_output(6, true, &other_peripheral);
    write(AFIO_MAPR, 0);
    EXPECT_NEAR(net("PA9").voltage(), 3.3, 1e-9);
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
    const Line lines[] = {{USART1, "PA9", 1e6 / 115200}, {USART2, "PA2", 2e6 / 115200}, {USART3, "PB10", 2e6 / 115200}};
    std::vector<std::unique_ptr<wirrow_test::NetLog>> logs;
    for (const Line& line : lines) {
        logs.push_back(std::make_unique<wirrow_test::NetLog>(net(line.pin), scheduler));
        write(line.base + USART_BRR, 0x271);
        write(line.base + USART_CR1, CR1_UE | CR1_TE);
        write(line.base + USART_DR, 0x55);
    }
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
    EXPECT_NEAR(net("PA15").source_resistance(), NetSource::kInternalPullOhms, 1e-6);
    EXPECT_TRUE(net("PB3").floating());
    EXPECT_NEAR(net("PB4").voltage(), 3.3, 1e-9);

    write(RCC_APB2ENR, APB2_AFIO | APB2_IOPA | APB2_IOPB);
    configure(GPIOA, 15, kOutPushPull);  // ODR 0: low, once the pin is free
    configure(GPIOB, 3, kOutPushPull);
    EXPECT_NEAR(net("PA15").voltage(), 3.3, 1e-9) << "still JTDI";
    EXPECT_TRUE(net("PB3").floating()) << "still JTDO";

    write(AFIO_MAPR, 2u << 24);  // JTAG off, serial wire on
    EXPECT_NEAR(net("PA15").voltage(), 0.0, 1e-9);
    EXPECT_NEAR(net("PB3").voltage(), 0.0, 1e-9);
    EXPECT_TRUE(net("PB4").floating()) << "back to its GPIO reset state";
    EXPECT_NEAR(net("PA13").voltage(), 3.3, 1e-9) << "SWDIO stays";
    EXPECT_EQ(read(AFIO_MAPR), 0u) << "SWJ_CFG is write-only";

    mcu->apply_reset(ResetKind::system);
    EXPECT_NEAR(net("PA15").voltage(), 3.3, 1e-9) << "a system reset gives the pins back to the debug port";
}

TEST_F(Stm32f103Test, AircrReachesTheResetHandler) {
    std::vector<ResetKind> requests;
    mcu->on_reset_request([&](ResetKind kind) { requests.push_back(kind); });
    write(SCB_AIRCR, 0x05FA0004);
    write(SCB_AIRCR, 0x05FA0001);
    write(SCB_AIRCR, 0x00000004);
    EXPECT_EQ(requests, (std::vector<ResetKind>{ResetKind::system, ResetKind::core}));
}

TEST_F(Stm32f103Test, SystemResetRestoresPeripheralsAndSetsTheSoftwareFlag) {
    clock_72mhz();
    set(RCC_APB2ENR, APB2_IOPA);
    write(GPIOA + BSRR, 1u << 1);
    configure(GPIOA, 1, kOutPushPull);
    write(DBGMCU_CR, 0x7);
    write(NVIC_ISER0, 1u << 5);
    write(STK_CTRL, 0x5);
    mcu->apply_reset(ResetKind::system);
    EXPECT_EQ(read(RCC_CSR), CSR_PORRSTF | CSR_PINRSTF | CSR_SFTRSTF);
    EXPECT_EQ(mcu->hclk_hz(), 8000000u);
    EXPECT_EQ(read(RCC_APB2ENR), 0u);
    EXPECT_TRUE(net("PA1").floating());
    EXPECT_EQ(read(DBGMCU_CR), 0x7u) << "DBGMCU_CR is reset by power-on only";
    EXPECT_EQ(read(NVIC_ISER0), 0u);
    EXPECT_EQ(read(STK_CTRL), 0u);

    mcu->apply_reset(ResetKind::power_on);
    EXPECT_EQ(read(RCC_CSR), CSR_PORRSTF | CSR_PINRSTF);
    EXPECT_EQ(read(DBGMCU_CR), 0u);
}

TEST_F(Stm32f103Test, CoreResetLeavesPeripheralsAndFlags) {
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
    ASSERT_TRUE(mcu->read(F_SIZE, 2, value));
    EXPECT_EQ(value, 256u);
    EXPECT_EQ(read(U_ID), 0x0668FF48u);
    EXPECT_EQ(read(U_ID + 4), 0x5056754Bu);
    EXPECT_EQ(read(U_ID + 8), 0x87193617u);
    ASSERT_TRUE(mcu->read(U_ID + 1, 1, value));
    EXPECT_EQ(value, 0xFFu);
    write(U_ID, 0);
    EXPECT_EQ(read(U_ID), 0x0668FF48u) << "system memory is read-only";
    EXPECT_EQ(read(DBGMCU_IDCODE), 0x10036414u);
    write(DBGMCU_CR, 0xFFFFFFFF);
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
    other.write(RCC_CR, 0x10083, 4);
    other.write(RCC_CFGR, 1, 4);
    scheduler.advance_to(scheduler.now() + milliseconds(3));
    EXPECT_EQ(other.hclk_hz(), 12000000u);
}

TEST_F(Stm32f103Test, FlashWaitStatesAgainstTheSystemClock) {
    EXPECT_TRUE(mcu->flash_wait_states_ok()) << "8 MHz, zero wait states";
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
    EXPECT_TRUE(mcu->flash_wait_states_ok());
}

TEST_F(Stm32f103Test, SysTickFollowsTheCoreClock) {
    // 8 MHz HSI: 1000 HCLK ticks take 125 us.
    write(0xE000E014, 999);
    write(0xE000E018, 0);
    write(STK_CTRL, 0x7);
    const Time start = scheduler.now();
    scheduler.advance_to(start + sim::microseconds(125) - 1);
    EXPECT_FALSE(mcu->nvic().exception_pending(sim::Nvic::kSysTickException));
    scheduler.advance_to(start + sim::microseconds(125));
    EXPECT_TRUE(mcu->nvic().exception_pending(sim::Nvic::kSysTickException));
}

}  // namespace
