// Electrical nets. A net's voltage is what its sources make of it: each
// source is a Thevenin equivalent (an open-circuit voltage behind a series
// resistance) — a push-pull output, an open-drain low, a pull resistor, a
// regulator. A net nobody drives keeps the charge it had (its last voltage),
// as a real trace with its capacitance does for a while.
//
// Modelled: a net given a capacitance settles instead of jumping: after a
// change of its sources the voltage follows V + (V0 - V) exp(-t / RC),
// R the sources' Thevenin resistance; its level changes when that curve
// crosses the input thresholds, and listeners hear of the change, of each
// crossing and of the end of settling (after 30 RC). Not modelled: the
// capacitance of nets without one (they change at once), currents the
// capacitance draws from the sources, coupling between nets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "sim/kernel/scheduler.h"

namespace sim {

class NetSource;

class Net {
public:
    explicit Net(std::string name);
    Net(const Net&) = delete;
    Net& operator=(const Net&) = delete;
    ~Net();

    const std::string& name() const { return name_; }
    double voltage() const;
    // The level a 3.3 V CMOS input with hysteresis reads.
    bool level() const;
    // No source drives the net.
    bool floating() const { return floating_; }
    // Thevenin resistance seen into the net (infinite when floating).
    double source_resistance() const;
    // Every source on the net, active or not.
    const std::vector<NetSource*>& sources() const { return sources_; }
    // The voltage still follows its curve: its level is worked out from the
    // time it is read at.
    bool settling() const { return settle_end_ != 0; }

    using Listener = std::function<void(const Net&)>;
    // Called after every change of voltage, level or floating state.
    size_t on_change(Listener listener);
    void remove_listener(size_t id);

    // Capacitance to ground in farads, on `scheduler`'s clock; 0 makes
    // every change immediate again.
    void set_capacitance(Scheduler& scheduler, double farads);

    static constexpr double kLevelHighAbove = 1.55;  // V
    static constexpr double kLevelLowBelow = 1.15;   // V

private:
    friend class NetSource;
    void attach(NetSource* source);
    void detach(NetSource* source);
    void resolve();
    void notify();
    void stop_settling();
    void settle_event();

    std::string name_;
    std::vector<NetSource*> sources_;
    // A notification calls the listeners there were when it began, those
    // removed meanwhile included: a removal during one only marks the
    // entry (with the count of changes it made), and entries are erased
    // once no notification runs. A deque, so that a listener added while
    // another runs moves nothing.
    struct ListenerEntry {
        size_t id;
        Listener listener;
        uint64_t removed_at;  // 0: not removed
    };
    std::deque<ListenerEntry> listeners_;
    size_t next_listener_ = 1;
    uint64_t listener_changes_ = 0;
    unsigned notifying_ = 0;
    bool removed_pending_ = false;
    double voltage_ = 0.0;  // while settling: where the curve started
    bool level_ = false;
    bool floating_ = true;

    Scheduler* scheduler_ = nullptr;
    double farads_ = 0.0;
    double target_ = 0.0;          // where the curve goes
    double tau_seconds_ = 0.0;     // its time constant
    Time settle_start_ = 0;
    Time settle_end_ = 0;          // 0: not settling
    Scheduler::EventId event_ = 0;  // the next crossing or the end
};

// One contribution to a net, owned by whatever drives it. Inactive until
// drive() is called.
class NetSource {
public:
    explicit NetSource(Net& net);
    NetSource(const NetSource&) = delete;
    NetSource& operator=(const NetSource&) = delete;
    ~NetSource();

    void drive(double volts, double ohms);
    void release();
    bool active() const { return active_; }
    double volts() const { return volts_; }
    double ohms() const { return ohms_; }
    Net& net() const { return net_; }

    // Typical output stage and pull resistor of the micro-controller.
    static constexpr double kOutputOhms = 40.0;
    static constexpr double kInternalPullOhms = 40000.0;

private:
    friend class Net;
    Net& net_;
    bool active_ = false;
    double volts_ = 0.0;
    double ohms_ = 0.0;
    double siemens_ = 0.0;  // 1 / ohms_, kept for the net's sums
};

// The net as one of its sources sees it: the other sources' Thevenin
// equivalent. False when nothing else drives the net.
bool thevenin_without(const Net& net, const NetSource& own, double& volts, double& ohms);
// Drives `source` (releases it unless `driven`), leaving it alone when only
// rounding would change it, so that nets joined both ways do not ring.
void follow_source(NetSource& source, bool driven, double volts, double ohms);

}  // namespace sim
