// The STM32F103RC as a table of register blocks: addresses from RM0008 3.3
// (memory map) and PM0056 (the core's system control space), interrupt
// numbers from RM0008 10.1.2 (vector table), clock and reset bits from
// RM0008 7.3.7-7.3.9, pins from the AFIO remap tables of RM0008 9.3 and the
// datasheet's pin definitions. The layout tests check them against the
// vendor's SVD.
//
// The chip builds the rows in this order: the NVIC first, then the RCC
// (whose clocks the other ports report), the AFIO and the GPIO ports (whose
// pins the others drive), then everything else.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "sim/mcu/adc.h"
#include "sim/mcu/chip_row.h"
#include "sim/mcu/dac.h"
#include "sim/mcu/device_info.h"
#include "sim/mcu/dwt.h"
#include "sim/mcu/flash_interface.h"
#include "sim/mcu/gpio.h"
#include "sim/mcu/i2c.h"
#include "sim/mcu/nvic.h"
#include "sim/mcu/rcc.h"
#include "sim/mcu/scb.h"
#include "sim/mcu/spi.h"
#include "sim/mcu/stm32f103.h"
#include "sim/mcu/systick.h"
#include "sim/mcu/timer.h"
#include "sim/mcu/usart.h"
#include "sim/mcu/usb.h"

