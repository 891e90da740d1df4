// ADC1 operations (RM0008 11.3, 11.12).
#include "platform/adc.h"

#include "platform/dwt.h"
#include "platform/mmio.h"

using platform::mmio_clear_bits32;
using platform::mmio_read32;
using platform::mmio_set_bits32;
using platform::mmio_write32;

namespace {

// Calibration takes 83 ADC clock cycles (7 us at the ADC clock this
// firmware uses, 12 MHz; 21 us at the slowest, HSI / 2): this bound leaves
// ample room on any clock and still ends if the bit sticks.
constexpr uint32_t kCalibrationTimeoutUs = 1000;

// A calibration that never ends means a dead converter: its conversions then
// run out of time too, and those are reported where they are used.
void wait_until_clear(uint32_t address, uint32_t bits) {
    (void)platform::poll_until_equal(address, bits, 0, dwt_cycles_in_us(kCalibrationTimeoutUs));
}

}  // namespace

void adc_power_on(uint32_t adc) {
    // Only from off: ADON written as 1 while it
    // already is 1 would start a conversion instead.
    if ((mmio_read32(ADC_CR2(adc)) & ADC_CR2_ADON) == 0) mmio_set_bits32(ADC_CR2(adc), ADC_CR2_ADON);
}

void adc_power_off(uint32_t adc) { mmio_clear_bits32(ADC_CR2(adc), ADC_CR2_ADON); }

void adc_disable_scan_mode(uint32_t adc) { mmio_clear_bits32(ADC_CR1(adc), ADC_CR1_SCAN); }

void adc_disable_discontinuous_mode_regular(uint32_t adc) { mmio_clear_bits32(ADC_CR1(adc), ADC_CR1_DISCEN); }

void adc_set_single_conversion_mode(uint32_t adc) { mmio_clear_bits32(ADC_CR2(adc), ADC_CR2_CONT); }

void adc_set_sample_time_on_all_channels(uint32_t adc, uint8_t time) {
    const uint32_t code = time & 0x7u;
    uint32_t smpr1 = 0;  // channels 10..17
    uint32_t smpr2 = 0;  // channels 0..9
    for (unsigned channel = 0; channel < 10; ++channel) smpr2 |= code << (3 * channel);
    for (unsigned channel = 10; channel < 18; ++channel) smpr1 |= code << (3 * (channel - 10));
    mmio_write32(ADC_SMPR1(adc), smpr1);
    mmio_write32(ADC_SMPR2(adc), smpr2);
}

// A change of other CR2 bits than ADON never starts a conversion, so the
// read-modify-write is safe while ADON is set.
void adc_enable_temperature_sensor() { mmio_set_bits32(ADC_CR2(ADC1), ADC_CR2_TSVREFE); }
void adc_disable_temperature_sensor() { mmio_clear_bits32(ADC_CR2(ADC1), ADC_CR2_TSVREFE); }

void adc_reset_calibration(uint32_t adc) {
    mmio_set_bits32(ADC_CR2(adc), ADC_CR2_RSTCAL);
    wait_until_clear(ADC_CR2(adc), ADC_CR2_RSTCAL);
}

void adc_calibrate(uint32_t adc) {
    mmio_set_bits32(ADC_CR2(adc), ADC_CR2_CAL);
    wait_until_clear(ADC_CR2(adc), ADC_CR2_CAL);
}

void adc_set_regular_sequence(uint32_t adc, uint8_t length, const uint8_t channel[]) {
    if (length == 0) return;
    if (length > ADC_SQR_MAX_CHANNELS_REGULAR) length = ADC_SQR_MAX_CHANNELS_REGULAR;
    // Ranks 1..6 in SQR3, 7..12 in SQR2, 13..16 in SQR1 below L.
    uint32_t sqr[3] = {0, 0, static_cast<uint32_t>(length - 1) << ADC_SQR1_L_SHIFT};  // SQR3, SQR2, SQR1
    for (unsigned rank = 0; rank < length; ++rank)
        sqr[rank / 6] |= (channel[rank] & ADC_SQR_SQ_MASK) << (5 * (rank % 6));
    mmio_write32(ADC_SQR3(adc), sqr[0]);
    mmio_write32(ADC_SQR2(adc), sqr[1]);
    mmio_write32(ADC_SQR1(adc), sqr[2]);
}

void adc_start_conversion_direct(uint32_t adc) {
    // ADON written as 1 again, and nothing else changed (RM0008 11.12.3).
    mmio_write32(ADC_CR2(adc), mmio_read32(ADC_CR2(adc)) | ADC_CR2_ADON);
}

bool adc_eoc(uint32_t adc) { return (mmio_read32(ADC_SR(adc)) & ADC_SR_EOC) != 0; }

uint32_t adc_read_regular(uint32_t adc) { return mmio_read32(ADC_DR(adc)) & 0xFFFFu; }
