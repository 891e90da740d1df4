// RCC model against RM0008 chapter 7: reset values, oscillator ready flags
// in simulated time, the system clock switch, the clock tree, peripheral
// resets and the reset-cause flags.

#include "sim/mcu/rcc.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "model/fake_port.h"
#include "sim/mcu/chip_row.h"
#include "support/svd.h"

namespace {

using sim::microseconds;
using sim::milliseconds;
using sim::Rcc;
using sim::Scheduler;
using sim::Time;

// Register offsets and bits, RM0008 7.3.
constexpr uint32_t CR = 0x00, CFGR = 0x04, CIR = 0x08, APB2RSTR = 0x0C, APB1RSTR = 0x10, AHBENR = 0x14,
                   APB2ENR = 0x18, APB1ENR = 0x1C, BDCR = 0x20, CSR = 0x24;
constexpr uint32_t CR_HSION = 1u << 0, CR_HSIRDY = 1u << 1, CR_HSEON = 1u << 16, CR_HSERDY = 1u << 17,
                   CR_HSEBYP = 1u << 18, CR_PLLON = 1u << 24, CR_PLLRDY = 1u << 25;
constexpr uint32_t CFGR_SW_HSI = 0, CFGR_SW_HSE = 1, CFGR_SW_PLL = 2, CFGR_SWS_MASK = 3u << 2;
constexpr uint32_t CFGR_PLLSRC = 1u << 16, CFGR_PLLXTPRE = 1u << 17, CFGR_USBPRE = 1u << 22;
// The field holds the factor minus 2 in bits 21:18, so pllmul(9) is 7 << 18 and pllmul(16) is 14
// << 18. A factor below 2 would wrap round as unsigned and spill into the bits above the field.
constexpr uint32_t pllmul(unsigned factor) { return (factor - 2) << 18; }
constexpr uint32_t CFGR_HPRE_DIV2 = 8u << 4, CFGR_HPRE_DIV512 = 15u << 4;
constexpr uint32_t CFGR_PPRE1_DIV2 = 4u << 8, CFGR_PPRE1_DIV16 = 7u << 8, CFGR_PPRE2_DIV4 = 5u << 11;
constexpr uint32_t CFGR_ADCPRE_DIV6 = 2u << 14, CFGR_ADCPRE_DIV8 = 3u << 14;
constexpr uint32_t CIR_HSERDYF = 1u << 3, CIR_HSERDYIE = 1u << 11, CIR_HSERDYC = 1u << 19;
constexpr uint32_t CSR_LSION = 1u << 0, CSR_LSIRDY = 1u << 1, CSR_RMVF = 1u << 24, CSR_PINRSTF = 1u << 26,
                   CSR_PORRSTF = 1u << 27, CSR_SFTRSTF = 1u << 28, CSR_IWDGRSTF = 1u << 29,
                   CSR_WWDGRSTF = 1u << 30, CSR_LPWRRSTF = 1u << 31;
constexpr uint32_t BDCR_RTCSEL_LSE = 1u << 8, BDCR_RTCSEL_LSI = 2u << 8, BDCR_RTCSEL = 3u << 8;

// Shifts the status field down to bits 1:0 so that it compares directly with the CFGR_SW_ values:
// a CFGR of 0x8 gives 2, which is CFGR_SW_PLL.
uint32_t sws(uint32_t cfgr) { return (cfgr & CFGR_SWS_MASK) >> 2; }

// Drives one Rcc through its register interface in simulated time. Nothing that depends on a
// start-up delay happens until a test calls run_for, so a test can look at the state just before
// and just after an event.
class RccTest : public ::testing::Test {
protected:
    uint32_t read(uint32_t offset) { return rcc.read(offset, 4); }
    void write(uint32_t offset, uint32_t value) { rcc.write(offset, value, 4); }
    // Read-modify-write that can add bits but not clear them. On the SW field it gives the wanted
    // source only when the field holds 0: OR-ing PLL (2) onto HSE (1) would give 3, a value the
    // model refuses.
    void set(uint32_t offset, uint32_t bits) { write(offset, read(offset) | bits); }
    void run_for(Time duration) { scheduler.advance_to(scheduler.now() + duration); }

