#include "sim/devices/resistor.h"

#include <cmath>
#include <cstdio>

namespace sim {

namespace {

const char* const kRails[] = {"io3", "io2", "io4"};  // to=3v3, 5v, lv

}  // namespace

const DeviceKind Resistor::kPullupKind = {
    "pullup",
    "a resistor from a pin to the connector's 3V3, 5V or LV pin",
    {{"pin", "io5", PinUse::passive}},
    1,
    {{"ohms", "4k7", "1-10M"}, {"to", "3v3", "3v3|5v|lv"}},
    {},
    &Resistor::make_pullup,
};

const DeviceKind Resistor::kShortKind = {
    "short",
    "a short from a pin to GND or to another pin",
    {{"pin", "io5", PinUse::passive}, {"to", "io1", PinUse::passive, "", true}},
    1,
    {{"ohms", "0", "0-10M"}},
    {},
    &Resistor::make_short,
};

std::unique_ptr<BenchDevice> Resistor::make_pullup(DeviceContext& context) {
    const double ohms = context.settings.number("ohms", 1.0, 10e6);
    Net* rail = context.connector(kRails[context.settings.choice("to", {"3v3", "5v", "lv"})]);
    return std::make_unique<Resistor>(*context.net("pin"), rail, ohms);
}

std::unique_ptr<BenchDevice> Resistor::make_short(DeviceContext& context) {
    const double ohms = context.settings.number("ohms", 0.0, 10e6);
    return std::make_unique<Resistor>(*context.net("pin"), context.net("to"), std::max(ohms, kShortOhms));
}

Resistor::Resistor(Net& a, Net* b, double ohms) : a_(a), b_(b), ohms_(ohms), on_a_(a) {
    if (b_ == nullptr) {
        on_a_.drive(0.0, ohms_);
        return;
    }
    on_b_ = std::make_unique<NetSource>(*b_);
    a_listener_ = a_.on_change([this](const Net&) { settle(); });
    b_listener_ = b_->on_change([this](const Net&) { settle(); });
    settle();
}

Resistor::~Resistor() {
    if (b_ == nullptr) return;
    a_.remove_listener(a_listener_);
    b_->remove_listener(b_listener_);
}

double Resistor::current() const {
    const double other = b_ != nullptr ? b_->voltage() : 0.0;
    return (a_.voltage() - other) / ohms_;
}

std::string Resistor::status() const {
    char text[64];
    std::snprintf(text, sizeof text, "%g ohms, %.2f V across, %.3g mA", ohms_,
                  a_.voltage() - (b_ != nullptr ? b_->voltage() : 0.0), current() * 1e3);
    return text;
}

void Resistor::settle() {
    if (updating_) {
        again_ = true;
        return;
    }
    updating_ = true;
    for (unsigned pass = 0; pass < 16; ++pass) {
        again_ = false;
        update();
        if (!again_) break;
    }
    updating_ = false;
}

void Resistor::update() {
    double volts = 0.0, ohms = 0.0;
    const bool a_driven = thevenin_without(a_, on_a_, volts, ohms);
    follow_source(*on_b_, a_driven, volts, ohms + ohms_);
    const bool b_driven = thevenin_without(*b_, *on_b_, volts, ohms);
    follow_source(on_a_, b_driven, volts, ohms + ohms_);
}

}  // namespace sim
