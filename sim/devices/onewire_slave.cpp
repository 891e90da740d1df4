/*
 * Runs the slave side of a 1-Wire bus from the edges of its data line. Depending on the phase, a
 * falling edge either schedules a sample of the line, when the master is writing, or uses up one
 * bit to answer with, when it is reading. Sampled bits build ROM commands, which select the slave,
 * start a search or silence it; once it is selected, whole bytes go to the derived part, which
 * queues its replies here. A long low followed by a rise restarts all this from any phase and
 * schedules the presence pulse.
 */
#include "sim/devices/onewire_slave.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {

// The slaves alive, for numbering the devices of one line.
std::vector<const OneWireSlave*>& slaves() {
    // Runs parallel to slave_lines(): the same index in both lists is one slave and its line, so
    // entries must be added and removed in pairs.
    static std::vector<const OneWireSlave*> all;
    return all;
}
std::vector<const Net*>& slave_lines() {
    static std::vector<const Net*> all;
    return all;
}

}  // namespace

OneWireTiming OneWireTiming::of(DeviceTiming timing) {
    switch (timing) {
        case DeviceTiming::early: return {microseconds(15), microseconds(60), microseconds(15), microseconds(15)};
        case DeviceTiming::late: return {microseconds(60), microseconds(240), microseconds(60), microseconds(60)};
        case DeviceTiming::typical: break;
    }
    return {microseconds(30), microseconds(120), microseconds(30), microseconds(25)};
}

