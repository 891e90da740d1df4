// Analog-to-digital converter ADC1 (RM0008 chapter 11): power, calibration,
// the regular group converted once by software, the temperature sensor and
// the internal reference (channels 16 and 17).
#pragma once

#include <cstdint>

#include "platform/memorymap.h"

constexpr uint32_t ADC1 = ADC1_BASE;

// Register addresses.
constexpr uint32_t ADC_SR(uint32_t adc) { return adc + 0x00; }
constexpr uint32_t ADC_CR1(uint32_t adc) { return adc + 0x04; }
constexpr uint32_t ADC_CR2(uint32_t adc) { return adc + 0x08; }
constexpr uint32_t ADC_SMPR1(uint32_t adc) { return adc + 0x0C; }  // channels 10..17
constexpr uint32_t ADC_SMPR2(uint32_t adc) { return adc + 0x10; }  // channels 0..9
constexpr uint32_t ADC_HTR(uint32_t adc) { return adc + 0x24; }
constexpr uint32_t ADC_LTR(uint32_t adc) { return adc + 0x28; }
constexpr uint32_t ADC_SQR1(uint32_t adc) { return adc + 0x2C; }
constexpr uint32_t ADC_SQR2(uint32_t adc) { return adc + 0x30; }
constexpr uint32_t ADC_SQR3(uint32_t adc) { return adc + 0x34; }
constexpr uint32_t ADC_JSQR(uint32_t adc) { return adc + 0x38; }
constexpr uint32_t ADC_DR(uint32_t adc) { return adc + 0x4C; }

// ADC_SR: flags cleared by writing 0 (EOC also by reading DR).
constexpr uint32_t ADC_SR_AWD = 1u << 0;
constexpr uint32_t ADC_SR_EOC = 1u << 1;
constexpr uint32_t ADC_SR_JEOC = 1u << 2;
constexpr uint32_t ADC_SR_JSTRT = 1u << 3;
constexpr uint32_t ADC_SR_STRT = 1u << 4;

// ADC_CR1.
constexpr uint32_t ADC_CR1_EOCIE = 1u << 5;
constexpr uint32_t ADC_CR1_SCAN = 1u << 8;
constexpr uint32_t ADC_CR1_DISCEN = 1u << 11;
constexpr uint32_t ADC_CR1_JDISCEN = 1u << 12;

// ADC_CR2.
constexpr uint32_t ADC_CR2_ADON = 1u << 0;
constexpr uint32_t ADC_CR2_CONT = 1u << 1;
constexpr uint32_t ADC_CR2_CAL = 1u << 2;
constexpr uint32_t ADC_CR2_RSTCAL = 1u << 3;
constexpr uint32_t ADC_CR2_DMA = 1u << 8;
constexpr uint32_t ADC_CR2_ALIGN = 1u << 11;
constexpr uint32_t ADC_CR2_EXTTRIG = 1u << 20;
constexpr uint32_t ADC_CR2_SWSTART = 1u << 22;
constexpr uint32_t ADC_CR2_TSVREFE = 1u << 23;

// Sample time codes, 3 bits per channel in SMPR1/SMPR2 (ADC clock cycles).
constexpr uint8_t ADC_SMPR_SMP_1DOT5CYC = 0x0;
constexpr uint8_t ADC_SMPR_SMP_7DOT5CYC = 0x1;
constexpr uint8_t ADC_SMPR_SMP_13DOT5CYC = 0x2;
constexpr uint8_t ADC_SMPR_SMP_28DOT5CYC = 0x3;
constexpr uint8_t ADC_SMPR_SMP_41DOT5CYC = 0x4;
constexpr uint8_t ADC_SMPR_SMP_55DOT5CYC = 0x5;
constexpr uint8_t ADC_SMPR_SMP_71DOT5CYC = 0x6;
constexpr uint8_t ADC_SMPR_SMP_239DOT5CYC = 0x7;

// ADC_SQR1: regular sequence length minus one; SQR1..3: 5 bits per rank.
constexpr uint32_t ADC_SQR1_L_SHIFT = 20;
constexpr uint32_t ADC_SQR1_L_MASK = 0xF;
constexpr uint32_t ADC_SQR_SQ_MASK = 0x1F;
constexpr uint8_t ADC_SQR_MAX_CHANNELS_REGULAR = 16;

// The channels wired inside the chip.
constexpr uint8_t ADC_CHANNEL_TEMP = 16;
constexpr uint8_t ADC_CHANNEL_VREF = 17;

// Power: ADON set from off wakes the converter (it needs about 1 us before
// it converts accurately); clearing it powers the converter down.
void adc_power_on(uint32_t adc);
void adc_power_off(uint32_t adc);
void adc_disable_scan_mode(uint32_t adc);
void adc_disable_discontinuous_mode_regular(uint32_t adc);
void adc_set_single_conversion_mode(uint32_t adc);
// The same ADC_SMPR_SMP_* code for channels 0..17.
void adc_set_sample_time_on_all_channels(uint32_t adc, uint8_t time);
// Temperature sensor and internal reference (ADC1 only).
void adc_enable_temperature_sensor();
void adc_disable_temperature_sensor();
// Resets the calibration registers, then runs the calibration; each waits
// (boundedly) for the hardware to clear its bit. The converter must have
// been powered for at least two ADC clock cycles.
void adc_reset_calibration(uint32_t adc);
void adc_calibrate(uint32_t adc);
// The regular group: `length` (1..16) channels, converted in this order.
void adc_set_regular_sequence(uint32_t adc, uint8_t length, const uint8_t channel[]);
// Starts the regular group by software: ADON written again while set.
void adc_start_conversion_direct(uint32_t adc);
// End of conversion of the regular group (EOC).
bool adc_eoc(uint32_t adc);
// The data register; reading it clears EOC.
uint32_t adc_read_regular(uint32_t adc);