    // HSE on, PLL = HSE x 9, AHB /1, APB1 /2, APB2 /1, ADC /6, then the
    // switch to the PLL: the 72 MHz set-up from an 8 MHz crystal.
    void setup_72mhz() {
        set(CR, CR_HSEON);
        // Longer than the 2 ms HSE start-up, so the crystal is running before the PLL is turned
        // on.
        run_for(milliseconds(3));
        // Must come before PLLON, because the PLL source and factor are locked while the PLL is
        // on. The result is 8 MHz x 9 = 72 MHz, with APB1 at 36 MHz and the ADC at 72 / 6 = 12
        // MHz.
        write(CFGR, CFGR_PLLSRC | pllmul(9) | CFGR_PPRE1_DIV2 | CFGR_ADCPRE_DIV6);
        set(CR, CR_PLLON);
        // The PLL locks 200 us after its source runs. Waiting 300 us means the switch that follows
        // finds the PLL ready and takes effect at once.
        run_for(microseconds(300));
        set(CFGR, CFGR_SW_PLL);
    }

    // The changes of the RCC's interrupt line, as the chip sees them.
    struct LinePort : model_test::FakePort {
        // Keeps each reported level in call order and ignores the line number. A repeated or
        // needless call would appear as an extra entry, so comparing the whole vector checks the
        // number of calls as well as their levels.
        void set_interrupt(unsigned, bool asserted) override { changes.push_back(asserted); }
        std::vector<bool> changes;
    };

    // The scheduler and the port are declared before the Rcc because it is constructed with both;
    // they are also destroyed after it.
    Scheduler scheduler;
    LinePort port;
    // The last argument is the HSE frequency in Hz; it is what sysclk_hz() returns once the HSE is
    // the system clock.
    Rcc rcc{scheduler, port, 8000000};
};

TEST_F(RccTest, ResetValuesMatchTheSvd) {
    // The expected reset values come from the SVD device description rather than from constants in
    // this test. The pointer checks are ASSERTs because the lines after them dereference the
    // pointers.
    const svd::Device* device = svd::reference_device();
    ASSERT_NE(device, nullptr) << svd::reference().error;
    const svd::Peripheral* block = device->peripheral("RCC");
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->base_address, sim::stm32f103_row("RCC")->base);
    for (const char* name : {"CR", "CFGR", "CIR", "APB2RSTR", "APB1RSTR", "AHBENR", "APB2ENR", "APB1ENR", "BDCR", "CSR"}) {
        const svd::Register* reg = block->reg(name);
        ASSERT_NE(reg, nullptr) << name;
        EXPECT_EQ(read(reg->offset), reg->reset_value) << name;
    }
}

TEST_F(RccTest, HseReadyAfterStartUpTime) {
    set(CR, CR_HSEON);
    EXPECT_EQ(read(CR) & CR_HSERDY, 0u);
    // Stops one unit of Time short of 2 ms, so the two checks around the next step pin the
    // start-up delay exactly.
    run_for(milliseconds(2) - 1);
    EXPECT_EQ(read(CR) & CR_HSERDY, 0u);
    run_for(1);
    EXPECT_NE(read(CR) & CR_HSERDY, 0u);
    // Off again: the ready flag drops.
    write(CR, read(CR) & ~CR_HSEON);
    EXPECT_EQ(read(CR) & (CR_HSEON | CR_HSERDY), 0u);
}

TEST_F(RccTest, HseBypassWithACrystalNeverBecomesReadyAndIsFixedWhileHseRuns) {
    set(CR, CR_HSEBYP | CR_HSEON);
    // Five times the normal start-up time, so a clear flag here means that the HSE will not start
    // and not that it is merely late.
    run_for(milliseconds(10));
    EXPECT_EQ(read(CR) & CR_HSERDY, 0u);
    // HSEBYP can be changed only with the HSE off.
    write(CR, read(CR) & ~CR_HSEBYP);
    EXPECT_NE(read(CR) & CR_HSEBYP, 0u);
    // The HSE goes off in one write and the bypass in the next, so the bypass bit is no longer
    // locked when the second write arrives.
    write(CR, read(CR) & ~(CR_HSEON));
    write(CR, read(CR) & ~(CR_HSEBYP));
    EXPECT_EQ(read(CR) & CR_HSEBYP, 0u);
}

