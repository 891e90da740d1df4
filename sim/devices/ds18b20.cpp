/*
 * Answers the thermometer's function commands on top of OneWireSlave, whose hooks function_byte,
 * idle_bit and reset_seen it overrides. CONVERT T and COPY SCRATCHPAD go through start(), which
 * schedules finish(); their result is stored there, not when the command arrives. With parasite
 * power, line_changed() and check_supply() watch the line in between, and finish() falls back to
 * power_on() if the supply failed.
 */
#include "sim/devices/ds18b20.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace sim {

const DeviceKind Ds18b20::kKind = {
    "ds18b20",
    "DS18B20 1-Wire thermometer: alarm thresholds, 9-12 bit conversions, parasite power",
    {{"data", "io6", PinUse::bus, "onewire"}},
    1,
    {{"rom", "auto", "64-bit code (CRC checked), 56 bits (CRC computed) or auto"},
     {"temp", "25", "-55-125"},
     {"th", "125", "-55-125"},
     {"tl", "-55", "-55-125"},
     {"resolution", "12", "9-12"},
     {"power", "external", "external|parasite"},
     {"crc", "good", "good|bad"},
     kTimingKey},
    {{"poke", "temp C", "set the temperature the sensor sees"},
     {"fault", "crc", "answer with a bad CRC byte"},
     {"release", "crc", "answer with the right CRC again"}},
    &Ds18b20::make,
};

std::unique_ptr<BenchDevice> Ds18b20::make(DeviceContext& context) {
    const DeviceSettings& settings = context.settings;
    Net& line = *context.net("data");
    Config config;
    config.rom = rom_setting(settings, kFamily, line);
    config.temperature = settings.number("temp", -55, 125);
    // TH and TL are whole signed degrees in one byte, so 25.5 is refused rather than cut to 25;
    // -55 to 125 fits int8_t.
    const auto threshold = [&](const char* key) {
        const double value = settings.number(key, -55, 125);
        if (value != std::floor(value)) settings.fail(key, "is not a whole number of degrees (-55-125)");
        return static_cast<int8_t>(value);
    };
    config.th = threshold("th");
    config.tl = threshold("tl");
    config.resolution = settings.integer("resolution", 9, 12);
    config.parasite = settings.choice("power", {"external", "parasite"}) == 1;
    auto device = std::make_unique<Ds18b20>(context.scheduler, line, config);
    device->set_bad_crc(settings.choice("crc", {"good", "bad"}) == 1);
    device->set_timing(OneWireTiming::of(settings.timing()));
    return device;
}

std::string Ds18b20::status() const {
    char text[96];
    std::snprintf(text, sizeof text, "ROM 0x%016llx, %.4g C%s%s%s%s", static_cast<unsigned long long>(rom()),
                  temperature_, parasite_ ? ", parasite power" : "", converting() ? ", converting" : "",
                  alarm_ ? ", in alarm" : "", bad_crc() ? ", bad CRC" : "");
    return text;
}

std::string Ds18b20::command(const std::string& verb, const std::vector<std::string>& words) {
    if (crc_command(verb, words)) return bad_crc() ? "bad CRC" : "good CRC";
    if (verb != "poke") return BenchDevice::command(verb, words);
    double celsius = 0;
    if (words.size() != 2 || words[0] != "temp" || !DeviceSettings::parse_number(words[1], celsius) || celsius < -55 ||
        celsius > 125)
        throw DeviceError("poke takes temp and a temperature in C (-55-125)");
    // The register keeps its last reading until a conversion ends. One already running picks up
    // the new value, since finish() reads temperature_ at its end.
    temperature_ = celsius;
    return "temperature " + words[1] + " C";
}

Ds18b20::Ds18b20(Scheduler& scheduler, Net& line, const Config& config)
    : OneWireSlave(scheduler, line, config.rom),
      temperature_(config.temperature),
      parasite_(config.parasite),
      load_(line) {
    // A Config built by hand has not passed the range check in make(). Resolution sits in bits 5
    // and 6: 10 bits give 0x1F | 0x20 = 0x3F.
    const unsigned resolution = std::clamp(config.resolution, 9u, 12u);
    eeprom_ = {static_cast<uint8_t>(config.th), static_cast<uint8_t>(config.tl),
               static_cast<uint8_t>(0x1F | ((resolution - 9) << 5))};
    power_on();
    listener_ = this->line().on_change([this](const Net&) { line_changed(); });
}

// The listener and both events capture this, so they must be gone before the object is.
Ds18b20::~Ds18b20() {
    line().remove_listener(listener_);
    if (done_event_ != 0) scheduler().cancel(done_event_);
    if (arm_event_ != 0) scheduler().cancel(arm_event_);
}

Time Ds18b20::conversion_time(unsigned resolution) {
    // 93.75 ms at 9 bits, doubling with every bit.
    return microseconds(93750) << (std::clamp(resolution, 9u, 12u) - 9);
}

int16_t Ds18b20::temperature_register(double celsius, unsigned resolution) {
    const double clamped = std::clamp(celsius, -55.0, 125.0);
    // Example: -10.3 C is -165 sixteenths. At 9 bits the step is 8, floor(-20.6) is -21 and the
    // result is -168, or -10.5 C; integer division would give -10.0 C.
    const long sixteenths = std::lround(clamped * 16.0);
    const unsigned undefined_bits = 12 - std::clamp(resolution, 9u, 12u);
    const long step = 1L << undefined_bits;
    // Lower resolutions drop the finest bits (toward minus infinity).
    const long value = static_cast<long>(std::floor(static_cast<double>(sixteenths) / step)) * step;
    return static_cast<int16_t>(value);
}

