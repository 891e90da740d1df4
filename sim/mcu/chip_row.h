// The chip as a table: one row per register block, the way a SoC
// description in an emulator lists them. The chip builds the models in the
// table's order, maps each at its base, gates its registers with its RCC
// enable bit, resets it with its RCC reset bit and with the system reset,
// routes its signals to pins under the AFIO remap, and connects its
// interrupt lines. The STM32F103's rows are in stm32f103_table.cpp.
//
// Adding a model: its .h/.cpp (a Peripheral built on a ChipPort), its row
// in stm32f103_table.cpp, its tests. A row, for a made-up peripheral:
//
//     {.name = "SPI2", .base = 0x40003800, .size = 0x400,
//      .clock_enable = RccBit{Rcc::Bus::apb1, 14}, .reset_bit = RccBit{Rcc::Bus::apb1, 14},
//      .clock = ClockSource::pclk1,
//      .interrupts = {irq(36)},
//      .signals = {{"NSS", {pin('B', 12)}}, {"SCK", {pin('B', 13)}},
//                  {"MISO", {pin('B', 14)}}, {"MOSI", {pin('B', 15)}}},
//      .make = [](ModelContext& c) -> Peripheral& { return c.own<Spi>(c.scheduler, c.port); }},
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "sim/kernel/scheduler.h"
#include "sim/mcu/chip_port.h"
#include "sim/mcu/peripheral.h"
#include "sim/mcu/rcc.h"

namespace sim {

struct Stm32f103Config;

// A pin of the die: port 'A'..'G', 0..15. A default PinId is no pin.
struct PinId {
    char port = 0;
    uint8_t number = 0;
    bool operator==(const PinId&) const = default;
};
constexpr PinId pin(char port, unsigned number) { return PinId{port, static_cast<uint8_t>(number)}; }

// One of the model's signals, in the order of the model's enum.
struct SignalRow {
    const char* name;
    // The pin under each value of the row's remap field: pins[0] without
    // remap. Values past the list's end (an encoding the manual marks "not
    // used") route as pins[0].
    std::vector<PinId> pins;
    // An output driven from power-on at this level (a USART's idle TX);
    // otherwise the signal counts on its pin from the model's first drive.
    std::optional<bool> idle = std::nullopt;
};

// The clock a model's port reports (ChipPort::clock_hz).
enum class ClockSource : uint8_t { none, hclk, pclk1, pclk2, timer_apb1, timer_apb2, adcclk, usbclk };

// A bit of RCC_APBxENR / RCC_APBxRSTR.
struct RccBit {
    Rcc::Bus bus;
    unsigned bit;
    bool operator==(const RccBit&) const = default;
};

// An interrupt line's destination: an exception number.
struct InterruptLine {
    unsigned exception;
};
constexpr InterruptLine irq(unsigned number) { return InterruptLine{16 + number}; }
constexpr InterruptLine system_exception(unsigned number) { return InterruptLine{number}; }

// The bits of AFIO_MAPR that select the row's pins (width 0: no remap).
struct RemapField {
    unsigned shift = 0;
    unsigned width = 0;
};

// Which resets put the model back to its reset values (besides its RCC
// reset bit).
enum class ResetDomain : uint8_t {
    system,    // system reset and power-on (the peripherals)
    core,      // also the core-only reset (NVIC, SCB, SysTick)
    power_on,  // power-on only (DBGMCU_CR)
    chip,      // the chip resets it itself (the RCC, which takes the cause)
};

struct ModelContext;
// Builds the row's model; it lives as long as the chip.
using ModelFactory = Peripheral& (*)(ModelContext&);

struct ChipRow {
    const char* name;
    uint32_t base;
    uint32_t size;
    // Without a clock-enable bit the block is always clocked.
    std::optional<RccBit> clock_enable = std::nullopt;
    std::optional<RccBit> reset_bit = std::nullopt;
    ClockSource clock = ClockSource::none;
    std::vector<InterruptLine> interrupts = {};
    RemapField remap = {};
    std::vector<SignalRow> signals = {};
    ModelFactory make = nullptr;
    ResetDomain reset = ResetDomain::system;
};

// What a row's factory is given.
struct ModelContext {
    Scheduler& scheduler;
    ChipPort& port;
    const ChipRow& row;
    const Stm32f103Config& config;

    // Keeps a model built here for the chip's lifetime.
    template <class T, class... Args>
    T& own(Args&&... args) {
        auto model = std::make_unique<T>(std::forward<Args>(args)...);
        T& result = *model;
        owned.push_back(std::move(model));
        return result;
    }
    // The model of an earlier row (the SCB is built on the NVIC).
    template <class T>
    T& model(std::string_view name) {
        return dynamic_cast<T&>(find(name));
    }

    std::vector<std::unique_ptr<Peripheral>>& owned;
    Peripheral& (*lookup)(void* chip, std::string_view name);
    void* chip;
    Peripheral& find(std::string_view name) { return lookup(chip, name); }
};

// The STM32F103RC's rows, in the order the chip builds them.
const std::vector<ChipRow>& stm32f103_table();
// A row of that table by name (nullptr if none).
const ChipRow* stm32f103_row(std::string_view name);
// The IRQ number that interrupt line `line` of row `name` reaches; throws
// std::out_of_range if there is none.
unsigned stm32f103_irq(std::string_view name, unsigned line);

}  // namespace sim
