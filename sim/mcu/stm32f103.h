// The simulated STM32F103RC, built from its table (stm32f103_table.cpp):
// the bus with every model mapped at its row's address, the pins bound to
// the board's nets, and what the core runner needs (interrupt controller,
// clock, reset requests).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "sim/kernel/net.h"
#include "sim/kernel/scheduler.h"
#include "sim/mcu/chip_row.h"
#include "sim/mcu/nvic.h"
#include "sim/mcu/peripheral.h"
#include "sim/mcu/rcc.h"

namespace sim {

class GpioPort;
class Afio;
class Usart;
class UsbPeripheral;
class I2c;
class SysTick;
class Scb;
class Adc;
class Dac;
class Timer;
class FlashInterface;
class Dbgmcu;
class DeviceSignature;
class Dwt;

// Outside the class so that it can serve as a default argument inside it.
struct Stm32f103Config {
    // Unique device ID words at 0x1FFFF7E8, 0x1FFFF7EC, 0x1FFFF7F0.
    std::array<uint32_t, 3> unique_id{0x0668FF48U, 0x5056754BU, 0x87193617U};
    uint16_t flash_kib = 256;  // F_SIZE at 0x1FFFF7E0
    uint32_t hse_hz = 8000000;  // the board's crystal
    Rcc::Timing rcc_timing{};   // oscillator start-up and PLL lock times
};

class Stm32f103 {
public:
    using Config = Stm32f103Config;
    // `pin_net` gives the board net each pin is soldered to. It is asked only
    // for the pins of the LQFP64 package (A0-15, B0-15, C0-15, D0-2); the
    // port bits without a pin get nets of their own. The nets must outlive
    // the chip.
    using PinNets = std::function<Net&(char port, unsigned pin)>;

    // `more_rows` are built after the chip's own table (a test's model).
    Stm32f103(Scheduler& scheduler, PinNets pin_net, Config config = {}, std::span<const ChipRow> more_rows = {});
    ~Stm32f103();
    Stm32f103(const Stm32f103&) = delete;
    Stm32f103& operator=(const Stm32f103&) = delete;

    // CPU side. False means a bus fault (nothing mapped there).
    bool read(uint32_t address, unsigned size, uint32_t& value);
    bool write(uint32_t address, uint32_t value, unsigned size);
    // The debugger's read: what read() would give, without its side effects.
    bool peek(uint32_t address, unsigned size, uint32_t& value);
    // CPU reads and writes of the chip's registers so far (for speed figures).
    uint64_t accesses() const { return accesses_; }
    // A runner that skipped `count` repeats of reads it did make (the passes
    // of a status poll) counts them as made.
    void count_repeated_accesses(uint64_t count) { accesses_ += count; }
    // What a read at `address` returns can change only when an event runs
    // or a register is written (Peripheral::reads_change_only_at_events);
    // false for an unmapped address.
    bool reads_change_only_at_events(uint32_t address, unsigned size);

    Scheduler& scheduler() { return scheduler_; }
    Nvic& nvic();
    // The core clock, for the cost of instructions and register accesses.
    uint32_t hclk_hz() const { return hclk_; }
    // Core cycles an access at `address` spends beyond the core's own in
    // crossing to its bus (RM0008 3.1, 3.3: the bus follows from the
    // address). An APB transfer takes two cycles of its PCLK (setup and
    // access phase) behind the AHB-to-APB bridge, in place of the one cycle
    // of the core's own data phase: in HCLK cycles with the bus's divider,
    // 1 more on APB2 at 72 MHz, 3 more on APB1 at 36 MHz. The bridge's
    // resynchronisation and a write buffered while the core goes on are not
    // told apart: every read and write pays (assumed). The AHB peripherals
    // (RCC, flash interface, DMA, CRC) pay one cycle of the bus matrix; the
    // core's private bus (NVIC, SysTick, SCB, DWT) none.
    uint32_t bus_cycles(uint32_t address) const {
        const uint32_t offset = address - kPeripheralBase;
        if (offset < kApb1Size) return apb1_cycles_;
        if (offset - kApb2Offset < kApb2Size) return apb2_cycles_;
        if (offset - kAhbOffset < kAhbSize) return 1;
        return 0;
    }
    // The bus a register block's address puts it on.
    enum class BusOf : uint8_t { apb1, apb2, ahb, core };
    static BusOf bus_of(uint32_t address) {
        const uint32_t offset = address - kPeripheralBase;
        if (offset < kApb1Size) return BusOf::apb1;
        if (offset - kApb2Offset < kApb2Size) return BusOf::apb2;
        if (offset - kAhbOffset < kAhbSize) return BusOf::ahb;
        return BusOf::core;
    }