uint64_t OneWireSlave::rom_setting(const DeviceSettings& settings, uint8_t family, const Net& line) {
    const std::string& text = settings.text("rom");
    if (text == "auto") {
        // The lowest serial no device of this family on the line has.
        for (uint64_t serial = 1;; ++serial) {
            const uint64_t rom = make_rom(family, serial);
            bool taken = false;
            for (size_t i = 0; i < slaves().size(); ++i)
                if (slave_lines()[i] == &line && slaves()[i]->rom() == rom) taken = true;
            if (!taken) return rom;
        }
    }
    std::string digits = text;
    if (digits.rfind("0x", 0) == 0 || digits.rfind("0X", 0) == 0) digits.erase(0, 2);
    if (digits.empty() || digits.size() > 16 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        settings.fail("rom", "is not a ROM code (up to 16 hexadecimal digits, or auto)");
    const uint64_t value = std::strtoull(digits.c_str(), nullptr, 16);
    // Up to 14 digits leave no room for a CRC byte, so it is computed: "128" becomes family 0x28,
    // serial 1. With 15 or 16 digits the top byte must already be right.
    if (digits.size() <= 14) return make_rom(value & 0xFF, value >> 8);
    if (!rom_crc_ok(value)) {
        char reason[64];
        std::snprintf(reason, sizeof reason, "has the CRC byte 0x%02X, its other bytes give 0x%02X",
                      unsigned(value >> 56), unsigned(make_rom(value & 0xFF, value >> 8) >> 56));
        settings.fail("rom", reason);
    }
    return value;
}

bool OneWireSlave::crc_command(const std::string& verb, const std::vector<std::string>& words) {
    if (verb != "fault" && verb != "release") return false;
    if (words.size() != 1 || words[0] != "crc") throw DeviceError(verb + " takes crc");
    set_bad_crc(verb == "fault");
    return true;
}

OneWireSlave::OneWireSlave(Scheduler& scheduler, Net& line, uint64_t rom)
    : scheduler_(scheduler), line_(line), out_(line), rom_(rom) {
    // Starting from the present level means that only a later change counts as an edge.
    level_ = line_.level();
    listener_ = line_.on_change([this](const Net& net) { line_changed(net); });
    slaves().push_back(this);
    slave_lines().push_back(&line_);
}

OneWireSlave::~OneWireSlave() {
    // The listener and the scheduled events all hold this pointer, so they go before the object
    // does.
    line_.remove_listener(listener_);
    cancel_events();
    const auto it = std::find(slaves().begin(), slaves().end(), this);
    // The line's entry is erased first, while the iterator that gives its index is still valid.
    slave_lines().erase(slave_lines().begin() + (it - slaves().begin()));
    slaves().erase(it);
}

uint8_t OneWireSlave::crc8(const uint8_t* data, size_t length) {
    uint8_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        // Bits go in least significant first, with the polynomial in its reflected form 0x8C; the
        // single byte 0x01 gives 0x5E.
        for (unsigned bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? static_cast<uint8_t>((crc >> 1) ^ 0x8C) : crc >> 1;
    }
    return crc;
}

uint64_t OneWireSlave::make_rom(uint8_t family, uint64_t serial) {
    // The mask keeps the serial out of the CRC byte. It also lets callers pass a whole ROM shifted
    // right by 8, since the old CRC falls away.
    const uint64_t body = family | ((serial & 0xFFFFFFFFFFFFULL) << 8);
    uint8_t bytes[7];
    for (unsigned i = 0; i < 7; ++i) bytes[i] = static_cast<uint8_t>(body >> (8 * i));
    return body | (static_cast<uint64_t>(crc8(bytes, 7)) << 56);
}

bool OneWireSlave::rom_crc_ok(uint64_t rom) { return make_rom(rom & 0xFF, rom >> 8) == rom; }

// The XOR changes only the top byte and always changes it, so the family and serial still read
// correctly while the CRC cannot match.
uint64_t OneWireSlave::rom_on_the_wire() const { return bad_crc_ ? rom_ ^ (0xA5ULL << 56) : rom_; }

void OneWireSlave::send(const std::vector<uint8_t>& bytes) {
    for (uint8_t byte : bytes)
        for (unsigned bit = 0; bit < 8; ++bit) tx_.push_back(((byte >> bit) & 1u) != 0);
}

void OneWireSlave::send_bit(bool bit) { tx_.push_back(bit); }

void OneWireSlave::cancel_events() {
    // An id of 0 means nothing is pending; each callback clears its own id when it runs, so a
    // spent event is not cancelled here.
    for (Scheduler::EventId* id : {&drive_event_, &release_event_, &sample_event_}) {
        if (*id != 0) scheduler_.cancel(*id);
        *id = 0;
    }
}

void OneWireSlave::line_changed(const Net& net) {
    const bool level = net.level();
    // A net can report a change that leaves its logic level as it was; that is no edge.
    if (level == level_) return;
    level_ = level;
    if (level) {
        rising_edge();
    } else {
        fell_at_ = scheduler_.now();
        seen_fall_ = true;
        falling_edge();
    }
}

void OneWireSlave::rising_edge() {
    const Time now = scheduler_.now();
    last_rise_ = now;
    // A line low since the slave was attached (not pulled up yet) rises
    // without a reset: the slave never saw the master pull it down.
    if (!seen_fall_ || now - fell_at_ < kResetMinimum) return;
    // A reset: whatever was going on ends; the presence pulse follows.
    cancel_events();
    if (driving_) out_.release();
    driving_ = false;
    tx_.clear();
    // The reset's own low began as an ordinary falling edge and may have been sampled as a 0 bit,
    // so a partial byte must be dropped.
    shift_ = 0;
    bits_ = 0;
    phase_ = Phase::rom_command;
    reset_seen();
    // Covers presence pulses from other slaves too, which would otherwise look like the master's
    // slots. With typical timing this lasts 150 us after the rise.
    deaf_until_ = now + timing_.presence_wait + timing_.presence_low;
    ++presence_pulses_;
    pull_low(timing_.presence_wait, timing_.presence_low);
}

std::optional<bool> OneWireSlave::bit_to_send() {
    switch (phase_) {
        case Phase::search:
            if (search_step_ == 2) return std::nullopt;
            // Step 0 sends the ROM bit and step 1 its complement; step 2 returned above because
            // the master then writes its choice. A ROM bit of 1 is thus sent as 1, then 0.
            return (((rom_on_the_wire() >> search_bit_) & 1u) != 0) != (search_step_ == 1);
        case Phase::function:
            if (!tx_.empty()) return tx_.front();
            return idle_bit();
        default: return std::nullopt;
    }
}

void OneWireSlave::falling_edge() {
    if (driving_ || scheduler_.now() < deaf_until_ || phase_ == Phase::idle) return;
    const std::optional<bool> bit = bit_to_send();
    if (!bit) {
        if (sample_event_ != 0) scheduler_.cancel(sample_event_);
        // The level at this moment decides the bit: with the typical 30 us, a 6 us low reads as 1
        // and a 60 us low as 0.
        sample_event_ = scheduler_.after(timing_.write_sample, [this] {
            sample_event_ = 0;
            write_slot_sample();
        });
        return;
    }
    // A read slot: this bit is gone, whether it holds the line or not.
    if (phase_ == Phase::search) ++search_step_;
    else if (!tx_.empty()) tx_.pop_front();
    // The master's own low covers the reaction time, so the line stays down without a gap; with
    // typical timing the hold ends 25.2 us after the edge.
    if (!*bit) pull_low(kReaction, timing_.read_hold);
}

void OneWireSlave::write_slot_sample() { bit_received(line_.level()); }

void OneWireSlave::bit_received(bool bit) {
    switch (phase_) {
        case Phase::idle: return;
        case Phase::search:
            if (bit != (((rom_on_the_wire() >> search_bit_) & 1u) != 0)) {
                phase_ = Phase::idle;  // another branch of the tree
                return;
            }
            search_step_ = 0;
            // A slave that agreed with the master on all 64 bits is left selected, as after MATCH
            // ROM.
            if (++search_bit_ == 64) phase_ = Phase::function;
            return;
        case Phase::match_rom:
            if (bit) match_ |= 1ULL << match_bits_;
            // Compared with the true ROM, so a slave with the CRC fault on is still addressed by
            // its real code.
            if (++match_bits_ == 64) phase_ = match_ == rom_ ? Phase::function : Phase::idle;
            return;
        case Phase::rom_command:
        case Phase::function:
            // The first bit received is the lowest: 1,1,0,0,1,1,0,0 makes 0x33.
            if (bit) shift_ |= static_cast<uint8_t>(1u << bits_);
            if (++bits_ < 8) return;
            {
                const uint8_t byte = shift_;
                // Cleared before the byte is handed on, so the next one starts from bit 0 whatever
                // the handler does.
                shift_ = 0;
                bits_ = 0;
                if (phase_ == Phase::rom_command) rom_command(byte);
                else function_byte(byte);
            }
            return;
    }
}

void OneWireSlave::rom_command(uint8_t command) {
    switch (command) {
        case 0x33:  // READ ROM
            // The code goes through the same queue as function data, so the phase can change at
            // once; read slots drain these 64 bits first.
            for (unsigned bit = 0; bit < 64; ++bit) send_bit(((rom_on_the_wire() >> bit) & 1u) != 0);
            phase_ = Phase::function;
            break;
        case 0x55:  // MATCH ROM
            match_ = 0;
            match_bits_ = 0;
            phase_ = Phase::match_rom;
            break;
        case 0xCC: phase_ = Phase::function; break;  // SKIP ROM
        case 0xEC:                                    // ALARM SEARCH
        case 0xF0:                                    // SEARCH ROM
            if (command == 0xEC && !in_alarm()) {
                phase_ = Phase::idle;
                break;
            }
            search_bit_ = 0;
            search_step_ = 0;
            phase_ = Phase::search;
            break;
        default: phase_ = Phase::idle; break;
    }
}

void OneWireSlave::pull_low(Time after, Time duration) {
    if (drive_event_ != 0) scheduler_.cancel(drive_event_);
    drive_event_ = scheduler_.after(after, [this, duration] {
        drive_event_ = 0;
        // Set before driving, because the drive may bring the line down and call back at once;
        // falling_edge then ignores the slave's own edge.
        driving_ = true;
        out_.drive(0.0, kOutputOhms);
        // A release left over from an earlier pull would cut this one short. The duration counts
        // from here, not from the call to pull_low.
        if (release_event_ != 0) scheduler_.cancel(release_event_);
        release_event_ = scheduler_.after(duration, [this] {
            release_event_ = 0;
            driving_ = false;
            out_.release();
        });
    });
}

}  // namespace sim
