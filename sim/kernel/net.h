// Electrical nets. A net's voltage is what its sources make of it: each
// source is a Thevenin equivalent (an open-circuit voltage behind a series
// resistance) — a push-pull output, an open-drain low, a pull resistor, a
// regulator. A net nobody drives keeps the charge it had (its last voltage),
// as a real trace with its capacitance does for a while.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace sim {

class NetSource;

class Net {
public:
    explicit Net(std::string name);
    Net(const Net&) = delete;
    Net& operator=(const Net&) = delete;
    ~Net();

    const std::string& name() const { return name_; }
    double voltage() const { return voltage_; }
    // The level a 3.3 V CMOS input with hysteresis reads.
    bool level() const { return level_; }
    // No source drives the net.
    bool floating() const { return floating_; }
    // Thevenin resistance seen into the net (infinite when floating).
    double source_resistance() const;

    using Listener = std::function<void(const Net&)>;
    // Called after every change of voltage, level or floating state.
    size_t on_change(Listener listener);
    void remove_listener(size_t id);

    static constexpr double kLevelHighAbove = 1.55;  // V
    static constexpr double kLevelLowBelow = 1.15;   // V

private:
    friend class NetSource;
    void attach(NetSource* source);
    void detach(NetSource* source);
    void resolve();

    std::string name_;
    std::vector<NetSource*> sources_;
    std::vector<std::pair<size_t, Listener>> listeners_;
    size_t next_listener_ = 1;
    double voltage_ = 0.0;
    bool level_ = false;
    bool floating_ = true;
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
};

}  // namespace sim