    // Called when the software requests a reset through SCB AIRCR, and
    // when NRST is pulled low.
    void on_reset_request(std::function<void(ResetKind)> handler);
    // NRST pulled low and let go (a reset button): a system reset with the
    // pin's reset-cause flag, carried out by whoever runs the core.
    void pull_reset_pin();
    // Applies a reset to the chip's peripherals: system reset and power-on put
    // every model back to its reset values and set the reset-cause flags; a
    // core reset changes nothing on the peripheral side (only the core's own
    // NVIC, SCB and SysTick return to their reset values).
    void apply_reset(ResetKind kind);
    // A system reset from a given source (pin, watchdogs, low-power), which
    // sets its own reset-cause flag; power_on is the same as ResetKind::power_on.
    void apply_reset(Rcc::ResetCause cause);

    // The model of a row, by the row's name ("USART1"); throws
    // std::out_of_range for a name without a row or a model of another type.
    Peripheral& model(std::string_view name);
    template <class T>
    T& model(std::string_view name) {
        T* typed = dynamic_cast<T*>(&model(name));
        if (typed == nullptr) throw std::out_of_range("Stm32f103: " + std::string(name) + " is another model");
        return *typed;
    }

    Rcc& rcc();
    GpioPort& gpio(char port);  // 'A'..'G' (E-G exist on the die, without pins on LQFP64)
    Afio& afio();
    Usart& usart(unsigned number);  // 1..3
    UsbPeripheral& usb();
    I2c& i2c(unsigned number);      // 1..2
    SysTick& systick();
    Scb& scb();
    Adc& adc();
    Dac& dac();
    Timer& tim1();
    Timer& tim2();
    Net& pin(char port, unsigned pin);
    FlashInterface& flash();
    Dbgmcu& dbgmcu();
    DeviceSignature& signature();
    // The core's cycle counter (DWT_CYCCNT), for the runners.
    Dwt& dwt();
    // The pin now meets `net` (a broken trace leaves it on a net of its own;
    // mending it puts it back): the pin's GPIO and every model routed to it
    // drive and sense the new net from now on.
    void repin(char port, unsigned pin, Net& net);
    // FLASH_ACR LATENCY is enough for the current system clock (RM0008 3.3.3).
    bool flash_wait_states_ok() const;

private:
    // RM0008 3.3, table 3: APB1 from 0x40000000, APB2 from 0x40010000, AHB
    // from 0x40018000 (SDIO) to the USB OTG and FSMC space.
    static constexpr uint32_t kPeripheralBase = 0x40000000, kApb1Size = 0x8000;
    static constexpr uint32_t kApb2Offset = 0x10000, kApb2Size = 0x8000;
    static constexpr uint32_t kAhbOffset = 0x18000, kAhbSize = 0x20000000 - kAhbOffset;
    void update_bus_cycles();

    struct Impl;
    Scheduler& scheduler_;
    uint32_t apb1_cycles_ = 1, apb2_cycles_ = 1;
    uint32_t hclk_ = 0;  // kept by the clock tree's changes; before impl_, which sets it
    std::unique_ptr<Impl> impl_;
    uint64_t accesses_ = 0;
};

}  // namespace sim