void Ds18b20::power_on() {
    temperature_register_ = 0x0550;  // +85 C
    th_ = eeprom_[0];
    tl_ = eeprom_[1];
    config_byte_ = eeprom_[2];
    alarm_ = false;
}

std::array<uint8_t, 9> Ds18b20::scratchpad() const {
    const auto raw = static_cast<uint16_t>(temperature_register_);
    std::array<uint8_t, 9> pad = {static_cast<uint8_t>(raw & 0xFF), static_cast<uint8_t>(raw >> 8), th_, tl_,
                                  config_byte_, 0xFF, static_cast<uint8_t>(0x10 - (raw & 0x0F)), 0x10, 0};
    pad[8] = crc8(pad.data(), 8);
    if (bad_crc()) pad[8] ^= 0xA5;
    return pad;
}

// Ends the dialogue but leaves busy_ alone, so a running conversion or copy goes on. Bytes already
// taken by an unfinished WRITE SCRATCHPAD stay stored.
void Ds18b20::reset_seen() {
    answer_ = Answer::receive;
    scratchpad_writes_ = 3;
}

void Ds18b20::function_byte(uint8_t byte) {
    // Data bytes come before command decoding, so a threshold of 0x44 does not start a conversion.
    // The count runs up from 0, and 3 means no data is expected. In the configuration byte the
    // sender controls bits 5 and 6 alone: 0xFF is stored as 0x7F.
    if (scratchpad_writes_ < 3) {
        uint8_t* const targets[3] = {&th_, &tl_, &config_byte_};
        *targets[scratchpad_writes_] = scratchpad_writes_ == 2 ? static_cast<uint8_t>((byte & 0x60) | 0x1F) : byte;
        ++scratchpad_writes_;
        return;
    }
    if (answer_ != Answer::receive) return;  // the part is answering, not listening
    switch (byte) {
        case 0x44:  // CONVERT T
            start(Operation::convert, conversion_time(resolution()));
            answer_ = Answer::busy;
            break;
        case 0x48:  // COPY SCRATCHPAD
            start(Operation::copy, kCopyTime);
            answer_ = Answer::busy;
            break;
        case 0x4E: scratchpad_writes_ = 0; break;  // WRITE SCRATCHPAD
        case 0xBE: {                                // READ SCRATCHPAD
            const auto pad = scratchpad();
            send(std::vector<uint8_t>(pad.begin(), pad.end()));
            answer_ = Answer::ones;
            break;
        }
        case 0xB8:  // RECALL E2: done at once
            th_ = eeprom_[0];
            tl_ = eeprom_[1];
            config_byte_ = eeprom_[2];
            answer_ = Answer::ones;
            break;
        case 0xB4: answer_ = Answer::power; break;  // READ POWER SUPPLY
        default: break;
    }
}

std::optional<bool> Ds18b20::idle_bit() {
    switch (answer_) {
        case Answer::busy: return !busy_;
        case Answer::power: return !parasite_;  // a parasite-powered part pulls the slot low
        case Answer::ones: return true;
        default: return std::nullopt;
    }
}

void Ds18b20::start(Operation operation, Time duration) {
    if (busy_) return;
    operation_ = operation;
    busy_ = true;
    done_event_ = scheduler().after(duration, [this] {
        done_event_ = 0;
        finish();
    });
    if (!parasite_) return;
    browned_out_ = false;
    supply_checked_ = false;
    awaiting_release_ = true;
    // A path to ground of 3.0 / 0.0015 * 1.1 = 2200 ohms, which draws 1.5 mA at 3.3 V. The flags
    // are set first so that a line change caused by the load is judged against this operation.
    load_.drive(0.0, kParasiteMinimumVolts / kConversionAmps * 1.1);
}

void Ds18b20::line_changed() {
    if (!busy_ || !parasite_) return;
    if (awaiting_release_ && line().voltage() > kReleasedAboveVolts) {
        // The command's last slot is over: the strong pull-up must follow.
        awaiting_release_ = false;
        // Dips within the grace time do not count. The check at its end catches a line that is
        // already low and may not change again.
        arm_event_ = scheduler().after(kStrongPullupWithin, [this] {
            arm_event_ = 0;
            supply_checked_ = true;
            check_supply();
        });
        return;
    }
    check_supply();
}

void Ds18b20::check_supply() {
    // One dip is enough and stays recorded until finish(), even if the line recovers.
    if (supply_checked_ && line().voltage() < kParasiteMinimumVolts) browned_out_ = true;
}

void Ds18b20::finish() {
    // Cleared before the load is released, so line_changed() ignores the rise that follows.
    busy_ = false;
    load_.release();
    if (arm_event_ != 0) scheduler().cancel(arm_event_);
    arm_event_ = 0;
    // A line not yet released, or a grace time not yet over, counts as no supply, just like a dip.
    const bool powered = !parasite_ || (!awaiting_release_ && supply_checked_ && !browned_out_);
    awaiting_release_ = false;
    supply_checked_ = false;
    if (!powered) {
        ++brown_outs_;
        // The result is lost: a copy leaves the EEPROM as it was, and unsaved thresholds and
        // configuration return to their EEPROM values.
        power_on();
        operation_ = Operation::none;
        return;
    }
    if (operation_ == Operation::convert) {
        ++conversions_;
        temperature_register_ = temperature_register(temperature_, resolution());
        // The shift rounds down: -10.125 C is -162 sixteenths and gives -11, so a TL of -11 raises
        // the alarm. Each completed conversion sets or clears the flag afresh.
        const int whole = temperature_register_ >> 4;
        alarm_ = whole >= static_cast<int8_t>(th_) || whole <= static_cast<int8_t>(tl_);
    } else if (operation_ == Operation::copy) {
        eeprom_ = {th_, tl_, config_byte_};
    }
    operation_ = Operation::none;
}

}  // namespace sim
