/*
 * Turns the sources attached to a net into one voltage and logic level, and tells listeners when
 * they change. A source's drive, release or destruction leads to resolve(), which sums
 * conductances and currents over the active sources. Without capacitance the result is stored at
 * once; with it, resolve() records a curve that voltage() and level() evaluate on demand, while
 * one scheduler event at a time marks the next crossing or the end. The last two functions let
 * code outside the net mirror it through a source.
 */
#include "sim/kernel/net.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sim {

Net::Net(std::string name) : name_(std::move(name)) {}

// A queued event holds a pointer to this net, so it must not outlive it; the scheduler must still
// exist while one is pending.
Net::~Net() {
    if (scheduler_ != nullptr && event_ != 0) scheduler_->cancel(event_);
}

namespace {
// Settling counts as done after 30 time constants (e^-30 of the step).
constexpr double kSettledAfterTaus = 30.0;
constexpr double kPicoseconds = 1e12;
}  // namespace

double Net::voltage() const {
    if (!settling()) return voltage_;
    const double t = static_cast<double>(scheduler_->now() - settle_start_) / kPicoseconds;
    return target_ + (voltage_ - target_) * std::exp(-t / tau_seconds_);
}

bool Net::level() const {
    if (!settling()) return level_;
    const double v = voltage();
    if (v >= kLevelHighAbove) return true;
    if (v <= kLevelLowBelow) return false;
    // Between 1.15 V and 1.55 V the last committed level holds, which is the hysteresis.
    return level_;
}

void Net::set_capacitance(Scheduler& scheduler, double farads) {
    // Must come before scheduler_ is replaced: the pending event and the curve's start time belong
    // to the old clock.
    stop_settling();
    scheduler_ = &scheduler;
    farads_ = farads;
}

void Net::stop_settling() {
    if (!settling()) return;
    // Both values are read before voltage_ is overwritten: it is the curve's starting point, and
    // level() would otherwise apply the decay a second time.
    const double reached = voltage();
    level_ = level();
    voltage_ = reached;
    settle_end_ = 0;
    if (event_ != 0) scheduler_->cancel(event_);
    event_ = 0;
}

// At a threshold crossing or at the end: commit what the curve reached and
// tell the listeners; then wait for the next one.
void Net::settle_event() {
    event_ = 0;
    const Time now = scheduler_->now();
    if (now >= settle_end_) {
        settle_end_ = 0;
        voltage_ = target_;
        if (voltage_ >= kLevelHighAbove) level_ = true;
        if (voltage_ <= kLevelLowBelow) level_ = false;
    } else {
        // voltage_ stays untouched here, because the rest of the curve is still computed from its
        // start.
        level_ = level();
        // A curve crosses each threshold once; the one it is heading for
        // is the only one left.
        event_ = scheduler_->at(settle_end_, [this] { settle_event(); });
    }
    notify();
}

double Net::source_resistance() const {
    double conductance = 0.0;
    for (const NetSource* s : sources_)
        if (s->active_) conductance += s->siemens_;
    return conductance > 0.0 ? 1.0 / conductance : std::numeric_limits<double>::infinity();
}

size_t Net::on_change(Listener listener) {
    listeners_.push_back(ListenerEntry{next_listener_, std::move(listener), 0});
    return next_listener_++;
}

void Net::remove_listener(size_t id) {
    if (notifying_ == 0) {
        std::erase_if(listeners_, [id](const ListenerEntry& entry) { return entry.id == id; });
        return;
    }
    for (ListenerEntry& entry : listeners_) {
        if (entry.id != id || entry.removed_at != 0) continue;
        // The pre-increment keeps the mark nonzero. A notification that began at count 4 still
        // calls an entry marked 5; a nested one beginning at 5 skips it.
        entry.removed_at = ++listener_changes_;
        removed_pending_ = true;
    }
}

void Net::attach(NetSource* source) { sources_.push_back(source); }

void Net::detach(NetSource* source) {
    sources_.erase(std::remove(sources_.begin(), sources_.end(), source), sources_.end());
    resolve();
}

