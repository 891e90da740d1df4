// A stand-in for the chip that a model test builds its model on: each
// signal's net is the test's (connect) or one of the port's own, outputs
// drive their net push-pull (or, open drain, pull low and let go), the
// interrupt lines and the clock are plain values the test reads and sets.
// A test that needs more (a log of the drives) overrides what it needs.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "sim/kernel/net.h"
#include "sim/mcu/chip_port.h"

namespace model_test {

class FakePort : public sim::ChipPort {
public:
    explicit FakePort(uint32_t clock_hz = 0) : clock(clock_hz) {}
    FakePort(const FakePort&) = delete;
    FakePort& operator=(const FakePort&) = delete;
    virtual ~FakePort() = default;

    // Signal `signal` is on `net` (which outlives the port).
    void connect(unsigned signal, sim::Net& net, bool open_drain = false) {
        Pin& pin = pins_[signal];
        pin.net = &net;
        pin.open_drain = open_drain;
        pin.source = std::make_unique<sim::NetSource>(net);
    }

    void drive(unsigned signal, bool level) override {
        Pin& pin = at(signal);
        pin.level = level;
        if (pin.disabled) return;
        if (pin.open_drain && level) pin.source->release();
        else pin.source->drive(level ? 3.3 : 0.0, sim::NetSource::kOutputOhms);
    }
    void release(unsigned signal) override { at(signal).source->release(); }
    void set_output_enabled(unsigned signal, bool enabled) override {
        Pin& pin = at(signal);
        pin.disabled = !enabled;
        if (!enabled) pin.source->release();
        else drive(signal, pin.level);
    }
    sim::Net& net(unsigned signal) override { return *at(signal).net; }
    void take_pins(bool taken) override { pins_taken = taken; }
    void set_interrupt(unsigned line, bool asserted) override {
        lines.at(line) = asserted;
        if (asserted) ++assertions.at(line);
    }
    uint32_t clock_hz() const override { return clock; }
    bool clocked() const override { return running; }

    uint32_t clock;
    bool running = true;  // clocked()
    bool pins_taken = false;
    std::array<bool, 8> lines{};
    std::array<unsigned, 8> assertions{};

private:
    struct Pin {
        sim::Net* net = nullptr;
        bool open_drain = false;
        bool level = false;
        bool disabled = false;  // set_output_enabled(false)
        std::unique_ptr<sim::Net> own;  // before the source, which leaves it first
        std::unique_ptr<sim::NetSource> source;
    };
    Pin& at(unsigned signal) {
        Pin& pin = pins_[signal];
        if (pin.net == nullptr) {
            pin.own = std::make_unique<sim::Net>("signal " + std::to_string(signal));
            pin.net = pin.own.get();
            pin.source = std::make_unique<sim::NetSource>(*pin.net);
        }
        return pin;
    }
    std::map<unsigned, Pin> pins_;
};

}  // namespace model_test