namespace sim {

namespace {

using B = Rcc::Bus;

constexpr RccBit apb1(unsigned bit) { return RccBit{B::apb1, bit}; }
constexpr RccBit apb2(unsigned bit) { return RccBit{B::apb2, bit}; }

ChipRow gpio_row(char port) {
    const unsigned index = static_cast<unsigned>(port - 'A');
    ChipRow row{.name = nullptr,
                .base = 0x40010800 + 0x400 * index,
                .size = 0x400,
                .clock_enable = apb2(2 + index),  // IOPxEN
                .reset_bit = apb2(2 + index),
                .make = [](ModelContext& c) -> Peripheral& {
                    return c.own<GpioPort>(c.row.name[4], c.port);
                }};
    static const char* const kNames[] = {"GPIOA", "GPIOB", "GPIOC", "GPIOD", "GPIOE", "GPIOF", "GPIOG"};
    row.name = kNames[index];
    for (unsigned n = 0; n < 16; ++n) row.signals.push_back({"P", {pin(port, n)}});
    return row;
}

std::vector<ChipRow> build_table() {
    std::vector<ChipRow> rows;

    rows.push_back({.name = "NVIC",
                    .base = 0xE000E100,
                    .size = 0x400,  // up to the priority registers' end
                    .make = [](ModelContext& c) -> Peripheral& { return c.own<Nvic>(); },
                    .reset = ResetDomain::core});
    rows.push_back({.name = "RCC",
                    .base = 0x40021000,
                    .size = 0x400,
                    .interrupts = {irq(5)},
                    .make = [](ModelContext& c) -> Peripheral& {
                        return c.own<Rcc>(c.scheduler, c.port, c.config.hse_hz, c.config.rcc_timing);
                    },
                    .reset = ResetDomain::chip});
    rows.push_back({.name = "FLASH",
                    .base = 0x40022000,
                    .size = 0x400,
                    .make = [](ModelContext& c) -> Peripheral& { return c.own<FlashInterface>(); }});
    rows.push_back({.name = "AFIO",
                    .base = 0x40010000,
                    .size = 0x400,
                    .clock_enable = apb2(0),
                    .reset_bit = apb2(0),
                    .make = [](ModelContext& c) -> Peripheral& { return c.own<Afio>(); }});
    for (char port = 'A'; port <= 'G'; ++port) rows.push_back(gpio_row(port));

    // Signals in UsartSignal order: TX, RX, CK, CTS, RTS (RM0008 tables 54-56).
    rows.push_back({.name = "USART1",
                    .base = 0x40013800,
                    .size = 0x400,
                    .clock_enable = apb2(14),
                    .reset_bit = apb2(14),
                    .clock = ClockSource::pclk2,
                    .interrupts = {irq(37)},
                    .remap = {.shift = 2, .width = 1},  // USART1_REMAP
                    .signals = {{"TX", {pin('A', 9), pin('B', 6)}, true},
                                {"RX", {pin('A', 10), pin('B', 7)}},
                                {"CK", {pin('A', 8)}},
                                {"CTS", {pin('A', 11)}},
                                {"RTS", {pin('A', 12)}, true}},
                    .make = [](ModelContext& c) -> Peripheral& { return c.own<Usart>(c.scheduler, c.port); }});
    rows.push_back({.name = "USART2",
                    .base = 0x40004400,
                    .size = 0x400,
                    .clock_enable = apb1(17),
                    .reset_bit = apb1(17),
                    .clock = ClockSource::pclk1,
                    .interrupts = {irq(38)},
                    .remap = {.shift = 3, .width = 1},  // USART2_REMAP
                    .signals = {{"TX", {pin('A', 2), pin('D', 5)}, true},
                                {"RX", {pin('A', 3), pin('D', 6)}},
                                {"CK", {pin('A', 4), pin('D', 7)}},
                                {"CTS", {pin('A', 0), pin('D', 3)}},
                                {"RTS", {pin('A', 1), pin('D', 4)}, true}},
                    .make = [](ModelContext& c) -> Peripheral& { return c.own<Usart>(c.scheduler, c.port); }});
    // USART3_REMAP: 00 none, 01 partial, 10 not used (taken as none), 11 full.
    rows.push_back({.name = "USART3",
                    .base = 0x40004800,
                    .size = 0x400,
                    .clock_enable = apb1(18),
                    .reset_bit = apb1(18),
                    .clock = ClockSource::pclk1,
                    .interrupts = {irq(39)},
                    .remap = {.shift = 4, .width = 2},
                    .signals = {{"TX", {pin('B', 10), pin('C', 10), pin('B', 10), pin('D', 8)}, true},
                                {"RX", {pin('B', 11), pin('C', 11), pin('B', 11), pin('D', 9)}},
                                {"CK", {pin('B', 12), pin('C', 12), pin('B', 12), pin('D', 10)}},
                                {"CTS", {pin('B', 13), pin('B', 13), pin('B', 13), pin('D', 11)}},
                                {"RTS", {pin('B', 14), pin('B', 14), pin('B', 14), pin('D', 12)}, true}},
                    .make = [](ModelContext& c) -> Peripheral& { return c.own<Usart>(c.scheduler, c.port); }});

    // Interrupt lines: LP then HP. While powered the transceiver owns DM
    // and DP, whatever their GPIO configuration says (RM0008 9.1.11).
    rows.push_back({.name = "USB",
                    .base = 0x40005C00,
                    .size = 0x400,
                    .clock_enable = apb1(23),
                    .reset_bit = apb1(23),
                    .clock = ClockSource::usbclk,
                    .interrupts = {irq(20), irq(19)},
                    .signals = {{"DM", {pin('A', 11)}}, {"DP", {pin('A', 12)}}},
                    .make = [](ModelContext& c) -> Peripheral& {
                        return c.own<UsbPeripheral>(c.scheduler, c.port);
                    }});
    // 512 bytes, each half-word in a 32-bit slot.
    rows.push_back({.name = "USB_PMA",
                    .base = 0x40006000,
                    .size = 2 * UsbPeripheral::kPacketMemoryBytes,
                    .clock_enable = apb1(23),
                    .reset_bit = apb1(23),
                    .make = [](ModelContext& c) -> Peripheral& {
                        return c.model<UsbPeripheral>("USB").packet_memory();
                    }});

    // Interrupt lines: event, error (I2cLine order for the signals). SDA's
    // pin serves no other peripheral's output here (the USARTs only receive
    // on PB7 and PB11): its released output is there from power-on, so that
    // configuring the pins before enabling the peripheral makes no condition
    // on the bus. SCL's pin is shared with a USART's transmitter and is taken
    // once the peripheral is enabled.
    rows.push_back({.name = "I2C1",
                    .base = 0x40005400,
                    .size = 0x400,
                    .clock_enable = apb1(21),
                    .reset_bit = apb1(21),
                    .clock = ClockSource::pclk1,
                    .interrupts = {irq(31), irq(32)},
                    .remap = {.shift = 1, .width = 1},  // I2C1_REMAP (RM0008 table 57)
                    .signals = {{"SCL", {pin('B', 6), pin('B', 8)}}, {"SDA", {pin('B', 7), pin('B', 9)}, true}},
                    .make = [](ModelContext& c) -> Peripheral& { return c.own<I2c>(c.scheduler, c.port); }});
    rows.push_back({.name = "I2C2",
                    .base = 0x40005800,
                    .size = 0x400,
                    .clock_enable = apb1(22),
                    .reset_bit = apb1(22),
                    .clock = ClockSource::pclk1,
                    .interrupts = {irq(33), irq(34)},
                    .signals = {{"SCL", {pin('B', 10)}}, {"SDA", {pin('B', 11)}, true}},
                    .make = [](ModelContext& c) -> Peripheral& { return c.own<I2c>(c.scheduler, c.port); }});
    // SPI2 has no remap (RM0008 9.3.10); the firmware drives NSS's pin as a GPIO.
    rows.push_back({.name = "SPI2",
                    .base = 0x40003800,
                    .size = 0x400,
                    .clock_enable = apb1(14),
                    .reset_bit = apb1(14),
                    .clock = ClockSource::pclk1,
                    .interrupts = {irq(36)},
                    .signals = {{"NSS", {pin('B', 12)}},
                                {"SCK", {pin('B', 13)}},
                                {"MISO", {pin('B', 14)}},
                                {"MOSI", {pin('B', 15)}}},
                    .make = [](ModelContext& c) -> Peripheral& { return c.own<Spi>(c.scheduler, c.port); }});

    // Channels 0..15 on PA0-PA7, PB0-PB1, PC0-PC5.
    ChipRow adc{.name = "ADC1",
                .base = 0x40012400,
                .size = 0x400,
                .clock_enable = apb2(9),
                .reset_bit = apb2(9),
                .clock = ClockSource::adcclk,
                .interrupts = {irq(18)},  // ADC1_2
                .make = [](ModelContext& c) -> Peripheral& { return c.own<Adc>(c.scheduler, c.port); }};
    for (unsigned n = 0; n < 8; ++n) adc.signals.push_back({"IN", {pin('A', n)}});
    for (unsigned n = 0; n < 2; ++n) adc.signals.push_back({"IN", {pin('B', n)}});
    for (unsigned n = 0; n < 6; ++n) adc.signals.push_back({"IN", {pin('C', n)}});
    rows.push_back(adc);

    rows.push_back({.name = "DAC",
                    .base = 0x40007400,
                    .size = 0x400,
                    .clock_enable = apb1(29),
                    .reset_bit = apb1(29),
                    .signals = {{"OUT1", {pin('A', 4)}}, {"OUT2", {pin('A', 5)}}},
                    .make = [](ModelContext& c) -> Peripheral& { return c.own<Dac>(c.port); }});

    // Interrupt lines in TimerLine order: update, capture/compare, trigger
    // and commutation, break. TIM1_REMAP: 00 none, 01 partial (the same
    // channel pins), 10 not used, 11 full (RM0008 table 48).
    rows.push_back({.name = "TIM1",
                    .base = 0x40012C00,
                    .size = 0x400,
                    .clock_enable = apb2(11),
                    .reset_bit = apb2(11),
                    .clock = ClockSource::timer_apb2,
                    .interrupts = {irq(25), irq(27), irq(26), irq(24)},
                    .remap = {.shift = 6, .width = 2},
                    .signals = {{"CH1", {pin('A', 8), pin('A', 8), pin('A', 8), pin('E', 9)}},
                                {"CH2", {pin('A', 9), pin('A', 9), pin('A', 9), pin('E', 11)}},
                                {"CH3", {pin('A', 10), pin('A', 10), pin('A', 10), pin('E', 13)}},
                                {"CH4", {pin('A', 11), pin('A', 11), pin('A', 11), pin('E', 14)}}},
                    .make = [](ModelContext& c) -> Peripheral& {
                        return c.own<Timer>(c.scheduler, c.port, Timer::Kind::advanced);
                    }});

    // TIM2: all four lines reach IRQ 28. TIM2_REMAP: 00 none, 01 partial
    // (CH1 PA15, CH2 PB3), 10 partial (CH3 PB10, CH4 PB11), 11 full
    // (RM0008 table 47).
    rows.push_back({.name = "TIM2",
                    .base = 0x40000000,
                    .size = 0x400,
                    .clock_enable = apb1(0),
                    .reset_bit = apb1(0),
                    .clock = ClockSource::timer_apb1,
                    .interrupts = {irq(28), irq(28), irq(28), irq(28)},
                    .remap = {.shift = 8, .width = 2},
                    .signals = {{"CH1", {pin('A', 0), pin('A', 15), pin('A', 0), pin('A', 15)}},
                                {"CH2", {pin('A', 1), pin('B', 3), pin('A', 1), pin('B', 3)}},
                                {"CH3", {pin('A', 2), pin('A', 2), pin('B', 10), pin('B', 10)}},
                                {"CH4", {pin('A', 3), pin('A', 3), pin('B', 11), pin('B', 11)}}},
                    .make = [](ModelContext& c) -> Peripheral& {
                        return c.own<Timer>(c.scheduler, c.port, Timer::Kind::general);
                    }});

    // The core's system control space (PM0056 4.1): ICTR and ACTLR, SysTick,
    // the SCB, the software trigger; all reset with the core.
    rows.push_back({.name = "SCnSCB",
                    .base = 0xE000E000,
                    .size = 0x10,
                    .make = [](ModelContext& c) -> Peripheral& { return c.own<CoreAuxiliary>(); },
                    .reset = ResetDomain::core});
    rows.push_back({.name = "STK",
                    .base = 0xE000E010,
                    .size = 0x10,
                    .clock = ClockSource::hclk,
                    .interrupts = {system_exception(Nvic::kSysTickException)},
                    .make = [](ModelContext& c) -> Peripheral& { return c.own<SysTick>(c.scheduler, c.port); },
                    .reset = ResetDomain::core});
    rows.push_back({.name = "SCB",
                    .base = 0xE000ED00,
                    .size = 0x40,
                    .make = [](ModelContext& c) -> Peripheral& { return c.own<Scb>(c.model<Nvic>("NVIC")); },
                    .reset = ResetDomain::core});
    rows.push_back({.name = "NVIC_STIR",
                    .base = 0xE000EF00,
                    .size = 4,
                    .make = [](ModelContext& c) -> Peripheral& {
                        return c.own<SoftwareTriggerInterrupt>(c.model<Nvic>("NVIC"));
                    },
                    .reset = ResetDomain::core});

    // The core's debug logic (ARMv7-M C1.6, C1.8): the cycle counter of the
    // DWT and the debug control block whose DEMCR enables it; both are reset
    // at power-on only.
    rows.push_back({.name = "DWT",
                    .base = 0xE0001000,
                    .size = 0x1000,
                    .clock = ClockSource::hclk,
                    .make = [](ModelContext& c) -> Peripheral& { return c.own<Dwt>(c.scheduler, c.port); },
                    .reset = ResetDomain::power_on});
    rows.push_back({.name = "DCB",
                    .base = 0xE000EDF0,
                    .size = 0x10,
                    .make = [](ModelContext& c) -> Peripheral& {
                        return c.own<DebugControlBlock>(c.model<Dwt>("DWT"));
                    },
                    .reset = ResetDomain::power_on});

    // DBGMCU_IDCODE and DBGMCU_CR (RM0008 31.16); CR survives a system reset.
    rows.push_back({.name = "DBG",
                    .base = 0xE0042000,
                    .size = 0x8,
                    .make = [](ModelContext& c) -> Peripheral& { return c.own<Dbgmcu>(); },
                    .reset = ResetDomain::power_on});
    // F_SIZE and U_ID in system memory (RM0008 chapter 30).
    rows.push_back({.name = "DESIG",
                    .base = 0x1FFFF7E0,
                    .size = DeviceSignature::kBytes,
                    .make = [](ModelContext& c) -> Peripheral& {
                        return c.own<DeviceSignature>(c.config.flash_kib, c.config.unique_id);
                    }});
    return rows;
}

}  // namespace

const std::vector<ChipRow>& stm32f103_table() {
    static const std::vector<ChipRow> rows = build_table();
    return rows;
}

const ChipRow* stm32f103_row(std::string_view name) {
    const auto& rows = stm32f103_table();
    const auto it = std::find_if(rows.begin(), rows.end(), [&](const ChipRow& row) { return name == row.name; });
    return it == rows.end() ? nullptr : &*it;
}

unsigned stm32f103_irq(std::string_view name, unsigned line) {
    const ChipRow* row = stm32f103_row(name);
    if (row == nullptr || line >= row->interrupts.size() || row->interrupts[line].exception < 16)
        throw std::out_of_range("no IRQ for line " + std::to_string(line) + " of " + std::string(name));
    return row->interrupts[line].exception - 16;
}

}  // namespace sim