// Millman's sum: 3.3 V behind 40 ohms and 0 V behind 40000 ohms give 0.0825 A over 0.025025 S,
// about 3.297 V.
void Net::resolve() {
    double conductance = 0.0;
    double current = 0.0;
    for (const NetSource* s : sources_) {
        if (!s->active_) continue;
        const double g = s->siemens_;
        conductance += g;
        current += g * s->volts_;
    }
    const bool floating = conductance == 0.0;
    if (farads_ > 0.0) {
        // The curve starts where the last one has got to; a floating net
        // keeps that charge.
        stop_settling();
        floating_ = floating;
        if (floating) {
            notify();
            return;
        }
        target_ = current / conductance;
        tau_seconds_ = farads_ / conductance;
        const double step = target_ - voltage_;
        if (std::fabs(step) > 1e-9) {
            settle_start_ = scheduler_->now();
            const double tau_ps = tau_seconds_ * kPicoseconds;
            // The added tick keeps the end nonzero even at time 0 with a tiny time constant, since
            // 0 means not settling.
            settle_end_ = settle_start_ + static_cast<Time>(kSettledAfterTaus * tau_ps) + 1;
            // The threshold ahead, if the curve reaches it before the end.
            Time next = settle_end_;
            const double threshold = step > 0 ? kLevelHighAbove : kLevelLowBelow;
            const bool crosses = step > 0 ? (!level_ && target_ > threshold && voltage_ < threshold)
                                          : (level_ && target_ < threshold && voltage_ > threshold);
            if (crosses) {
                // The exponential solved for time: from 0 V towards 3.3 V, 1.55 V is reached after
                // ln(3.3 / 1.75), about 0.63 time constants. The cast truncates, so the added tick
                // keeps the event from landing just short of the crossing.
                const double t = tau_ps * std::log((voltage_ - target_) / (threshold - target_));
                next = std::min(settle_end_, settle_start_ + static_cast<Time>(t) + 1);
            }
            event_ = scheduler_->at(next, [this] { settle_event(); });
        } else {
            voltage_ = target_;
        }
        notify();
        return;
    }
    const double voltage = floating ? voltage_ : current / conductance;
    bool level = level_;
    if (voltage >= kLevelHighAbove) level = true;
    if (voltage <= kLevelLowBelow) level = false;
    const bool changed = floating != floating_ || level != level_ || std::fabs(voltage - voltage_) > 1e-9;
    floating_ = floating;
    voltage_ = voltage;
    level_ = level;
    if (!changed) return;
    notify();
}

void Net::notify() {
    // A listener may add or remove listeners (and notify again): call those
    // there were when this began, removed ones included, none added since.
    const uint64_t began = listener_changes_;
    const size_t count = listeners_.size();
    struct Notifying {
        Net& net;
        explicit Notifying(Net& n) : net(n) { ++net.notifying_; }
        ~Notifying() {
            // Only the outermost notification erases, so indexes stay valid in those still
            // looping. Being a destructor, it also runs when a listener throws.
            if (--net.notifying_ != 0 || !net.removed_pending_) return;
            net.removed_pending_ = false;
            std::erase_if(net.listeners_, [](const ListenerEntry& entry) { return entry.removed_at != 0; });
        }
    } notifying{*this};
    for (size_t i = 0; i < count; ++i) {
        const ListenerEntry& entry = listeners_[i];
        if (entry.removed_at != 0 && entry.removed_at <= began) continue;
        entry.listener(*this);
    }
}

NetSource::NetSource(Net& net) : net_(net) { net_.attach(this); }

NetSource::~NetSource() { net_.detach(this); }

void NetSource::drive(double volts, double ohms) {
    // Clamped before the comparison, so repeating a zero-ohm drive is recognised as unchanged; it
    // also keeps the conductance finite.
    if (ohms <= 0.0) ohms = 1e-3;
    if (active_ && volts == volts_ && ohms == ohms_) return;
    active_ = true;
    volts_ = volts;
    ohms_ = ohms;
    siemens_ = 1.0 / ohms;
    net_.resolve();
}

void NetSource::release() {
    if (!active_) return;
    active_ = false;
    net_.resolve();
}

namespace {
// Below this conductance (siemens) a net counts as driven by nothing else.
constexpr double kNoConductance = 1e-12;
}  // namespace

// Subtracts the source's own share from the net's totals. In the example at resolve(), removing
// the 40000 ohm source leaves 0.025 S and 0.0825 A, so 3.3 V behind 40 ohms. On false, the outputs
// are left unwritten.
bool thevenin_without(const Net& net, const NetSource& own, double& volts, double& ohms) {
    double conductance = net.floating() ? 0.0 : 1.0 / net.source_resistance();
    double current = conductance * net.voltage();
    if (own.active()) {
        conductance -= 1.0 / own.ohms();
        current -= own.volts() / own.ohms();
    }
    if (conductance < kNoConductance) return false;
    volts = current / conductance;
    ohms = 1.0 / conductance;
    return true;
}

void follow_source(NetSource& source, bool driven, double volts, double ohms) {
    if (!driven) {
        source.release();
        return;
    }
    // The resistance tolerance is relative, 4e-8 ohms at 40000, because rounding error grows with
    // the value. Returning here ends the loop in which each drive notifies the other net.
    if (source.active() && std::fabs(source.volts() - volts) < 1e-12 && std::fabs(source.ohms() - ohms) <= 1e-12 * ohms)
        return;
    source.drive(volts, ohms);
}

}  // namespace sim
