// Every base address, register address, bit and field position that the
// platform headers define, checked against the vendor's register description
// (reference/STM32F103.svd). What that file lacks is checked against the
// values RM0008 and PM0056 state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/adc.h"
#include "platform/dac.h"
#include "platform/dbgmcu.h"
#include "platform/desig.h"
#include "platform/dwt.h"
#include "platform/flash.h"
#include "platform/gpio.h"
#include "platform/memorymap.h"
#include "platform/nvic.h"
#include "platform/rcc.h"
#include "platform/scb.h"
#include "platform/st_usbfs.h"
#include "platform/systick.h"
#include "platform/timer.h"
#include "platform/i2c.h"
#include "platform/spi.h"
#include "platform/usart.h"
#include "svd_lookup.h"

namespace {

using svd_lookup::address;
using svd_lookup::field;
using svd_lookup::peripheral;

// Pairs a base address from the headers with the peripheral's name in the SVD. The two names can
// differ: SYS_TICK_BASE is looked up as STK, DBGMCU_BASE as DBG and USB_DEV_FS_BASE as USB.
struct BaseCase {
    // Used in the failure message alone; it has to be kept in step with the value beside it by
    // hand.
    const char* constant;
    uint32_t value;
    const char* peripheral;
};

// Both spellings of an instance, such as USART1_BASE and USART1, have their own row, because a
// mistake in one need not show in the other. A new base address needs a row here to be covered.
TEST(Layout, BaseAddresses) {
    const BaseCase cases[] = {
        {"TIM2_BASE", TIM2_BASE, "TIM2"},
        {"SPI2_BASE", SPI2_BASE, "SPI2"},
        {"USART2_BASE", USART2_BASE, "USART2"},
        {"USART3_BASE", USART3_BASE, "USART3"},
        {"I2C1_BASE", I2C1_BASE, "I2C1"},
        {"I2C2_BASE", I2C2_BASE, "I2C2"},
        {"USB_DEV_FS_BASE", USB_DEV_FS_BASE, "USB"},
        {"PWR_BASE", PWR_BASE, "PWR"},
        {"DAC_BASE", DAC_BASE, "DAC"},
        {"AFIO_BASE", AFIO_BASE, "AFIO"},
        {"GPIO_PORT_A_BASE", GPIO_PORT_A_BASE, "GPIOA"},
        {"GPIO_PORT_B_BASE", GPIO_PORT_B_BASE, "GPIOB"},
        {"GPIO_PORT_C_BASE", GPIO_PORT_C_BASE, "GPIOC"},
        {"GPIO_PORT_D_BASE", GPIO_PORT_D_BASE, "GPIOD"},
        {"GPIOA", GPIOA, "GPIOA"},
        {"GPIOB", GPIOB, "GPIOB"},
        {"GPIOC", GPIOC, "GPIOC"},
        {"GPIOD", GPIOD, "GPIOD"},
        {"ADC1_BASE", ADC1_BASE, "ADC1"},
        {"TIM1_BASE", TIM1_BASE, "TIM1"},
        {"USART1_BASE", USART1_BASE, "USART1"},
        {"USART1", USART1, "USART1"},
        {"I2C1", I2C1, "I2C1"},
        {"I2C2", I2C2, "I2C2"},
        {"USART2", USART2, "USART2"},
        {"USART3", USART3, "USART3"},
        {"RCC_BASE", RCC_BASE, "RCC"},
        {"FLASH_MEM_INTERFACE_BASE", FLASH_MEM_INTERFACE_BASE, "FLASH"},
        {"SYS_TICK_BASE", SYS_TICK_BASE, "STK"},
        {"NVIC_BASE", NVIC_BASE, "NVIC"},
        {"SCB_BASE", SCB_BASE, "SCB"},
        {"DBGMCU_BASE", DBGMCU_BASE, "DBG"},
        {"ADC1", ADC1, "ADC1"},
        {"TIM1", TIM1, "TIM1"},
        {"TIM2", TIM2, "TIM2"},
        {"SPI2", SPI2, "SPI2"},
    };
    // EXPECT rather than ASSERT lets one run report all wrong addresses instead of stopping at the
    // first.
    for (const BaseCase& c : cases)
        EXPECT_EQ(c.value, peripheral(c.peripheral).base_address) << c.constant << " vs " << c.peripheral;
}

// Uses std::string where BaseCase has plain pointers, because register_cases() builds many of the
// labels at run time and the rows outlive the temporaries they are made from.
struct RegisterCase {
    std::string constant;
    uint32_t address;
    std::string peripheral;
    // The register's name as the SVD spells it, which is not always the header's: STK_CSR is CTRL
    // there, STK_RVR is LOAD_ and STK_CVR is VAL.
    std::string reg;
};

// Builds the table in two stages. Registers that exist once are listed by hand; those reached
// through an address helper are added by pairing each instance with each helper, so four ports and
// seven helpers yield 28 rows. RegisterAddresses then checks both kinds in the same way.
std::vector<RegisterCase> register_cases() {
    // These rows call macros or functions with a fixed instance where one instance is enough, as
    // with ADC1. RCR and BDTR are listed here for TIM1 rather than in the timer table below, since
    // that table is also applied to TIM2, which lacks them.
    std::vector<RegisterCase> cases = {
        {"RCC_CR", RCC_CR, "RCC", "CR"},
        {"RCC_CFGR", RCC_CFGR, "RCC", "CFGR"},
        {"RCC_CIR", RCC_CIR, "RCC", "CIR"},
        {"RCC_APB2RSTR", RCC_APB2RSTR, "RCC", "APB2RSTR"},
        {"RCC_APB1RSTR", RCC_APB1RSTR, "RCC", "APB1RSTR"},
        {"RCC_AHBENR", RCC_AHBENR, "RCC", "AHBENR"},
        {"RCC_APB2ENR", RCC_APB2ENR, "RCC", "APB2ENR"},
        {"RCC_APB1ENR", RCC_APB1ENR, "RCC", "APB1ENR"},
        {"RCC_BDCR", RCC_BDCR, "RCC", "BDCR"},
        {"RCC_CSR", RCC_CSR, "RCC", "CSR"},
        {"FLASH_ACR", FLASH_ACR, "FLASH", "ACR"},
        {"AFIO_MAPR", AFIO_MAPR, "AFIO", "MAPR"},
        {"STK_CSR", STK_CSR, "STK", "CTRL"},
        {"STK_RVR", STK_RVR, "STK", "LOAD_"},
        {"STK_CVR", STK_CVR, "STK", "VAL"},
        {"STK_CALIB", STK_CALIB, "STK", "CALIB"},
        {"NVIC_ISER(0)", NVIC_ISER(0), "NVIC", "ISER0"},
        {"NVIC_ISER(1)", NVIC_ISER(1), "NVIC", "ISER1"},
        {"NVIC_ICER(0)", NVIC_ICER(0), "NVIC", "ICER0"},
        {"NVIC_ICER(1)", NVIC_ICER(1), "NVIC", "ICER1"},
        {"SCB_CPUID", SCB_CPUID, "SCB", "CPUID"},
        {"SCB_VTOR", SCB_VTOR, "SCB", "VTOR"},
        {"SCB_AIRCR", SCB_AIRCR, "SCB", "AIRCR"},
        {"SCB_CCR", SCB_CCR, "SCB", "CCR"},
        {"DBGMCU_IDCODE", DBGMCU_IDCODE, "DBG", "IDCODE"},
        {"DBGMCU_CR", DBGMCU_CR, "DBG", "CR"},
        {"ADC_SR", ADC_SR(ADC1), "ADC1", "SR"},
        {"ADC_CR1", ADC_CR1(ADC1), "ADC1", "CR1"},
        {"ADC_CR2", ADC_CR2(ADC1), "ADC1", "CR2"},
        {"ADC_SMPR1", ADC_SMPR1(ADC1), "ADC1", "SMPR1"},
        {"ADC_SMPR2", ADC_SMPR2(ADC1), "ADC1", "SMPR2"},
        {"ADC_HTR", ADC_HTR(ADC1), "ADC1", "HTR"},
        {"ADC_LTR", ADC_LTR(ADC1), "ADC1", "LTR"},
        {"ADC_SQR1", ADC_SQR1(ADC1), "ADC1", "SQR1"},
        {"ADC_SQR2", ADC_SQR2(ADC1), "ADC1", "SQR2"},
        {"ADC_SQR3", ADC_SQR3(ADC1), "ADC1", "SQR3"},
        {"ADC_JSQR", ADC_JSQR(ADC1), "ADC1", "JSQR"},
        {"ADC_DR", ADC_DR(ADC1), "ADC1", "DR"},
        {"DAC_CR", DAC_CR, "DAC", "CR"},
        {"DAC_SWTRIGR", DAC_SWTRIGR, "DAC", "SWTRIGR"},
        {"DAC_DHR12R1", DAC_DHR12R1, "DAC", "DHR12R1"},
        {"DAC_DHR12L1", DAC_DHR12L1, "DAC", "DHR12L1"},
        {"DAC_DHR8R1", DAC_DHR8R1, "DAC", "DHR8R1"},
        {"DAC_DHR12R2", DAC_DHR12R2, "DAC", "DHR12R2"},
        {"DAC_DHR12L2", DAC_DHR12L2, "DAC", "DHR12L2"},
        {"DAC_DHR8R2", DAC_DHR8R2, "DAC", "DHR8R2"},
        {"DAC_DHR12RD", DAC_DHR12RD, "DAC", "DHR12RD"},
        {"DAC_DHR12LD", DAC_DHR12LD, "DAC", "DHR12LD"},
        {"DAC_DHR8RD", DAC_DHR8RD, "DAC", "DHR8RD"},
        {"DAC_DOR1", DAC_DOR1, "DAC", "DOR1"},
        {"DAC_DOR2", DAC_DOR2, "DAC", "DOR2"},
        // Registers of the advanced timer only.
        {"TIM_RCR(TIM1)", TIM_RCR(TIM1), "TIM1", "RCR"},
        {"TIM_BDTR(TIM1)", TIM_BDTR(TIM1), "TIM1", "BDTR"},
    };
    // The per-instance address helpers, for every instance (the derived
    // peripherals of the SVD inherit their registers from the first).
    const struct {
        uint32_t port;
        const char* name;
    } ports[] = {{GPIOA, "GPIOA"}, {GPIOB, "GPIOB"}, {GPIOC, "GPIOC"}, {GPIOD, "GPIOD"}};
    const struct {
        // A pointer to function means that GPIO_CRL and its siblings must stay real functions
        // taking the port base and returning an address. If one became a function-like macro, its
        // bare name in this table would no longer compile.
        uint32_t (*helper)(uint32_t);
        const char* name;
    } gpio_registers[] = {{GPIO_CRL, "CRL"},   {GPIO_CRH, "CRH"}, {GPIO_IDR, "IDR"},  {GPIO_ODR, "ODR"},
                          {GPIO_BSRR, "BSRR"}, {GPIO_BRR, "BRR"}, {GPIO_LCKR, "LCKR"}};
    // The label is put together to read like the source, for example "GPIO_CRL(GPIOA)", so a
    // failure names both the helper and the instance. The name in the table serves as label and as
    // SVD register name, so it has to match the SVD's spelling exactly.
    for (const auto& p : ports)
        for (const auto& r : gpio_registers)
            cases.push_back({std::string("GPIO_") + r.name + "(" + p.name + ")", r.helper(p.port), p.name, r.name});

    const struct {
        uint32_t usart;
        const char* name;
    } usarts[] = {{USART1, "USART1"}, {USART2, "USART2"}, {USART3, "USART3"}};
    const struct {
        uint32_t (*helper)(uint32_t);
        const char* name;
    } usart_registers[] = {{USART_SR, "SR"},   {USART_DR, "DR"},   {USART_BRR, "BRR"},  {USART_CR1, "CR1"},
                           {USART_CR2, "CR2"}, {USART_CR3, "CR3"}, {USART_GTPR, "GTPR"}};
    // Three instances and seven helpers give 21 rows. Checking all three USARTs shows that the
    // helper really uses its argument: one that always returned a USART1 address would pass for
    // USART1 and fail for the other two.
    for (const auto& u : usarts)
        for (const auto& r : usart_registers)
            cases.push_back({std::string("USART_") + r.name + "(" + u.name + ")", r.helper(u.usart), u.name, r.name});

    const struct {
        uint32_t timer;
        const char* name;
    } timers[] = {{TIM1, "TIM1"}, {TIM2, "TIM2"}};
    // The capture/compare mode registers are named by their output view.
    const struct {
        uint32_t (*helper)(uint32_t);
        const char* name;
        // Separate from the label because the SVD describes CCMR1 and CCMR2 twice at one address,
        // as an output and as an input view. The label stays "TIM_CCMR1(TIM1)" while the lookup
        // asks for CCMR1_Output.
        const char* svd_name;
    } timer_registers[] = {{TIM_CR1, "CR1", "CR1"},     {TIM_CR2, "CR2", "CR2"},
                           {TIM_SMCR, "SMCR", "SMCR"},  {TIM_DIER, "DIER", "DIER"},
                           {TIM_SR, "SR", "SR"},        {TIM_EGR, "EGR", "EGR"},
                           {TIM_CCMR1, "CCMR1", "CCMR1_Output"}, {TIM_CCMR2, "CCMR2", "CCMR2_Output"},
                           {TIM_CCER, "CCER", "CCER"},  {TIM_CNT, "CNT", "CNT"},
                           {TIM_PSC, "PSC", "PSC"},     {TIM_ARR, "ARR", "ARR"},
                           {TIM_CCR1, "CCR1", "CCR1"},  {TIM_CCR2, "CCR2", "CCR2"},
                           {TIM_CCR3, "CCR3", "CCR3"},  {TIM_CCR4, "CCR4", "CCR4"}};
    // Every helper in the table is tried on both TIM1 and TIM2, so a register may be added here
    // only if both timers have it. One found on the advanced timer alone belongs in the fixed rows
    // above.
    for (const auto& t : timers)
        for (const auto& r : timer_registers)
            cases.push_back({std::string("TIM_") + r.name + "(" + t.name + ")", r.helper(t.timer), t.name, r.svd_name});

    const struct {
        uint32_t i2c;
        const char* name;
    } i2cs[] = {{I2C1, "I2C1"}, {I2C2, "I2C2"}};
    const struct {
        uint32_t (*helper)(uint32_t);
        const char* name;
    } i2c_registers[] = {{I2C_CR1, "CR1"}, {I2C_CR2, "CR2"}, {I2C_OAR1, "OAR1"}, {I2C_OAR2, "OAR2"},
                         {I2C_DR, "DR"},   {I2C_SR1, "SR1"}, {I2C_SR2, "SR2"},   {I2C_CCR, "CCR"},
                         {I2C_TRISE, "TRISE"}};
    // Two instances times nine helpers, 18 rows. Here the header and the SVD agree on the register
    // names, so one string again does for both.
    for (const auto& i : i2cs)
        for (const auto& r : i2c_registers)
            cases.push_back({std::string("I2C_") + r.name + "(" + i.name + ")", r.helper(i.i2c), i.name, r.name});
    const struct {
        uint32_t (*helper)(uint32_t);
        const char* name;
    } spi_registers[] = {{SPI_CR1, "CR1"},       {SPI_CR2, "CR2"},       {SPI_SR, "SR"},
                         {SPI_DR, "DR"},         {SPI_CRCPR, "CRCPR"},   {SPI_RXCRCR, "RXCRCR"},
                         {SPI_TXCRCR, "TXCRCR"}, {SPI_I2SCFGR, "I2SCFGR"}, {SPI_I2SPR, "I2SPR"}};
    // SPI2 is the one instance passed to the SPI helpers, so its name is written into the label
    // and the lookup rather than coming from a table of instances.
    for (const auto& r : spi_registers)
        cases.push_back({std::string("SPI_") + r.name + "(SPI2)", r.helper(SPI2), "SPI2", r.name});
    return cases;
}

// Compares complete addresses, not offsets. A wrong offset and a wrong base both fail here; if
// BaseAddresses passes for the same peripheral, the offset is the one to look at.
TEST(Layout, RegisterAddresses) {
    for (const RegisterCase& c : register_cases())
        EXPECT_EQ(c.address, address(c.peripheral, c.reg)) << c.constant << " vs " << c.peripheral << "." << c.reg;
}

// A constant that is a field's bits in place: it must cover exactly the
// field's bits.
struct BitCase {
    const char* constant;
    // The constant as the drivers use it, already at its position in the register. Constants
    // defined as an unshifted width have to be shifted in the row, as the SPI_CR1_BR row does.
    uint32_t mask;
    const char* peripheral;
    const char* reg;
    // The SVD's field name. It can differ from the header's: AFIO_MAPR_CAN1_REMAP_PORTD is checked
    // against CAN_REMAP, SCB_AIRCR_VECTKEY_MASK against VECTKEYSTAT and I2C_CCR_FS against F_S.
    const char* field;
};

// The comparison is for equality, so a mask that is one bit too narrow fails just as one that is
// too wide. Values such as AFIO_MAPR_USART3_REMAP_FULL_REMAP can stand here because they set all
// bits of their field (11 in a two-bit field). The partial remap, 01, cannot, and is tested in
// FieldValuesStayInTheirFields.
TEST(Layout, BitsAndMasksInPlace) {
    // Registers that several instances share are checked on one of them: USART1 for the USARTs,
    // I2C1 for both I2Cs and TIM1 for the timers. TIM1 is the fuller choice, as it also has the
    // break, commutation and complementary output bits that TIM2 lacks.
    const BitCase cases[] = {
        {"RCC_CR_HSION", RCC_CR_HSION, "RCC", "CR", "HSION"},
        {"RCC_CR_HSIRDY", RCC_CR_HSIRDY, "RCC", "CR", "HSIRDY"},
        {"RCC_CR_HSEON", RCC_CR_HSEON, "RCC", "CR", "HSEON"},
        {"RCC_CR_HSERDY", RCC_CR_HSERDY, "RCC", "CR", "HSERDY"},
        {"RCC_CR_HSEBYP", RCC_CR_HSEBYP, "RCC", "CR", "HSEBYP"},
        {"RCC_CR_CSSON", RCC_CR_CSSON, "RCC", "CR", "CSSON"},
        {"RCC_CR_PLLON", RCC_CR_PLLON, "RCC", "CR", "PLLON"},
        {"RCC_CR_PLLRDY", RCC_CR_PLLRDY, "RCC", "CR", "PLLRDY"},
        {"RCC_CFGR_PLLSRC", RCC_CFGR_PLLSRC, "RCC", "CFGR", "PLLSRC"},
        {"RCC_CFGR_PLLXTPRE", RCC_CFGR_PLLXTPRE, "RCC", "CFGR", "PLLXTPRE"},
        // Bit 22 is USBPRE on the F103; the file uses the connectivity
        // line's name for it.
        {"RCC_CFGR_USBPRE", RCC_CFGR_USBPRE, "RCC", "CFGR", "OTGFSPRE"},
        {"RCC_CSR_LSION", RCC_CSR_LSION, "RCC", "CSR", "LSION"},
        {"RCC_CSR_LSIRDY", RCC_CSR_LSIRDY, "RCC", "CSR", "LSIRDY"},
        {"RCC_CSR_RMVF", RCC_CSR_RMVF, "RCC", "CSR", "RMVF"},
        {"RCC_CSR_PINRSTF", RCC_CSR_PINRSTF, "RCC", "CSR", "PINRSTF"},
        {"RCC_CSR_PORRSTF", RCC_CSR_PORRSTF, "RCC", "CSR", "PORRSTF"},
        {"RCC_CSR_SFTRSTF", RCC_CSR_SFTRSTF, "RCC", "CSR", "SFTRSTF"},
        {"RCC_CSR_IWDGRSTF", RCC_CSR_IWDGRSTF, "RCC", "CSR", "IWDGRSTF"},
        {"RCC_CSR_WWDGRSTF", RCC_CSR_WWDGRSTF, "RCC", "CSR", "WWDGRSTF"},
        {"RCC_CSR_LPWRRSTF", RCC_CSR_LPWRRSTF, "RCC", "CSR", "LPWRRSTF"},
        {"FLASH_ACR_HLFCYA", FLASH_ACR_HLFCYA, "FLASH", "ACR", "HLFCYA"},
        {"FLASH_ACR_PRFTBE", FLASH_ACR_PRFTBE, "FLASH", "ACR", "PRFTBE"},
        {"FLASH_ACR_PRFTBS", FLASH_ACR_PRFTBS, "FLASH", "ACR", "PRFTBS"},
        {"AFIO_MAPR_SPI1_REMAP", AFIO_MAPR_SPI1_REMAP, "AFIO", "MAPR", "SPI1_REMAP"},
        {"AFIO_MAPR_I2C1_REMAP", AFIO_MAPR_I2C1_REMAP, "AFIO", "MAPR", "I2C1_REMAP"},
        {"AFIO_MAPR_USART1_REMAP", AFIO_MAPR_USART1_REMAP, "AFIO", "MAPR", "USART1_REMAP"},
        {"AFIO_MAPR_USART2_REMAP", AFIO_MAPR_USART2_REMAP, "AFIO", "MAPR", "USART2_REMAP"},
        {"AFIO_MAPR_USART3_REMAP_FULL_REMAP", AFIO_MAPR_USART3_REMAP_FULL_REMAP, "AFIO", "MAPR", "USART3_REMAP"},
        {"AFIO_MAPR_CAN1_REMAP_PORTD", AFIO_MAPR_CAN1_REMAP_PORTD, "AFIO", "MAPR", "CAN_REMAP"},
        {"AFIO_MAPR_PD01_REMAP", AFIO_MAPR_PD01_REMAP, "AFIO", "MAPR", "PD01_REMAP"},
        {"AFIO_MAPR_SWJ_MASK", AFIO_MAPR_SWJ_MASK, "AFIO", "MAPR", "SWJ_CFG"},
        {"SPI_CR1_CPHA", SPI_CR1_CPHA, "SPI2", "CR1", "CPHA"},
        {"SPI_CR1_CPOL", SPI_CR1_CPOL, "SPI2", "CR1", "CPOL"},
        {"SPI_CR1_MSTR", SPI_CR1_MSTR, "SPI2", "CR1", "MSTR"},
        {"SPI_CR1_BR", SPI_CR1_BR_MASK << SPI_CR1_BR_SHIFT, "SPI2", "CR1", "BR"},
        {"SPI_CR1_SPE", SPI_CR1_SPE, "SPI2", "CR1", "SPE"},
        {"SPI_CR1_LSBFIRST", SPI_CR1_LSBFIRST, "SPI2", "CR1", "LSBFIRST"},
        {"SPI_CR1_SSI", SPI_CR1_SSI, "SPI2", "CR1", "SSI"},
        {"SPI_CR1_SSM", SPI_CR1_SSM, "SPI2", "CR1", "SSM"},
        {"SPI_CR1_RXONLY", SPI_CR1_RXONLY, "SPI2", "CR1", "RXONLY"},
        {"SPI_CR1_DFF", SPI_CR1_DFF, "SPI2", "CR1", "DFF"},
        {"SPI_CR1_CRCNEXT", SPI_CR1_CRCNEXT, "SPI2", "CR1", "CRCNEXT"},
        {"SPI_CR1_CRCEN", SPI_CR1_CRCEN, "SPI2", "CR1", "CRCEN"},
        {"SPI_CR1_BIDIOE", SPI_CR1_BIDIOE, "SPI2", "CR1", "BIDIOE"},
        {"SPI_CR1_BIDIMODE", SPI_CR1_BIDIMODE, "SPI2", "CR1", "BIDIMODE"},
        {"SPI_CR2_RXDMAEN", SPI_CR2_RXDMAEN, "SPI2", "CR2", "RXDMAEN"},
        {"SPI_CR2_TXDMAEN", SPI_CR2_TXDMAEN, "SPI2", "CR2", "TXDMAEN"},
        {"SPI_CR2_SSOE", SPI_CR2_SSOE, "SPI2", "CR2", "SSOE"},
        {"SPI_CR2_ERRIE", SPI_CR2_ERRIE, "SPI2", "CR2", "ERRIE"},
        {"SPI_CR2_RXNEIE", SPI_CR2_RXNEIE, "SPI2", "CR2", "RXNEIE"},
        {"SPI_CR2_TXEIE", SPI_CR2_TXEIE, "SPI2", "CR2", "TXEIE"},
        {"SPI_SR_RXNE", SPI_SR_RXNE, "SPI2", "SR", "RXNE"},
        {"SPI_SR_TXE", SPI_SR_TXE, "SPI2", "SR", "TXE"},
        {"SPI_SR_CHSIDE", SPI_SR_CHSIDE, "SPI2", "SR", "CHSIDE"},
        {"SPI_SR_UDR", SPI_SR_UDR, "SPI2", "SR", "UDR"},
        {"SPI_SR_CRCERR", SPI_SR_CRCERR, "SPI2", "SR", "CRCERR"},
        {"SPI_SR_MODF", SPI_SR_MODF, "SPI2", "SR", "MODF"},
        {"SPI_SR_OVR", SPI_SR_OVR, "SPI2", "SR", "OVR"},
        {"SPI_SR_BSY", SPI_SR_BSY, "SPI2", "SR", "BSY"},
        {"USART_SR_PE", USART_SR_PE, "USART1", "SR", "PE"},
        {"USART_SR_FE", USART_SR_FE, "USART1", "SR", "FE"},
        {"USART_SR_NE", USART_SR_NE, "USART1", "SR", "NE"},
        {"USART_SR_ORE", USART_SR_ORE, "USART1", "SR", "ORE"},
        {"USART_SR_IDLE", USART_SR_IDLE, "USART1", "SR", "IDLE"},
        {"USART_SR_RXNE", USART_SR_RXNE, "USART1", "SR", "RXNE"},
        {"USART_SR_TC", USART_SR_TC, "USART1", "SR", "TC"},
        {"USART_SR_TXE", USART_SR_TXE, "USART1", "SR", "TXE"},
        {"USART_SR_LBD", USART_SR_LBD, "USART1", "SR", "LBD"},
        {"USART_SR_CTS", USART_SR_CTS, "USART1", "SR", "CTS"},
        {"USART_DR_MASK", USART_DR_MASK, "USART1", "DR", "DR"},
        {"USART_CR1_SBK", USART_CR1_SBK, "USART1", "CR1", "SBK"},
        {"USART_CR1_RWU", USART_CR1_RWU, "USART1", "CR1", "RWU"},
        {"USART_CR1_RE", USART_CR1_RE, "USART1", "CR1", "RE"},
        {"USART_CR1_TE", USART_CR1_TE, "USART1", "CR1", "TE"},
        {"USART_CR1_IDLEIE", USART_CR1_IDLEIE, "USART1", "CR1", "IDLEIE"},
        {"USART_CR1_RXNEIE", USART_CR1_RXNEIE, "USART1", "CR1", "RXNEIE"},
        {"USART_CR1_TCIE", USART_CR1_TCIE, "USART1", "CR1", "TCIE"},
        {"USART_CR1_TXEIE", USART_CR1_TXEIE, "USART1", "CR1", "TXEIE"},
        {"USART_CR1_PEIE", USART_CR1_PEIE, "USART1", "CR1", "PEIE"},
        {"USART_CR1_PS", USART_CR1_PS, "USART1", "CR1", "PS"},
        {"USART_CR1_PCE", USART_CR1_PCE, "USART1", "CR1", "PCE"},
        {"USART_CR1_WAKE", USART_CR1_WAKE, "USART1", "CR1", "WAKE"},
        {"USART_CR1_M", USART_CR1_M, "USART1", "CR1", "M"},
        {"USART_CR1_UE", USART_CR1_UE, "USART1", "CR1", "UE"},
        {"USART_CR2_STOPBITS_MASK", USART_CR2_STOPBITS_MASK, "USART1", "CR2", "STOP"},
        {"USART_CR3_RTSE", USART_CR3_RTSE, "USART1", "CR3", "RTSE"},
        {"USART_CR3_CTSE", USART_CR3_CTSE, "USART1", "CR3", "CTSE"},
        {"STK_CSR_ENABLE", STK_CSR_ENABLE, "STK", "CTRL", "ENABLE"},
        {"STK_CSR_TICKINT", STK_CSR_TICKINT, "STK", "CTRL", "TICKINT"},
        {"STK_CSR_CLKSOURCE", STK_CSR_CLKSOURCE, "STK", "CTRL", "CLKSOURCE"},
        {"STK_CSR_COUNTFLAG", STK_CSR_COUNTFLAG, "STK", "CTRL", "COUNTFLAG"},
        {"STK_RVR_RELOAD", STK_RVR_RELOAD, "STK", "LOAD_", "RELOAD"},
        {"STK_CVR_CURRENT", STK_CVR_CURRENT, "STK", "VAL", "CURRENT"},
        {"SCB_AIRCR_VECTKEY_MASK", SCB_AIRCR_VECTKEY_MASK, "SCB", "AIRCR", "VECTKEYSTAT"},
        {"SCB_AIRCR_PRIGROUP_MASK", SCB_AIRCR_PRIGROUP_MASK, "SCB", "AIRCR", "PRIGROUP"},
        {"SCB_AIRCR_SYSRESETREQ", SCB_AIRCR_SYSRESETREQ, "SCB", "AIRCR", "SYSRESETREQ"},
        {"SCB_AIRCR_VECTCLRACTIVE", SCB_AIRCR_VECTCLRACTIVE, "SCB", "AIRCR", "VECTCLRACTIVE"},
        {"SCB_AIRCR_VECTRESET", SCB_AIRCR_VECTRESET, "SCB", "AIRCR", "VECTRESET"},
        {"SCB_CCR_STKALIGN", SCB_CCR_STKALIGN, "SCB", "CCR", "STKALIGN"},
        {"DBGMCU_CR_SLEEP", DBGMCU_CR_SLEEP, "DBG", "CR", "DBG_SLEEP"},
        {"DBGMCU_CR_STOP", DBGMCU_CR_STOP, "DBG", "CR", "DBG_STOP"},
        {"DBGMCU_CR_STANDBY", DBGMCU_CR_STANDBY, "DBG", "CR", "DBG_STANDBY"},
        {"DBGMCU_IDCODE_DEV_ID_MASK", DBGMCU_IDCODE_DEV_ID_MASK, "DBG", "IDCODE", "DEV_ID"},
        {"ADC_SR_AWD", ADC_SR_AWD, "ADC1", "SR", "AWD"},
        {"ADC_SR_EOC", ADC_SR_EOC, "ADC1", "SR", "EOC"},
        {"ADC_SR_JEOC", ADC_SR_JEOC, "ADC1", "SR", "JEOC"},
        {"ADC_SR_JSTRT", ADC_SR_JSTRT, "ADC1", "SR", "JSTRT"},
        {"ADC_SR_STRT", ADC_SR_STRT, "ADC1", "SR", "STRT"},
        {"ADC_CR1_EOCIE", ADC_CR1_EOCIE, "ADC1", "CR1", "EOCIE"},
        {"ADC_CR1_SCAN", ADC_CR1_SCAN, "ADC1", "CR1", "SCAN"},
        {"ADC_CR1_DISCEN", ADC_CR1_DISCEN, "ADC1", "CR1", "DISCEN"},
        {"ADC_CR1_JDISCEN", ADC_CR1_JDISCEN, "ADC1", "CR1", "JDISCEN"},
        {"ADC_CR2_ADON", ADC_CR2_ADON, "ADC1", "CR2", "ADON"},
        {"ADC_CR2_CONT", ADC_CR2_CONT, "ADC1", "CR2", "CONT"},
        {"ADC_CR2_CAL", ADC_CR2_CAL, "ADC1", "CR2", "CAL"},
        {"ADC_CR2_RSTCAL", ADC_CR2_RSTCAL, "ADC1", "CR2", "RSTCAL"},
        {"ADC_CR2_DMA", ADC_CR2_DMA, "ADC1", "CR2", "DMA"},
        {"ADC_CR2_ALIGN", ADC_CR2_ALIGN, "ADC1", "CR2", "ALIGN"},
        {"ADC_CR2_EXTTRIG", ADC_CR2_EXTTRIG, "ADC1", "CR2", "EXTTRIG"},
        {"ADC_CR2_SWSTART", ADC_CR2_SWSTART, "ADC1", "CR2", "SWSTART"},
        {"ADC_CR2_TSVREFE", ADC_CR2_TSVREFE, "ADC1", "CR2", "TSVREFE"},
        {"DAC_CR_EN1", DAC_CR_EN1, "DAC", "CR", "EN1"},
        {"DAC_CR_BOFF1", DAC_CR_BOFF1, "DAC", "CR", "BOFF1"},
        {"DAC_CR_TEN1", DAC_CR_TEN1, "DAC", "CR", "TEN1"},
        {"DAC_CR_TSEL1_MASK", DAC_CR_TSEL1_MASK, "DAC", "CR", "TSEL1"},
        {"DAC_CR_EN2", DAC_CR_EN2, "DAC", "CR", "EN2"},
        {"DAC_CR_BOFF2", DAC_CR_BOFF2, "DAC", "CR", "BOFF2"},
        {"DAC_CR_TEN2", DAC_CR_TEN2, "DAC", "CR", "TEN2"},
        {"DAC_CR_TSEL2_MASK", DAC_CR_TSEL2_MASK, "DAC", "CR", "TSEL2"},
        {"DAC_SWTRIGR_SWTRIG1", DAC_SWTRIGR_SWTRIG1, "DAC", "SWTRIGR", "SWTRIG1"},
        {"DAC_SWTRIGR_SWTRIG2", DAC_SWTRIGR_SWTRIG2, "DAC", "SWTRIGR", "SWTRIG2"},
        {"TIM_CR1_CEN", TIM_CR1_CEN, "TIM1", "CR1", "CEN"},
        {"TIM_CR1_UDIS", TIM_CR1_UDIS, "TIM1", "CR1", "UDIS"},
        {"TIM_CR1_URS", TIM_CR1_URS, "TIM1", "CR1", "URS"},
        {"TIM_CR1_OPM", TIM_CR1_OPM, "TIM1", "CR1", "OPM"},
        {"TIM_CR1_DIR_DOWN", TIM_CR1_DIR_DOWN, "TIM1", "CR1", "DIR"},
        {"TIM_CR1_CMS_MASK", TIM_CR1_CMS_MASK, "TIM1", "CR1", "CMS"},
        {"TIM_CR1_ARPE", TIM_CR1_ARPE, "TIM1", "CR1", "ARPE"},
        {"TIM_CR1_CKD_CK_INT_MASK", TIM_CR1_CKD_CK_INT_MASK, "TIM1", "CR1", "CKD"},
        {"TIM_DIER_UIE", TIM_DIER_UIE, "TIM1", "DIER", "UIE"},
        {"TIM_DIER_CC1IE", TIM_DIER_CC1IE, "TIM1", "DIER", "CC1IE"},
        {"TIM_DIER_CC2IE", TIM_DIER_CC2IE, "TIM1", "DIER", "CC2IE"},
        {"TIM_DIER_CC3IE", TIM_DIER_CC3IE, "TIM1", "DIER", "CC3IE"},
        {"TIM_DIER_CC4IE", TIM_DIER_CC4IE, "TIM1", "DIER", "CC4IE"},
        {"TIM_DIER_COMIE", TIM_DIER_COMIE, "TIM1", "DIER", "COMIE"},
        {"TIM_DIER_TIE", TIM_DIER_TIE, "TIM1", "DIER", "TIE"},
        {"TIM_DIER_BIE", TIM_DIER_BIE, "TIM1", "DIER", "BIE"},
        {"TIM_SR_UIF", TIM_SR_UIF, "TIM1", "SR", "UIF"},
        {"TIM_SR_CC1IF", TIM_SR_CC1IF, "TIM1", "SR", "CC1IF"},
        {"TIM_SR_CC2IF", TIM_SR_CC2IF, "TIM1", "SR", "CC2IF"},
        {"TIM_SR_CC3IF", TIM_SR_CC3IF, "TIM1", "SR", "CC3IF"},
        {"TIM_SR_CC4IF", TIM_SR_CC4IF, "TIM1", "SR", "CC4IF"},
        {"TIM_SR_COMIF", TIM_SR_COMIF, "TIM1", "SR", "COMIF"},
        {"TIM_SR_TIF", TIM_SR_TIF, "TIM1", "SR", "TIF"},
        {"TIM_SR_BIF", TIM_SR_BIF, "TIM1", "SR", "BIF"},
        {"TIM_SR_CC1OF", TIM_SR_CC1OF, "TIM1", "SR", "CC1OF"},
        {"TIM_SR_CC2OF", TIM_SR_CC2OF, "TIM1", "SR", "CC2OF"},
        {"TIM_SR_CC3OF", TIM_SR_CC3OF, "TIM1", "SR", "CC3OF"},
        {"TIM_SR_CC4OF", TIM_SR_CC4OF, "TIM1", "SR", "CC4OF"},
        {"TIM_EGR_UG", TIM_EGR_UG, "TIM1", "EGR", "UG"},
        {"TIM_CCMR1_CC1S_MASK", TIM_CCMR1_CC1S_MASK, "TIM1", "CCMR1_Output", "CC1S"},
        {"TIM_CCMR1_OC1FE", TIM_CCMR1_OC1FE, "TIM1", "CCMR1_Output", "OC1FE"},
        {"TIM_CCMR1_OC1PE", TIM_CCMR1_OC1PE, "TIM1", "CCMR1_Output", "OC1PE"},
        {"TIM_CCMR1_OC1M_MASK", TIM_CCMR1_OC1M_MASK, "TIM1", "CCMR1_Output", "OC1M"},
        {"TIM_CCMR1_OC1CE", TIM_CCMR1_OC1CE, "TIM1", "CCMR1_Output", "OC1CE"},
        {"TIM_CCMR1_CC2S_MASK", TIM_CCMR1_CC2S_MASK, "TIM1", "CCMR1_Output", "CC2S"},
        {"TIM_CCMR1_OC2M_MASK", TIM_CCMR1_OC2M_MASK, "TIM1", "CCMR1_Output", "OC2M"},
        {"TIM_CCER_CC1E", TIM_CCER_CC1E, "TIM1", "CCER", "CC1E"},
        {"TIM_CCER_CC1P", TIM_CCER_CC1P, "TIM1", "CCER", "CC1P"},
        {"TIM_CCER_CC1NE", TIM_CCER_CC1NE, "TIM1", "CCER", "CC1NE"},
        {"TIM_CCER_CC1NP", TIM_CCER_CC1NP, "TIM1", "CCER", "CC1NP"},
        {"TIM_CCER_CC2E", TIM_CCER_CC2E, "TIM1", "CCER", "CC2E"},
        {"TIM_CCER_CC3E", TIM_CCER_CC3E, "TIM1", "CCER", "CC3E"},
        {"TIM_CCER_CC4E", TIM_CCER_CC4E, "TIM1", "CCER", "CC4E"},
        {"TIM_BDTR_OSSI", TIM_BDTR_OSSI, "TIM1", "BDTR", "OSSI"},
        {"TIM_BDTR_OSSR", TIM_BDTR_OSSR, "TIM1", "BDTR", "OSSR"},
        {"TIM_BDTR_BKE", TIM_BDTR_BKE, "TIM1", "BDTR", "BKE"},
        {"TIM_BDTR_AOE", TIM_BDTR_AOE, "TIM1", "BDTR", "AOE"},
        {"TIM_BDTR_MOE", TIM_BDTR_MOE, "TIM1", "BDTR", "MOE"},
        {"I2C_CR1_PE", I2C_CR1_PE, "I2C1", "CR1", "PE"},
        {"I2C_CR1_SMBUS", I2C_CR1_SMBUS, "I2C1", "CR1", "SMBUS"},
        {"I2C_CR1_SMBTYPE", I2C_CR1_SMBTYPE, "I2C1", "CR1", "SMBTYPE"},
        {"I2C_CR1_ENARP", I2C_CR1_ENARP, "I2C1", "CR1", "ENARP"},
        {"I2C_CR1_ENPEC", I2C_CR1_ENPEC, "I2C1", "CR1", "ENPEC"},
        {"I2C_CR1_ENGC", I2C_CR1_ENGC, "I2C1", "CR1", "ENGC"},
        {"I2C_CR1_NOSTRETCH", I2C_CR1_NOSTRETCH, "I2C1", "CR1", "NOSTRETCH"},
        {"I2C_CR1_START", I2C_CR1_START, "I2C1", "CR1", "START"},
        {"I2C_CR1_STOP", I2C_CR1_STOP, "I2C1", "CR1", "STOP"},
        {"I2C_CR1_ACK", I2C_CR1_ACK, "I2C1", "CR1", "ACK"},
        {"I2C_CR1_POS", I2C_CR1_POS, "I2C1", "CR1", "POS"},
        {"I2C_CR1_PEC", I2C_CR1_PEC, "I2C1", "CR1", "PEC"},
        {"I2C_CR1_ALERT", I2C_CR1_ALERT, "I2C1", "CR1", "ALERT"},
        {"I2C_CR1_SWRST", I2C_CR1_SWRST, "I2C1", "CR1", "SWRST"},
        {"I2C_CR2_ITERREN", I2C_CR2_ITERREN, "I2C1", "CR2", "ITERREN"},
        {"I2C_CR2_ITEVTEN", I2C_CR2_ITEVTEN, "I2C1", "CR2", "ITEVTEN"},
        {"I2C_CR2_ITBUFEN", I2C_CR2_ITBUFEN, "I2C1", "CR2", "ITBUFEN"},
        {"I2C_CR2_DMAEN", I2C_CR2_DMAEN, "I2C1", "CR2", "DMAEN"},
        {"I2C_CR2_LAST", I2C_CR2_LAST, "I2C1", "CR2", "LAST"},
        {"I2C_SR1_SB", I2C_SR1_SB, "I2C1", "SR1", "SB"},
        {"I2C_SR1_ADDR", I2C_SR1_ADDR, "I2C1", "SR1", "ADDR"},
        {"I2C_SR1_BTF", I2C_SR1_BTF, "I2C1", "SR1", "BTF"},
        {"I2C_SR1_ADD10", I2C_SR1_ADD10, "I2C1", "SR1", "ADD10"},
        {"I2C_SR1_STOPF", I2C_SR1_STOPF, "I2C1", "SR1", "STOPF"},
        {"I2C_SR1_RxNE", I2C_SR1_RxNE, "I2C1", "SR1", "RxNE"},
        {"I2C_SR1_TxE", I2C_SR1_TxE, "I2C1", "SR1", "TxE"},
        {"I2C_SR1_BERR", I2C_SR1_BERR, "I2C1", "SR1", "BERR"},
        {"I2C_SR1_ARLO", I2C_SR1_ARLO, "I2C1", "SR1", "ARLO"},
        {"I2C_SR1_AF", I2C_SR1_AF, "I2C1", "SR1", "AF"},
        {"I2C_SR1_OVR", I2C_SR1_OVR, "I2C1", "SR1", "OVR"},
        {"I2C_SR1_PECERR", I2C_SR1_PECERR, "I2C1", "SR1", "PECERR"},
        {"I2C_SR1_TIMEOUT", I2C_SR1_TIMEOUT, "I2C1", "SR1", "TIMEOUT"},
        {"I2C_SR1_SMBALERT", I2C_SR1_SMBALERT, "I2C1", "SR1", "SMBALERT"},
        {"I2C_SR2_MSL", I2C_SR2_MSL, "I2C1", "SR2", "MSL"},
        {"I2C_SR2_BUSY", I2C_SR2_BUSY, "I2C1", "SR2", "BUSY"},
        {"I2C_SR2_TRA", I2C_SR2_TRA, "I2C1", "SR2", "TRA"},
        {"I2C_SR2_GENCALL", I2C_SR2_GENCALL, "I2C1", "SR2", "GENCALL"},
        {"I2C_SR2_SMBDEFAULT", I2C_SR2_SMBDEFAULT, "I2C1", "SR2", "SMBDEFAULT"},
        {"I2C_SR2_SMBHOST", I2C_SR2_SMBHOST, "I2C1", "SR2", "SMBHOST"},
        {"I2C_SR2_DUALF", I2C_SR2_DUALF, "I2C1", "SR2", "DUALF"},
        {"I2C_CCR_DUTY", I2C_CCR_DUTY, "I2C1", "CCR", "DUTY"},
        {"I2C_CCR_FS", I2C_CCR_FS, "I2C1", "CCR", "F_S"},
        {"I2C_CCR_CCR_MASK", I2C_CCR_CCR_MASK, "I2C1", "CCR", "CCR"},
        {"I2C_TRISE_MASK", I2C_TRISE_MASK, "I2C1", "TRISE", "TRISE"},
    };
    // On a mismatch the message gives the constant and the full peripheral.register.field path,
    // which is enough to find both the header line and the SVD entry.
    for (const BitCase& c : cases)
        EXPECT_EQ(c.mask, field(c.peripheral, c.reg, c.field).mask())
            << c.constant << " vs " << c.peripheral << "." << c.reg << "." << c.field;
}

// For pin 9 the mask must be 0x0200 in ODR and IDR, and 0x02000000 for the reset bit in BSRR. The
// widening cast in the last check matters for pin 15: a uint16_t is promoted to int, and 0x8000
// shifted left by 16 does not fit in a signed 32-bit int.
TEST(Layout, PinMasksArePinBits) {
    // The index is the pin number, and the loop below uses it to build the field name, so the
    // order of this list is part of the test.
    const uint16_t pins[] = {GPIO0, GPIO1, GPIO2,  GPIO3,  GPIO4,  GPIO5,  GPIO6,  GPIO7,
                             GPIO8, GPIO9, GPIO10, GPIO11, GPIO12, GPIO13, GPIO14, GPIO15};
    for (unsigned n = 0; n < 16; ++n) {
        EXPECT_EQ(pins[n], field("GPIOA", "ODR", "ODR" + std::to_string(n)).mask()) << "GPIO" << n;
        // Input and output bits are checked separately because the same GPIOn constants are used
        // for both, as masks for gpio_get and for gpio_set or gpio_clear.
        EXPECT_EQ(pins[n], field("GPIOA", "IDR", "IDR" + std::to_string(n)).mask()) << "GPIO" << n;
        // The reset half of BSRR is the pin mask shifted by 16.
        EXPECT_EQ(static_cast<uint32_t>(pins[n]) << 16, field("GPIOA", "BSRR", "BR" + std::to_string(n)).mask())
            << "GPIO" << n;
    }
}

// A field given as its lowest bit and its (unshifted) width mask.
struct FieldCase {
    const char* constant;
    uint32_t shift;
    // The width mask counted from bit 0, so a two-bit field has 0x3 wherever it lies in the
    // register. A mask that the header defines in place must be shifted down in its row first.
    uint32_t mask;
    const char* peripheral;
    const char* reg;
    const char* field;
};

// Complements BitsAndMasksInPlace for fields whose position and width are separate constants.
// Checking the two apart tells a wrong shift from a wrong mask, which a single combined value
// would not.
TEST(Layout, ShiftAndWidthOfFields) {
    // The headers use two conventions. RCC_CFGR_SW_MASK and its like are unshifted and go in as
    // they are, while USART_CR2_STOPBITS_MASK, AFIO_MAPR_SWJ_MASK and SCB_AIRCR_PRIGROUP_MASK are
    // in place and are shifted down. Using one kind as the other gives a wrong mask unless the
    // shift is 0, so check the header before adding a row. The two remap rows with a literal 0x3
    // test just the shift constant; the literal is the field's width.
    const FieldCase cases[] = {
        {"RCC_CFGR_SW", RCC_CFGR_SW_SHIFT, RCC_CFGR_SW_MASK, "RCC", "CFGR", "SW"},
        {"RCC_CFGR_SWS", RCC_CFGR_SWS_SHIFT, RCC_CFGR_SWS_MASK, "RCC", "CFGR", "SWS"},
        {"RCC_CFGR_HPRE", RCC_CFGR_HPRE_SHIFT, RCC_CFGR_HPRE_MASK, "RCC", "CFGR", "HPRE"},
        {"RCC_CFGR_PPRE1", RCC_CFGR_PPRE1_SHIFT, RCC_CFGR_PPRE1_MASK, "RCC", "CFGR", "PPRE1"},
        {"RCC_CFGR_PPRE2", RCC_CFGR_PPRE2_SHIFT, RCC_CFGR_PPRE2_MASK, "RCC", "CFGR", "PPRE2"},
        {"RCC_CFGR_ADCPRE", RCC_CFGR_ADCPRE_SHIFT, RCC_CFGR_ADCPRE_MASK, "RCC", "CFGR", "ADCPRE"},
        {"RCC_CFGR_PLLMUL", RCC_CFGR_PLLMUL_SHIFT, RCC_CFGR_PLLMUL_MASK, "RCC", "CFGR", "PLLMUL"},
        {"FLASH_ACR_LATENCY", FLASH_ACR_LATENCY_SHIFT, FLASH_ACR_LATENCY_MASK, "FLASH", "ACR", "LATENCY"},
        {"USART_BRR_DIV_FRACTION", USART_BRR_DIV_FRACTION_SHIFT, USART_BRR_DIV_FRACTION_MASK, "USART1", "BRR",
         "DIV_Fraction"},
        {"USART_BRR_DIV_MANTISSA", USART_BRR_DIV_MANTISSA_SHIFT, USART_BRR_DIV_MANTISSA_MASK, "USART1", "BRR",
         "DIV_Mantissa"},
        {"USART_CR2_STOPBITS", USART_CR2_STOPBITS_SHIFT, USART_CR2_STOPBITS_MASK >> USART_CR2_STOPBITS_SHIFT,
         "USART1", "CR2", "STOP"},
        {"AFIO_MAPR_SWJ", AFIO_MAPR_SWJ_SHIFT, AFIO_MAPR_SWJ_MASK >> AFIO_MAPR_SWJ_SHIFT, "AFIO", "MAPR",
         "SWJ_CFG"},
        {"AFIO_MAPR_USART3_REMAP", AFIO_MAPR_USART3_REMAP_SHIFT, 0x3, "AFIO", "MAPR", "USART3_REMAP"},
        {"AFIO_MAPR_CAN1_REMAP", AFIO_MAPR_CAN1_REMAP_SHIFT, 0x3, "AFIO", "MAPR", "CAN_REMAP"},
        {"SCB_AIRCR_PRIGROUP", SCB_AIRCR_PRIGROUP_SHIFT, SCB_AIRCR_PRIGROUP_MASK >> SCB_AIRCR_PRIGROUP_SHIFT, "SCB",
         "AIRCR", "PRIGROUP"},
        {"DBGMCU_IDCODE_REV_ID", DBGMCU_IDCODE_REV_ID_SHIFT, DBGMCU_IDCODE_REV_ID_MASK, "DBG", "IDCODE", "REV_ID"},
        {"ADC_SQR1_L", ADC_SQR1_L_SHIFT, ADC_SQR1_L_MASK, "ADC1", "SQR1", "L"},
        {"ADC_SQR_SQ (rank 1)", 0, ADC_SQR_SQ_MASK, "ADC1", "SQR3", "SQ1"},
        {"DAC_CR_TSEL1", DAC_CR_TSEL1_SHIFT, DAC_CR_TSEL1_MASK >> DAC_CR_TSEL1_SHIFT, "DAC", "CR", "TSEL1"},
        {"DAC_CR_TSEL2", DAC_CR_TSEL2_SHIFT, DAC_CR_TSEL2_MASK >> DAC_CR_TSEL2_SHIFT, "DAC", "CR", "TSEL2"},
        {"TIM_CCMR1_OC1M", TIM_CCMR1_OC1M_SHIFT, TIM_CCMR1_OC1M_MASK >> TIM_CCMR1_OC1M_SHIFT, "TIM1", "CCMR1_Output",
         "OC1M"},
        {"I2C_CR2_FREQ", I2C_CR2_FREQ_SHIFT, I2C_CR2_FREQ_MASK, "I2C1", "CR2", "FREQ"},
    };
    for (const FieldCase& c : cases) {
        // Bound by reference, as the lookup hands out an entry of the register description that
        // both checks below read.
        const svd::Field& f = field(c.peripheral, c.reg, c.field);
        EXPECT_EQ(c.shift, f.bit_offset) << c.constant << " vs " << c.peripheral << "." << c.reg << "." << c.field;
        // The SVD mask is in place, so it is moved down to bit 0 before comparing. For PLLMUL,
        // bits 21:18, the mask 0x3C0000 shifted right by 18 gives 0xF.
        EXPECT_EQ(c.mask, f.mask() >> f.bit_offset)
            << c.constant << " vs " << c.peripheral << "." << c.reg << "." << c.field;
    }
}

// A field value in place must not spill out of its fields. (What the
// values mean is the driver tests' business.)
struct ValueCase {
    const char* constant;
    // One setting for the fields, in place and not zero. Settings encoded as 0 are not listed,
    // since the test rejects zero values; AFIO_MAPR_SWJ_CFG_FULL_SWJ, which is 000, is one of
    // those.
    uint32_t value;
    const char* peripheral;
    const char* reg;
    // A list, because one constant can set bits in neighbouring fields: the parity settings
    // combine PCE and PS, the USART modes RE and TE, and the flow control settings RTSE and CTSE.
    std::vector<const char*> fields;
};

// A weaker check than the mask tests: it shows that a value touches no foreign bits, not that it
// selects the right setting. A driver that ORs in a spilling value would silently change a
// neighbouring field.
TEST(Layout, FieldValuesStayInTheirFields) {
    const ValueCase cases[] = {
        {"USART_STOPBITS_0_5", USART_STOPBITS_0_5, "USART1", "CR2", {"STOP"}},
        {"USART_STOPBITS_1_5", USART_STOPBITS_1_5, "USART1", "CR2", {"STOP"}},
        {"USART_STOPBITS_2", USART_STOPBITS_2, "USART1", "CR2", {"STOP"}},
        {"USART_PARITY_EVEN", USART_PARITY_EVEN, "USART1", "CR1", {"PCE", "PS"}},
        {"USART_PARITY_ODD", USART_PARITY_ODD, "USART1", "CR1", {"PCE", "PS"}},
        {"USART_MODE_RX", USART_MODE_RX, "USART1", "CR1", {"RE", "TE"}},
        {"USART_MODE_TX", USART_MODE_TX, "USART1", "CR1", {"RE", "TE"}},
        {"USART_MODE_TX_RX", USART_MODE_TX_RX, "USART1", "CR1", {"RE", "TE"}},
        {"USART_FLOWCONTROL_RTS", USART_FLOWCONTROL_RTS, "USART1", "CR3", {"RTSE", "CTSE"}},
        {"USART_FLOWCONTROL_CTS", USART_FLOWCONTROL_CTS, "USART1", "CR3", {"RTSE", "CTSE"}},
        {"USART_FLOWCONTROL_RTS_CTS", USART_FLOWCONTROL_RTS_CTS, "USART1", "CR3", {"RTSE", "CTSE"}},
        {"AFIO_MAPR_SWJ_CFG_FULL_SWJ_NO_JNTRST", AFIO_MAPR_SWJ_CFG_FULL_SWJ_NO_JNTRST, "AFIO", "MAPR", {"SWJ_CFG"}},
        {"AFIO_MAPR_SWJ_CFG_JTAG_OFF_SW_ON", AFIO_MAPR_SWJ_CFG_JTAG_OFF_SW_ON, "AFIO", "MAPR", {"SWJ_CFG"}},
        {"AFIO_MAPR_SWJ_CFG_JTAG_OFF_SW_OFF", AFIO_MAPR_SWJ_CFG_JTAG_OFF_SW_OFF, "AFIO", "MAPR", {"SWJ_CFG"}},
        {"AFIO_MAPR_USART3_REMAP_PARTIAL_REMAP", AFIO_MAPR_USART3_REMAP_PARTIAL_REMAP, "AFIO", "MAPR",
         {"USART3_REMAP"}},
        {"AFIO_MAPR_CAN1_REMAP_PORTB", AFIO_MAPR_CAN1_REMAP_PORTB, "AFIO", "MAPR", {"CAN_REMAP"}},
        {"STK_CSR_CLKSOURCE_AHB", STK_CSR_CLKSOURCE_AHB, "STK", "CTRL", {"CLKSOURCE"}},
        {"SCB_AIRCR_VECTKEY", SCB_AIRCR_VECTKEY, "SCB", "AIRCR", {"VECTKEYSTAT"}},
        {"RCC_CSR_RESET_FLAGS", RCC_CSR_RESET_FLAGS, "RCC", "CSR",
         {"PINRSTF", "PORRSTF", "SFTRSTF", "IWDGRSTF", "WWDGRSTF", "LPWRRSTF"}},
        {"DAC_CR_TSEL1_SW", DAC_CR_TSEL1_SW, "DAC", "CR", {"TSEL1"}},
        {"DAC_CR_TSEL2_SW", DAC_CR_TSEL2_SW, "DAC", "CR", {"TSEL2"}},
        {"TIM_CR1_CMS_CENTER_1", TIM_CR1_CMS_CENTER_1, "TIM1", "CR1", {"CMS"}},
        {"TIM_CR1_CMS_CENTER_2", TIM_CR1_CMS_CENTER_2, "TIM1", "CR1", {"CMS"}},
        {"TIM_CR1_CMS_CENTER_3", TIM_CR1_CMS_CENTER_3, "TIM1", "CR1", {"CMS"}},
        {"TIM_CR1_CKD_CK_INT_MUL_2", TIM_CR1_CKD_CK_INT_MUL_2, "TIM1", "CR1", {"CKD"}},
        {"TIM_CR1_CKD_CK_INT_MUL_4", TIM_CR1_CKD_CK_INT_MUL_4, "TIM1", "CR1", {"CKD"}},
    };
    for (const ValueCase& c : cases) {
        // Collects the bits the value may use. For USART_PARITY_EVEN these are PCE (bit 10) and PS
        // (bit 9), together 0x600; any bit of the constant outside 0x600 fails the spill check.
        uint32_t allowed = 0;
        for (const char* f : c.fields) allowed |= field(c.peripheral, c.reg, f).mask();
        // Zero has no bits that could spill, so it would pass the next check without proving
        // anything.
        EXPECT_NE(0u, c.value) << c.constant;
        EXPECT_EQ(0u, c.value & ~allowed) << c.constant << " spills out of " << c.peripheral << "." << c.reg;
    }
    // The reset-flag mask is every flag, not just some.
    uint32_t flags = 0;
    // The loop above shows that RCC_CSR_RESET_FLAGS has no bit outside these six flags. Comparing
    // with their union adds the other direction, so a flag left out of the constant fails as well.
    // The names appear twice, here and in the row above, and must be kept the same.
    for (const char* f : {"PINRSTF", "PORRSTF", "SFTRSTF", "IWDGRSTF", "WWDGRSTF", "LPWRRSTF"})
        flags |= field("RCC", "CSR", f).mask();
    EXPECT_EQ(flags, RCC_CSR_RESET_FLAGS);
}

// Peripheral identifiers: bits 31:5 the register offset in RCC, 4:0 the bit.
struct PeripheralIdCase {
    const char* constant;
    // Register and bit packed into one number, so that a driver can be handed a peripheral as a
    // single argument. The test unpacks it again with the shift by 5 and the mask 0x1F.
    uint32_t id;
    // The register the identifier must decode to: an ENR register for the RCC_ clock identifiers
    // and an RSTR register for the RST_ reset identifiers. Mixing up the two kinds therefore fails
    // on the register name even though the bit numbers of a peripheral usually agree.
    const char* reg;
    const char* field;
};

// Unpacks each identifier and looks for the result in the SVD instead of rebuilding the expected
// number. RCC_USART1, for example, is bit 14 of APB2ENR at offset 0x18: 0x18 << 5 | 14 is 0x30E,
// which splits back into 0x18 and 14.
TEST(Layout, PeripheralClockAndResetIdentifiers) {
    const PeripheralIdCase cases[] = {
        {"RCC_AFIO", RCC_AFIO, "APB2ENR", "AFIOEN"},
        {"RCC_GPIOA", RCC_GPIOA, "APB2ENR", "IOPAEN"},
        {"RCC_GPIOB", RCC_GPIOB, "APB2ENR", "IOPBEN"},
        {"RCC_GPIOC", RCC_GPIOC, "APB2ENR", "IOPCEN"},
        {"RCC_GPIOD", RCC_GPIOD, "APB2ENR", "IOPDEN"},
        {"RCC_ADC1", RCC_ADC1, "APB2ENR", "ADC1EN"},
        {"RCC_TIM1", RCC_TIM1, "APB2ENR", "TIM1EN"},
        {"RCC_USART1", RCC_USART1, "APB2ENR", "USART1EN"},
        {"RCC_TIM2", RCC_TIM2, "APB1ENR", "TIM2EN"},
        {"RCC_SPI2", RCC_SPI2, "APB1ENR", "SPI2EN"},
        {"RCC_USART2", RCC_USART2, "APB1ENR", "USART2EN"},
        {"RCC_USART3", RCC_USART3, "APB1ENR", "USART3EN"},
        {"RCC_I2C1", RCC_I2C1, "APB1ENR", "I2C1EN"},
        {"RCC_I2C2", RCC_I2C2, "APB1ENR", "I2C2EN"},
        {"RCC_USB", RCC_USB, "APB1ENR", "USBEN"},
        {"RCC_PWR", RCC_PWR, "APB1ENR", "PWREN"},
        {"RCC_DAC", RCC_DAC, "APB1ENR", "DACEN"},
        {"RST_AFIO", RST_AFIO, "APB2RSTR", "AFIORST"},
        {"RST_GPIOA", RST_GPIOA, "APB2RSTR", "IOPARST"},
        {"RST_GPIOB", RST_GPIOB, "APB2RSTR", "IOPBRST"},
        {"RST_GPIOC", RST_GPIOC, "APB2RSTR", "IOPCRST"},
        {"RST_GPIOD", RST_GPIOD, "APB2RSTR", "IOPDRST"},
        {"RST_ADC1", RST_ADC1, "APB2RSTR", "ADC1RST"},
        {"RST_TIM1", RST_TIM1, "APB2RSTR", "TIM1RST"},
        {"RST_USART1", RST_USART1, "APB2RSTR", "USART1RST"},
        {"RST_TIM2", RST_TIM2, "APB1RSTR", "TIM2RST"},
        {"RST_SPI2", RST_SPI2, "APB1RSTR", "SPI2RST"},
        {"RST_USART2", RST_USART2, "APB1RSTR", "USART2RST"},
        {"RST_USART3", RST_USART3, "APB1RSTR", "USART3RST"},
        {"RST_I2C1", RST_I2C1, "APB1RSTR", "I2C1RST"},
        {"RST_I2C2", RST_I2C2, "APB1RSTR", "I2C2RST"},
        {"RST_USB", RST_USB, "APB1RSTR", "USBRST"},
        {"RST_PWR", RST_PWR, "APB1RSTR", "PWRRST"},
        {"RST_DAC", RST_DAC, "APB1RSTR", "DACRST"},
    };
    const svd::Peripheral& rcc = peripheral("RCC");
    for (const PeripheralIdCase& c : cases) {
        // The upper bits are a byte offset from the RCC base, the same unit as the offset in the
        // SVD, so the two are compared without scaling.
        const uint32_t offset = c.id >> 5;
        const unsigned bit = c.id & 0x1F;
        // Stays null when no RCC register has the decoded offset, which is what a badly packed
        // identifier leads to. The search goes by offset, not by the expected name, so that the
        // name check below says something about the identifier.
        const svd::Register* reg = nullptr;
        for (const svd::Register& r : rcc.registers)
            if (r.offset == offset) reg = &r;
        // Has to be an ASSERT, because the next line dereferences the pointer. It ends the whole
        // test, so the rows after a failing one are not checked in that run.
        ASSERT_NE(nullptr, reg) << c.constant << ": no RCC register at offset " << offset;
        EXPECT_EQ(c.reg, reg->name) << c.constant;
        const svd::Field& f = field("RCC", c.reg, c.field);
        // Guards the table itself: an identifier has room for one bit number, so an enable or
        // reset field more than one bit wide could not be described by it.
        EXPECT_EQ(1u, f.bit_width) << c.constant;
        EXPECT_EQ(f.bit_offset, bit) << c.constant << " vs RCC." << c.reg << "." << c.field;
    }
}

// One row per interrupt position. The value is the position in the NVIC, counted from 0 without
// the processor's own exceptions, which is also how the SVD numbers its interrupts.
struct IrqCase {
    const char* constant;
    uint8_t value;
    const char* svd_name;  // null: not in this SVD file
};

// Has to list all positions, not just the interrupts the firmware uses, because InterruptNumbers
// compares the number of rows with NVIC_IRQ_COUNT. The rows run in order of position, from WWDG at
// 0 to DMA2 channels 4 and 5 at 59, which makes a gap easy to see, though the test does not depend
// on the order.
const IrqCase irq_cases[] = {
    {"NVIC_WWDG_IRQ", NVIC_WWDG_IRQ, "WWDG"},
    {"NVIC_PVD_IRQ", NVIC_PVD_IRQ, "PVD"},
    {"NVIC_TAMPER_IRQ", NVIC_TAMPER_IRQ, "TAMPER"},
    {"NVIC_RTC_IRQ", NVIC_RTC_IRQ, "RTC"},
    {"NVIC_FLASH_IRQ", NVIC_FLASH_IRQ, "FLASH"},
    {"NVIC_RCC_IRQ", NVIC_RCC_IRQ, "RCC"},
    {"NVIC_EXTI0_IRQ", NVIC_EXTI0_IRQ, "EXTI0"},
    {"NVIC_EXTI1_IRQ", NVIC_EXTI1_IRQ, "EXTI1"},
    {"NVIC_EXTI2_IRQ", NVIC_EXTI2_IRQ, "EXTI2"},
    {"NVIC_EXTI3_IRQ", NVIC_EXTI3_IRQ, "EXTI3"},
    {"NVIC_EXTI4_IRQ", NVIC_EXTI4_IRQ, "EXTI4"},
    {"NVIC_DMA1_CHANNEL1_IRQ", NVIC_DMA1_CHANNEL1_IRQ, "DMA1_Channel1"},
    {"NVIC_DMA1_CHANNEL2_IRQ", NVIC_DMA1_CHANNEL2_IRQ, "DMA1_Channel2"},
    {"NVIC_DMA1_CHANNEL3_IRQ", NVIC_DMA1_CHANNEL3_IRQ, "DMA1_Channel3"},
    {"NVIC_DMA1_CHANNEL4_IRQ", NVIC_DMA1_CHANNEL4_IRQ, "DMA1_Channel4"},
    {"NVIC_DMA1_CHANNEL5_IRQ", NVIC_DMA1_CHANNEL5_IRQ, "DMA1_Channel5"},
    {"NVIC_DMA1_CHANNEL6_IRQ", NVIC_DMA1_CHANNEL6_IRQ, "DMA1_Channel6"},
    {"NVIC_DMA1_CHANNEL7_IRQ", NVIC_DMA1_CHANNEL7_IRQ, "DMA1_Channel7"},
    {"NVIC_ADC1_2_IRQ", NVIC_ADC1_2_IRQ, "ADC1_2"},
    {"NVIC_USB_HP_CAN_TX_IRQ", NVIC_USB_HP_CAN_TX_IRQ, "USB_HP_CAN_TX"},
    {"NVIC_USB_LP_CAN_RX0_IRQ", NVIC_USB_LP_CAN_RX0_IRQ, "USB_LP_CAN_RX0"},
    {"NVIC_CAN_RX1_IRQ", NVIC_CAN_RX1_IRQ, "CAN_RX1"},
    {"NVIC_CAN_SCE_IRQ", NVIC_CAN_SCE_IRQ, "CAN_SCE"},
    {"NVIC_EXTI9_5_IRQ", NVIC_EXTI9_5_IRQ, "EXTI9_5"},
    {"NVIC_TIM1_BRK_IRQ", NVIC_TIM1_BRK_IRQ, "TIM1_BRK"},
    {"NVIC_TIM1_UP_IRQ", NVIC_TIM1_UP_IRQ, "TIM1_UP"},
    {"NVIC_TIM1_TRG_COM_IRQ", NVIC_TIM1_TRG_COM_IRQ, "TIM1_TRG_COM"},
    {"NVIC_TIM1_CC_IRQ", NVIC_TIM1_CC_IRQ, "TIM1_CC"},
    {"NVIC_TIM2_IRQ", NVIC_TIM2_IRQ, "TIM2"},
    {"NVIC_TIM3_IRQ", NVIC_TIM3_IRQ, "TIM3"},
    {"NVIC_TIM4_IRQ", NVIC_TIM4_IRQ, "TIM4"},
    {"NVIC_I2C1_EV_IRQ", NVIC_I2C1_EV_IRQ, "I2C1_EV"},
    {"NVIC_I2C1_ER_IRQ", NVIC_I2C1_ER_IRQ, "I2C1_ER"},
    {"NVIC_I2C2_EV_IRQ", NVIC_I2C2_EV_IRQ, "I2C2_EV"},
    {"NVIC_I2C2_ER_IRQ", NVIC_I2C2_ER_IRQ, "I2C2_ER"},
    {"NVIC_SPI1_IRQ", NVIC_SPI1_IRQ, "SPI1"},
    {"NVIC_SPI2_IRQ", NVIC_SPI2_IRQ, "SPI2"},
    {"NVIC_USART1_IRQ", NVIC_USART1_IRQ, "USART1"},
    {"NVIC_USART2_IRQ", NVIC_USART2_IRQ, "USART2"},
    {"NVIC_USART3_IRQ", NVIC_USART3_IRQ, "USART3"},
    {"NVIC_EXTI15_10_IRQ", NVIC_EXTI15_10_IRQ, "EXTI15_10"},
    {"NVIC_RTC_ALARM_IRQ", NVIC_RTC_ALARM_IRQ, "RTCAlarm"},
    // The file lists no USB wake-up interrupt; RM0008's vector table has
    // it at position 42.
    {"NVIC_USB_WAKEUP_IRQ", NVIC_USB_WAKEUP_IRQ, nullptr},
    {"NVIC_TIM8_BRK_IRQ", NVIC_TIM8_BRK_IRQ, "TIM8_BRK"},
    {"NVIC_TIM8_UP_IRQ", NVIC_TIM8_UP_IRQ, "TIM8_UP"},
    {"NVIC_TIM8_TRG_COM_IRQ", NVIC_TIM8_TRG_COM_IRQ, "TIM8_TRG_COM"},
    {"NVIC_TIM8_CC_IRQ", NVIC_TIM8_CC_IRQ, "TIM8_CC"},
    {"NVIC_ADC3_IRQ", NVIC_ADC3_IRQ, "ADC3"},
    {"NVIC_FSMC_IRQ", NVIC_FSMC_IRQ, "FSMC"},
    {"NVIC_SDIO_IRQ", NVIC_SDIO_IRQ, "SDIO"},
    {"NVIC_TIM5_IRQ", NVIC_TIM5_IRQ, "TIM5"},
    {"NVIC_SPI3_IRQ", NVIC_SPI3_IRQ, "SPI3"},
    {"NVIC_UART4_IRQ", NVIC_UART4_IRQ, "UART4"},
    {"NVIC_UART5_IRQ", NVIC_UART5_IRQ, "UART5"},
    {"NVIC_TIM6_IRQ", NVIC_TIM6_IRQ, "TIM6"},
    {"NVIC_TIM7_IRQ", NVIC_TIM7_IRQ, "TIM7"},
    {"NVIC_DMA2_CHANNEL1_IRQ", NVIC_DMA2_CHANNEL1_IRQ, "DMA2_Channel1"},
    {"NVIC_DMA2_CHANNEL2_IRQ", NVIC_DMA2_CHANNEL2_IRQ, "DMA2_Channel2"},
    {"NVIC_DMA2_CHANNEL3_IRQ", NVIC_DMA2_CHANNEL3_IRQ, "DMA2_Channel3"},
    {"NVIC_DMA2_CHANNEL4_5_IRQ", NVIC_DMA2_CHANNEL4_5_IRQ, "DMA2_Channel4_5"},
};

// Works in two parts. First each constant is compared with the SVD by name; then the table as a
// whole is shown to have neither gaps nor duplicates, which also covers the row without an SVD
// name.
TEST(Layout, InterruptNumbers) {
    const svd::Device& device = svd_lookup::device();
    for (const IrqCase& c : irq_cases) {
        // The USB wake-up row has nothing to compare with here. Its number is checked in
        // ValuesFromTheManualsWhereTheSvdIsSilent, and the row still counts in the completeness
        // checks below.
        if (c.svd_name == nullptr) continue;
        const std::optional<unsigned> value = device.interrupt(c.svd_name);
        // Dereferencing an empty optional is undefined, so a name the SVD does not know must stop
        // the test before the comparison.
        ASSERT_TRUE(value.has_value()) << "SVD has no interrupt " << c.svd_name;
        EXPECT_EQ(*value, c.value) << c.constant;
    }
    // The table is the whole vector table: one constant per position.
    std::set<unsigned> positions;
    // The set drops duplicates, so it ends up smaller than the table if two constants have the
    // same number. It is also sorted, which the check of the highest position relies on.
    for (const IrqCase& c : irq_cases) positions.insert(c.value);
    EXPECT_EQ(std::size(irq_cases), positions.size()) << "two constants share a position";
    EXPECT_EQ(NVIC_IRQ_COUNT, std::size(irq_cases));
    // Completes the argument: 60 different unsigned numbers of which the largest is 59 can only be
    // 0 to 59. Neither the count nor the maximum alone would rule out a gap.
    EXPECT_EQ(NVIC_IRQ_COUNT - 1u, *positions.rbegin());
    // The SVD lists interrupts under the peripherals they belong to, so the highest number has to
    // be searched for across all of them. It ties NVIC_IRQ_COUNT to the device description as well
    // as to the table above.
    unsigned highest = 0;
    for (const svd::Peripheral& p : device.peripherals)
        for (const svd::Interrupt& i : p.interrupts) highest = std::max(highest, i.value);
    EXPECT_EQ(NVIC_IRQ_COUNT, highest + 1);
}

// The vectors the firmware binds by name: an IRQ handler sits at the
// interrupt its name gives in the SVD (usart1_isr at USART1), SysTick's at
// exception 15; no two share a vector.
TEST(Layout, VectorListAgainstTheSvd) {
    // Filled by including the vector list with WIRROW_VECTOR defined to produce one initializer
    // per entry, so the test sees the same list that other users of the header expand in their own
    // way. Because the include stands inside braces, the header may contribute nothing there but
    // such entries; a declaration in it would not compile.
    const struct {
        // Made by the # operator from the handler's identifier, so the text is the name as written
        // in the list and renaming a handler changes what is looked up below.
        std::string handler;
        // Counted as the processor does, with the system exceptions first. An interrupt's
        // exception number is therefore 16 more than its NVIC position.
        unsigned exception;
        std::string label;
    } vectors[] = {
#define WIRROW_VECTOR(handler, exception, label) {#handler, exception, label},
#include "platform/vector_list.h"
    };
    const svd::Device& device = svd_lookup::device();
    // Collects the exception numbers seen so far. insert() reports through second whether the
    // number was new, so the second handler to claim a vector is the one that fails, named by the
    // trace.
    std::set<unsigned> taken;
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.handler);
        EXPECT_FALSE(v.label.empty());
        EXPECT_TRUE(taken.insert(v.exception).second) << "vector taken twice";
        const std::string suffix = "_isr";
        // The strict size comparison leaves at least one character in front of the suffix, so a
        // handler called just "_isr" goes to the other branch and fails there.
        if (v.handler.size() > suffix.size() && v.handler.ends_with(suffix)) {
            // Turns the handler's name into the SVD's: usart1_isr loses its suffix to become
            // usart1, then USART1. The vector is thus checked against the name alone, with no
            // second table to maintain, but a new handler has to follow this naming to be found.
            std::string name = v.handler.substr(0, v.handler.size() - suffix.size());
            // The lambda takes an unsigned char because std::toupper is undefined for negative
            // values other than EOF, which a plain char may hold.
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
            const std::optional<unsigned> irq = device.interrupt(name);
            ASSERT_TRUE(irq.has_value()) << "SVD has no interrupt " << name;
            // USART1 is interrupt 37, so usart1_isr must sit at exception 53. Leaving out the 16
            // would place a handler among the system exceptions or on another peripheral's
            // interrupt.
            EXPECT_EQ(v.exception, 16 + *irq);
        } else {
            // SysTick is the one handler accepted without the suffix. Adding another system
            // exception to the list makes this fail until the branch learns its name and number.
            EXPECT_EQ(v.handler, "sys_tick_handler");
            EXPECT_EQ(v.exception, 15u);
        }
    }
}

