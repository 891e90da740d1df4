#include "sim/kernel/net.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sim {

Net::Net(std::string name) : name_(std::move(name)) {}

Net::~Net() = default;

double Net::source_resistance() const {
    double conductance = 0.0;
    for (const NetSource* s : sources_)
        if (s->active_) conductance += 1.0 / s->ohms_;
    return conductance > 0.0 ? 1.0 / conductance : std::numeric_limits<double>::infinity();
}

size_t Net::on_change(Listener listener) {
    listeners_.emplace_back(next_listener_, std::move(listener));
    return next_listener_++;
}

void Net::remove_listener(size_t id) {
    listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(),
                                    [id](const auto& entry) { return entry.first == id; }),
                     listeners_.end());
}

void Net::attach(NetSource* source) { sources_.push_back(source); }

void Net::detach(NetSource* source) {
    sources_.erase(std::remove(sources_.begin(), sources_.end(), source), sources_.end());
    resolve();
}

void Net::resolve() {
    double conductance = 0.0;
    double current = 0.0;
    for (const NetSource* s : sources_) {
        if (!s->active_) continue;
        const double g = 1.0 / s->ohms_;
        conductance += g;
        current += g * s->volts_;
    }
    const bool floating = conductance == 0.0;
    const double voltage = floating ? voltage_ : current / conductance;
    bool level = level_;
    if (voltage >= kLevelHighAbove) level = true;
    if (voltage <= kLevelLowBelow) level = false;
    const bool changed = floating != floating_ || level != level_ || std::fabs(voltage - voltage_) > 1e-9;
    floating_ = floating;
    voltage_ = voltage;
    level_ = level;
    if (!changed) return;
    // A listener may add or remove listeners; work on a copy.
    const auto listeners = listeners_;
    for (const auto& entry : listeners) entry.second(*this);
}

NetSource::NetSource(Net& net) : net_(net) { net_.attach(this); }

NetSource::~NetSource() { net_.detach(this); }

void NetSource::drive(double volts, double ohms) {
    if (ohms <= 0.0) ohms = 1e-3;
    if (active_ && volts == volts_ && ohms == ohms_) return;
    active_ = true;
    volts_ = volts;
    ohms_ = ohms;
    net_.resolve();
}

void NetSource::release() {
    if (!active_) return;
    active_ = false;
    net_.resolve();
}

}  // namespace sim
