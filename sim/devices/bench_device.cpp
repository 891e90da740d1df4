/*
 * Turns the key=value texts given for a bench device into checked values, and finds the net wired
 * to each of its pin roles. The constructor completes the given texts with the kind's fallbacks;
 * the typed getters then parse a text at each call, so a bad value is reported only when its key
 * is read. Bad values end in fail, which throws DeviceError, while a key or role the kind does not
 * have throws std::logic_error.
 */
#include "sim/devices/bench_device.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {

// Six significant digits at most, so a limit of 1000000 reads 1e+06 in a message.
std::string format_number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

}  // namespace

DeviceSettings::DeviceSettings(const DeviceKind& kind, std::map<std::string, std::string> given)
    : kind_(kind), values_(std::move(given)) {
    // try_emplace leaves a key that is already there alone, so a given text wins over the
    // fallback, even an empty one.
    for (const DeviceKey& key : kind_.keys) values_.try_emplace(key.name, key.fallback);
}

const std::string& DeviceSettings::text(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end()) throw std::logic_error(std::string(kind_.name) + " has no key " + key);
    return it->second;
}

void DeviceSettings::fail(const std::string& key, const std::string& reason) const {
    throw DeviceError(std::string(kind_.name) + ": " + key + "=" + text(key) + " " + reason);
}

// Leaves value untouched on failure. Leading zeros stay decimal: "010" is 10, "0x10" is 16.
bool DeviceSettings::parse_integer(std::string_view text, uint32_t& value) {
    if (text.empty() || text.size() > 16) return false;
    const std::string copy(text);
    const bool hex = copy.size() > 2 && copy[0] == '0' && (copy[1] == 'x' || copy[1] == 'X');
    // strtoull would take a minus sign and wrap the result round, so signs are refused first.
    if (copy[0] == '-' || copy[0] == '+' || copy[0] == ' ') return false;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(copy.c_str(), &end, hex ? 16 : 10);
    if (end == copy.c_str() || *end != '\0' || parsed > 0xFFFFFFFFull) return false;
    value = static_cast<uint32_t>(parsed);
    return true;
}

bool DeviceSettings::parse_number(std::string_view text, double& value) {
    if (text.empty() || text.size() > 24) return false;
    std::string copy(text);
    // "4k7": the multiplier stands for the decimal point.
    double multiplier = 1.0;
    // Only the first k or M is replaced; a second one stops strtod early and the text is refused.
    for (size_t i = 0; i < copy.size(); ++i) {
        const char c = copy[i];
        if (c != 'k' && c != 'M') continue;
        multiplier = c == 'k' ? 1e3 : 1e6;
        // "10k" becomes "10" times 1000, "4k7" becomes "4.7" times 1000, and "4.7k5" is refused
        // for its two decimal points.
        if (i + 1 == copy.size()) copy.erase(i);
        else if (copy.find('.') == std::string::npos) copy[i] = '.';
        else return false;
        break;
    }
    if (copy.empty() || copy[0] == ' ' || copy[0] == '+') return false;
    char* end = nullptr;
    const double parsed = std::strtod(copy.c_str(), &end);
    if (end == copy.c_str() || *end != '\0' || !std::isfinite(parsed)) return false;
    // No hexadecimal or exponent spellings of a value a user types.
    if (copy.find_first_of("xXeEpPnN") != std::string::npos) return false;
    value = parsed * multiplier;
    return true;
}

uint32_t DeviceSettings::integer(const std::string& key, uint32_t min, uint32_t max) const {
    uint32_t value = 0;
    // Addresses and codes in hexadecimal, counts and rates as people write them.
    const bool hex_range = text(key).rfind("0x", 0) == 0 || key == "addr" || key == "jedec";
    // Built before parsing because both messages below quote it; hex_range changes only this
    // wording, not what is accepted.
    char range[48];
    if (hex_range) std::snprintf(range, sizeof range, "0x%02X-0x%02X", unsigned(min), unsigned(max));
    else std::snprintf(range, sizeof range, "%u-%u", unsigned(min), unsigned(max));
    if (!parse_integer(text(key), value)) fail(key, std::string("is not a number (") + range + ")");
    if (value < min || value > max) fail(key, std::string("is out of range (") + range + ")");
    return value;
}

double DeviceSettings::number(const std::string& key, double min, double max) const {
    double value = 0.0;
    const std::string range = format_number(min) + "-" + format_number(max);
    if (!parse_number(text(key), value)) fail(key, "is not a number (" + range + ")");
    if (value < min || value > max) fail(key, "is out of range (" + range + ")");
    return value;
}

DeviceTiming DeviceSettings::timing() const {
    // The index found is cast directly, so the words must stay in the order of DeviceTiming's
    // values.
    return static_cast<DeviceTiming>(choice("timing", {"typical", "early", "late"}));
}

size_t DeviceSettings::choice(const std::string& key, const std::vector<std::string>& choices) const {
    for (size_t i = 0; i < choices.size(); ++i)
        if (text(key) == choices[i]) return i;
    std::string list;
    for (const std::string& c : choices) list += (list.empty() ? "" : "|") + c;
    fail(key, "is not one of " + list);
}

// nets runs parallel to kind.pins: the role's position in one is its net's position in the other.
Net* DeviceContext::net(std::string_view role) const {
    for (size_t i = 0; i < kind.pins.size(); ++i)
        if (role == kind.pins[i].role) return nets[i];
    throw std::logic_error(std::string(kind.name) + " has no pin role " + std::string(role));
}

std::string BenchDevice::command(const std::string& verb, const std::vector<std::string>&) {
    throw DeviceError("this device does not take " + verb);
}

}  // namespace sim
