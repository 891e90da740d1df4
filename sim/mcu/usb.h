// The full-speed USB device peripheral of the STM32F103 (RM0008 chapter 23):
// the register block (EP0R..EP7R, CNTR, ISTR, FNR, DADDR, BTABLE) and the
// 512-byte packet memory, which the CPU sees as 256 half-words, each at a
// 32-bit-aligned address. Its cable side is a UsbDeviceWire for a host
// model.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "sim/kernel/scheduler.h"
#include "sim/mcu/chip_port.h"
#include "sim/mcu/peripheral.h"
#include "sim/mcu/usb_wire.h"

namespace sim {

// Through its port: interrupt lines 0 USB_LP_CAN_RX0 and 1 USB_HP_CAN_TX
// (level lines); signals DM and DP, which the powered transceiver (CNTR
// PDWN = 0) takes over from the GPIO; the kernel clock is USBCLK, and the
// peripheral works while its APB1 clock is on, the RCC does not hold it in
// reset and USBCLK runs at 48 MHz.
class UsbPeripheral : public Peripheral, public UsbDeviceWire {
public:
    enum Interrupt : unsigned { low_priority_interrupt, high_priority_interrupt };
    enum Signal : unsigned { dm, dp };

    static constexpr uint32_t kPacketMemoryBytes = 512;
    // Each half-word of packet memory takes a 32-bit slot of address space.
    static constexpr uint32_t kPacketMemorySize = 2 * kPacketMemoryBytes;

    // Register offsets (RM0008 23.5).
    static constexpr uint32_t kEp0r = 0x00;  // EPnR at 4 * n, n = 0..7
    static constexpr uint32_t kCntr = 0x40, kIstr = 0x44, kFnr = 0x48, kDaddr = 0x4C, kBtable = 0x50;

    UsbPeripheral(Scheduler& scheduler, ChipPort& port);
    ~UsbPeripheral() override;
    UsbPeripheral(const UsbPeripheral&) = delete;
    UsbPeripheral& operator=(const UsbPeripheral&) = delete;

    // Register block (CPU side).
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    uint32_t peek(uint32_t offset, unsigned size) override;
    // System reset and the RCC's USBRST: registers to their reset values
    // (CNTR = FRES | PDWN), lines released. The packet memory is SRAM and
    // keeps its contents.
    void reset() override;

    // The packet memory as its own block (a row of its own in the chip).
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