TEST_F(RccTest, PllLocksOnlyOnceItsSourceRuns) {
    // The source is chosen while the PLL is still off; after PLLON this write would leave the PLL
    // fields unchanged.
    write(CFGR, CFGR_PLLSRC | pllmul(9));
    set(CR, CR_HSEON | CR_PLLON);
    run_for(milliseconds(2) - 1);  // HSE not yet ready: no lock yet
    EXPECT_EQ(read(CR) & CR_PLLRDY, 0u);
    // The lock time counts from the moment the HSE is ready, not from PLLON. One unit completes
    // the HSE's 2 ms, then 200 us less one unit leaves the PLL just short of lock; the total to
    // lock is 2.2 ms.
    run_for(1 + microseconds(200) - 1);
    EXPECT_EQ(read(CR) & CR_PLLRDY, 0u);
    run_for(1);
    EXPECT_NE(read(CR) & CR_PLLRDY, 0u);
}

TEST_F(RccTest, PllConfigurationIsWritableOnlyWhilePllIsOff) {
    write(CFGR, pllmul(9));
    set(CR, CR_PLLON);
    // Mixes locked PLL fields with a free prescaler in one write, to show that the lock works
    // field by field and does not reject the write as a whole.
    write(CFGR, pllmul(4) | CFGR_PLLSRC | CFGR_PLLXTPRE | CFGR_PPRE1_DIV2);
    const uint32_t cfgr = read(CFGR);
    EXPECT_EQ(cfgr & (0xFu << 18), pllmul(9));
    EXPECT_EQ(cfgr & (CFGR_PLLSRC | CFGR_PLLXTPRE), 0u);
    EXPECT_EQ(cfgr & (7u << 8), CFGR_PPRE1_DIV2);  // the prescalers stay writable
    write(CR, read(CR) & ~CR_PLLON);
    write(CFGR, pllmul(4));
    EXPECT_EQ(read(CFGR) & (0xFu << 18), pllmul(4));
}

TEST_F(RccTest, SwitchStatusFollowsOnceTheSourceIsReady) {
    set(CR, CR_HSEON);
    write(CFGR, CFGR_SW_HSE);  // HSE not ready: the switch waits
    EXPECT_EQ(sws(read(CFGR)), CFGR_SW_HSI);
    EXPECT_EQ(rcc.sysclk_source(), Rcc::SysclkSource::hsi);
    // CFGR is not written again: the earlier request stays pending and completes by itself when
    // the HSE becomes ready.
    run_for(milliseconds(2));
    EXPECT_EQ(sws(read(CFGR)), CFGR_SW_HSE);
    EXPECT_EQ(rcc.sysclk_hz(), 8000000u);

    // SW = 11 is not allowed: nothing changes.
    write(CFGR, 3);
    EXPECT_EQ(sws(read(CFGR)), CFGR_SW_HSE);
    // Back to HSI, which is ready: at once.
    write(CFGR, CFGR_SW_HSI);
    EXPECT_EQ(sws(read(CFGR)), CFGR_SW_HSI);
}

TEST_F(RccTest, OscillatorsFeedingTheSystemClockCannotBeSwitchedOff) {
    setup_72mhz();
    ASSERT_EQ(rcc.sysclk_source(), Rcc::SysclkSource::pll);
    // Protection follows the chain of use: the PLL is kept because it is the system clock, and the
    // HSE because it feeds the PLL. The HSI feeds neither, so it stops and its ready flag drops
    // with it.
    write(CR, 0);  // try to stop everything
    const uint32_t cr = read(CR);
    EXPECT_NE(cr & CR_PLLON, 0u) << "PLL is the system clock";
    EXPECT_NE(cr & CR_HSEON, 0u) << "HSE feeds the PLL";
    EXPECT_EQ(cr & CR_HSION, 0u) << "HSI is not used";
    EXPECT_EQ(cr & CR_HSIRDY, 0u);
    EXPECT_EQ(rcc.hclk_hz(), 72000000u);

    // Fresh: HSI is the system clock and stays on.
    rcc.reset();
    write(CR, 0);
    EXPECT_NE(read(CR) & (CR_HSION | CR_HSIRDY), 0u);
}

// One clock configuration with the frequencies it must give, all in Hz. The cfgr value includes
// the final SW setting, and the hse and pll flags say which oscillators the test turns on first.
struct ClockCase {
    const char* name;
    uint32_t cfgr;           // with SW = PLL when PLL is used
    bool hse, pll;
    uint32_t sysclk, hclk, pclk1, pclk2, tim_apb1, tim_apb2, adc, usb;
};

