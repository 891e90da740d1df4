// The serial peripheral interface (RM0008 chapter 25; SPI2 on this board) in
// master mode: every frame as edges on SCK and MOSI at the rate the baud
// rate prescaler gives, the received bits sampled from the nets at the
// sampling edge, and the status flags set and cleared as the manual's
// sequences give them.
//
// Modelled: master mode; BR (fPCLK / 2 .. / 256); CPOL/CPHA, all four modes;
// 8- and 16-bit frames (DFF); LSBFIRST; full duplex; the bidirectional data
// wire (BIDIMODE, whose output stage BIDIOE switches) and unidirectional
// receive-only (RXONLY), in which the master clocks frame after frame while
// SPE is set (RM0008 25.3.5); cleared, SPE stops the clock at the end of the
// frame in progress if that frame's first SCK edge has gone out, and at once
// (the frame never starts, no RXNE) if not. So RM0008 25.3.8's "Disabling the
// SPI" sequence decides what a driver gets: wait for the second last RXNE,
// one SPI clock cycle more, then clear SPE and wait for the last RXNE gives
// exactly the frames asked for; SPE cleared before the frame's first edge
// (half an SCK period: a store right after the one that set SPE, at all but
// the fastest prescalers) gives one frame too few, and SPE cleared after the
// next frame's first edge (an interrupt in between) one too many, the extra
// frame left in DR or lost to OVR. The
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
//
// The receive-only stop above is the manual's own text, not an erratum. The
// SPI and I2S entries of the STM32F10xxC/D/E errata sheet (ES0340), none
// modelled, none able to touch this firmware, which runs SPI2 as a master
// without CRC, DMA or I2S:
// - "BSY bit may stay high at the end of a data transfer in slave mode" and
//   "CRC still sensitive to communication clock when SPI is in slave mode
//   even with NSS high": slave mode only.
// - The I2S entries (wrong WS signal generation in 16-bit extended to 32-bit
//   PCM long synchronisation mode; I2S slave desynchronisation with its
//   master; WS level to be set by the external master when enabling an I2S
//   slave): I2S only.
// - "I2C1 with SPI1 remapped and used in master mode" (SPI1's MOSI against
//   I2C1's SMBA on PB5): SPI1 is not used.
#pragma once

#include <cstdint>
#include <memory>

#include "sim/kernel/net.h"
#include "sim/kernel/scheduler.h"
#include "sim/mcu/chip_port.h"
#include "sim/mcu/peripheral.h"

namespace sim {

class Spi : public Peripheral {
public:
    // Register offsets (RM0008 25.5).
    static constexpr uint32_t kCr1 = 0x00, kCr2 = 0x04, kSr = 0x08, kDr = 0x0C, kCrcpr = 0x10, kRxcrcr = 0x14,
                              kTxcrcr = 0x18, kI2scfgr = 0x1C, kI2spr = 0x20;
    // The port's signals and the one interrupt line.
    enum Signal : unsigned { kNss, kSck, kMiso, kMosi };
    enum Line : unsigned { kInterrupt };

    Spi(Scheduler& scheduler, ChipPort& port);
    ~Spi() override;
    Spi(const Spi&) = delete;
    Spi& operator=(const Spi&) = delete;

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    uint32_t peek(uint32_t offset, unsigned size) override;
    void reset() override;
    // Its flags move only at the events of the transfers on its lines.
    bool reads_change_only_at_events() const override { return true; }
    void remapped() override;

    // For tests and the bench: a frame is being shifted, and the SCK period
    // the prescaler gives now.
    bool shifting() const;
    Time sck_period() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace sim
