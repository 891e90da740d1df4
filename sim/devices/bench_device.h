// Things a user clips onto the board's connectors, as the bench attaches
// them from a text description:
//
//     KIND[@PIN,PIN,...][:KEY=VALUE,...]      e.g. eeprom24c02@io5,io6:addr=0x51
//
// A kind is one row of the table in sim/devices/device_kinds.cpp: its name,
// a one-line summary, its pin roles (each with a default connector pin and
// how it may share that pin with other devices), its keys (each with a
// default value and the choices shown in help), the monitor verbs it
// offers, and the function that makes the device. Adding a kind is its
// device file (the model, deriving from BenchDevice, with its DeviceKind)
// and one row in that table.
//
// What a device gets when it is made (DeviceContext): the scheduler, the
// net of each pin role in the order the kind lists them (null where the
// pin is GND, for roles that accept it), and its settings, every key of
// the kind present (the given value or the default), read through the
// typed getters of DeviceSettings; and a way to reach any connector pin. A getter that meets a bad value throws
// DeviceError with one line naming the key, the value and the valid
// choices; so does a device that cannot be built as asked. The bench
// reports that line and attaches nothing.
//
// While attached, the monitor asks a device for one line of status (`list`)
// and passes it the verbs its kind lists (`fault`, `release`, `poke`, ...):
// `VERB N WORDS...` reaches device N's command() with the words after N.
// A device lets go of everything it drives when it is destroyed (detach).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/kernel/net.h"
#include "sim/kernel/scheduler.h"

namespace sim {

// A description, a setting or a monitor command that cannot be carried out;
// what() is the one line shown to the user.
class DeviceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How a pin role may share its connector pin with the roles of other
// devices.
enum class PinUse : uint8_t {
    passive,  // a resistor: goes with anything
    bus,      // an open-drain bus line: goes with passives and with the same `signal` of other devices
    drive,    // drives the pin: goes with passives only
};

struct DevicePin {
    const char* role;         // "sda"
    const char* default_pin;  // "io5"
    PinUse use = PinUse::passive;
    const char* signal = "";  // for bus pins: "i2c-sda", "onewire", ...
    bool ground_ok = false;   // may be io1 (GND)
};

struct DeviceKey {
    const char* name;      // "addr"
    const char* fallback;  // default value, as the user would write it: "0x50"
    const char* choices;   // for help: "0x08-0x77", "3v3|5v|lv"
    // A switch: the key alone means "yes" (`echo` as `echo=yes`); its
    // fallback is "no". Read it with DeviceSettings::flag.
    bool flag = false;
};

struct DeviceVerb {
    const char* name;   // "fault"
    const char* usage;  // words after the device number: "sda|scl"
    const char* help;   // "hold the line low"
};

// Where in its data sheet's timing windows a device answers: `typical`, or
// at the end of each window that is hardest on the master (`early`,
// `late`; each kind's header says which ends those are).
enum class DeviceTiming : uint8_t { typical, early, late };
// The key of every kind that has such windows.
inline constexpr DeviceKey kTimingKey{"timing", "typical", "typical|early|late"};

class BenchDevice;
struct DeviceContext;

struct DeviceKind {
    const char* name;     // "eeprom24c02"
    const char* summary;  // one line for help
    std::vector<DevicePin> pins;
    // Pins that must be given when the description names any (the roles
    // after them keep their default pins when left out).
    size_t required_pins;
    std::vector<DeviceKey> keys;
    std::vector<DeviceVerb> verbs;
    std::unique_ptr<BenchDevice> (*make)(DeviceContext& context);
};

// A kind's settings: every key of the kind, as given or by default.
class DeviceSettings {
public:
    DeviceSettings(const DeviceKind& kind, std::map<std::string, std::string> given);

    const std::string& text(const std::string& key) const;
    // Decimal or 0x-hexadecimal, within [min, max].
    uint32_t integer(const std::string& key, uint32_t min, uint32_t max) const;
    // A decimal number with an optional k or M multiplier ("4k7" and "4.7k"
    // both mean 4700), within [min, max].
    double number(const std::string& key, double min, double max) const;
    // A switch key: "yes" or "no".
    bool flag(const std::string& key) const { return choice(key, {"no", "yes"}) == 1; }
    // The index of the value among `choices`.
    size_t choice(const std::string& key, const std::vector<std::string>& choices) const;
    // The `timing` key (kTimingKey).
    DeviceTiming timing() const;

    // A DeviceError for `key`'s value: "KIND: key=value REASON".
    [[noreturn]] void fail(const std::string& key, const std::string& reason) const;

    // Parses a number as number() does (false if it is none); shared with
    // the devices' monitor commands.
    static bool parse_number(std::string_view text, double& value);
    static bool parse_integer(std::string_view text, uint32_t& value);

private:
    const DeviceKind& kind_;
    std::map<std::string, std::string> values_;
};

// What the board prints on its console, byte by byte, for a device that
// follows the dialogue as a person at the bench would.
class ConsoleTap {
public:
    using Listener = std::function<void(uint8_t)>;
    virtual size_t listen(Listener listener) = 0;
    virtual void unlisten(size_t id) = 0;

protected:
    ~ConsoleTap() = default;
};

struct DeviceContext {
    Scheduler& scheduler;
    const DeviceKind& kind;
    std::vector<Net*> nets;  // one per pin role, in the kind's order
    std::vector<std::string> pin_names;
    DeviceSettings settings;
    // Any connector pin's net by name ("io3"), for a device that reaches a
    // pin through a setting (a pull-up's rail).
    std::function<Net*(std::string_view pin)> connector;
    ConsoleTap& console;

    // The net of a role.
    Net* net(std::string_view role) const;
};

class BenchDevice {
public:
    BenchDevice() = default;
    virtual ~BenchDevice() = default;
    BenchDevice(const BenchDevice&) = delete;
    BenchDevice& operator=(const BenchDevice&) = delete;

    // What the device is doing now, in one line for the monitor's list.
    virtual std::string status() const { return ""; }
    // Carries out one of the verbs its kind lists, with the words after the
    // device number; returns the reply line (may be empty), throws
    // DeviceError for words it does not take.
    virtual std::string command(const std::string& verb, const std::vector<std::string>& words);
    // The device is in the middle of something it does on its own (a
    // wire following a test); a script session runs on until it is done.
    virtual bool busy() const { return false; }
    // false, for a session that may last for hours: what the device has
    // seen is counted (for status()), not kept for a test to read.
    virtual void keep_history(bool) {}
};

}  // namespace sim
