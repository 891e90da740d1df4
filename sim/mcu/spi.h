// The serial peripheral interfaces SPI1 and SPI2 (RM0008 chapter 25) in
// master mode: every frame as edges on SCK and MOSI at the rate the baud
// rate prescaler gives, the received bits sampled from the nets at the
// sampling edge, and the status flags set and cleared as the manual's
// sequences give them.
//
// Modelled: master mode; BR (fPCLK / 2 .. / 256); CPOL/CPHA, all four modes;
// 8- and 16-bit frames (DFF); LSBFIRST; full duplex; the bidirectional data
// wire (BIDIMODE, whose output stage BIDIOE switches) and unidirectional
// receive-only (RXONLY), in which the master clocks frame after frame while
// SPE is set and finishes the frame in progress when SPE is cleared; the
// single Tx and Rx buffers behind the shift register, with back-to-back
// frames while the Tx buffer is refilled in time; TXE, RXNE, BSY, OVR (the
// new frame is lost; cleared by reading DR, then SR) and MODF (a master whose
// NSS input goes low, SSM/SSI or the NSS pin; clears SPE and MSTR; cleared by
// an SR access followed by a CR1 write); SSOE driving NSS low while enabled;
// the interrupt line (TXEIE, RXNEIE, ERRIE). A transmitting master disabled
// in the middle of a frame stops at once, the frame cut short (the manual
// forbids it; a trace shows the result).
// Not modelled: slave mode (MSTR clear generates nothing), the CRC unit
// (CRCEN, CRCNEXT and CRCPR are stored; the CRC registers read 0), DMA
// requests (stored), I2S (I2SCFGR and I2SPR are stored only).
#pragma once

#include <cstdint>
#include <memory>

#include "sim/kernel/net.h"
#include "sim/kernel/scheduler.h"
#include "sim/mcu/peripheral.h"

namespace sim {

enum class SpiLine : uint8_t { nss, sck, miso, mosi };

// How an SPI reaches the rest of the chip: its alternate-function outputs
// (level, and whether its output stage is on), the nets it senses, its
// kernel clock and its interrupt line.
class SpiWiring {
public:
    virtual ~SpiWiring() = default;
    virtual void drive(SpiLine line, bool level) = 0;
    virtual void enable_output(SpiLine line, bool enabled) = 0;
    virtual Net& input(SpiLine line) = 0;
    virtual uint32_t kernel_clock_hz() const = 0;
    virtual void set_interrupt(bool asserted) = 0;
};

class Spi : public Peripheral {
public:
    // Register offsets (RM0008 25.5).
    static constexpr uint32_t kCr1 = 0x00, kCr2 = 0x04, kSr = 0x08, kDr = 0x0C, kCrcpr = 0x10, kRxcrcr = 0x14,
                              kTxcrcr = 0x18, kI2scfgr = 0x1C, kI2spr = 0x20;
    static constexpr uint32_t kSize = 0x400;
    static constexpr uint32_t kSpi1Base = 0x40013000, kSpi2Base = 0x40003800;
    static constexpr unsigned kSpi1Irq = 35, kSpi2Irq = 36;

    Spi(Scheduler& scheduler, SpiWiring& wiring);
    ~Spi() override;
    Spi(const Spi&) = delete;
    Spi& operator=(const Spi&) = delete;

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;

    // For tests and the bench: a frame is being shifted, and the SCK period
    // the prescaler gives now.
    bool shifting() const;
    Time sck_period() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

class GpioPort;
class Rcc;
class Nvic;

// The chip side of SPI2 at its only pins: NSS PB12, SCK PB13, MISO PB14,
// MOSI PB15 (RM0008 9.3.10 has no remap for it).
class ChipSpi2Wiring : public SpiWiring {
public:
    ChipSpi2Wiring(GpioPort& port_b, const Rcc& rcc, Nvic& nvic);

    void drive(SpiLine line, bool level) override;
    void enable_output(SpiLine line, bool enabled) override;
    Net& input(SpiLine line) override;
    uint32_t kernel_clock_hz() const override;
    void set_interrupt(bool asserted) override;

private:
    static unsigned pin(SpiLine line) { return 12 + static_cast<unsigned>(line); }
    GpioPort& port_;
    const Rcc& rcc_;
    Nvic& nvic_;
};

}  // namespace sim
