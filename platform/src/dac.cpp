// DAC operations (RM0008 12.3, 12.5).
#include "platform/dac.h"

#include "platform/mmio.h"

using platform::mmio_clear_bits32;
using platform::mmio_modify32;
using platform::mmio_set_bits32;
using platform::mmio_write32;

namespace {

// The control bit of channel 1 moved to the channels named.
uint32_t per_channel(uint32_t channel1_bit, data_channel channel) {
    // The second channel's control bits sit 16 places above the first's, so 1 << 0 becomes 1 <<
    // 16, and CHANNEL_D yields both for a single register update.
    switch (channel) {
        case CHANNEL_1: return channel1_bit;
        case CHANNEL_2: return channel1_bit << 16;
        case CHANNEL_D: return channel1_bit | (channel1_bit << 16);
    }
    // A value outside the enumeration gives an empty mask, so the set and clear callers change no
    // bits.
    return 0;
}

}  // namespace

void dac_enable(data_channel dac_channel) { mmio_set_bits32(DAC_CR, per_channel(DAC_CR_EN1, dac_channel)); }
void dac_disable(data_channel dac_channel) { mmio_clear_bits32(DAC_CR, per_channel(DAC_CR_EN1, dac_channel)); }

// BOFF set means the buffer is off.
void dac_buffer_enable(data_channel dac_channel) { mmio_clear_bits32(DAC_CR, per_channel(DAC_CR_BOFF1, dac_channel)); }
void dac_buffer_disable(data_channel dac_channel) { mmio_set_bits32(DAC_CR, per_channel(DAC_CR_BOFF1, dac_channel)); }

// The argument may carry the fields of both channels, which are then handled in one modify call.
void dac_set_trigger_source(uint32_t dac_trig_src) {
    uint32_t fields = 0;
    if (dac_trig_src & DAC_CR_TSEL1_MASK) fields |= DAC_CR_TSEL1_MASK;
    if (dac_trig_src & DAC_CR_TSEL2_MASK) fields |= DAC_CR_TSEL2_MASK;
    mmio_modify32(DAC_CR, fields, dac_trig_src & fields);
}

void dac_trigger_enable(data_channel dac_channel) { mmio_set_bits32(DAC_CR, per_channel(DAC_CR_TEN1, dac_channel)); }
void dac_trigger_disable(data_channel dac_channel) {
    mmio_clear_bits32(DAC_CR, per_channel(DAC_CR_TEN1, dac_channel));
}

void dac_load_data_buffer_single(uint32_t dac_data, data_align dac_data_format, data_channel dac_channel) {
    // Holding registers per format: channel 1, channel 2, dual.
    struct Registers {
        uint32_t one, two, dual;
        uint32_t mask;  // of one channel's value
    };
    // Indexed by the data_align value, so the rows must stay in the order of its enumerators.
    static constexpr Registers kByFormat[] = {
        {DAC_DHR8R1, DAC_DHR8R2, DAC_DHR8RD, 0xFFu},
        {DAC_DHR12R1, DAC_DHR12R2, DAC_DHR12RD, 0xFFFu},
        {DAC_DHR12L1, DAC_DHR12L2, DAC_DHR12LD, 0xFFF0u},
    };
    // A format beyond LEFT12 falls back to the RIGHT12 row, which keeps the index inside the
    // table.
    const Registers& r = kByFormat[dac_data_format <= LEFT12 ? dac_data_format : RIGHT12];
    switch (dac_channel) {
        case CHANNEL_1: mmio_write32(r.one, dac_data & r.mask); break;
        case CHANNEL_2: mmio_write32(r.two, dac_data & r.mask); break;
        case CHANNEL_D: {
            // The dual 8-bit register packs its values a byte apart, the 12-bit ones a half-word
            // apart.
            const unsigned shift = dac_data_format == RIGHT8 ? 8 : 16;
            // Each half is masked separately so stray bits cannot spill into the other channel:
            // RIGHT12 with 0xFABCF123 writes 0x0ABC0123.
            mmio_write32(r.dual, (dac_data & r.mask) | (((dac_data >> shift) & r.mask) << shift));
            break;
        }
    }
}

void dac_software_trigger(data_channel dac_channel) {
    const uint32_t bits = dac_channel == CHANNEL_1   ? DAC_SWTRIGR_SWTRIG1
                          : dac_channel == CHANNEL_2 ? DAC_SWTRIGR_SWTRIG2
                                                     : DAC_SWTRIGR_SWTRIG1 | DAC_SWTRIGR_SWTRIG2;
    // A plain write is enough, because the trigger bits clear themselves in hardware and a 0
    // leaves the other channel alone.
    mmio_write32(DAC_SWTRIGR, bits);
}
