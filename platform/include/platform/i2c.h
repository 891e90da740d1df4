// Inter-integrated circuit interfaces I2C1 and I2C2 (RM0008 26.6), both on
// APB1. The registers are 16 bits wide at 32-bit aligned offsets.
#pragma once

#include <cstdint>

#include "platform/memorymap.h"

constexpr uint32_t I2C1 = I2C1_BASE;
constexpr uint32_t I2C2 = I2C2_BASE;

// Register addresses, for the status and data accesses the operations below
// do not cover (through platform::mmio_read32 / mmio_write32).
constexpr uint32_t I2C_CR1(uint32_t i2c) { return i2c + 0x00; }
constexpr uint32_t I2C_CR2(uint32_t i2c) { return i2c + 0x04; }
constexpr uint32_t I2C_OAR1(uint32_t i2c) { return i2c + 0x08; }
constexpr uint32_t I2C_OAR2(uint32_t i2c) { return i2c + 0x0C; }
constexpr uint32_t I2C_DR(uint32_t i2c) { return i2c + 0x10; }
constexpr uint32_t I2C_SR1(uint32_t i2c) { return i2c + 0x14; }
constexpr uint32_t I2C_SR2(uint32_t i2c) { return i2c + 0x18; }
constexpr uint32_t I2C_CCR(uint32_t i2c) { return i2c + 0x1C; }
constexpr uint32_t I2C_TRISE(uint32_t i2c) { return i2c + 0x20; }

// I2C_CR1. START and STOP stay set until the peripheral has generated the
// condition; SWRST holds the whole peripheral in reset while set.
constexpr uint32_t I2C_CR1_PE = 1u << 0;
constexpr uint32_t I2C_CR1_SMBUS = 1u << 1;
constexpr uint32_t I2C_CR1_SMBTYPE = 1u << 3;
constexpr uint32_t I2C_CR1_ENARP = 1u << 4;
constexpr uint32_t I2C_CR1_ENPEC = 1u << 5;
constexpr uint32_t I2C_CR1_ENGC = 1u << 6;
constexpr uint32_t I2C_CR1_NOSTRETCH = 1u << 7;
constexpr uint32_t I2C_CR1_START = 1u << 8;
constexpr uint32_t I2C_CR1_STOP = 1u << 9;
constexpr uint32_t I2C_CR1_ACK = 1u << 10;
constexpr uint32_t I2C_CR1_POS = 1u << 11;
constexpr uint32_t I2C_CR1_PEC = 1u << 12;
constexpr uint32_t I2C_CR1_ALERT = 1u << 13;
constexpr uint32_t I2C_CR1_SWRST = 1u << 15;

// I2C_CR2: interrupt enables and the peripheral clock in MHz (2..36).
constexpr uint32_t I2C_CR2_FREQ_SHIFT = 0;
constexpr uint32_t I2C_CR2_FREQ_MASK = 0x3F;
constexpr uint32_t I2C_CR2_ITERREN = 1u << 8;
constexpr uint32_t I2C_CR2_ITEVTEN = 1u << 9;
constexpr uint32_t I2C_CR2_ITBUFEN = 1u << 10;
constexpr uint32_t I2C_CR2_DMAEN = 1u << 11;
constexpr uint32_t I2C_CR2_LAST = 1u << 12;

// I2C_SR1. SB clears by reading SR1 then writing DR, ADDR by reading SR1
// then SR2, ADD10 and BTF by reading SR1 then accessing DR; the error flags
// clear by writing 0 to them.
constexpr uint32_t I2C_SR1_SB = 1u << 0;
constexpr uint32_t I2C_SR1_ADDR = 1u << 1;
constexpr uint32_t I2C_SR1_BTF = 1u << 2;
constexpr uint32_t I2C_SR1_ADD10 = 1u << 3;
constexpr uint32_t I2C_SR1_STOPF = 1u << 4;
constexpr uint32_t I2C_SR1_RxNE = 1u << 6;
constexpr uint32_t I2C_SR1_TxE = 1u << 7;
constexpr uint32_t I2C_SR1_BERR = 1u << 8;
constexpr uint32_t I2C_SR1_ARLO = 1u << 9;
constexpr uint32_t I2C_SR1_AF = 1u << 10;
constexpr uint32_t I2C_SR1_OVR = 1u << 11;
constexpr uint32_t I2C_SR1_PECERR = 1u << 12;
constexpr uint32_t I2C_SR1_TIMEOUT = 1u << 14;
constexpr uint32_t I2C_SR1_SMBALERT = 1u << 15;

// I2C_SR2.
constexpr uint32_t I2C_SR2_MSL = 1u << 0;
constexpr uint32_t I2C_SR2_BUSY = 1u << 1;
constexpr uint32_t I2C_SR2_TRA = 1u << 2;
constexpr uint32_t I2C_SR2_GENCALL = 1u << 4;
constexpr uint32_t I2C_SR2_SMBDEFAULT = 1u << 5;
constexpr uint32_t I2C_SR2_SMBHOST = 1u << 6;
constexpr uint32_t I2C_SR2_DUALF = 1u << 7;

// I2C_CCR: the SCL divider (12 bits) and the mode. Standard mode: high and
// low each CCR peripheral clocks. Fast mode, DUTY clear: high CCR, low
// 2 x CCR; DUTY set: high 9 x CCR, low 16 x CCR.
constexpr uint32_t I2C_CCR_CCR_MASK = 0x0FFF;
constexpr uint32_t I2C_CCR_DUTY = 1u << 14;
constexpr uint32_t I2C_CCR_FS = 1u << 15;

// I2C_TRISE: maximum SCL rise time in peripheral clocks, plus one.
constexpr uint32_t I2C_TRISE_MASK = 0x3F;

// Direction bit of the address byte.
constexpr uint8_t I2C_WRITE = 0;
constexpr uint8_t I2C_READ = 1;

// Pulses the peripheral's reset line in the clock controller: every
// register back to its reset value. Only I2C1 and I2C2 exist.
void i2c_reset(uint32_t i2c);
void i2c_peripheral_enable(uint32_t i2c);
void i2c_peripheral_disable(uint32_t i2c);
// Requests a start (or repeated start) / stop condition.
void i2c_send_start(uint32_t i2c);
void i2c_send_stop(uint32_t i2c);
// The peripheral's input clock in whole MHz (CR2 FREQ).
void i2c_set_clock_frequency(uint32_t i2c, uint8_t freq);
void i2c_set_standard_mode(uint32_t i2c);
void i2c_set_fast_mode(uint32_t i2c);
// The SCL divider; bits beyond the 12-bit field are dropped, so they never
// reach the mode bits.
void i2c_set_ccr(uint32_t i2c, uint16_t freq);
void i2c_set_trise(uint32_t i2c, uint16_t trise);
// Writes the address byte (slave << 1 | readwrite) to DR.
void i2c_send_7bit_address(uint32_t i2c, uint8_t slave, uint8_t readwrite);
void i2c_send_data(uint32_t i2c, uint8_t data);
uint8_t i2c_get_data(uint32_t i2c);
void i2c_enable_ack(uint32_t i2c);
void i2c_disable_ack(uint32_t i2c);
// CR1 POS: the ACK bit answers the byte after the one in the shift register
// (next), or that byte itself (current, the reset value).
void i2c_nack_next(uint32_t i2c);
void i2c_nack_current(uint32_t i2c);
