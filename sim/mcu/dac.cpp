/*
 * Converts register writes into two analog voltages on the nets of port signals 0 and 1. A write
 * is merged by byte lane into the held 12-bit value dhr_, which moves on to dor_ at once or, with
 * the channel's trigger enabled, at a software trigger. A change to the control register, dor_ or
 * the reference is followed by update_outputs(), which recomputes both outputs from that state.
 * Public methods count channels from 1, the arrays and register halves from 0.
 */
#include "sim/mcu/dac.h"

#include <algorithm>

namespace sim {

namespace {

constexpr uint32_t kEn = 1U << 0, kBoff = 1U << 1, kTen = 1U << 2;
constexpr uint32_t kCrMask = 0x1FFF1FFFU;

// Channel n's half of CR (n = 0, 1).
uint32_t half(uint32_t cr, unsigned index) { return (cr >> (16 * index)) & 0xFFFFU; }

}  // namespace

Dac::Dac(ChipPort& port) {
    outputs_[0] = std::make_unique<NetSource>(port.net(0));
    outputs_[1] = std::make_unique<NetSource>(port.net(1));
}

Dac::~Dac() = default;

// Clearing cr_ disables both channels, so the update releases both nets; vref_ is kept.
void Dac::reset() {
    cr_ = 0;
    dhr_.fill(0);
    dor_.fill(0);
    update_outputs();
}

void Dac::set_vref(double volts) {
    vref_ = volts;
    update_outputs();
}

bool Dac::enabled(unsigned channel) const { return (half(cr_, channel - 1) & kEn) != 0; }

double Dac::output_voltage(unsigned channel) const {
    const unsigned index = channel - 1;
    double volts = vref_ * static_cast<double>(dor_[index]) / 4095.0;
    // With BOFF clear the output buffer is on and cannot reach either rail, so code 0 gives
    // kBufferHeadroom rather than 0 V.
    if (!(half(cr_, index) & kBoff)) volts = std::clamp(volts, kBufferHeadroom, vref_ - kBufferHeadroom);
    return volts;
}

uint32_t Dac::read(uint32_t offset, unsigned size) {
    const uint32_t word = offset & ~3U;
    uint32_t value = 0;
    switch (word) {
        case kCr: value = cr_; break;
        case kSwTrigR: value = 0; break;  // write-only; the bits clear once acted upon
        case kDhr12R1: value = dhr_[0]; break;
        case kDhr12L1: value = dhr_[0] << 4; break;
        case kDhr8R1: value = dhr_[0] >> 4; break;
        case kDhr12R2: value = dhr_[1]; break;
        case kDhr12L2: value = dhr_[1] << 4; break;
        case kDhr8R2: value = dhr_[1] >> 4; break;
        case kDhr12Rd: value = dhr_[0] | (dhr_[1] << 16); break;
        case kDhr12Ld: value = (dhr_[0] << 4) | (dhr_[1] << 20); break;
        case kDhr8Rd: value = (dhr_[0] >> 4) | ((dhr_[1] >> 4) << 8); break;
        case kDor1: value = dor_[0]; break;
        case kDor2: value = dor_[1]; break;
        default: break;
    }
    return (value & lane_mask(offset, size)) >> lane_shift(offset);
}

void Dac::write(uint32_t offset, uint32_t value, unsigned size) {
    const uint32_t lanes = lane_mask(offset, size);
    // The value is moved to its byte lanes and cleared elsewhere, so that merged() can simply OR
    // it in.
    write_register(offset & ~3U, (value << lane_shift(offset)) & lanes, lanes);
}

void Dac::write_register(uint32_t word, uint32_t value, uint32_t lanes) {
    // A narrow access to a holding register loads only the bits it covers;
    // the rest keep the value held.
    auto merged = [&](uint32_t current) { return (current & ~lanes) | value; };
    switch (word) {
        case kCr:
            cr_ = merged(cr_) & kCrMask;
            // Clearing the trigger enable here does not copy dhr_ to dor_; the output keeps its
            // value until the next load.
            update_outputs();
            break;
        case kSwTrigR:
            // A software trigger acts on a channel whose trigger is enabled
            // with the software source selected (TSELx = 111).
            for (unsigned index = 0; index < 2; ++index) {
                const uint32_t h = half(cr_, index);
                if ((value >> index) & 1U && (h & kTen) && ((h >> 3) & 7U) == 7U) dor_[index] = dhr_[index];
            }
            update_outputs();
            break;
        case kDhr12R1: load(0, merged(dhr_[0]) & 0xFFFU); break;
        // The held value is first shifted to this register's alignment, so that a narrow write
        // replaces the right bits; writing 0xABC0 to the whole register stores 0xABC.
        case kDhr12L1: load(0, (merged(dhr_[0] << 4) >> 4) & 0xFFFU); break;
        // Eight-bit data fills the top of the 12 bits and zeroes the low four: 0x80 becomes 0x800.
        case kDhr8R1: load(0, (merged(dhr_[0] >> 4) & 0xFFU) << 4); break;
        case kDhr12R2: load(1, merged(dhr_[1]) & 0xFFFU); break;
        case kDhr12L2: load(1, (merged(dhr_[1] << 4) >> 4) & 0xFFFU); break;
        case kDhr8R2: load(1, (merged(dhr_[1] >> 4) & 0xFFU) << 4); break;
        case kDhr12Rd: {
            const uint32_t v = merged(dhr_[0] | (dhr_[1] << 16));
            load(0, v & 0xFFFU);
            load(1, (v >> 16) & 0xFFFU);
            break;
        }
        case kDhr12Ld: {
            const uint32_t v = merged((dhr_[0] << 4) | (dhr_[1] << 20));
            load(0, (v >> 4) & 0xFFFU);
            load(1, (v >> 20) & 0xFFFU);
            break;
        }
        case kDhr8Rd: {
            // Writing 0x4080 loads 0x800 into the first channel and 0x400 into the second, each
            // under its own trigger setting.
            const uint32_t v = merged((dhr_[0] >> 4) | ((dhr_[1] >> 4) << 8));
            load(0, (v & 0xFFU) << 4);
            load(1, ((v >> 8) & 0xFFU) << 4);
            break;
        }
        default: break;  // DOR is read-only
    }
}

void Dac::load(unsigned index, uint32_t value12) {
    dhr_[index] = value12;
    // Without a trigger the value reaches DOR one APB1 cycle later; the next
    // bus access cannot come sooner, so it is there at once.
    if (!(half(cr_, index) & kTen)) {
        dor_[index] = value12;
        update_outputs();
    }
}

void Dac::update_outputs() {
    for (unsigned index = 0; index < 2; ++index) {
        const uint32_t h = half(cr_, index);
        if (!(h & kEn)) {
            // A disabled channel lets go of its net, which differs from driving it to 0 V.
            outputs_[index]->release();
            continue;
        }
        outputs_[index]->drive(output_voltage(index + 1), (h & kBoff) ? kUnbufferedOhms : kBufferedOhms);
    }
}

}  // namespace sim
