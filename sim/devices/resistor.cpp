#include "sim/devices/resistor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <unordered_set>
#include <vector>

namespace sim {

namespace {

// Indexed by the position choice() returns, so the order must match the list in make_pullup().
const char* const kRails[] = {"io3", "io2", "io4"};  // to=3v3, 5v, lv

// Every resistor between two different nets on this thread, and those
// whose network is to be solved anew. Never destroyed: a resistor may
// outlive the thread's other objects (a bench kept in a static).
struct Networks {
    std::vector<Resistor*> joining;
    std::deque<Resistor*> marked;
    bool solving = false;
};

Networks& networks() {
    static thread_local Networks* const networks = new Networks;
    return *networks;
}

// Below this conductance (siemens) a net counts as driven by nothing, as
// for a net's own sources.
constexpr double kNoConductance = 1e-12;
// What else drives the nets may answer each solution by driving anew; a
// network still changing after this many solutions in one go keeps the
// last (a bound, not a figure any bench reaches).
constexpr unsigned kMostSolutions = 1000;

// Solves m x = b for two right-hand sides at once, in place (m is n by n,
// row-major); Gaussian elimination with partial pivoting. A singular m
// leaves infinities or NaNs, which the caller refuses.
void solve_nodal(std::vector<double>& m, size_t n, std::vector<double>& b1, std::vector<double>& b2) {
    for (size_t col = 0; col < n; ++col) {
        size_t pivot = col;
        for (size_t row = col + 1; row < n; ++row)
            if (std::fabs(m[row * n + col]) > std::fabs(m[pivot * n + col])) pivot = row;
        if (pivot != col) {
            for (size_t k = 0; k < n; ++k) std::swap(m[col * n + k], m[pivot * n + k]);
            std::swap(b1[col], b1[pivot]);
            std::swap(b2[col], b2[pivot]);
        }
        const double diagonal = m[col * n + col];
        for (size_t row = col + 1; row < n; ++row) {
            const double factor = m[row * n + col] / diagonal;
            if (factor == 0.0) continue;
            for (size_t k = col; k < n; ++k) m[row * n + k] -= factor * m[col * n + k];
            b1[row] -= factor * b1[col];
            b2[row] -= factor * b2[col];
        }
    }
    for (size_t col = n; col-- > 0;) {
        for (size_t k = col + 1; k < n; ++k) {
            b1[col] -= m[col * n + k] * b1[k];
            b2[col] -= m[col * n + k] * b2[k];
        }
        b1[col] /= m[col * n + col];
        b2[col] /= m[col * n + col];
    }
}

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
    // 0 ohms is raised to kShortOhms, as current() divides by the resistance.
    return std::make_unique<Resistor>(*context.net("pin"), context.net("to"), std::max(ohms, kShortOhms));
}

Resistor::Resistor(Net& a, Net* b, double ohms) : a_(a), b_(b), ohms_(ohms), on_a_(a) {
    if (b_ == nullptr) {
        on_a_.drive(0.0, ohms_);
        return;
    }
    on_b_ = std::make_unique<NetSource>(*b_);
    if (b_ == &a_) return;  // both ends on one net: no current, nothing to solve
    networks().joining.push_back(this);
    const auto changed = [this](const Net&) {
        mark();
        settle_marked();
    };
    a_listener_ = a_.on_change(changed);
    b_listener_ = b_->on_change(changed);
    mark();
    settle_marked();
}

Resistor::~Resistor() {
    if (b_ == nullptr || b_ == &a_) return;
    a_.remove_listener(a_listener_);
    b_->remove_listener(b_listener_);
    std::erase(networks().joining, this);
    std::erase(networks().marked, this);
    // Its ends let go and what it joined is solved anew without it (the
    // network may fall in two).
    on_a_.release();
    on_b_->release();
    for (Resistor* other : networks().joining)
        if (&other->a_ == &a_ || &other->a_ == b_ || other->b_ == &a_ || other->b_ == b_) other->mark();
    settle_marked();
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

void Resistor::mark() {
    if (marked_) return;
    marked_ = true;
    networks().marked.push_back(this);
}

void Resistor::settle_marked() {
    Networks& all = networks();
    if (all.solving) return;
    all.solving = true;
    // Driving the ends marks the network again (its nets changed): the
    // next solution finds nothing to change, unless what else drives the
    // nets answered the new voltages.
    for (unsigned solutions = 0; !all.marked.empty();) {
        Resistor* next = all.marked.front();
        all.marked.pop_front();
        if (!next->marked_) continue;  // solved with another of its network
        if (++solutions > kMostSolutions) {
            next->marked_ = false;
            continue;
        }
        solve(*next);
    }
    all.solving = false;
}

void Resistor::solve(Resistor& start) {
    const std::vector<Resistor*>& joining = networks().joining;
    // The network: every resistor reachable from `start` through the nets
    // they join.
    std::vector<Resistor*> members{&start};
    std::unordered_set<const Resistor*> in_network{&start};
    std::vector<Net*> nets{&start.a_, start.b_};
    auto index_of = [&nets](const Net* net) {
        return static_cast<size_t>(std::find(nets.begin(), nets.end(), net) - nets.begin());
    };
    for (bool grew = true; grew;) {
        grew = false;
        for (Resistor* r : joining) {
            if (in_network.count(r) != 0) continue;
            const bool on_a = index_of(&r->a_) < nets.size(), on_b = index_of(r->b_) < nets.size();
            if (!on_a && !on_b) continue;
            members.push_back(r);
            in_network.insert(r);
            if (!on_a) nets.push_back(&r->a_);
            if (!on_b) nets.push_back(r->b_);
            grew = true;
        }
    }
    // In the order they were made, so that the same end carries a net's
    // share whichever resistor asked for the solution.
    members.clear();
    for (Resistor* r : joining)
        if (in_network.count(r) != 0) members.push_back(r);
    std::unordered_set<const NetSource*> ends;
    for (Resistor* r : members) {
        r->marked_ = false;
        ends.insert(&r->on_a_);
        ends.insert(r->on_b_.get());
    }

    // Nodal equations: each net's own sources as a conductance and a
    // current into it, the resistors as conductances between nets.
    const size_t n = nets.size();
    std::vector<double> own_siemens(n, 0.0), own_amps(n, 0.0), admittance(n * n, 0.0);
    for (size_t i = 0; i < n; ++i)
        for (const NetSource* source : nets[i]->sources()) {
            if (!source->active() || ends.count(source) != 0) continue;
            own_siemens[i] += 1.0 / source->ohms();
            own_amps[i] += source->volts() / source->ohms();
        }
    for (const Resistor* r : members) {
        const size_t i = index_of(&r->a_), j = index_of(r->b_);
        const double siemens = 1.0 / r->ohms_;
        admittance[i * n + i] += siemens;
        admittance[j * n + j] += siemens;
        admittance[i * n + j] -= siemens;
        admittance[j * n + i] -= siemens;
    }
    for (size_t i = 0; i < n; ++i) admittance[i * n + i] += own_siemens[i];

    for (size_t i = 0; i < n; ++i) {
        // What the rest of the network looks like from net i: the voltage
        // it would take without net i's own sources, and the resistance
        // seen into it with every source zeroed.
        bool driven = false;
        for (size_t j = 0; j < n; ++j)
            if (j != i && own_siemens[j] >= kNoConductance) driven = true;
        double volts = 0.0, ohms = 0.0;
        if (driven) {
            std::vector<double> without = admittance;
            without[i * n + i] -= own_siemens[i];
            std::vector<double> amps = own_amps, unit(n, 0.0);
            amps[i] = 0.0;
            unit[i] = 1.0;
            solve_nodal(without, n, amps, unit);
            volts = amps[i];
            ohms = unit[i];
            driven = std::isfinite(volts) && std::isfinite(ohms) && ohms > 0.0;
        }
        // One end on the net carries all of it and the others let go, so
        // that a change drives one source anew however many resistors
        // there are in parallel.
        bool carried = false;
        for (Resistor* r : members)
            for (NetSource* end : {&r->on_a_, r->on_b_.get()}) {
                if (&end->net() != nets[i]) continue;
                if (carried) end->release();
                else follow_source(*end, driven, volts, ohms);
                carried = true;
            }
    }
}

}  // namespace sim
