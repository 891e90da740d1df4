// A misbehaving device for fault tests: on command it pulls SCL or SDA low
// and keeps it there, or disturbs a transfer at a chosen clock.
//
// On the bench: kind "i2c-holder", pins sda and scl, key hold (sda or scl:
// the line held from the moment it is attached); the monitor's
// `fault N sda|scl` holds a line, `release N` lets go of both.
#pragma once

#include <cstdint>

#include "sim/devices/bench_device.h"
#include "sim/kernel/net.h"
#include "sim/kernel/scheduler.h"

namespace sim {

class I2cBusHolder : public BenchDevice {
public:
    static const DeviceKind kKind;
    static std::unique_ptr<BenchDevice> make(DeviceContext& context);

    I2cBusHolder(Scheduler& scheduler, Net& scl, Net& sda);
    ~I2cBusHolder() override;
    I2cBusHolder(const I2cBusHolder&) = delete;
    I2cBusHolder& operator=(const I2cBusHolder&) = delete;

    void hold_scl();
    void hold_sda();
    // Lets go of both lines and forgets any armed disturbance.
    void release();

    // A target stuck in the middle of sending: SDA low from now on until
    // `clocks` SCL pulses have gone by, then released (at the falling edge).
    void hold_sda_until_clocks(unsigned clocks);
    // After `clocks` falling edges of SCL, pulls SDA low for the next clock
    // pulse, as a second master sending a 0 would: a master sending a 1 there
    // loses arbitration.
    void pull_sda_for_clock(unsigned clocks);
    // After `clocks` rising edges of SCL, while SCL is still high, pulls SDA
    // low (a misplaced start condition) until the next falling edge.
    void start_condition_after(unsigned clocks);
    // A target that stops answering in the middle of a transfer: after
    // `clocks` falling edges of SCL it holds SCL low from then on.
    void hold_scl_after_clocks(unsigned clocks);

    bool holding_scl() const { return scl_out_.active(); }
    bool holding_sda() const { return sda_out_.active(); }

    std::string status() const override;
    std::string command(const std::string& verb, const std::vector<std::string>& words) override;

    static constexpr double kOutputOhms = 50.0;
    static constexpr Time kDelay = nanoseconds(200);

private:
    enum class Armed : uint8_t { none, release_after, pull_after, start_after, hold_scl_after };
    void scl_changed(bool level);

    Scheduler& scheduler_;
    Net& scl_net_;
    NetSource scl_out_;
    NetSource sda_out_;
    size_t listener_ = 0;
    bool scl_ = true;
    Armed armed_ = Armed::none;
    unsigned count_ = 0;
    bool release_at_next_fall_ = false;
    Scheduler::EventId event_ = 0;
};

}  // namespace sim
