/*
 * Turns CS# and SCK edges into bytes for a derived device and drives its replies bit by bit, most
 * significant first. A falling CS# resets the bit count and fetches the first reply; after that
 * one SCK edge samples and the other shifts, with bits_ counting for both directions. Delayed
 * output is a scheduled event that later output or a deselect cancels.
 */
#include "sim/devices/spi_target.h"

namespace sim {

SpiTarget::SpiTarget(Scheduler& scheduler, Net& cs, Net& sck, Net& data_in, Net& data_out,
                     std::optional<unsigned> mode)
    : scheduler_(scheduler), cs_(cs), sck_(sck), in_(data_in), out_(data_out), fixed_mode_(mode) {
    cs_level_ = cs_.level();
    sck_level_ = sck_.level();
    cs_listener_ = cs_.on_change([this](const Net& n) { cs_changed(n.level()); });
    sck_listener_ = sck_.on_change([this](const Net& n) { sck_changed(n.level()); });
}

void SpiTarget::release_later() {
    cancel_pending_output();
    release_event_ = scheduler_.after(kOutputHold, [this] {
        release_event_ = 0;
        out_.release();
    });
}

void SpiTarget::cancel_pending_output() {
    if (release_event_ != 0) scheduler_.cancel(release_event_);
    release_event_ = 0;
    if (bit_event_ != 0) scheduler_.cancel(bit_event_);
    bit_event_ = 0;
}

void SpiTarget::drive_bit(bool bit) {
    if (output_valid_ == 0) {
        out_.drive(bit ? 3.3 : 0.0, kOutputOhms);
        return;
    }
    // put_bit and release_later cancel this event, so a bit still waiting when either runs never
    // reaches the line.
    bit_event_ = scheduler_.after(output_valid_, [this, bit] {
        bit_event_ = 0;
        out_.drive(bit ? 3.3 : 0.0, kOutputOhms);
    });
}

SpiTarget::~SpiTarget() {
    cancel_pending_output();
    cs_.remove_listener(cs_listener_);
    sck_.remove_listener(sck_listener_);
}

void SpiTarget::cs_changed(bool level) {
    if (level == cs_level_) return;
    cs_level_ = level;
    if (!level) {
        selected_ = true;
        if (fixed_mode_) {
            cpol_ = (*fixed_mode_ & 2U) != 0;
            cpha_ = (*fixed_mode_ & 1U) != 0;
        } else {
            // Without a fixed mode, SCK low as CS# falls means mode 0 and high means mode 3.
            cpol_ = cpha_ = sck_.level();
        }
        bits_ = 0;
        shift_in_ = 0;
        on_select();
        out_byte_ = next_out();
        // With CPHA 0 the first clock edge already samples, so bit 7 must go out before it.
        if (!cpha_) put_bit();
        return;
    }
    selected_ = false;
    cancel_pending_output();
    out_.release();
    const bool whole = bits_ == 0;
    bits_ = 0;
    on_deselect(whole);
}

void SpiTarget::sck_changed(bool level) {
    if (level == sck_level_) return;
    sck_level_ = level;
    if (!selected_) return;
    // Leading is the edge away from the idle level. A rising edge is leading in mode 0 and
    // trailing in mode 3, so both sample on it.
    const bool leading = level != cpol_;
    if (leading != cpha_) {
        // Sampling edge.
        shift_in_ = static_cast<uint8_t>((shift_in_ << 1) | (in_.level() ? 1 : 0));
        if (++bits_ == 8) {
            bits_ = 0;
            const uint8_t byte = shift_in_;
            shift_in_ = 0;
            byte_in(byte);
            if (!selected_) return;
            // The line is let go after each byte's last bit is taken, so
            // that on a shared wire the master may drive it next; the next
            // byte's first bit goes out on the next shifting edge.
            release_later();
            // Fetched after byte_in, so the reply can depend on the byte just received.
            out_byte_ = next_out();
        }
    } else {
        put_bit();
    }
}

void SpiTarget::put_bit() {
    cancel_pending_output();
    out_byte_ = refresh_out(out_byte_);
    if (!out_byte_) {
        out_.release();
        return;
    }
    drive_bit(((*out_byte_ >> (7 - bits_)) & 1U) != 0);
}

}  // namespace sim
