/*
 * Turns a text such as "eeprom24c02@io7,io8:addr=0x51" into a device connected to the board's
 * nets, and owns it until it is detached. attach() has the text parsed into a kind, one pin name
 * per role and the keys given, resolves the pins to nets, compares them with the devices already
 * there and then lets the kind build the device. The device list and the number counter change
 * only after these checks have passed. Console bytes take a separate path, through a list of
 * listeners known by id. Error messages and the help text are built from the same kind tables that
 * parsing checks against, so they follow a change in those tables.
 */
#include "sim/bench/bench_devices.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "sim/board/wirrow_board.h"
#include "sim/devices/device_kinds.h"
#include "sim/devices/i2c_target.h"

namespace sim {

namespace {

// The connector pins and the board nets behind them.
struct ConnectorPin {
    const char* name;
    // Looked up on the board by this name. A flavour may lack the net, so has_net() has to be
    // asked before net().
    const char* net;
    const char* missing;  // why a board may lack the net
};
constexpr ConnectorPin kConnectorPins[] = {
    {"io1", "GND", ""},
    {"io2", "5V_OUT", ""},
    {"io3", "3V3_OUT", ""},
    {"io4", "LV_PIN", ""},
    {"io5", "IO1", ""},
    {"io6", "IO2", ""},
    {"io7", "IO3", ""},
    {"io8", "IO4", ""},
    {"io9", "IO5", ""},
    {"io10", "IO6", ""},
    {"rs1", "HV", "the light flavour has no RS/CAN connector"},
    {"rs2", "RS2", "the light flavour has no RS/CAN connector"},
    {"rs3", "RS3", "the light flavour has no RS/CAN connector"},
    {"rs4", "RS4", "the light flavour has no RS/CAN connector"},
    {"rs5", "RS5", "the light flavour has no RS/CAN connector"},
    {"oled.scl", "PB6", ""},
    {"oled.sda", "PB7", ""},
};
// Compared with the pin name as written in the description, not with the net behind it.
constexpr const char* kGroundPin = "io1";
constexpr const char* kPinChoices = "io1..io10, rs1..rs5, oled.scl, oled.sda";
constexpr const char* kPinHelp =
    "Pins:\n"
    "  io1 GND, io2 5V output, io3 3V3 output, io4 LV rail (the I/O connector's power pins)\n"
    "  io5..io10 I/O signals 1-6\n"
    "  rs1 HV rail, rs2 RS-232 RX, rs3 RS-232 TX / RS-485 A / CAN L, rs4 RS-232 RTS / RS-485 B / CAN H, rs5 RS-232 CTS (full flavour)\n"
    "  oled.scl, oled.sda the display module's I2C lines (I2C1), for faults on the display's bus\n";

// Exact, case-sensitive match. The result points into the static table, so it stays valid for the
// whole run; null means no such pin.
const ConnectorPin* find_pin(std::string_view name) {
    for (const ConnectorPin& pin : kConnectorPins)
        if (name == pin.name) return &pin;
    return nullptr;
}

// Always returns at least one part: "io5,io6" gives two, "io5," gives "io5" and an empty one, and
// an empty text gives a single empty part. Empty parts are kept so that a stray comma is reported
// as an unknown pin or a wrong count instead of being ignored.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t end = text.find(separator, start);
        parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// KEY=VALUE pairs split at commas, except inside a value in double quotes
// ("send=\"hi, there\"", where \" and \\ stand for a quote and a backslash).
std::vector<std::string> split_keys(std::string_view text) {
    // Starts with one empty part that characters are appended to, so an empty text still yields
    // one pair, which parse() then looks up as a key with an empty name.
    std::vector<std::string> parts(1);
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Inside quotes a backslash carries the next character along with it, so \" does not end
        // the quoted stretch. Both characters are kept here, because unquote() removes the escapes
        // later; removing them in both places would lose a level of escaping.
        if (quoted && c == '\\' && i + 1 < text.size()) {
            parts.back() += c;
            parts.back() += text[++i];
        } else if (c == '"') {
            quoted = !quoted;
            parts.back() += c;
        } else if (c == ',' && !quoted) {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    return parts;
}

// A value as given, its quotes taken off.
std::string unquote(const std::string& prefix, const std::string& key, const std::string& value) {
    // Only a value that begins with a quote is unescaped; any other is returned unchanged,
    // backslashes included.
    if (value.empty() || value[0] != '"') return value;
    std::string text;
    for (size_t i = 1; i < value.size(); ++i) {
        // The escaped character is taken before the test for a closing quote. In "ab\" the last
        // quote is therefore part of the text, the loop runs out, and the value is refused for
        // having no closing quote.
        if (value[i] == '\\' && i + 1 < value.size()) text += value[++i];
        else if (value[i] == '"') {
            if (i + 1 != value.size()) throw DeviceError(prefix + key + "=" + value + ": text after the closing quote");
            return text;
        } else text += value[i];
    }
    throw DeviceError(prefix + key + "=" + value + " has no closing quote");
}

// The value as a description writes it: in quotes where it holds a comma or a quote.
std::string quoted(const std::string& value) {
    // A value with a backslash but no comma or quote stays bare, which matches unquote() leaving
    // bare values alone. Once quotes are added, backslashes have to be escaped too: a,b\c becomes
    // "a,b\\c".
    if (value.find_first_of(",\"") == std::string::npos) return value;
    std::string text = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\') text += '\\';
        text += c;
    }
    return text + "\"";
}

// Names in the order device_kinds() lists them, for the error messages of parse().
std::string kind_names() {
    std::string names;
    for (const DeviceKind* kind : device_kinds()) names += (names.empty() ? "" : ", ") + std::string(kind->name);
    return names;
}

std::string key_names(const DeviceKind& kind) {
    if (kind.keys.empty()) return "it takes no keys";
    std::string names;
    for (const DeviceKey& key : kind.keys) names += (names.empty() ? "" : ", ") + std::string(key.name);
    return "keys: " + names;
}

// Optional roles go in brackets, comma included: three roles a, b, c with two required read
// "a,b[,c]". Since required roles are counted from the front, optional ones can only be at the
// end.
std::string role_names(const DeviceKind& kind) {
    std::string names;
    for (size_t i = 0; i < kind.pins.size(); ++i) {
        if (i == kind.required_pins && i > 0) names += "[";
        names += (i == 0 ? "" : ",") + std::string(kind.pins[i].role);
    }
    if (kind.required_pins < kind.pins.size() && kind.required_pins > 0) names += "]";
    return names;
}

// Decides whether two devices may sit on one connector pin. A passive role shares with anything;
// otherwise both have to be bus roles carrying the same signal, so SDA joins SDA but not SCL.
// Making one side a string_view compares the text of the signals rather than their pointers.
bool compatible(const DevicePin& a, const DevicePin& b) {
    if (a.use == PinUse::passive || b.use == PinUse::passive) return true;
    return a.use == PinUse::bus && b.use == PinUse::bus && std::string_view(a.signal) == b.signal;
}

// The pins are in role order and, once parse() returns, there is one for each role of the kind.
// The keys hold only what the text gave, without defaults.
struct Description {
    const DeviceKind* kind = nullptr;
    std::vector<std::string> pins;
    std::map<std::string, std::string> keys;
};

// Checks a description against the tables of its kind without touching the board. Pin names are
// only counted here; attach() finds out whether they exist and are free.
Description parse(std::string_view text) {
    Description d;
    // The text is cut at the first colon before '@' is searched for, so a colon, '@' or comma in a
    // key's value cannot be mistaken for the pin part. When there is no colon, substr() with npos
    // takes the whole text.
    const size_t colon = text.find(':');
    const std::string_view head = text.substr(0, colon);
    const size_t at = head.find('@');
    const std::string kind_name(head.substr(0, at));
    if (kind_name.empty()) throw DeviceError("no device kind given (kinds: " + kind_names() + ")");
    d.kind = find_device_kind(kind_name);
    if (d.kind == nullptr)
        throw DeviceError("unknown device kind \"" + kind_name + "\" (kinds: " + kind_names() + ")");
    const std::string prefix = kind_name + ": ";
    if (at != std::string_view::npos) {
        d.pins = split(head.substr(at + 1), ',');
        const size_t given = d.pins.size();
        if (given < d.kind->required_pins || given > d.kind->pins.size()) {
            // One number when the kind has no optional roles, otherwise a range: one required role
            // out of two gives "1 to 2".
            const std::string count = d.kind->required_pins == d.kind->pins.size()
                                          ? std::to_string(d.kind->pins.size())
                                          : std::to_string(d.kind->required_pins) + " to " +
                                                std::to_string(d.kind->pins.size());
            throw DeviceError(prefix + "takes " + count + " pins (" + role_names(*d.kind) + "), not " +
                              std::to_string(given));
        }
    }
    if (colon != std::string_view::npos) {
        for (const std::string& pair : split_keys(text.substr(colon + 1))) {
            const size_t eq = pair.find('=');
            const std::string key = pair.substr(0, eq);
            const auto known = std::find_if(d.kind->keys.begin(), d.kind->keys.end(),
                                            [&](const DeviceKey& k) { return key == k.name; });
            if (known == d.kind->keys.end())
                throw DeviceError(prefix + "unknown key \"" + key + "\" (" + key_names(*d.kind) + ")");
            // A flag key may stand without "=" and is then stored as "yes". A flag followed by "="
            // needs a value like any other key.
            const bool alone = eq == std::string::npos && known->flag;
            // Refuses both "addr" and "addr=". An intentionally empty value is written as key="",
            // which passes here because the quotes count as characters, and unquote() reduces it
            // to nothing.
            if (!alone && (eq == std::string::npos || eq + 1 == pair.size()))
                throw DeviceError(prefix + key + " needs a value (" + key + "=VALUE)");
            // emplace() leaves an existing entry alone and reports false, which is how a repeated
            // key is noticed instead of one value silently winning.
            if (!d.keys.emplace(key, alone ? std::string("yes") : unquote(prefix, key, pair.substr(eq + 1))).second)
                throw DeviceError(prefix + key + " is given twice");
        }
    }
    // Roles left out keep their default pins.
    for (size_t i = d.pins.size(); i < d.kind->pins.size(); ++i) d.pins.emplace_back(d.kind->pins[i].default_pin);
    return d;
}

}  // namespace

BenchDevices::BenchDevices(Scheduler& scheduler, WirrowBoard& board, bool keep_history)
    : scheduler_(scheduler), board_(board), keep_history_(keep_history) {}

// The devices are released while the other members still exist. Left to member destruction,
// console_listeners_ would go before attached_, as it is declared later, and a device calling
// unlisten() from its destructor would reach a dead list.
BenchDevices::~BenchDevices() { detach_all(); }

void BenchDevices::detach_all() {
    // The newest first, as a user unplugs a stack of clips.
    while (!attached_.empty()) attached_.pop_back();
}

// Used for the pins of a description and, through the context's callback, for pins a device asks
// for itself. The two errors keep a mistyped name apart from a pin this board does not have.
Net* BenchDevices::connector_net(std::string_view name) const {
    const ConnectorPin* pin = find_pin(name);
    if (pin == nullptr) throw DeviceError("unknown pin \"" + std::string(name) + "\" (pins: " + kPinChoices + ")");
    if (!board_.has_net(pin->net)) throw DeviceError(std::string(pin->name) + " is not wired: " + pin->missing);
    return &board_.net(pin->net);
}

BenchDevices::Attached& BenchDevices::attach(std::string_view text) {
    const Description d = parse(text);
    const DeviceKind& kind = *d.kind;
    const std::string prefix = std::string(kind.name) + ": ";

    // Filled in role order, so nets[i], d.pins[i] and kind.pins[i] describe the same role.
    std::vector<Net*> nets;
    for (size_t i = 0; i < kind.pins.size(); ++i) {
        const DevicePin& role = kind.pins[i];
        Net* net = nullptr;
        try {
            net = connector_net(d.pins[i]);
        } catch (const DeviceError& error) {
            // Thrown again only to put the kind's name in front, as the other messages of attach()
            // have it.
            throw DeviceError(prefix + error.what());
        }
        if (d.pins[i] == kGroundPin && !role.ground_ok)
            throw DeviceError(prefix + d.pins[i] + " is GND, which " + role.role + " cannot be");
        // Runs after parse() has filled in the defaults, so it also catches a given pin that
        // equals the default of a role left out.
        if (std::count(d.pins.begin(), d.pins.end(), d.pins[i]) > 1)
            throw DeviceError(prefix + d.pins[i] + " is given twice");
        // Pins are compared by connector name, role against role, with each device already
        // attached; the first conflict ends the attach and names its holder.
        for (const auto& other : attached_)
            for (size_t j = 0; j < other->pins.size(); ++j)
                if (other->pins[j] == d.pins[i] && !compatible(role, other->kind->pins[j]))
                    throw DeviceError(prefix + d.pins[i] + " is taken by device " + std::to_string(other->number) +
                                      " (" + other->kind->name + " " + other->kind->pins[j].role + ")");
        nets.push_back(net);
    }

    // The context carries what a device may need while being built: the scheduler, its nets, its
    // settings, a way to reach further pins and this object as the console tap.
    DeviceContext context{scheduler_, kind, nets, d.pins, DeviceSettings(kind, d.keys),
                          [this](std::string_view pin) { return connector_net(pin); }, *this};
    // Held by a local unique_ptr until the end, so an exception further down destroys the new
    // device and leaves the list as it was.
    auto attached = std::make_unique<Attached>();
    attached->device = kind.make(context);
    attached->device->keep_history(keep_history_);
    // Two targets answering one address on one bus would both drive SDA:
    // refused, naming the one already there.
    if (const auto* target = dynamic_cast<const I2cTarget*>(attached->device.get())) {
        // Done after the device is built because its address is read from the finished object. A
        // clash needs the same address, the same address width and the same pin list.
        for (const auto& other : attached_) {
            const auto* there = dynamic_cast<const I2cTarget*>(other->device.get());
            if (there == nullptr || there->address() != target->address() || there->ten_bit() != target->ten_bit() ||
                other->pins != d.pins)
                continue;
            char address[16];
            // Two hex digits for a 7-bit address (0x50), three for a 10-bit one (0x050), so the
            // message shows which width clashed.
            std::snprintf(address, sizeof address, target->ten_bit() ? "0x%03X" : "0x%02X", target->address());
            std::string bus;
            for (const std::string& pin : d.pins) bus += (bus.empty() ? "" : ",") + pin;
            throw DeviceError(prefix + "address " + address + " on " + bus + " is taken by device " +
                              std::to_string(other->number) + " (" + other->kind->name + ")");
        }
    }
    // Taken only once the checks above have passed, so a refused description does not use up a
    // number.
    attached->number = next_number_++;
    attached->kind = &kind;
    attached->pins = d.pins;
    // Walks the kind's keys rather than those given, so the settings text lists every key in table
    // order whatever order the user wrote them in.
    for (const DeviceKey& key : kind.keys)
        attached->settings += (attached->settings.empty() ? "" : ",") + std::string(key.name) + "=" +
                              quoted(context.settings.text(key.name));
    attached_.push_back(std::move(attached));
    // The entry lives on the heap behind a unique_ptr, so this reference survives growth of the
    // vector and stays valid until the device is detached.
    return *attached_.back();
}

void BenchDevices::console_byte(uint8_t value) {
    // A listener may go (its device detached) while the byte is handed out.
    const auto listeners = console_listeners_;
    // Goes through the copy, so changes to the live list cannot invalidate the iteration, and the
    // function being called stays alive even if it unlistens itself. A listener added during the
    // byte is not in the copy and first hears the next one.
    for (const auto& entry : listeners) {
        const bool still = std::any_of(console_listeners_.begin(), console_listeners_.end(),
                                       [&](const auto& e) { return e.first == entry.first; });
        if (still) entry.second(value);
    }
}

// Ids count up from 1 and are not reused, so console_byte() cannot take a new listener for one
// that has just left. The id is returned before the counter moves on.
size_t BenchDevices::listen(Listener listener) {
    console_listeners_.emplace_back(next_listener_, std::move(listener));
    return next_listener_++;
}

// An id that is not in the list, such as one already removed, changes nothing.
void BenchDevices::unlisten(size_t id) {
    console_listeners_.erase(std::remove_if(console_listeners_.begin(), console_listeners_.end(),
                                            [id](const auto& entry) { return entry.first == id; }),
                             console_listeners_.end());
}

bool BenchDevices::busy() const {
    return std::any_of(attached_.begin(), attached_.end(), [](const auto& a) { return a->device->busy(); });
}

// Searches by the number shown to the user, which differs from the list position once a device is
// detached: after removing 1 of 1, 2, 3, number 2 is at index 0. The error lists the numbers still
// in use.
BenchDevices::Attached& BenchDevices::find(unsigned number) {
    for (auto& attached : attached_)
        if (attached->number == number) return *attached;
    std::string numbers;
    for (auto& attached : attached_) numbers += (numbers.empty() ? "" : ", ") + std::to_string(attached->number);
    throw DeviceError("no device " + std::to_string(number) +
                      (numbers.empty() ? std::string(" (none attached)") : " (devices: " + numbers + ")"));
}

void BenchDevices::detach(unsigned number) {
    // find() throws for an unknown number before anything is erased. Erasing the entry destroys
    // the device, so references obtained from attach() or find() for it end here.
    Attached& attached = find(number);
    attached_.erase(std::find_if(attached_.begin(), attached_.end(),
                                 [&](const auto& entry) { return entry.get() == &attached; }));
}

std::string BenchDevices::describe(const Attached& attached) {
    std::string line = std::to_string(attached.number) + " " + attached.kind->name;
    // Pins left out of the original description appear too, as the stored list already contains
    // the defaults.
    for (size_t i = 0; i < attached.pins.size(); ++i) line += (i == 0 ? "@" : ",") + attached.pins[i];
    if (!attached.settings.empty()) line += ":" + attached.settings;
    const std::string status = attached.device->status();
    if (!status.empty()) line += "  " + status;
    return line;
}

std::string BenchDevices::help() {
    std::string text =
        "Devices, attached with KIND[@PIN,PIN,...][:KEY=VALUE,...] (--attach, or attach in the monitor):\n";
    for (const DeviceKind* kind : device_kinds()) {
        text += "\n  " + std::string(kind->name) + ": " + kind->summary + "\n    pins in order:";
        for (size_t i = 0; i < kind->pins.size(); ++i) {
            const DevicePin& pin = kind->pins[i];
            text += std::string(" ") + pin.role + "=" + pin.default_pin;
            // Follows the rule parse() applies: roles from index required_pins onwards are
            // optional.
            if (i >= kind->required_pins) text += " (may be left out)";
        }
        text += "\n";
        if (!kind->keys.empty()) {
            text += "    keys:";
            for (const DeviceKey& key : kind->keys)
                text += key.flag ? std::string(" ") + key.name + " (" + key.choices + ")"
                                 : std::string(" ") + key.name + "=" + key.fallback + " (" + key.choices + ")";
            text += "\n";
        }
        // N in these lines stands for the device's number. The first character of usage is read
        // directly, so a verb without arguments needs an empty string there, not null.
        for (const DeviceVerb& verb : kind->verbs)
            text += std::string("    monitor: ") + verb.name + " N" + (*verb.usage != '\0' ? " " : "") + verb.usage +
                    ": " + verb.help + "\n";
    }
    text += std::string("\n") + kPinHelp +
            "A description without pins uses the defaults above: --attach eeprom24c02 puts a\n"
            "24C02 at 0x50 on io5 (SDA) and io6 (SCL).\n";
    return text;
}

}  // namespace sim
