// The full-speed USB device peripheral of the STM32F103 (RM0008 chapter 23):
// the register block at 0x40005C00 (EP0R..EP7R, CNTR, ISTR, FNR, DADDR,
// BTABLE) and the 512-byte packet memory at 0x40006000, which the CPU sees
// as 256 half-words, each at a 32-bit-aligned address. Its cable side is a
// UsbDeviceWire for a host model.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "sim/kernel/scheduler.h"
#include "sim/mcu/peripheral.h"
#include "sim/mcu/usb_wire.h"

namespace sim {

// How the peripheral reaches the rest of the chip.
struct UsbWiring {
    // USB_LP_CAN_RX0 (IRQ 20) and USB_HP_CAN_TX (IRQ 19), level lines.
    std::function<void(bool asserted)> low_priority_interrupt;
    std::function<void(bool asserted)> high_priority_interrupt;
    // The transceiver is powered (CNTR PDWN = 0) and owns PA11/PA12 (DM,
    // DP); false: the pins are the GPIO's again.
    std::function<void(bool owns_pins)> transceiver;
    // The peripheral can work: its APB1 clock is on, the RCC does not hold
    // it in reset and the 48 MHz USB clock runs.
    std::function<bool()> clocked;
};

class UsbPeripheral : public Peripheral, public UsbDeviceWire {
public:
    static constexpr uint32_t kBase = 0x40005C00;
    static constexpr uint32_t kSize = 0x400;
    static constexpr uint32_t kPacketMemoryBase = 0x40006000;
    static constexpr uint32_t kPacketMemoryBytes = 512;
    // Each half-word of packet memory takes a 32-bit slot of address space.
    static constexpr uint32_t kPacketMemorySize = 2 * kPacketMemoryBytes;

    // Register offsets (RM0008 23.5).
    static constexpr uint32_t kEp0r = 0x00;  // EPnR at 4 * n, n = 0..7
    static constexpr uint32_t kCntr = 0x40, kIstr = 0x44, kFnr = 0x48, kDaddr = 0x4C, kBtable = 0x50;

    UsbPeripheral(Scheduler& scheduler, UsbWiring wiring);
    ~UsbPeripheral() override;
    UsbPeripheral(const UsbPeripheral&) = delete;
    UsbPeripheral& operator=(const UsbPeripheral&) = delete;

    // Register block (CPU side).
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    // System reset and the RCC's USBRST: registers to their reset values
    // (CNTR = FRES | PDWN), lines released. The packet memory is SRAM and
    // keeps its contents.
    void reset() override;

    // The packet memory as its own block, mapped at kPacketMemoryBase.
    Peripheral& packet_memory();
    // Its bytes as the peripheral sees them (for tests and probes).
    std::span<const uint8_t> packet_memory_bytes() const;

    bool transceiver_powered() const;

    // UsbDeviceWire.
    void bus_reset() override;
    void start_of_frame(uint16_t frame_number) override;
    void resume() override;
    UsbHandshake setup(uint8_t address, uint8_t endpoint, std::span<const uint8_t> data) override;
    UsbHandshake out(uint8_t address, uint8_t endpoint, bool data1, std::span<const uint8_t> data) override;
    UsbInResponse in(uint8_t address, uint8_t endpoint) override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace sim
