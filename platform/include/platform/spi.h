// Serial peripheral interface SPI2 (RM0008 25.5), on APB1. The registers
// are 16 bits wide at 32-bit aligned offsets. Only master mode is offered.
#pragma once

#include <cstdint>

#include "platform/memorymap.h"

constexpr uint32_t SPI2 = SPI2_BASE;

// Register addresses, for the status and data accesses the operations below
// do not cover (through platform::mmio_read32 / mmio_write32).
constexpr uint32_t SPI_CR1(uint32_t spi) { return spi + 0x00; }
constexpr uint32_t SPI_CR2(uint32_t spi) { return spi + 0x04; }
constexpr uint32_t SPI_SR(uint32_t spi) { return spi + 0x08; }
constexpr uint32_t SPI_DR(uint32_t spi) { return spi + 0x0C; }
constexpr uint32_t SPI_CRCPR(uint32_t spi) { return spi + 0x10; }
constexpr uint32_t SPI_RXCRCR(uint32_t spi) { return spi + 0x14; }
constexpr uint32_t SPI_TXCRCR(uint32_t spi) { return spi + 0x18; }
constexpr uint32_t SPI_I2SCFGR(uint32_t spi) { return spi + 0x1C; }
constexpr uint32_t SPI_I2SPR(uint32_t spi) { return spi + 0x20; }

// SPI_CR1. BR divides PCLK by 2 << BR. In bidirectional mode (BIDIMODE)
// BIDIOE switches the single data line's output stage; with it off (as with
// RXONLY) an enabled master clocks frames in for as long as SPE stays set.
constexpr uint32_t SPI_CR1_CPHA = 1u << 0;
constexpr uint32_t SPI_CR1_CPOL = 1u << 1;
constexpr uint32_t SPI_CR1_MSTR = 1u << 2;
constexpr uint32_t SPI_CR1_BR_SHIFT = 3;
constexpr uint32_t SPI_CR1_BR_MASK = 0x7;
constexpr uint32_t SPI_CR1_SPE = 1u << 6;
constexpr uint32_t SPI_CR1_LSBFIRST = 1u << 7;
constexpr uint32_t SPI_CR1_SSI = 1u << 8;
constexpr uint32_t SPI_CR1_SSM = 1u << 9;
constexpr uint32_t SPI_CR1_RXONLY = 1u << 10;
constexpr uint32_t SPI_CR1_DFF = 1u << 11;
constexpr uint32_t SPI_CR1_CRCNEXT = 1u << 12;
constexpr uint32_t SPI_CR1_CRCEN = 1u << 13;
constexpr uint32_t SPI_CR1_BIDIOE = 1u << 14;
constexpr uint32_t SPI_CR1_BIDIMODE = 1u << 15;

// SPI_CR2.
constexpr uint32_t SPI_CR2_RXDMAEN = 1u << 0;
constexpr uint32_t SPI_CR2_TXDMAEN = 1u << 1;
constexpr uint32_t SPI_CR2_SSOE = 1u << 2;
constexpr uint32_t SPI_CR2_ERRIE = 1u << 5;
constexpr uint32_t SPI_CR2_RXNEIE = 1u << 6;
constexpr uint32_t SPI_CR2_TXEIE = 1u << 7;

// SPI_SR. OVR clears by reading DR then SR; MODF by an SR access then a
// CR1 write.
constexpr uint32_t SPI_SR_RXNE = 1u << 0;
constexpr uint32_t SPI_SR_TXE = 1u << 1;
constexpr uint32_t SPI_SR_CHSIDE = 1u << 2;
constexpr uint32_t SPI_SR_UDR = 1u << 3;
constexpr uint32_t SPI_SR_CRCERR = 1u << 4;
constexpr uint32_t SPI_SR_MODF = 1u << 5;
constexpr uint32_t SPI_SR_OVR = 1u << 6;
constexpr uint32_t SPI_SR_BSY = 1u << 7;

// Pulses the peripheral's reset line in the clock controller: every register
// back to its reset value. Only SPI2 exists here.
void spi_reset(uint32_t spi);
void spi_enable(uint32_t spi);
void spi_disable(uint32_t spi);
// The clock divider code 0..7 (PCLK / 2 .. / 256); larger codes change nothing.
void spi_set_baudrate_prescaler(uint32_t spi, uint8_t baudrate);
// SPI mode 0..3: bit 1 clock polarity, bit 0 clock phase.
void spi_set_standard_mode(uint32_t spi, uint8_t mode);
void spi_set_dff_8bit(uint32_t spi);
void spi_set_dff_16bit(uint32_t spi);
void spi_send_msb_first(uint32_t spi);
void spi_send_lsb_first(uint32_t spi);
void spi_set_full_duplex_mode(uint32_t spi);
// One data line; its output stage on (the master transmits).
void spi_set_bidirectional_mode(uint32_t spi);
void spi_enable_software_slave_management(uint32_t spi);
void spi_set_nss_high(uint32_t spi);
void spi_set_master_mode(uint32_t spi);
// A master's frame ends at its own clock: 16 bits at the slowest one
// (PCLK / 256) take under 0.6 ms even from the 8 MHz reset clock. The waits
// for TXE, RXNE and BSY give up after this, which only a dead peripheral
// reaches.
constexpr uint32_t SPI_FRAME_TIMEOUT_US = 10000;

// Waits until the Tx buffer is empty, then writes DR; false when it never
// emptied (nothing written).
[[nodiscard]] bool spi_send(uint32_t spi, uint16_t data);
// Waits until a frame has been received, then reads DR into `data`; false
// when none came (DR not read, `data` untouched).
[[nodiscard]] bool spi_read(uint32_t spi, uint16_t& data);
// Bidirectional mode, master transmitting and idle: releases the data line
// and clocks exactly one frame in at any prescaler (the manual's
// receive-only stop: SPE cleared one SPI clock cycle into the frame, with
// interrupts masked from SPE set to SPE cleared), then takes the line back.
// The frame goes to `frame`; false when a wait ran out (the line is taken
// back either way).
[[nodiscard]] bool spi_bidirectional_read_frame(uint32_t spi, uint16_t& frame);