class RccClockTree : public RccTest, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(RccClockTree, Frequencies) {
    const ClockCase& c = GetParam();
    if (c.hse) set(CR, CR_HSEON);
    run_for(milliseconds(3));
    // Written with SW cleared, so the system stays on the HSI while the PLL is set up and locks.
    // The later write of the full value then performs the switch; its PLL fields are locked by
    // then but already hold the same values.
    write(CFGR, c.cfgr & ~3u);
    if (c.pll) set(CR, CR_PLLON);
    run_for(microseconds(300));
    write(CFGR, c.cfgr);
    EXPECT_EQ(rcc.sysclk_hz(), c.sysclk);
    EXPECT_EQ(rcc.hclk_hz(), c.hclk);
    EXPECT_EQ(rcc.pclk1_hz(), c.pclk1);
    EXPECT_EQ(rcc.pclk2_hz(), c.pclk2);
    // A timer clock equals its bus clock when the APB prescaler is 1 and is twice the bus clock
    // otherwise: with APB1 at 72 / 2 = 36 MHz, its timers still run at 72 MHz.
    EXPECT_EQ(rcc.timer_clock_apb1_hz(), c.tim_apb1);
    EXPECT_EQ(rcc.timer_clock_apb2_hz(), c.tim_apb2);
    EXPECT_EQ(rcc.adcclk_hz(), c.adc);
    // Derived from the PLL, so it is 0 when the PLL is off. The PLL output is divided by 1.5
    // unless USBPRE is set: 72 MHz gives 48 MHz, while 64 MHz with USBPRE stays 64 MHz.
    EXPECT_EQ(rcc.usbclk_hz(), c.usb);
}

