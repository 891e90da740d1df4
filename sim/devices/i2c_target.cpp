/*
 * Turns the edges of SCL and SDA into I2C transfers, once for a device that answers and once for a
 * listener that just logs. In I2cTarget, SDA edges while SCL is high start and end transfers,
 * rising SCL edges sample, and falling SCL edges move the phase on, call the device's virtual
 * methods and schedule the next SDA level. Both outputs are either low or released; a bit or
 * acknowledge reaches SDA data_out_ after the edge, while a stretch pulls SCL at once. I2cMonitor
 * keeps its own bit counter and turns its event log into text or bytes on request.
 */
#include "sim/devices/i2c_target.h"

#include <cstdio>

namespace sim {

namespace {
constexpr double kLineLowVolts = 0.0;
// 11110xx0 / 11110xx1: the first byte of a 10-bit address.
constexpr bool is_ten_bit_header(uint8_t byte) { return (byte & 0xF8) == 0xF0; }
}  // namespace

// ---------------------------------------------------------------- target

I2cTargetTiming I2cTargetTiming::from(const DeviceSettings& settings) {
    I2cTargetTiming timing;
    const DeviceTiming at = settings.timing();
    if (at == DeviceTiming::early) timing.data_out = 0;
    if (at == DeviceTiming::late) timing.data_out = nanoseconds(900);
    if (settings.text("stretch") == "auto") {
        timing.stretch = at == DeviceTiming::late ? microseconds(100) : 0;
    } else {
        timing.stretch = microseconds(settings.integer("stretch", 0, 1000000));
    }
    return timing;
}

I2cTarget::I2cTarget(Scheduler& scheduler, Net& scl, Net& sda, uint16_t address, bool ten_bit)
    : scheduler_(scheduler),
      scl_net_(scl),
      sda_net_(sda),
      scl_out_(scl),
      sda_out_(sda),
      address_(address),
      ten_bit_(ten_bit) {
    // Start from the real levels: the handlers drop a notification that repeats the stored level,
    // so a wrong start value would hide the first edge.
    scl_ = scl.level();
    sda_ = sda.level();
    scl_listener_ = scl_net_.on_change([this](const Net& n) { scl_changed(n.level()); });
    sda_listener_ = sda_net_.on_change([this](const Net& n) { sda_changed(n.level()); });
}

I2cTarget::~I2cTarget() {
    scl_net_.remove_listener(scl_listener_);
    sda_net_.remove_listener(sda_listener_);
    if (sda_event_ != 0) scheduler_.cancel(sda_event_);
    if (stretch_event_ != 0) scheduler_.cancel(stretch_event_);
}

void I2cTarget::set_address(uint16_t address, bool ten_bit) {
    address_ = address;
    ten_bit_ = ten_bit;
}

void I2cTarget::set_present(bool present) {
    present_ = present;
    if (present) return;
    // Cancel before releasing: a pending SDA event could pull the line low again afterwards.
    if (sda_event_ != 0) scheduler_.cancel(sda_event_);
    if (stretch_event_ != 0) scheduler_.cancel(stretch_event_);
    sda_event_ = stretch_event_ = 0;
    scl_out_.release();
    sda_out_.release();
    phase_ = Phase::idle;
    addressed_ = false;
    ten_bit_selected_ = false;
}

void I2cTarget::set_sda(bool released) {
    if (released) sda_out_.release();
    else sda_out_.drive(kLineLowVolts, kOutputOhms);
}

void I2cTarget::drive_sda_later(bool released) {
    // One SDA change is pending at most; a newer one replaces it. The id goes back to 0 when the
    // event runs, so 0 means nothing to cancel.
    if (sda_event_ != 0) scheduler_.cancel(sda_event_);
    sda_event_ = scheduler_.after(data_out_, [this, released] {
        sda_event_ = 0;
        set_sda(released);
    });
}

void I2cTarget::stretch() {
    if (stretch_ == 0) return;
    // Right at the falling edge, long before the master lets SCL go again.
    scl_out_.drive(kLineLowVolts, kOutputOhms);
    if (stretch_event_ != 0) scheduler_.cancel(stretch_event_);
    stretch_event_ = scheduler_.after(stretch_, [this] {
        stretch_event_ = 0;
        scl_out_.release();
    });
}

void I2cTarget::end_transfer(bool stop) {
    if (sda_event_ != 0) scheduler_.cancel(sda_event_);
    sda_event_ = 0;
    set_sda(true);
    // Both flags are settled before the device is called. ten_bit_selected_ outlives a repeated
    // start, because a 10-bit read sends only the header after it.
    const bool was_addressed = addressed_;
    addressed_ = false;
    if (stop) ten_bit_selected_ = false;
    if (!was_addressed) return;
    if (stop) stopped();
    else restarted();
}

void I2cTarget::sda_changed(bool level) {
    if (level == sda_) return;
    sda_ = level;
    // The level is recorded even when absent or while SCL is low, so the next edge is judged
    // against the true one. With SCL low an SDA edge is only a data change.
    if (!present_ || !scl_) return;
    if (!level) {
        // Start or repeated start: an address follows.
        end_transfer(false);
        phase_ = Phase::address;
        shift_ = 0;
        bits_ = 0;
    } else {
        end_transfer(true);
        phase_ = Phase::idle;
    }
}

void I2cTarget::scl_changed(bool level) {
    if (level == scl_) return;
    scl_ = level;
    if (!present_) return;
    if (level) on_rising();
    else on_falling();
}

void I2cTarget::on_rising() {
    switch (phase_) {
        case Phase::address:
        case Phase::address2:
        case Phase::receive:
            if (bits_ < 8) {
                shift_ = static_cast<uint8_t>((shift_ << 1) | (sda_ ? 1 : 0));
                ++bits_;
            }
            break;
        case Phase::transmit: ++bits_; break;
        case Phase::read_ack: master_acked_ = !sda_; break;
        default: break;
    }
}

// Runs on the falling edge after the eighth bit and decides the acknowledge: a match or an
// accepted byte leads to ack_out and then after_ack_, anything else to ignore, where the target
// stays silent until the next start.
void I2cTarget::end_of_byte_received() {
    bool ack = false;
    bool addressed = false;  // the address phase ends with this byte
    switch (phase_) {
        case Phase::address: {
            const bool read = (shift_ & 1u) != 0;
            // For address 0x2A5 the header is 0xF4 to write and 0xF5 to read, and the low byte in
            // address2 is 0xA5.
            if (is_ten_bit_header(shift_)) {
                // Every 10-bit target with these two upper bits answers the
                // header; for a read only the one selected before does.
                const bool ours = ten_bit_ && ((shift_ >> 1) & 3u) == ((address_ >> 8) & 3u);
                if (!ours) break;
                if (!read) {
                    // The header may suit several targets, so `addressed` stays false and the
                    // device is not asked until the low byte matches.
                    ack = true;
                    after_ack_ = Phase::address2;
                } else if (ten_bit_selected_) {
                    ack = addressed = address_matched(true);
                    reading_ = true;
                    after_ack_ = Phase::transmit;
                }
            } else if (!ten_bit_ && (shift_ >> 1) == address_) {
                ack = addressed = address_matched(read);
                reading_ = read;
                after_ack_ = read ? Phase::transmit : Phase::receive;
            }
            break;
        }
        case Phase::address2:
            if (shift_ == (address_ & 0xFFu)) {
                ack = addressed = address_matched(false);
                ten_bit_selected_ = ack;
                reading_ = false;
                after_ack_ = Phase::receive;
            }
            break;
        case Phase::receive:
            ack = byte_written(shift_);
            after_ack_ = Phase::receive;
            break;
        default: break;
    }
    // Set but not cleared here: data bytes come through with `addressed` false, and the device
    // must still hear of the stop or restart.
    if (addressed) addressed_ = true;
    if (ack) {
        phase_ = Phase::ack_out;
        drive_sda_later(false);
    } else {
        phase_ = Phase::ignore;
    }
}

void I2cTarget::on_falling() {
    switch (phase_) {
        case Phase::address:
        case Phase::address2:
        case Phase::receive:
            // The first falling edge after a start finds bits_ at 0 and is no end of a byte.
            if (bits_ == 8) end_of_byte_received();
            break;
        case Phase::ack_out:
            // End of the acknowledge clock.
            stretch();
            bits_ = 0;
            shift_ = 0;
            phase_ = after_ack_;
            if (phase_ == Phase::transmit) {
                // The top bit goes out on this same falling edge. For 0xA0 that is 1; after one
                // clock bits_ is 1 and bit 6, a 0, follows; after eight SDA is released.
                shift_ = byte_requested();
                drive_sda_later((shift_ & 0x80u) != 0);
            } else {
                drive_sda_later(true);
            }
            break;
        case Phase::transmit:
            if (bits_ < 8) {
                drive_sda_later(((shift_ >> (7 - bits_)) & 1u) != 0);
            } else {
                drive_sda_later(true);  // the master acknowledges
                phase_ = Phase::read_ack;
            }
            break;
        case Phase::read_ack:
            byte_read(master_acked_);
            if (master_acked_) {
                stretch();
                phase_ = Phase::transmit;
                bits_ = 0;
                // Fetched only after an acknowledge, so a device's pointer does not run past the
                // last byte the master took.
                shift_ = byte_requested();
                drive_sda_later((shift_ & 0x80u) != 0);
            } else {
                phase_ = Phase::ignore;
            }
            break;
        default: break;
    }
}

// ---------------------------------------------------------------- monitor

I2cMonitor::I2cMonitor(const Scheduler& scheduler, Net& scl, Net& sda)
    : scheduler_(scheduler), scl_net_(scl), sda_net_(sda) {
    scl_ = scl.level();
    sda_ = sda.level();
    scl_listener_ = scl_net_.on_change([this](const Net& n) {
        if (n.level() == scl_) return;
        scl_ = n.level();
        if (!scl_ || !in_transfer_) return;
        // Bits are taken on the rising edge; the 9th is the acknowledge.
        shift_ = static_cast<uint16_t>((shift_ << 1) | (sda_ ? 1 : 0));
        if (++bits_ == 9) {
            // Nine bits are in shift_: 0x78 acknowledged arrives as 0xF0, giving value 0x78 and a
            // 0 in the lowest bit.
            events_.add({Event::Kind::byte, scheduler_.now(), static_cast<uint8_t>(shift_ >> 1), (shift_ & 1u) == 0});
            bits_ = 0;
            shift_ = 0;
        }
    });
    sda_listener_ = sda_net_.on_change([this](const Net& n) {
        if (n.level() == sda_) return;
        sda_ = n.level();
        if (!scl_) return;
        events_.add({sda_ ? Event::Kind::stop : Event::Kind::start, scheduler_.now()});
        in_transfer_ = !sda_;
        // SCL rises before a stop or repeated start too, which leaves a stray bit to drop.
        bits_ = 0;
        shift_ = 0;
    });
}

I2cMonitor::~I2cMonitor() {
    scl_net_.remove_listener(scl_listener_);
    sda_net_.remove_listener(sda_listener_);
}

std::string I2cMonitor::text() const {
    std::string out;
    bool open = false;
    for (const Event& e : events_.items()) {
        if (!out.empty()) out += ' ';
        switch (e.kind) {
            case Event::Kind::start:
                out += open ? "Sr" : "S";
                open = true;
                break;
            case Event::Kind::stop:
                out += 'P';
                open = false;
                break;
            case Event::Kind::byte: {
                char text[8];
                std::snprintf(text, sizeof text, "%02X%c", e.value, e.ack ? '+' : '-');
                out += text;
                break;
            }
        }
    }
    return out;
}

std::vector<uint8_t> I2cMonitor::bytes_of_transfer(size_t n) const {
    std::vector<uint8_t> out;
    size_t starts = 0;
    bool inside = false;
    for (const Event& e : events_.items()) {
        if (e.kind == Event::Kind::start) {
            // n counts from 0, and a repeated start opens a new transfer. The address byte is part
            // of the result; an n beyond the log gives an empty one.
            inside = starts++ == n;
            continue;
        }
        if (e.kind == Event::Kind::stop) {
            inside = false;
            continue;
        }
        if (inside) out.push_back(e.value);
    }
    return out;
}

size_t I2cMonitor::byte_count() const {
    size_t count = 0;
    for (const Event& e : events_.items())
        if (e.kind == Event::Kind::byte) ++count;
    return count;
}

}  // namespace sim