// What the SVD does not describe, with the manuals' values.
TEST(Layout, ValuesFromTheManualsWhereTheSvdIsSilent) {
    // Here the expected numbers are typed in from the manuals, so they are as good as the
    // transcription. A constant that the SVD does describe is better placed in one of the tests
    // above, where nothing is copied by hand.
    const struct {
        const char* constant;
        uint32_t value;
        // A literal rather than an expression made from the headers' own constants, so that an
        // error there cannot cancel out.
        uint32_t manual;
        // Printed in brackets after the constant's name, so a failure points to the section to
        // compare with.
        const char* source;
    } cases[] = {
        {"DESIG_FLASH_SIZE", DESIG_FLASH_SIZE, 0x1FFFF7E0, "RM0008 30.1: flash size register"},
        {"DESIG_UNIQUE_ID0", DESIG_UNIQUE_ID0, 0x1FFFF7E8, "RM0008 30.2: unique ID bits 31:0"},
        {"DESIG_UNIQUE_ID1", DESIG_UNIQUE_ID1, 0x1FFFF7EC, "RM0008 30.2: unique ID bits 63:32"},
        {"DESIG_UNIQUE_ID2", DESIG_UNIQUE_ID2, 0x1FFFF7F0, "RM0008 30.2: unique ID bits 95:64"},
        {"USB_PMA_BASE", USB_PMA_BASE, 0x40006000, "RM0008 3.3: shared USB/CAN SRAM"},
        {"NVIC_USB_WAKEUP_IRQ", NVIC_USB_WAKEUP_IRQ, 42, "RM0008 10.1.2: USBWakeup"},
        {"SCB_AIRCR_VECTKEY", SCB_AIRCR_VECTKEY, 0x05FA0000, "PM0056 4.4.4: write key"},
        {"DWT_CTRL", DWT_CTRL, 0xE0001000, "ARMv7-M C1.8.7: DWT control register"},
        {"DWT_CYCCNT", DWT_CYCCNT, 0xE0001004, "ARMv7-M C1.8.8: cycle count register"},
        {"DWT_CTRL_CYCCNTENA", DWT_CTRL_CYCCNTENA, 1u << 0, "ARMv7-M C1.8.7: CYCCNTENA"},
        {"DWT_CTRL_NOCYCCNT", DWT_CTRL_NOCYCCNT, 1u << 25, "ARMv7-M C1.8.7: NOCYCCNT"},
        {"DCB_DEMCR", DCB_DEMCR, 0xE000EDFC, "ARMv7-M C1.6.5: debug exception and monitor control"},
        {"DCB_DEMCR_TRCENA", DCB_DEMCR_TRCENA, 1u << 24, "ARMv7-M C1.6.5: TRCENA"},
        {"ADC_CHANNEL_TEMP", ADC_CHANNEL_TEMP, 16, "RM0008 11.10: temperature sensor on ADC1_IN16"},
        {"ADC_CHANNEL_VREF", ADC_CHANNEL_VREF, 17, "RM0008 11.10: VREFINT on ADC1_IN17"},
        {"ADC_SQR_MAX_CHANNELS_REGULAR", ADC_SQR_MAX_CHANNELS_REGULAR, 16, "RM0008 11.3.3: up to 16 conversions"},
        {"TIM_OCM_PWM1", static_cast<uint32_t>(TIM_OCM_PWM1), 6, "RM0008 14.4.7: OC1M = 110"},
        {"TIM_OCM_PWM2", static_cast<uint32_t>(TIM_OCM_PWM2), 7, "RM0008 14.4.7: OC1M = 111"},
        {"TIM_OCM_FORCE_HIGH", static_cast<uint32_t>(TIM_OCM_FORCE_HIGH), 5, "RM0008 14.4.7: OC1M = 101"},
        {"DAC_CR_TSEL1_SW", DAC_CR_TSEL1_SW >> DAC_CR_TSEL1_SHIFT, 7, "RM0008 12.5.1: TSEL1 = 111, software"},
        {"ADC_SMPR_SMP_1DOT5CYC", ADC_SMPR_SMP_1DOT5CYC, 0, "RM0008 11.12.4: SMP = 000, 1.5 cycles"},
        {"ADC_SMPR_SMP_28DOT5CYC", ADC_SMPR_SMP_28DOT5CYC, 3, "RM0008 11.12.4: SMP = 011, 28.5 cycles"},
        {"ADC_SMPR_SMP_239DOT5CYC", ADC_SMPR_SMP_239DOT5CYC, 7, "RM0008 11.12.4: SMP = 111, 239.5 cycles"},
    };
    // Values are compared as numbers of different kinds: addresses, single bits, channel numbers
    // and field codes. Field codes are given unshifted, which is why DAC_CR_TSEL1_SW is moved down
    // to 7 in its row.
    for (const auto& c : cases) EXPECT_EQ(c.manual, c.value) << c.constant << " (" << c.source << ")";
}

