// SPI operations (RM0008 25.3, 25.5).
#include "platform/spi.h"

#include "platform/dwt.h"
#include "platform/mmio.h"
#include "platform/rcc.h"

using platform::mmio_clear_bits32;
using platform::mmio_modify32;
using platform::mmio_read32;
using platform::mmio_set_bits32;
using platform::mmio_write32;

namespace {

// One SCK period in core cycles, rounded up: 2^(BR+1) cycles of PCLK1,
// SPI2's bus clock.
uint32_t sck_period_cycles(uint32_t cr1) {
    const uint32_t pclk = rcc_apb1_frequency;
    const uint64_t pclk_cycles = uint64_t{2} << ((cr1 >> SPI_CR1_BR_SHIFT) & SPI_CR1_BR_MASK);
    return static_cast<uint32_t>((pclk_cycles * rcc_ahb_frequency + pclk - 1) / pclk);
}

}  // namespace

// SPI2 is the only port reset here; any other address does nothing.
void spi_reset(uint32_t spi) {
    if (spi == SPI2) rcc_periph_reset_pulse(RST_SPI2);
}

void spi_enable(uint32_t spi) { mmio_set_bits32(SPI_CR1(spi), SPI_CR1_SPE); }
void spi_disable(uint32_t spi) { mmio_clear_bits32(SPI_CR1(spi), SPI_CR1_SPE); }

// baudrate is the field's code, not a divisor: 0 divides the bus clock by 2, and each step doubles
// that. A code too large is ignored instead of being cut down to a faster clock.
void spi_set_baudrate_prescaler(uint32_t spi, uint8_t baudrate) {
    if (baudrate > SPI_CR1_BR_MASK) return;
    mmio_modify32(SPI_CR1(spi), SPI_CR1_BR_MASK << SPI_CR1_BR_SHIFT, static_cast<uint32_t>(baudrate) << SPI_CR1_BR_SHIFT);
}

// Bit 1 of mode is the polarity and bit 0 the phase, so mode 2 sets CPOL and clears CPHA. Higher
// bits are ignored.
void spi_set_standard_mode(uint32_t spi, uint8_t mode) {
    mmio_modify32(SPI_CR1(spi), SPI_CR1_CPOL | SPI_CR1_CPHA,
                  ((mode & 2u) ? SPI_CR1_CPOL : 0) | ((mode & 1u) ? SPI_CR1_CPHA : 0));
}

void spi_set_dff_8bit(uint32_t spi) { mmio_clear_bits32(SPI_CR1(spi), SPI_CR1_DFF); }
void spi_set_dff_16bit(uint32_t spi) { mmio_set_bits32(SPI_CR1(spi), SPI_CR1_DFF); }
void spi_send_msb_first(uint32_t spi) { mmio_clear_bits32(SPI_CR1(spi), SPI_CR1_LSBFIRST); }
void spi_send_lsb_first(uint32_t spi) { mmio_set_bits32(SPI_CR1(spi), SPI_CR1_LSBFIRST); }

void spi_set_full_duplex_mode(uint32_t spi) {
    mmio_clear_bits32(SPI_CR1(spi), SPI_CR1_BIDIMODE | SPI_CR1_BIDIOE | SPI_CR1_RXONLY);
}

// One data line for both directions, starting as an output. spi_bidirectional_read_frame() turns
// it round for each frame it reads.
void spi_set_bidirectional_mode(uint32_t spi) {
    mmio_modify32(SPI_CR1(spi), SPI_CR1_RXONLY, SPI_CR1_BIDIMODE | SPI_CR1_BIDIOE);
}

void spi_enable_software_slave_management(uint32_t spi) { mmio_set_bits32(SPI_CR1(spi), SPI_CR1_SSM); }
// With software slave management this bit stands in for the NSS pin. A master that sees it low
// takes a mode fault, which clears MSTR and SPE, so set it before enabling.
void spi_set_nss_high(uint32_t spi) { mmio_set_bits32(SPI_CR1(spi), SPI_CR1_SSI); }
void spi_set_master_mode(uint32_t spi) { mmio_set_bits32(SPI_CR1(spi), SPI_CR1_MSTR); }

bool spi_send(uint32_t spi, uint16_t data) {
    const uint32_t sr = platform::poll_until_any(SPI_SR(spi), SPI_SR_TXE, dwt_cycles_in_us(SPI_FRAME_TIMEOUT_US));
    if ((sr & SPI_SR_TXE) == 0) return false;
    mmio_write32(SPI_DR(spi), data);
    return true;
}

bool spi_read(uint32_t spi, uint16_t& data) {
    const uint32_t sr = platform::poll_until_any(SPI_SR(spi), SPI_SR_RXNE, dwt_cycles_in_us(SPI_FRAME_TIMEOUT_US));
    if ((sr & SPI_SR_RXNE) == 0) return false;
    data = static_cast<uint16_t>(mmio_read32(SPI_DR(spi)));
    return true;
}

bool spi_bidirectional_read_frame(uint32_t spi, uint16_t& frame) {
    // The last frame out must be on the wire before the line changes hands.
    const uint32_t idle = platform::poll_until_equal(SPI_SR(spi), SPI_SR_TXE | SPI_SR_BSY, SPI_SR_TXE,
                                                     dwt_cycles_in_us(SPI_FRAME_TIMEOUT_US));
    if ((idle & (SPI_SR_TXE | SPI_SR_BSY)) != SPI_SR_TXE) return false;
    // Drop what the transmission echoed, and an overrun with it.
    (void)mmio_read32(SPI_DR(spi));
    (void)mmio_read32(SPI_SR(spi));
    const uint32_t transmitting = mmio_read32(SPI_CR1(spi));
    const uint32_t released = transmitting & ~(SPI_CR1_SPE | SPI_CR1_BIDIOE);
    mmio_write32(SPI_CR1(spi), released);
    // Enabled, a receiving master clocks frame after frame. RM0008's way to
    // stop after the last one: clear SPE one SPI clock cycle into it (sooner,
    // the frame may never start), and before it ends (later, the next one has
    // begun). No interrupt may come in between.
    const uint32_t one_clock = sck_period_cycles(released);
    const bool was_masked = platform::irq_is_disabled();
    platform::irq_disable();
    mmio_write32(SPI_CR1(spi), released | SPI_CR1_SPE);
    platform::wait_cycles(one_clock);
    mmio_write32(SPI_CR1(spi), released);
    if (!was_masked) platform::irq_enable();
    const bool received = spi_read(spi, frame);
    mmio_write32(SPI_CR1(spi), transmitting);
    return received;
}