// Worked values: hsi_half_x16 is 8 / 2 x 16 = 64 MHz, with APB2 / 4 = 16 MHz and the ADC at 16 / 8
// = 2 MHz. hse_predivided_x9 is 8 / 2 x 9 = 36 MHz, halved to 18 MHz for the AHB, and APB1 / 16 =
// 1.125 MHz. hse_direct_ahb512 is 8 MHz / 512 = 15625 Hz; the ADC's default divider of 2 gives
// 7812.5, which integer division cuts to 7812.
INSTANTIATE_TEST_SUITE_P(
    Rcc, RccClockTree,
    ::testing::Values(
        ClockCase{"reset_hsi", 0, false, false, 8000000, 8000000, 8000000, 8000000, 8000000, 8000000, 4000000, 0},
        ClockCase{"hse_72mhz", CFGR_SW_PLL | CFGR_PLLSRC | pllmul(9) | CFGR_PPRE1_DIV2 | CFGR_ADCPRE_DIV6, true,
                  true, 72000000, 72000000, 36000000, 72000000, 72000000, 72000000, 12000000, 48000000},
        ClockCase{"hsi_half_x16", CFGR_SW_PLL | pllmul(16) | CFGR_USBPRE | CFGR_PPRE2_DIV4 | CFGR_ADCPRE_DIV8,
                  false, true, 64000000, 64000000, 64000000, 16000000, 64000000, 32000000, 2000000, 64000000},
        ClockCase{"hse_predivided_x9", CFGR_SW_PLL | CFGR_PLLSRC | CFGR_PLLXTPRE | pllmul(9) | CFGR_HPRE_DIV2 |
                                           CFGR_PPRE1_DIV16,
                  true, true, 36000000, 18000000, 1125000, 18000000, 2250000, 18000000, 9000000, 24000000},
        ClockCase{"hse_direct_ahb512", CFGR_SW_HSE | CFGR_HPRE_DIV512, true, false, 8000000, 15625, 15625, 15625,
                  15625, 15625, 7812, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RccTest, ClockListenersHearTheSwitch) {
    std::vector<uint32_t> seen;
    // The listener reads the clock from inside the callback, so the last value is right only if
    // the model updates its clock tree before it notifies.
    rcc.on_clock_change([&] { seen.push_back(rcc.hclk_hz()); });
    setup_72mhz();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 72000000u);
    // Writing the same configuration again changes no frequency.
    const size_t calls = seen.size();
    write(CFGR, read(CFGR));
    EXPECT_EQ(seen.size(), calls);
}

TEST_F(RccTest, ReadyInterruptOnlyWhenEnabledAndClearedByItsClearBit) {
    const std::vector<bool>& line = port.changes;
    // Without the enable, no flag.
    set(CR, CR_HSEON);
    run_for(milliseconds(3));
    EXPECT_EQ(read(CIR) & CIR_HSERDYF, 0u);
    // The HSE has to stop first, so that turning it on again produces a new ready event, this time
    // with the interrupt enabled.
    write(CR, read(CR) & ~CR_HSEON);

    write(CIR, CIR_HSERDYIE);
    set(CR, CR_HSEON);
    run_for(milliseconds(3));
    EXPECT_NE(read(CIR) & CIR_HSERDYF, 0u);
    ASSERT_EQ(line, std::vector<bool>{true});
    // The enable bit is repeated because the write replaces the stored enables. Without it the
    // line could fall because the interrupt was disabled, not because the flag was cleared.
    write(CIR, CIR_HSERDYIE | CIR_HSERDYC);
    EXPECT_EQ(read(CIR), CIR_HSERDYIE) << "the clear bit reads 0";
    EXPECT_EQ(line, (std::vector<bool>{true, false}));
}

TEST_F(RccTest, LsiReadyAfterStartUp) {
    write(CSR, CSR_LSION);
    EXPECT_EQ(read(CSR) & CSR_LSIRDY, 0u);
    run_for(microseconds(85));
    EXPECT_NE(read(CSR) & CSR_LSIRDY, 0u);
}

TEST_F(RccTest, ApbResetBitsReportEachNewlyAssertedPeripheral) {
    std::vector<std::pair<Rcc::Bus, unsigned>> resets;
    // Records each report in order. The expected list has three entries although five set bits are
    // written, because only a bit going from 0 to 1 is reported; within one write the lower bit
    // comes first.
    rcc.on_peripheral_reset([&](Rcc::Bus bus, unsigned bit) { resets.emplace_back(bus, bit); });
    write(APB2RSTR, (1u << 2) | (1u << 14));
    write(APB2RSTR, (1u << 2) | (1u << 14));  // held, not asserted again
    write(APB1RSTR, 1u << 17);
    EXPECT_TRUE(rcc.held_in_reset(Rcc::Bus::apb2, 2));
    EXPECT_TRUE(rcc.held_in_reset(Rcc::Bus::apb1, 17));
    const std::vector<std::pair<Rcc::Bus, unsigned>> expected{
        {Rcc::Bus::apb2, 2}, {Rcc::Bus::apb2, 14}, {Rcc::Bus::apb1, 17}};
    EXPECT_EQ(resets, expected);
    write(APB2RSTR, 0);
    EXPECT_FALSE(rcc.held_in_reset(Rcc::Bus::apb2, 2));
    // Reserved bits (bit 1 of APB2, the XL-density timers) do not exist.
    write(APB2RSTR, 0xFFFFFFFF);
    EXPECT_EQ(read(APB2RSTR), 0x0000FFFDu);
}

TEST_F(RccTest, EnableRegistersKeepOnlyImplementedBits) {
    write(APB2ENR, 0xFFFFFFFF);
    write(APB1ENR, 0xFFFFFFFF);
    write(AHBENR, 0xFFFFFFFF);
    EXPECT_EQ(read(APB2ENR), 0x0000FFFDu);
    EXPECT_EQ(read(APB1ENR), 0x3AFEC83Fu);
    EXPECT_EQ(read(AHBENR), 0x00000557u);
    // The model's own query agrees with the masked register: bit 1 was written as 1 but was not
    // kept, so it counts as disabled.
    EXPECT_TRUE(rcc.clock_enabled(Rcc::Bus::apb2, 14));
    EXPECT_FALSE(rcc.clock_enabled(Rcc::Bus::apb2, 1));
}

TEST_F(RccTest, NarrowWriteChangesOnlyItsBytes) {
    write(APB2ENR, 0x0000FFFD);
    // Offset + 1 addresses bits 15:8, so 0xFFFD becomes 0x00FD; the low byte must keep its value.
    rcc.write(APB2ENR + 1, 0x00, 1);  // clear bits 15:8 only
    EXPECT_EQ(read(APB2ENR), 0x000000FDu);
    EXPECT_EQ(rcc.read(APB2ENR, 1), 0xFDu);
}

// Since the power-on flags are cleared before the reset is applied, the flags listed are exactly
// those that this cause sets itself.
struct CauseCase {
    const char* name;
    Rcc::ResetCause cause;
    uint32_t flags;  // after RMVF and then the reset
};

class RccResetCause : public RccTest, public ::testing::WithParamInterface<CauseCase> {};

TEST_P(RccResetCause, SetsItsFlagsAndRmvfClearsThem) {
    const CauseCase& c = GetParam();
    EXPECT_EQ(read(CSR), CSR_PORRSTF | CSR_PINRSTF) << "power-on state";
    write(CSR, CSR_RMVF);
    EXPECT_EQ(read(CSR), 0u) << "RMVF clears the flags and reads 0";
    rcc.apply_reset(c.cause);
    EXPECT_EQ(read(CSR), c.flags);
    write(CSR, CSR_RMVF);
    // The mask covers bits 31:26, the six reset-cause flags.
    EXPECT_EQ(read(CSR) & 0xFC000000u, 0u);
}

// Every case also expects PINRSTF, so that flag alone identifies a pin reset and the other causes
// are told apart by their second flag.
INSTANTIATE_TEST_SUITE_P(
    Rcc, RccResetCause,
    ::testing::Values(CauseCase{"power_on", Rcc::ResetCause::power_on, CSR_PORRSTF | CSR_PINRSTF},
                      CauseCase{"pin", Rcc::ResetCause::pin, CSR_PINRSTF},
                      CauseCase{"software", Rcc::ResetCause::software, CSR_SFTRSTF | CSR_PINRSTF},
                      CauseCase{"iwdg", Rcc::ResetCause::independent_watchdog, CSR_IWDGRSTF | CSR_PINRSTF},
                      CauseCase{"wwdg", Rcc::ResetCause::window_watchdog, CSR_WWDGRSTF | CSR_PINRSTF},
                      CauseCase{"low_power", Rcc::ResetCause::low_power, CSR_LPWRRSTF | CSR_PINRSTF}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RccTest, SystemResetKeepsFlagsAndBackupDomainPowerOnClearsThem) {
    setup_72mhz();
    write(APB2ENR, 1u << 2);
    write(BDCR, BDCR_RTCSEL_LSI);
    write(CSR, CSR_LSION);
    rcc.apply_reset(Rcc::ResetCause::software);
    // Flags accumulate until RMVF; the power-on ones are still there.
    EXPECT_EQ(read(CSR), CSR_PORRSTF | CSR_PINRSTF | CSR_SFTRSTF);
    // HSION and HSIRDY in bits 1:0 plus bit 7. The exact CSR comparison above also shows that
    // LSION was cleared by the system reset, while the cause flags stayed.
    EXPECT_EQ(read(CR), 0x83u);
    EXPECT_EQ(read(CFGR), 0u);
    EXPECT_EQ(read(APB2ENR), 0u);
    EXPECT_EQ(rcc.hclk_hz(), 8000000u);
    EXPECT_EQ(read(BDCR), BDCR_RTCSEL_LSI) << "backup domain survives a system reset";
    // The RTC clock source is chosen once per backup-domain reset.
    write(BDCR, BDCR_RTCSEL_LSE);
    // RTCSEL already holds a non-zero choice, so the second write leaves it alone.
    EXPECT_EQ(read(BDCR) & BDCR_RTCSEL, BDCR_RTCSEL_LSI);

    rcc.apply_reset(Rcc::ResetCause::power_on);
    // The software flag from before is gone: a power-on reset replaces the collected flags instead
    // of adding to them.
    EXPECT_EQ(read(CSR), CSR_PORRSTF | CSR_PINRSTF);
    EXPECT_EQ(read(BDCR), 0u);
}

TEST_F(RccTest, PendingStartUpIsForgottenByReset) {
    set(CR, CR_HSEON);
    // The HSE's ready event is still due at 2 ms. If the reset left it scheduled, it would set
    // HSERDY during the 5 ms that follow.
    rcc.reset();
    run_for(milliseconds(5));
    EXPECT_EQ(read(CR) & (CR_HSEON | CR_HSERDY), 0u);
}

}  // namespace
