// I2C operations (RM0008 26.6).
#include "platform/i2c.h"

#include "platform/mmio.h"
#include "platform/rcc.h"

using platform::mmio_clear_bits32;
using platform::mmio_modify32;
using platform::mmio_read32;
using platform::mmio_set_bits32;
using platform::mmio_write32;

// Any other address is ignored. The pulse puts the registers back to their reset values, so the
// bus has to be configured again afterwards.
void i2c_reset(uint32_t i2c) {
    if (i2c == I2C1) rcc_periph_reset_pulse(RST_I2C1);
    if (i2c == I2C2) rcc_periph_reset_pulse(RST_I2C2);
}

void i2c_peripheral_enable(uint32_t i2c) { mmio_set_bits32(I2C_CR1(i2c), I2C_CR1_PE); }
void i2c_peripheral_disable(uint32_t i2c) { mmio_clear_bits32(I2C_CR1(i2c), I2C_CR1_PE); }

void i2c_send_start(uint32_t i2c) { mmio_set_bits32(I2C_CR1(i2c), I2C_CR1_START); }
void i2c_send_stop(uint32_t i2c) { mmio_set_bits32(I2C_CR1(i2c), I2C_CR1_STOP); }

// freq is the peripheral's input clock in MHz, 36 for a 36 MHz APB1, not the bus speed.
void i2c_set_clock_frequency(uint32_t i2c, uint8_t freq) {
    mmio_modify32(I2C_CR2(i2c), I2C_CR2_FREQ_MASK << I2C_CR2_FREQ_SHIFT,
                  (static_cast<uint32_t>(freq) & I2C_CR2_FREQ_MASK) << I2C_CR2_FREQ_SHIFT);
}

void i2c_set_standard_mode(uint32_t i2c) { mmio_clear_bits32(I2C_CCR(i2c), I2C_CCR_FS); }
void i2c_set_fast_mode(uint32_t i2c) { mmio_set_bits32(I2C_CCR(i2c), I2C_CCR_FS); }

// Shares its register with the fast mode bit, which this keeps, so the two can be set in either
// order.
void i2c_set_ccr(uint32_t i2c, uint16_t freq) {
    mmio_modify32(I2C_CCR(i2c), I2C_CCR_CCR_MASK, freq & I2C_CCR_CCR_MASK);
}

void i2c_set_trise(uint32_t i2c, uint16_t trise) { mmio_write32(I2C_TRISE(i2c), trise & I2C_TRISE_MASK); }

// slave is the unshifted 7-bit address: 0x50 with readwrite 1 goes out as 0xA1.
void i2c_send_7bit_address(uint32_t i2c, uint8_t slave, uint8_t readwrite) {
    mmio_write32(I2C_DR(i2c), static_cast<uint8_t>((slave << 1) | (readwrite & 1u)));
}

void i2c_send_data(uint32_t i2c, uint8_t data) { mmio_write32(I2C_DR(i2c), data); }

uint8_t i2c_get_data(uint32_t i2c) { return static_cast<uint8_t>(mmio_read32(I2C_DR(i2c)) & 0xFF); }

void i2c_enable_ack(uint32_t i2c) { mmio_set_bits32(I2C_CR1(i2c), I2C_CR1_ACK); }
void i2c_disable_ack(uint32_t i2c) { mmio_clear_bits32(I2C_CR1(i2c), I2C_CR1_ACK); }
// Only moves the ACK bit's effect to the byte after the current one; the refusal itself still
// needs i2c_disable_ack().
void i2c_nack_next(uint32_t i2c) { mmio_set_bits32(I2C_CR1(i2c), I2C_CR1_POS); }
void i2c_nack_current(uint32_t i2c) { mmio_clear_bits32(I2C_CR1(i2c), I2C_CR1_POS); }