// The USB device peripheral: registers, their bits and fields.
TEST(Layout, UsbRegistersAndBits) {
    // Calls USB_EP_REG with each endpoint number below USB_ENDPOINT_COUNT and looks for EP0R, EP1R
    // and so on. A wrong spacing between the registers passes for endpoint 0 and fails from
    // endpoint 1 on. A count larger than the SVD's set of endpoints would ask for a register that
    // is not described.
    for (uint32_t n = 0; n < USB_ENDPOINT_COUNT; ++n)
        EXPECT_EQ(USB_EP_REG(n), address("USB", "EP" + std::to_string(n) + "R")) << "USB_EP_REG(" << n << ")";
    // Reuses RegisterCase for the registers that are common to all endpoints. They are kept out of
    // register_cases() so that the USB checks stand together.
    const RegisterCase registers[] = {
        {"USB_CNTR_REG", USB_CNTR_REG, "USB", "CNTR"},       {"USB_ISTR_REG", USB_ISTR_REG, "USB", "ISTR"},
        {"USB_FNR_REG", USB_FNR_REG, "USB", "FNR"},          {"USB_DADDR_REG", USB_DADDR_REG, "USB", "DADDR"},
        {"USB_BTABLE_REG", USB_BTABLE_REG, "USB", "BTABLE"},
    };
    for (const RegisterCase& c : registers) EXPECT_EQ(c.address, address(c.peripheral, c.reg)) << c.constant;

    // The endpoint bits are checked on EP0R alone, since the endpoint registers share one layout.
    // Two header names differ from the SVD's: USB_CNTR_PWDN is PDWN there and USB_DADDR_ADDR is
    // ADD.
    const BitCase bits[] = {
        {"USB_EP_RX_CTR", USB_EP_RX_CTR, "USB", "EP0R", "CTR_RX"},
        {"USB_EP_RX_DTOG", USB_EP_RX_DTOG, "USB", "EP0R", "DTOG_RX"},
        {"USB_EP_RX_STAT", USB_EP_RX_STAT, "USB", "EP0R", "STAT_RX"},
        {"USB_EP_SETUP", USB_EP_SETUP, "USB", "EP0R", "SETUP"},
        {"USB_EP_TYPE", USB_EP_TYPE, "USB", "EP0R", "EP_TYPE"},
        {"USB_EP_KIND", USB_EP_KIND, "USB", "EP0R", "EP_KIND"},
        {"USB_EP_TX_CTR", USB_EP_TX_CTR, "USB", "EP0R", "CTR_TX"},
        {"USB_EP_TX_DTOG", USB_EP_TX_DTOG, "USB", "EP0R", "DTOG_TX"},
        {"USB_EP_TX_STAT", USB_EP_TX_STAT, "USB", "EP0R", "STAT_TX"},
        {"USB_EP_ADDR", USB_EP_ADDR, "USB", "EP0R", "EA"},
        {"USB_CNTR_CTRM", USB_CNTR_CTRM, "USB", "CNTR", "CTRM"},
        {"USB_CNTR_PMAOVRM", USB_CNTR_PMAOVRM, "USB", "CNTR", "PMAOVRM"},
        {"USB_CNTR_ERRM", USB_CNTR_ERRM, "USB", "CNTR", "ERRM"},
        {"USB_CNTR_WKUPM", USB_CNTR_WKUPM, "USB", "CNTR", "WKUPM"},
        {"USB_CNTR_SUSPM", USB_CNTR_SUSPM, "USB", "CNTR", "SUSPM"},
        {"USB_CNTR_RESETM", USB_CNTR_RESETM, "USB", "CNTR", "RESETM"},
        {"USB_CNTR_SOFM", USB_CNTR_SOFM, "USB", "CNTR", "SOFM"},
        {"USB_CNTR_ESOFM", USB_CNTR_ESOFM, "USB", "CNTR", "ESOFM"},
        {"USB_CNTR_RESUME", USB_CNTR_RESUME, "USB", "CNTR", "RESUME"},
        {"USB_CNTR_FSUSP", USB_CNTR_FSUSP, "USB", "CNTR", "FSUSP"},
        {"USB_CNTR_LPMODE", USB_CNTR_LPMODE, "USB", "CNTR", "LPMODE"},
        {"USB_CNTR_PWDN", USB_CNTR_PWDN, "USB", "CNTR", "PDWN"},
        {"USB_CNTR_FRES", USB_CNTR_FRES, "USB", "CNTR", "FRES"},
        {"USB_ISTR_CTR", USB_ISTR_CTR, "USB", "ISTR", "CTR"},
        {"USB_ISTR_PMAOVR", USB_ISTR_PMAOVR, "USB", "ISTR", "PMAOVR"},
        {"USB_ISTR_ERR", USB_ISTR_ERR, "USB", "ISTR", "ERR"},
        {"USB_ISTR_WKUP", USB_ISTR_WKUP, "USB", "ISTR", "WKUP"},
        {"USB_ISTR_SUSP", USB_ISTR_SUSP, "USB", "ISTR", "SUSP"},
        {"USB_ISTR_RESET", USB_ISTR_RESET, "USB", "ISTR", "RESET"},
        {"USB_ISTR_SOF", USB_ISTR_SOF, "USB", "ISTR", "SOF"},
        {"USB_ISTR_ESOF", USB_ISTR_ESOF, "USB", "ISTR", "ESOF"},
        {"USB_ISTR_DIR", USB_ISTR_DIR, "USB", "ISTR", "DIR"},
        {"USB_ISTR_EP_ID", USB_ISTR_EP_ID, "USB", "ISTR", "EP_ID"},
        {"USB_FNR_FN", USB_FNR_FN, "USB", "FNR", "FN"},
        {"USB_FNR_LCK", USB_FNR_LCK, "USB", "FNR", "LCK"},
        {"USB_FNR_RXDM", USB_FNR_RXDM, "USB", "FNR", "RXDM"},
        {"USB_FNR_RXDP", USB_FNR_RXDP, "USB", "FNR", "RXDP"},
        {"USB_DADDR_EF", USB_DADDR_EF, "USB", "DADDR", "EF"},
        {"USB_DADDR_ADDR", USB_DADDR_ADDR, "USB", "DADDR", "ADD"},
    };
    // The multi-bit constants, such as USB_EP_RX_STAT and USB_ISTR_EP_ID, must cover their whole
    // field, because the comparison is for equality here too. This is what makes them usable as
    // masks around the values checked next.
    for (const BitCase& c : bits)
        EXPECT_EQ(c.mask, field(c.peripheral, c.reg, c.field).mask())
            << c.constant << " vs " << c.peripheral << "." << c.reg << "." << c.field;

    // The values inside the two-bit fields (RM0008 23.5.2).
    const struct {
        const char* constant;
        uint32_t value;
        // Written as code << lowest bit of the field, so the two-bit code stays readable:
        // USB_EP_RX_STAT_VALID is 3 << 12, or 0x3000. USB_EP_TYPE_BULK is 0, which is why these
        // values are compared exactly and not merely tested for spilling as in
        // FieldValuesStayInTheirFields.
        uint32_t manual;
    } values[] = {
        {"USB_EP_RX_STAT_STALL", USB_EP_RX_STAT_STALL, 1u << 12}, {"USB_EP_RX_STAT_NAK", USB_EP_RX_STAT_NAK, 2u << 12},
        {"USB_EP_RX_STAT_VALID", USB_EP_RX_STAT_VALID, 3u << 12}, {"USB_EP_TX_STAT_STALL", USB_EP_TX_STAT_STALL, 1u << 4},
        {"USB_EP_TX_STAT_NAK", USB_EP_TX_STAT_NAK, 2u << 4},      {"USB_EP_TX_STAT_VALID", USB_EP_TX_STAT_VALID, 3u << 4},
        {"USB_EP_TYPE_BULK", USB_EP_TYPE_BULK, 0u << 9},          {"USB_EP_TYPE_CONTROL", USB_EP_TYPE_CONTROL, 1u << 9},
        {"USB_EP_TYPE_ISO", USB_EP_TYPE_ISO, 2u << 9},            {"USB_EP_TYPE_INTERRUPT", USB_EP_TYPE_INTERRUPT, 3u << 9},
        // 512 bytes of packet memory, each half-word in a 32-bit slot (23.5.3).
        {"USB_PMA_SIZE", USB_PMA_SIZE, 512},
        {"USB_PMA_ADDRESS(0x1FE)", USB_PMA_ADDRESS(0x1FE), 0x40006000 + 0x3FC},
        {"USB_COUNT_RX(0, 2)", USB_COUNT_RX(0, 2), 2 * 8 + 6},
    };
    // The last rows check address arithmetic. Packet memory takes twice its size in the CPU's
    // address space, so offset 0x1FE, the last half-word of 512 bytes, is at 0x40006000 + 0x3FC.
    // USB_COUNT_RX(0, 2) must be 22: two entries of 8 bytes are skipped, and the receive count is
    // 6 bytes into the third.
    for (const auto& c : values) EXPECT_EQ(c.manual, c.value) << c.constant;
}

}  // namespace
