#include "sim/mcu/adc.h"

#include <algorithm>
#include <cmath>

#include "sim/kernel/net.h"

namespace sim {

namespace {

// Sample times of the SMPx codes, in half ADC clock cycles (1.5 ... 239.5).
constexpr unsigned kSampleHalfCycles[8] = {3, 15, 27, 57, 83, 111, 143, 479};
constexpr unsigned kConversionHalfCycles = 25;  // 12.5 cycles of successive approximation

}  // namespace

Adc::Adc(Scheduler& scheduler, ChipPort& port) : scheduler_(scheduler), port_(port) {}

Adc::~Adc() { stop_all(); }

void Adc::reset() {
    stop_all();
    sr_ = cr1_ = cr2_ = smpr1_ = smpr2_ = ltr_ = sqr1_ = sqr2_ = sqr3_ = jsqr_ = dr_ = 0;
    htr_ = 0xFFF;
    jofr_.fill(0);
    jdr_.fill(0);
    calibrated_ = false;
    calibration_valid_ = false;
    update_interrupt();
}

void Adc::stop_all() {
    for (Scheduler::EventId* event : {&sample_event_, &conversion_event_, &calibration_event_, &reset_cal_event_}) {
        if (*event != 0) scheduler_.cancel(*event);
        *event = 0;
    }
    converting_ = false;
}

uint32_t Adc::peek(uint32_t offset, unsigned size) {
    if ((offset & ~3U) == kDr) return (dr_ & lane_mask(offset, size)) >> lane_shift(offset);
    return read(offset, size);  // only DR's read has a side effect
}

uint32_t Adc::read(uint32_t offset, unsigned size) {
    const uint32_t word = offset & ~3U;
    uint32_t value = 0;
    switch (word) {
        case kSr: value = sr_; break;
        case kCr1: value = cr1_; break;
        case kCr2: value = cr2_; break;
        case kSmpr1: value = smpr1_; break;
        case kSmpr2: value = smpr2_; break;
        case kJofr1: case kJofr1 + 4: case kJofr1 + 8: case kJofr1 + 12: value = jofr_[(word - kJofr1) / 4]; break;
        case kHtr: value = htr_; break;
        case kLtr: value = ltr_; break;
        case kSqr1: value = sqr1_; break;
        case kSqr2: value = sqr2_; break;
        case kSqr3: value = sqr3_; break;
        case kJsqr: value = jsqr_; break;
        case kJdr1: case kJdr1 + 4: case kJdr1 + 8: case kJdr1 + 12: value = jdr_[(word - kJdr1) / 4]; break;
        case kDr:
            value = dr_;
            // Reading the regular data register clears EOC (RM0008 11.12.1).
            if (sr_ & kSrEoc) {
                sr_ &= ~kSrEoc;
                update_interrupt();
            }
            break;
        default: break;
    }
    return (value & lane_mask(offset, size)) >> lane_shift(offset);
}

void Adc::write(uint32_t offset, uint32_t value, unsigned size) {
    const uint32_t word = offset & ~3U;
    const uint32_t lanes = lane_mask(offset, size);
    value = (value << lane_shift(offset)) & lanes;
    auto merge = [&](uint32_t current) { return (current & ~lanes) | value; };
    switch (word) {
        case kSr:
            // rc_w0: a 0 clears the flag, a 1 leaves it; lanes not written
            // leave their flags too.
            sr_ &= (value | ~lanes) & 0x1FU;
            update_interrupt();
            break;
        case kCr1: cr1_ = merge(cr1_) & 0x00CFFFFFU; update_interrupt(); break;
        case kCr2: write_cr2(merge(cr2_) & 0x00FEF90FU); break;
        case kSmpr1: smpr1_ = merge(smpr1_) & 0x00FFFFFFU; break;
        case kSmpr2: smpr2_ = merge(smpr2_) & 0x3FFFFFFFU; break;
        case kJofr1: case kJofr1 + 4: case kJofr1 + 8: case kJofr1 + 12: {
            uint32_t& r = jofr_[(word - kJofr1) / 4];
            r = merge(r) & 0xFFFU;
            break;
        }
        case kHtr: htr_ = merge(htr_) & 0xFFFU; break;
        case kLtr: ltr_ = merge(ltr_) & 0xFFFU; break;
        case kSqr1: sqr1_ = merge(sqr1_) & 0x00FFFFFFU; break;
        case kSqr2: sqr2_ = merge(sqr2_) & 0x3FFFFFFFU; break;
        case kSqr3: sqr3_ = merge(sqr3_) & 0x3FFFFFFFU; break;
        case kJsqr: jsqr_ = merge(jsqr_) & 0x003FFFFFU; break;
        default: break;  // JDR and DR are read-only
    }
}

void Adc::write_cr2(uint32_t value) {
    const uint32_t old = cr2_;
    // CAL, RSTCAL and SWSTART are set by software and cleared by hardware:
    // a 0 written to them changes nothing.
    value |= old & (kCal | kRstCal | kSwStart);
    cr2_ = value;

    if (!(old & kAdon) && (value & kAdon)) {
        // Wake-up from power-down (RM0008 11.3.1); no conversion yet.
        powered_at_ = scheduler_.now();
    } else if ((old & kAdon) && !(value & kAdon)) {
        // Power-down stops conversion and calibration.
        stop_all();
        cr2_ &= ~(kCal | kRstCal);
        sr_ &= ~kSrStrt;
        update_interrupt();
        return;
    } else if ((old & kAdon) && value == old) {
        // ADON written again, nothing else changed: start the regular group
        // (RM0008 11.12.3; any other change at the same time prevents it).
        start_regular();
    }
    if (!powered()) return;

    if ((value & kRstCal) && !(old & kRstCal)) {
        calibrated_ = false;
        reset_cal_event_ = scheduler_.after(adc_cycles(2ULL * kCalibrationResetCycles), [this] {
            reset_cal_event_ = 0;
            cr2_ &= ~kRstCal;
        });
    }
    // Calibration needs the converter powered for at least two ADC clock
    // cycles first (RM0008 11.4); started earlier, it runs but its result
    // is worthless.
    if ((value & kCal) && !(old & kCal)) {
        calibration_valid_ = !(cr2_ & kRstCal) && scheduler_.now() >= powered_at_ + adc_cycles(4);
        calibration_event_ = scheduler_.after(adc_cycles(2ULL * kCalibrationCycles), [this] {
            calibration_event_ = 0;
            cr2_ &= ~kCal;
            calibrated_ = calibration_valid_;
            dr_ = kCalibrationCode;
        });
    }
    // SWSTART starts the regular group only with the software trigger
    // selected as external event (EXTSEL = 111) and EXTTRIG set; it is
    // cleared as the conversion starts.
    if ((value & kSwStart) && (value & kExtTrig) && ((value >> 17) & 7U) == 7U) {
        cr2_ &= ~kSwStart;
        start_regular();
    }
}

void Adc::start_regular() {
    if (!powered() || converting_ || (cr2_ & kCal)) return;
    converting_ = true;
    rank_ = 0;
    sr_ |= kSrStrt;
    start_rank();
}

void Adc::start_rank() {
    const unsigned channel = regular_channel(rank_);
    sample_event_ = scheduler_.after(adc_cycles(sample_half_cycles(channel)), [this] { rank_sampled(); });
}

void Adc::rank_sampled() {
    sample_event_ = 0;
    // The hold capacitor is disconnected at the end of the sampling time;
    // what follows converts that charge.
    sampled_code_ = code_for(channel_voltage(regular_channel(rank_)));
    conversion_event_ = scheduler_.after(adc_cycles(kConversionHalfCycles), [this] { rank_converted(); });
}

void Adc::rank_converted() {
    conversion_event_ = 0;
    dr_ = (cr2_ & kAlign) ? (sampled_code_ << 4) : sampled_code_;
    const bool scan = (cr1_ & (1U << 8)) != 0;
    const bool last = !scan || rank_ + 1 >= regular_length();
    if (!last) {
        ++rank_;
        start_rank();
        return;
    }
    // End of the regular group.
    sr_ |= kSrEoc;
    update_interrupt();
    if (cr2_ & kCont) {
        rank_ = 0;
        start_rank();
    } else {
        converting_ = false;
    }
}

double Adc::channel_voltage(unsigned channel) const {
    if (channel < 16) return port_.net(channel).voltage();
    // The internal channels are connected only while TSVREFE is set.
    if (!(cr2_ & kTsVrefE)) return 0.0;
    if (channel == 16) return kTemperatureV25 - (temperature_ - 25.0) * kTemperatureSlope;
    if (channel == 17) return kVrefint;
    return 0.0;  // 18..31 do not exist
}

uint32_t Adc::code_for(double volts) const {
    if (!(vdda_ > 0.0) || std::isnan(volts)) return 0;
    double code = std::round(volts / vdda_ * 4096.0);
    if (!calibrated_) code += kUncalibratedOffset;
    return static_cast<uint32_t>(std::clamp(code, 0.0, 4095.0));
}

unsigned Adc::regular_channel(unsigned rank) const {
    const uint32_t reg = rank < 6 ? sqr3_ : rank < 12 ? sqr2_ : sqr1_;
    return (reg >> (5 * (rank % 6))) & 0x1FU;
}

unsigned Adc::regular_length() const { return ((sqr1_ >> 20) & 0xFU) + 1; }

unsigned Adc::sample_half_cycles(unsigned channel) const {
    unsigned code = 0;
    if (channel < 10) code = (smpr2_ >> (3 * channel)) & 7U;
    else if (channel < 18) code = (smpr1_ >> (3 * (channel - 10))) & 7U;
    return kSampleHalfCycles[code];
}

Time Adc::adc_cycles(uint64_t half_cycles) const {
    const uint32_t hz = port_.clock_hz();
    // Without an ADC clock nothing would ever finish; take the slowest
    // clock the prescaler can make from the 8 MHz reset clock.
    return cycles_to_time(half_cycles, 2ULL * (hz != 0 ? hz : 1000000));
}

void Adc::update_interrupt() {
    const bool asserted = (sr_ & kSrEoc) && (cr1_ & (1U << 5));
    if (asserted == irq_asserted_) return;
    irq_asserted_ = asserted;
    port_.set_interrupt(0, asserted);
}

}  // namespace sim
