/*
 * Wires the board together as nets with parts hung on them, and keeps their voltages consistent as
 * any of them changes. The constructor makes the nets, then the supplies, pulls and chip, and
 * attaches the listeners after those; from then on a change on a watched net runs settle(), which
 * repeats update() until a pass changes nothing or its limit is reached. Faults enter through
 * apply_fault(), which alters wiring or parts where needed and leaves the rest to update(), which
 * reads the fault list. The LED has a path of its own: led_changed() records its states and
 * led_colour() weighs them.
 */
#include "sim/board/wirrow_board.h"

#include <algorithm>
#include <stdexcept>

#include "sim/devices/resistor.h"
#include "sim/mcu/adc.h"
#include "sim/mcu/dac.h"
#include "sim/mcu/device_info.h"

namespace sim {

namespace {

// The I/O signals and the micro-controller pins wired to each.
struct IoPin {
    char port;
    unsigned pin;
    unsigned signal;  // 1..6
};
// Two or three pins share a signal (signal 3 has PC6, PB14 and PC10), so their names lead to one
// net. Fault names count the signals from io5: signal 1 is io5 and signal 6 is io10.
constexpr IoPin kIoPins[] = {
    {'B', 12, 6}, {'D', 2, 6},  {'B', 13, 4}, {'C', 11, 4}, {'B', 11, 1}, {'C', 8, 1},  {'B', 15, 5},
    {'C', 12, 5}, {'B', 10, 2}, {'C', 9, 2},  {'C', 6, 3},  {'B', 14, 3}, {'C', 10, 3},
};

std::string pin_name(char port, unsigned pin) { return std::string("P") + port + std::to_string(pin); }

// A control line's level as the part at its end sees it: the board's pulls
// keep none of them floating.
constexpr double kControlLowBelow = 1.0;
constexpr double kControlHighAbove = 2.0;

// The LED pair seen from PA8: red from 3V3 to PA8, blue from PA8 to ground,
// each with its resistor. Left alone, neither conducts and PA8 rests in the
// middle; the pair is taken as that voltage behind a resistance, so that a
// pin driving PA8 lights one LED and the internal pulls light none.
constexpr double kLedRestVolts = 1.65;
constexpr double kLedOhms = 10000.0;
// The resting 1.65 V lies between the two limits and is dark. An internal pull-up of about 40 kOhm
// against the 10 kOhm here lifts PA8 to (1.65 x 4 + 3.3) / 5 = 1.98 V, still below 2.4 V.
constexpr double kBlueAbove = 2.4;
constexpr double kRedBelow = 0.9;
constexpr double kLitShare = 0.1;  // of the persistence window

}  // namespace

const char* rail_net_name(Rail rail) {
    switch (rail) {
        case Rail::v5: return "5V";
        case Rail::v3v3: return "3V3";
        case Rail::lv: return "LV";
        case Rail::hv: return "HV";
        case Rail::out_5v: return "5V_OUT";
        case Rail::out_3v3: return "3V3_OUT";
    }
    return "";
}

const char* to_string(LedColour colour) {
    switch (colour) {
        case LedColour::off: return "off";
        case LedColour::blue: return "blue";
        case LedColour::red: return "red";
        case LedColour::purple: return "purple";
    }
    return "";
}

// The order matters: I/O nets before the pin names that alias them, nets before the sources and
// parts that refer to them, and the chip before the listeners, since update() uses its ADC and
// DAC.
WirrowBoard::WirrowBoard(Scheduler& scheduler, Options options) : scheduler_(scheduler), options_(options) {
    const bool full = options_.flavour == Flavour::full;
    // Refused before anything is built.
    for (const std::string& spec : options_.faults) (void)checked_fault(spec);
    for (unsigned signal = 1; signal <= 6; ++signal) io_[signal - 1] = &make_net("IO" + std::to_string(signal));
    for (const IoPin& p : kIoPins) nets_[pin_name(p.port, p.pin)] = io_[p.signal - 1];
    // LQFP64: ports A to C complete, port D only 0 to 2.
    for (char port : {'A', 'B', 'C', 'D'}) {
        const unsigned count = port == 'D' ? 3 : 16;
        // A pin already aliased to an I/O net is skipped: make_net() would point its name at a
        // fresh net and cut it off from its signal.
        for (unsigned pin = 0; pin < count; ++pin)
            if (!has_net(pin_name(port, pin))) make_net(pin_name(port, pin));
    }
    // The flavour and version pins settle behind their pulls.
    for (const char* pin : {"PC5", "PB0"}) net(pin).set_capacitance(scheduler_, kSensePinFarads);
    for (Rail rail : {Rail::v5, Rail::v3v3, Rail::lv, Rail::out_5v, Rail::out_3v3}) make_net(rail_net_name(rail));
    make_net("GND");
    make_net("LV_PIN");
    if (full) {
        make_net(rail_net_name(Rail::hv));
        for (unsigned pin = 2; pin <= 5; ++pin) make_net("RS" + std::to_string(pin));
    }

    // Rails and what loads them.
    usb_ = std::make_unique<LimitedSupply>(net("5V"), kUsbLimitAmps);
    usb_->drive(kUsbVolts, kUsbOhms);
    ldo_ = std::make_unique<LimitedSupply>(net("3V3"), kLdoLimitAmps);
    ldo_->drive(k3v3Volts, kLdoOhms);
    // Each divider loads its rail with both resistors in series, while its midpoint is a separate
    // source further down, so a load on the midpoint does not feed back into the rail.
    source(net("5V")).drive(0.0, 2 * kRailDividerOhms);
    source(net("3V3")).drive(0.0, 2 * kRailDividerOhms);
    source(net("LV")).drive(0.0, 2 * kRailDividerOhms);
    out_5v_ = std::make_unique<LoadSwitch>(net("5V"), net("5V_OUT"), kSwitchOhms);
    out_3v3_ = std::make_unique<LoadSwitch>(net("3V3"), net("3V3_OUT"), kSwitchOhms);
    bleed_5v_ = &source(net("5V_OUT"));
    bleed_3v3_ = &source(net("3V3_OUT"));
    lv_regulator_ = std::make_unique<LimitedSupply>(net("LV"), kLvLimitAmps);
    lv_feed_ = std::make_unique<LoadSwitch>(net("5V"), net("LV"), kSwitchOhms);
    lv_external_ = &source(net("LV_PIN"));
    ground_contact_ = &source(net("GND"));
    lv_contact_ = std::make_unique<Resistor>(net("LV"), &net("LV_PIN"), kContactOhms);
    lv_feedback_ = &source(net("LV"));
    if (full) {
        hv_regulator_ = std::make_unique<LimitedSupply>(net("HV"), kHvLimitAmps);
        source(net("HV")).drive(0.0, kHvDividerTopOhms + kHvDividerBottomOhms);
    }

    // Measurement dividers, as their outputs see them (Thevenin).
    measure_5v_ = &source(net("PB1"));
    measure_3v3_ = &source(net("PC2"));
    measure_lv_ = &source(net("PC1"));
    if (full) measure_hv_ = &source(net("PC5"));

    for (unsigned signal = 0; signal < 6; ++signal) pullups_[signal] = std::make_unique<NetSource>(*io_[signal]);
    source(net("PA8")).drive(kLedRestVolts, kLedOhms);
    version_ = &source(net("PB0"));
    if (options_.version == 'A') version_->drive(kVersionAVolts, kVersionOhms);

    // Pulls on the control lines: off while nothing drives them.
    std::vector<const char*> pulled_up = {"PB3", "PB4", "PA15"};
    std::vector<const char*> pulled_down = {"PA6"};
    if (full) {
        for (const char* pin : {"PA7", "PB5", "PC13", "PC7"}) pulled_up.push_back(pin);
        for (const char* pin : {"PC14", "PC15"}) pulled_down.push_back(pin);
    }
    // Each pull goes to the inactive level: PB3, active low, rests at 3.3 V, and PA6, active high,
    // at 0 V. While the chip's pins are still inputs after a reset, the outputs and regulators
    // therefore stay off.
    for (const char* pin : pulled_up) source(net(pin)).drive(k3v3Volts, kControlPullOhms);
    for (const char* pin : pulled_down) source(net(pin)).drive(0.0, kControlPullOhms);

    source(net("PA12")).drive(k3v3Volts, kUsbPullupOhms);  // USB D+

    if (options_.oled_fitted) {
        source(net("PB6")).drive(k3v3Volts, kOledPullupOhms);
        source(net("PB7")).drive(k3v3Volts, kOledPullupOhms);
        oled_ = std::make_unique<Ssd1306>(scheduler_, net("PB6"), net("PB7"));
    }

    // The chip gets its nets through pin_net(), which makes a lone net for a name it does not
    // find. The board's own nets must exist by then, or a pin would sit on a net joined to
    // nothing.
    mcu_ = std::make_unique<Stm32f103>(
        scheduler_, [this](char port, unsigned pin) -> Net& { return pin_net(port, pin); }, options_.mcu);

    if (full) {
        rs232_ = std::make_unique<Rs232Transceiver>(Rs232Transceiver::Pins{
            net("PA2"), net("PA1"), net("PA3"), net("PA0"), net("PB5"), net("PC15"), net("RS3"), net("RS4"),
            net("RS2"), net("RS5")});
        rs485_ = std::make_unique<Rs485Transceiver>(
            Rs485Transceiver::Pins{net("PA2"), net("PA3"), net("PC14"), net("PC13"), net("RS3"), net("RS4")});
        can_ = std::make_unique<CanTransceiver>(
            scheduler_, CanTransceiver::Pins{net("PB9"), net("PB8"), net("PC7"), net("RS4"), net("RS3")});
    }

    // update() depends on these nets, directly or through a supply or switch that works on their
    // Thevenin equivalent. The I/O nets and measuring pins are left out: update() drives them but
    // takes nothing from them.
    for (const char* name : {"PB3", "PB4", "PA6", "PA7", "PA15", "PA4", "PA5", "5V", "3V3", "LV", "5V_OUT", "3V3_OUT"})
        watch(net(name));
    if (full) watch(net("HV"));
    const size_t led = net("PA8").on_change([this](const Net&) { led_changed(); });
    listeners_.emplace_back(&net("PA8"), led);
    led_history_.emplace_back(scheduler_.now(), led_state());
    settle();
    // Faults go in last, since applying one may move a chip pin, kill a transceiver or remove the
    // LV contact, all of which must exist by then.
    for (const std::string& spec : options_.faults) apply_fault(spec);
}

WirrowBoard::~WirrowBoard() {
    shorts_.clear();
    oled_.reset();
    can_.reset();
    rs485_.reset();
    rs232_.reset();
    // From here on sources disappear, and each may change a net, so the listeners are removed
    // first; a late settle() could otherwise reach regulators and pull-ups already freed.
    for (auto& [net, id] : listeners_) net->remove_listener(id);
    lv_contact_.reset();
    // Sources hang on the nets: they go first.
    mcu_.reset();
    sources_.clear();
    for (auto& pullup : pullups_) pullup.reset();
    usb_.reset();
    ldo_.reset();
    out_5v_.reset();
    out_3v3_.reset();
    lv_regulator_.reset();
    lv_feed_.reset();
    hv_regulator_.reset();
    open_nets_.clear();
    for (auto& side : board_sides_) side.reset();
}

Net& WirrowBoard::make_net(const std::string& name) {
    owned_nets_.push_back(std::make_unique<Net>(name));
    // References handed out stay good as owned_nets_ grows, because it holds pointers. A name made
    // twice leads to the newer net, while the older one lives on.
    nets_[name] = owned_nets_.back().get();
    return *owned_nets_.back();
}

Net& WirrowBoard::pin_net(char port, unsigned pin) {
    const std::string name = pin_name(port, pin);
    auto it = nets_.find(name);
    if (it != nets_.end()) return *it->second;
    // Pins the package does not bond out still need a net to sit on.
    return make_net(name);
}

NetSource& WirrowBoard::source(Net& on) {
    sources_.push_back(std::make_unique<NetSource>(on));
    return *sources_.back();
}

void WirrowBoard::watch(Net& watched) {
    listeners_.emplace_back(&watched, watched.on_change([this](const Net&) { settle(); }));
}

Net& WirrowBoard::net(const std::string& name) {
    auto it = nets_.find(name);
    if (it == nets_.end()) throw std::out_of_range("no board net " + name);
    return *it->second;
}

bool WirrowBoard::has_net(const std::string& name) const { return nets_.count(name) != 0; }

Net& WirrowBoard::io(unsigned signal) {
    if (signal < 1 || signal > 6) throw std::out_of_range("no I/O signal " + std::to_string(signal));
    return *io_[signal - 1];
}

// io() is the connector's side of a signal and this the board's side; they are one net until
// part_signal() separates them. The signal must be 1 to 6, as it becomes an index unchecked.
Net& WirrowBoard::trace(unsigned signal) {
    return board_sides_[signal - 1] ? *board_sides_[signal - 1] : *io_[signal - 1];
}

double WirrowBoard::rail(Rail which) {
    if (which == Rail::hv && !has_net("HV")) return 0.0;  // no HV rail on the light flavour
    return net(rail_net_name(which)).voltage();
}

void WirrowBoard::set_external_lv(std::optional<double> volts) {
    // This drives the connector's pin, not the rail: LV follows through lv_contact_, and with that
    // contact open the board does not see the supply.
    if (volts) lv_external_->drive(*volts, kBenchSupplyOhms);
    else lv_external_->release();
}

void WirrowBoard::set_version_pin(std::optional<double> volts) {
    if (volts) version_->drive(*volts, kVersionOhms);
    else version_->release();
}

// Voltages from 1.0 to 2.0 V are neither low nor high, and neither is a floating net. Each
// function below tests for its active level, so an undecided line leaves it off.
bool WirrowBoard::control_low(const char* pin) const {
    const Net& n = *nets_.at(pin);
    return !n.floating() && n.voltage() < kControlLowBelow;
}

bool WirrowBoard::control_high(const char* pin) const {
    const Net& n = *nets_.at(pin);
    return !n.floating() && n.voltage() > kControlHighAbove;
}

bool WirrowBoard::outputs_on() const { return control_low("PB3"); }
bool WirrowBoard::lv_regulator_on() const { return control_high("PA6"); }
bool WirrowBoard::lv_fed_from_5v() const { return control_low("PB4"); }
bool WirrowBoard::hv_regulator_on() const { return hv_regulator_ != nullptr && control_low("PA7"); }
bool WirrowBoard::pullups_on() const { return control_low("PA15"); }

bool WirrowBoard::output_switch_closed(const char* which) const {
    // PB3 closes both output switches, but a fault names one of them, so the other goes on
    // following the line. Stuck on wins should both faults be given.
    if (fault(BoardFault::Kind::switch_stuck_on, which) != nullptr) return true;
    if (fault(BoardFault::Kind::switch_stuck_off, which) != nullptr) return false;
    return outputs_on();
}

double WirrowBoard::lv_regulator_setpoint() const {
    // The DAC injects into the feedback node only while it drives PA4 (and
    // its resistor there is in place).
    const Net& dac = *nets_.at("PA4");
    const bool steered = !dac.floating() && fault(BoardFault::Kind::lv_ignores_dac) == nullptr;
    // At 0.8 V on PA4 the default stands; each 0.1 V more takes off 0.3 V, so 1.0 V gives 0.6 V
    // below the default and 0.6 V gives 0.6 V above it. The clamp then keeps the result within
    // what the 5V rail has at the moment.
    const double volts = steered ? kLvDefault - 3.0 * (dac.voltage() - 0.8) : kLvDefault;
    return std::clamp(volts, 0.0, nets_.at("5V")->voltage());
}

double WirrowBoard::hv_regulator_setpoint() const {
    const Net& dac = *nets_.at("PA5");
    const bool steered = !dac.floating() && fault(BoardFault::Kind::hv_ignores_dac) == nullptr;
    // Here 1.25 V is neutral, and 1.5 V takes 10 x 0.25 = 2.5 V off. The ceiling is a constant,
    // not the 5V rail.
    const double volts = steered ? kHvDefault - 10.0 * (dac.voltage() - 1.25) : kHvDefault;
    return std::clamp(volts, 0.0, kHvMaximum);
}

// Nets listen to each other through the board's parts; a change made while
// updating is worked in by another pass (the parts form no loop, so this
// ends).
void WirrowBoard::settle() {
    if (!mcu_) return;
    // A listener that fires during update() lands here and just leaves a note; running update()
    // from inside itself would work on a half-finished pass.
    if (updating_) {
        update_again_ = true;
        return;
    }
    updating_ = true;
    // The flag is cleared before each pass so that it shows the changes made by that pass. After
    // sixteen passes the nets stay as they are until the next change.
    for (unsigned pass = 0; pass < 16; ++pass) {
        update_again_ = false;
        update();
        if (!update_again_) break;
    }
    updating_ = false;
}

// Works from the supplies outward: 5V, then 3V3 from it, the output switches, LV, HV and at last
// the pull-ups and dividers. Something driven late can still load a rail read early, as the LV
// feed does with 5V; that rail is watched, so settle() comes round again with the new voltage.
void WirrowBoard::update() {
    const BoardFault* rail5v = fault(BoardFault::Kind::rail5v);
    const BoardFault* rail3v3 = fault(BoardFault::Kind::rail3v3);
    usb_->drive(rail5v != nullptr ? rail5v->value : kUsbVolts, kUsbOhms);
    const double ldo_volts = rail3v3 != nullptr ? rail3v3->value : k3v3Volts;
    // A sagging 5V rail takes 3V3 with it: once 5V minus the dropout is below the set voltage, the
    // lower value is used.
    ldo_->drive(std::clamp(net("5V").voltage() - kLdoDropoutVolts, 0.0, ldo_volts), kLdoOhms);
    const bool pin_5v = fault(BoardFault::Kind::connector_open, "5v") == nullptr;
    const bool pin_3v3 = fault(BoardFault::Kind::connector_open, "3v3") == nullptr;
    // An open connector contact leaves the output net with neither switch nor bleed, even if the
    // switch is stuck on.
    out_5v_->update(output_switch_closed("switch5v") && pin_5v);
    out_3v3_->update(output_switch_closed("switch3v3") && pin_3v3);
    if (pin_5v) bleed_5v_->drive(0.0, kOutputBleedOhms);
    else bleed_5v_->release();
    if (pin_3v3) bleed_3v3_->drive(0.0, kOutputBleedOhms);
    else bleed_3v3_->release();
    if (fault(BoardFault::Kind::connector_open, "gnd") == nullptr) ground_contact_->drive(0.0, kContactOhms);
    else ground_contact_->release();
    const double v5 = net("5V").voltage();
    const double v3v3 = net("3V3").voltage();
    mcu_->adc().set_vdda(v3v3);
    mcu_->dac().set_vref(v3v3);

    const BoardFault* lv_offset = fault(BoardFault::Kind::lv_offset);
    const bool lv_enabled = lv_regulator_on() || fault(BoardFault::Kind::lv_stuck_on) != nullptr;
    const bool lv_driven = lv_enabled && fault(BoardFault::Kind::lv_dead) == nullptr;
    if (lv_driven) {
        const double offset = lv_offset != nullptr ? lv_offset->value : 0.0;
        // The offset comes after the set point was clamped, so the sum is clamped again: 4.9 V
        // with an offset of 0.3 V on a 5.0 V rail gives 5.0 V, not 5.2 V.
        lv_regulator_->drive(std::clamp(lv_regulator_setpoint() + offset, 0.0, v5), kRegulatorOhms);
    } else {
        lv_regulator_->release();
    }
    // The feedback network seen from LV: through its top resistor to the
    // feedback node, which the bottom resistor holds to ground and PA4, if
    // driven, pulls through its own.
    const Net& dac = net("PA4");
    // With the regulator running, the DAC's effect is already in the set point, so the network is
    // left out.
    if (lv_driven) {
        lv_feedback_->release();
    } else if (dac.floating() || fault(BoardFault::Kind::lv_ignores_dac) != nullptr) {
        lv_feedback_->drive(0.0, kLvFeedbackTopOhms + kLvFeedbackBottomOhms);
    } else {
        // The bottom and DAC resistors divide PA4's voltage: were they equal, 2 V there would put
        // 1 V on the node, behind half of one resistor. LV sees that through the top resistor, so
        // it can rest above 0 V with its regulator off.
        const double share = kLvFeedbackBottomOhms / (kLvFeedbackBottomOhms + kLvFeedbackDacOhms);
        const double node_ohms = kLvFeedbackBottomOhms * kLvFeedbackDacOhms / (kLvFeedbackBottomOhms + kLvFeedbackDacOhms);
        lv_feedback_->drive(dac.voltage() * share, kLvFeedbackTopOhms + node_ohms);
    }
    // Stuck on wins over dead here; at the two regulators dead wins.
    lv_feed_->update(fault(BoardFault::Kind::lv_feed_stuck_on) != nullptr ||
                     (lv_fed_from_5v() && fault(BoardFault::Kind::lv_feed_dead) == nullptr));
    if (hv_regulator_) {
        const BoardFault* hv_offset = fault(BoardFault::Kind::hv_offset);
        const bool hv_enabled = hv_regulator_on() || fault(BoardFault::Kind::hv_stuck_on) != nullptr;
        if (hv_enabled && fault(BoardFault::Kind::hv_dead) == nullptr) {
            const double offset = hv_offset != nullptr ? hv_offset->value : 0.0;
            hv_regulator_->drive(std::clamp(hv_regulator_setpoint() + offset, 0.0, kHvMaximum), kRegulatorOhms);
        } else {
            hv_regulator_->release();
        }
    }

    // Read after the regulator and the feed have been worked in, since the pull-ups go to this
    // rail.
    const double lv = net("LV").voltage();
    const bool pullups_switched = pullups_on() && fault(BoardFault::Kind::pullups_dead) == nullptr;
    for (unsigned signal = 0; signal < 6; ++signal) {
        const bool fitted = fault(BoardFault::Kind::pullup, "io" + std::to_string(signal + 5)) == nullptr;
        if (pullups_switched && fitted) pullups_[signal]->drive(lv, kPullupOhms);
        else pullups_[signal]->release();
    }

    // Two equal resistors give half the rail behind both in parallel: 5.0 V shows as 2.5 V behind
    // half of kRailDividerOhms.
    const double half = kRailDividerOhms / 2;
    measure_5v_->drive(v5 / 2, half);
    measure_3v3_->drive(v3v3 / 2, half);
    measure_lv_->drive(lv / 2, half);
    if (measure_hv_) {
        const double ratio = kHvDividerBottomOhms / (kHvDividerTopOhms + kHvDividerBottomOhms);
        const double ohms = kHvDividerTopOhms * kHvDividerBottomOhms / (kHvDividerTopOhms + kHvDividerBottomOhms);
        measure_hv_->drive(net("HV").voltage() * ratio, ohms);
    }
}

// An empty `a` matches the first fault of the kind, whatever it names. The pointer leads into
// faults_ and holds until that list changes.
const BoardFault* WirrowBoard::fault(BoardFault::Kind kind, const std::string& a) const {
    for (const BoardFault& f : faults_)
        if (f.kind == kind && (a.empty() || f.a == a)) return &f;
    return nullptr;
}

std::vector<std::string> WirrowBoard::faults() const {
    std::vector<std::string> texts;
    for (const BoardFault& f : faults_) texts.push_back(f.text());
    return texts;
}

namespace {

// The rails a short may join, by the connector's names.
std::string short_net(const std::string& name) {
    if (name == "3v3") return "3V3";
    if (name == "5v") return "5V";
    if (name == "lv") return "LV";
    return "HV";
}

}  // namespace

BoardFault WirrowBoard::checked_fault(std::string_view spec) const {
    const BoardFault given = parse_board_fault(spec);
    const bool full = options_.flavour == Flavour::full;
    // Nothing but options_ and the spec is read, which lets the constructor call this before any
    // net exists.
    if (full) return given;
    std::string missing;
    switch (given.kind) {
        case BoardFault::Kind::hv_dead:
        case BoardFault::Kind::hv_offset:
        case BoardFault::Kind::hv_ignores_dac:
        case BoardFault::Kind::hv_stuck_on: missing = "HV regulator"; break;
        case BoardFault::Kind::transceiver:
        case BoardFault::Kind::rs485_driver_dead:
        case BoardFault::Kind::rs485_receiver_dead:
        case BoardFault::Kind::rs232_channel_dead:
        case BoardFault::Kind::can_no_timeout: missing = given.a + " transceiver"; break;
        case BoardFault::Kind::shorted:
            if (given.b == "hv") missing = "HV rail";
            break;
        default: break;
    }
    if (!missing.empty()) throw DeviceError("fault " + std::string(spec) + ": the light flavour has no " + missing);
    return given;
}

void WirrowBoard::apply_fault(std::string_view spec) {
    const BoardFault given = checked_fault(spec);
    // A fault with the same key is replaced, not stacked. The check came first, so a refused spec
    // leaves the old fault standing. remove_fault() erases from the list being walked, hence the
    // break straight after it.
    for (const BoardFault& f : faults_)
        if (f.key() == given.key()) {
            remove_fault(f);
            break;
        }
    add_fault(given);
}

void WirrowBoard::release_fault(std::string_view spec) {
    const BoardFault given = parse_board_fault(spec, true);
    for (const BoardFault& f : faults_)
        if (f.key() == given.key()) {
            remove_fault(f);
            return;
        }
    std::string given_keys;
    for (const BoardFault& f : faults_) given_keys += (given_keys.empty() ? "" : ", ") + f.key();
    throw DeviceError("release " + std::string(spec) + ": the board has no such fault (" +
                      (given_keys.empty() ? std::string("it has none") : "it has " + given_keys) + ")");
}

BoardPart& WirrowBoard::transceiver(const std::string& name) {
    if (name == "rs232") return *rs232_;
    if (name == "rs485") return *rs485_;
    // The light flavour has none of the three, and checked_fault() refuses such faults before they
    // get here.
    return *can_;
}

void WirrowBoard::add_fault(const BoardFault& f) {
    faults_.push_back(f);
    // Kinds that fall to the default need no more than their place in the list: update() finds
    // them there in the settle() at the end.
    switch (f.kind) {
        case BoardFault::Kind::open: {
            // PB12 splits into port B and number 12. The pin's name and the chip's pin move to a
            // net of their own, while the signal's other pins stay on the trace.
            auto own = std::make_unique<Net>(f.a + " (trace open)");
            Net& alone = *own;
            open_nets_[f.a] = std::move(own);
            nets_[f.a] = &alone;
            mcu_->repin(f.a[1], static_cast<unsigned>(std::stoi(f.a.substr(2))), alone);
            break;
        }
        case BoardFault::Kind::shorted: add_short(f); break;
        case BoardFault::Kind::transceiver: transceiver(f.a).set_dead(true); break;
        case BoardFault::Kind::connector_open:
        case BoardFault::Kind::rs485_driver_dead:
        case BoardFault::Kind::rs485_receiver_dead:
        case BoardFault::Kind::rs232_channel_dead:
        case BoardFault::Kind::can_no_timeout: link_fault(f, true); break;
        case BoardFault::Kind::dev_id: mcu_->dbgmcu().set_dev_id(static_cast<uint16_t>(f.value)); break;
        case BoardFault::Kind::flash_size: mcu_->signature().set_flash_kib(static_cast<uint16_t>(f.value)); break;
        default: break;
    }
    settle();
}

void WirrowBoard::remove_fault(const BoardFault& given) {
    const BoardFault f = given;  // `given` lives in faults_
    // Erased before the wiring is mended, so that part_signal() and update() no longer find the
    // fault in the list.
    faults_.erase(std::find_if(faults_.begin(), faults_.end(), [&](const BoardFault& g) { return g.key() == f.key(); }));
    switch (f.kind) {
        case BoardFault::Kind::open: {
            const unsigned pin = static_cast<unsigned>(std::stoi(f.a.substr(2)));
            for (const IoPin& p : kIoPins)
                if (p.port == f.a[1] && p.pin == pin) nets_[f.a] = &trace(p.signal);
            // The chip's pin has to leave the lone net before that is destroyed. For an I/O pin,
            // trace() has chosen the board side if the connector contact is open at the time.
            mcu_->repin(f.a[1], pin, *nets_[f.a]);
            open_nets_.erase(f.a);
            break;
        }
        case BoardFault::Kind::shorted: shorts_.erase(f.key()); break;
        case BoardFault::Kind::transceiver: transceiver(f.a).set_dead(false); break;
        case BoardFault::Kind::connector_open:
        case BoardFault::Kind::rs485_driver_dead:
        case BoardFault::Kind::rs485_receiver_dead:
        case BoardFault::Kind::rs232_channel_dead:
        case BoardFault::Kind::can_no_timeout: link_fault(f, false); break;
        // DEV_ID is the low 12 bits of the IDCODE register, so the rest of the constant is masked
        // off.
        case BoardFault::Kind::dev_id: mcu_->dbgmcu().set_dev_id(Dbgmcu::kIdcodeValue & 0xFFFU); break;
        case BoardFault::Kind::flash_size: mcu_->signature().set_flash_kib(options_.mcu.flash_kib); break;
        default: break;
    }
    settle();
}

void WirrowBoard::add_short(const BoardFault& f) {
    // A short joins the signals' traces, on the board's side of the
    // connector.
    const auto end = [this](const std::string& name) -> Net* {
        if (name == "gnd") return nullptr;
        // For example, io7 is signal 3. A null end stands for ground and is allowed for the second
        // end alone, as the first is dereferenced.
        if (name.substr(0, 2) == "io") return &trace(static_cast<unsigned>(std::stoi(name.substr(2))) - 4);
        return &net(short_net(name));
    };
    // Storing under the fault's key drops an earlier resistor for the same short; part_signal()
    // uses this to move shorts to another net.
    shorts_[f.key()] = std::make_unique<Resistor>(*end(f.a), end(f.b), Resistor::kShortOhms);
}

void WirrowBoard::link_fault(const BoardFault& f, bool given) {
    switch (f.kind) {
        case BoardFault::Kind::connector_open:
            if (f.a == "lv") {
                if (given) lv_contact_.reset();
                else lv_contact_ = std::make_unique<Resistor>(net("LV"), &net("LV_PIN"), kContactOhms);
            } else if (f.a.substr(0, 2) == "io") {
                part_signal(static_cast<unsigned>(std::stoi(f.a.substr(2))) - 4, given);
            }
            break;  // GND, 5V and 3V3: update() reads the fault
        case BoardFault::Kind::rs485_driver_dead: rs485_->set_driver_dead(given); break;
        case BoardFault::Kind::rs485_receiver_dead: rs485_->set_receiver_dead(given); break;
        case BoardFault::Kind::rs232_channel_dead: rs232_->set_channel_dead(static_cast<unsigned>(f.value), given); break;
        case BoardFault::Kind::can_no_timeout: can_->set_dominant_timeout(!given); break;
        default: break;
    }
}

// The signal's board side (its chip pins, but one whose own trace is open,
// its embedded pull-up and the shorts) onto a net of its own, or back onto
// the connector's.
void WirrowBoard::part_signal(unsigned signal, bool parted) {
    // Mended: the board side goes once nothing hangs on it any more.
    const std::unique_ptr<Net> left = std::move(board_sides_[signal - 1]);
    if (parted) board_sides_[signal - 1] = std::make_unique<Net>("IO" + std::to_string(signal) + " (board side)");
    // The move above emptied the slot, so after a mend trace() gives the connector's net.
    Net& side = trace(signal);
    for (const IoPin& p : kIoPins) {
        const std::string name = pin_name(p.port, p.pin);
        if (p.signal != signal || open_nets_.count(name) != 0) continue;
        nets_[name] = &side;
        mcu_->repin(p.port, p.pin, side);
    }
    pullups_[signal - 1] = std::make_unique<NetSource>(side);  // driven again by update()
    // All shorts are made again, not just this signal's, because each finds its ends through
    // trace(); one left alone could keep hold of the net about to go.
    for (const BoardFault& f : faults_)
        if (f.kind == BoardFault::Kind::shorted) add_short(f);
}

WirrowBoard::LedState WirrowBoard::led_state() const {
    const Net& line = *nets_.at("PA8");
    if (line.voltage() > kBlueAbove) return LedState::blue;
    if (line.voltage() < kRedBelow) return LedState::red;
    return LedState::off;
}

void WirrowBoard::led_changed() {
    const LedState state = led_state();
    if (!led_history_.empty() && led_history_.back().second == state) return;
    const Time now = scheduler_.now();
    // Changes at one instant collapse into the last, since the earlier ones lasted no time. This
    // can leave neighbours with the same state, which does no harm as led_colour() adds up spans.
    if (!led_history_.empty() && led_history_.back().first == now) led_history_.pop_back();
    led_history_.emplace_back(now, state);
    // Keep the entry in force at the start of the window, drop the older.
    const Time start = now > kLedPersistence ? now - kLedPersistence : 0;
    while (led_history_.size() > 1 && led_history_[1].first <= start) led_history_.pop_front();
}

LedColour WirrowBoard::led_colour() const {
    const Time now = scheduler_.now();
    const Time start = now > kLedPersistence ? now - kLedPersistence : 0;
    // A window of no length, as at time 0, has no shares to compare: both sums and the threshold
    // would be 0, and 0 >= 0 would show purple. The present state answers instead.
    if (now == start) {
        switch (led_history_.back().second) {
            case LedState::blue: return LedColour::blue;
            case LedState::red: return LedColour::red;
            case LedState::off: return LedColour::off;
        }
    }
    Time blue = 0, red = 0;
    for (size_t i = 0; i < led_history_.size(); ++i) {
        const Time from = std::max(led_history_[i].first, start);
        // An entry lasts until the next one begins, the last until now. One that began before the
        // window counts with its part inside it.
        const Time to = i + 1 < led_history_.size() ? led_history_[i + 1].first : now;
        if (to <= from) continue;
        if (led_history_[i].second == LedState::blue) blue += to - from;
        if (led_history_[i].second == LedState::red) red += to - from;
    }
    const double window = static_cast<double>(now - start);
    // In a window of 100 units, blue for 60 and red for 15 shows purple; red for 5 misses the 10
    // needed and the LED looks blue.
    const bool blue_seen = static_cast<double>(blue) >= kLitShare * window;
    const bool red_seen = static_cast<double>(red) >= kLitShare * window;
    if (blue_seen && red_seen) return LedColour::purple;
    if (blue_seen) return LedColour::blue;
    if (red_seen) return LedColour::red;
    return LedColour::off;
}

}  // namespace sim
