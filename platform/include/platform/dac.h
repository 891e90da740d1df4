// Digital-to-analog converter, two 12-bit channels on PA4 and PA5
// (RM0008 chapter 12).
#pragma once

#include <cstdint>

#include "platform/memorymap.h"

// Register addresses.
constexpr uint32_t DAC_CR = DAC_BASE + 0x00;
constexpr uint32_t DAC_SWTRIGR = DAC_BASE + 0x04;
constexpr uint32_t DAC_DHR12R1 = DAC_BASE + 0x08;
constexpr uint32_t DAC_DHR12L1 = DAC_BASE + 0x0C;
constexpr uint32_t DAC_DHR8R1 = DAC_BASE + 0x10;
constexpr uint32_t DAC_DHR12R2 = DAC_BASE + 0x14;
constexpr uint32_t DAC_DHR12L2 = DAC_BASE + 0x18;
constexpr uint32_t DAC_DHR8R2 = DAC_BASE + 0x1C;
constexpr uint32_t DAC_DHR12RD = DAC_BASE + 0x20;
constexpr uint32_t DAC_DHR12LD = DAC_BASE + 0x24;
constexpr uint32_t DAC_DHR8RD = DAC_BASE + 0x28;
constexpr uint32_t DAC_DOR1 = DAC_BASE + 0x2C;
constexpr uint32_t DAC_DOR2 = DAC_BASE + 0x30;

// DAC_CR: channel 1 in bits 15:0, channel 2 the same in bits 31:16.
constexpr uint32_t DAC_CR_EN1 = 1u << 0;
constexpr uint32_t DAC_CR_BOFF1 = 1u << 1;  // set = output buffer off
constexpr uint32_t DAC_CR_TEN1 = 1u << 2;
constexpr uint32_t DAC_CR_TSEL1_SHIFT = 3;
constexpr uint32_t DAC_CR_TSEL1_MASK = 0x7u << 3;
constexpr uint32_t DAC_CR_TSEL1_SW = 0x7u << 3;
constexpr uint32_t DAC_CR_EN2 = 1u << 16;
constexpr uint32_t DAC_CR_BOFF2 = 1u << 17;
constexpr uint32_t DAC_CR_TEN2 = 1u << 18;
constexpr uint32_t DAC_CR_TSEL2_SHIFT = 19;
constexpr uint32_t DAC_CR_TSEL2_MASK = 0x7u << 19;
constexpr uint32_t DAC_CR_TSEL2_SW = 0x7u << 19;

// DAC_SWTRIGR.
constexpr uint32_t DAC_SWTRIGR_SWTRIG1 = 1u << 0;
constexpr uint32_t DAC_SWTRIGR_SWTRIG2 = 1u << 1;

enum data_channel : uint8_t { CHANNEL_1, CHANNEL_2, CHANNEL_D };
enum data_align : uint8_t { RIGHT8, RIGHT12, LEFT12 };

void dac_enable(data_channel dac_channel);
void dac_disable(data_channel dac_channel);
void dac_buffer_enable(data_channel dac_channel);
void dac_buffer_disable(data_channel dac_channel);
// Sets the trigger selection fields given (DAC_CR_TSELn_* values of one or
// both channels); the other fields are kept.
void dac_set_trigger_source(uint32_t dac_trig_src);
// Whether a channel waits for its trigger (TENn); without it a loaded value
// reaches the output one bus cycle after the load.
void dac_trigger_enable(data_channel dac_channel);
void dac_trigger_disable(data_channel dac_channel);
// Loads one channel's holding register, or both (CHANNEL_D: channel 1 in
// the low half of `dac_data`, channel 2 in the high half for the 12-bit
// formats; low and high byte for RIGHT8).
void dac_load_data_buffer_single(uint32_t dac_data, data_align dac_data_format, data_channel dac_channel);
void dac_software_trigger(data_channel dac_channel);
