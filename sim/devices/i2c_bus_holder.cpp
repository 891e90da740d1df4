/*
 * Pulls SCL or SDA low on request, either at once or when a count of SCL edges runs out. An arming
 * call sets armed_ and count_; scl_changed counts the edges down, disarms and then acts, for SDA
 * after kDelay through a scheduled event. There is one armed_ and one count_, so a later arming
 * call replaces an earlier one.
 */
#include "sim/devices/i2c_bus_holder.h"

namespace sim {

const DeviceKind I2cBusHolder::kKind = {
    "i2c-holder",
    "a device stuck on the I2C bus, holding SDA or SCL low",
    {{"sda", "io5", PinUse::bus, "i2c-sda"}, {"scl", "io6", PinUse::bus, "i2c-scl"}},
    2,
    {{"hold", "sda", "sda|scl"}},
    {{"fault", "sda|scl", "hold that line low"}, {"release", "", "let go of both lines"}},
    &I2cBusHolder::make,
};

std::unique_ptr<BenchDevice> I2cBusHolder::make(DeviceContext& context) {
    const size_t line = context.settings.choice("hold", {"sda", "scl"});
    auto holder = std::make_unique<I2cBusHolder>(context.scheduler, *context.net("scl"), *context.net("sda"));
    if (line == 0) holder->hold_sda();
    else holder->hold_scl();
    return holder;
}

std::string I2cBusHolder::status() const {
    if (holding_sda() && holding_scl()) return "holding SDA and SCL low";
    if (holding_sda()) return "holding SDA low";
    if (holding_scl()) return "holding SCL low";
    return "released";
}

std::string I2cBusHolder::command(const std::string& verb, const std::vector<std::string>& words) {
    if (verb == "release" && words.empty()) {
        release();
        return status();
    }
    if (verb == "fault" && words.size() == 1 && (words[0] == "sda" || words[0] == "scl")) {
        // The other line keeps its state: fault sda followed by fault scl leaves both held.
        if (words[0] == "sda") hold_sda();
        else hold_scl();
        return status();
    }
    if (verb == "fault") throw DeviceError("fault takes sda or scl");
    if (verb == "release") throw DeviceError("release takes nothing more");
    return BenchDevice::command(verb, words);
}

I2cBusHolder::I2cBusHolder(Scheduler& scheduler, Net& scl, Net& sda)
    : scheduler_(scheduler), scl_net_(scl), scl_out_(scl), sda_out_(sda) {
    scl_ = scl.level();
    listener_ = scl_net_.on_change([this](const Net& n) { scl_changed(n.level()); });
}

I2cBusHolder::~I2cBusHolder() {
    // Both the listener and the event capture this, so neither may outlive the object.
    scl_net_.remove_listener(listener_);
    if (event_ != 0) scheduler_.cancel(event_);
}

void I2cBusHolder::hold_scl() { scl_out_.drive(0.0, kOutputOhms); }
void I2cBusHolder::hold_sda() { sda_out_.drive(0.0, kOutputOhms); }

void I2cBusHolder::release() {
    armed_ = Armed::none;
    release_at_next_fall_ = false;
    // A waiting event could pull SDA low again after the lines are let go, so it is cancelled
    // first.
    if (event_ != 0) scheduler_.cancel(event_);
    event_ = 0;
    scl_out_.release();
    sda_out_.release();
}

void I2cBusHolder::hold_sda_until_clocks(unsigned clocks) {
    hold_sda();
    armed_ = Armed::release_after;
    count_ = clocks;
}

void I2cBusHolder::pull_sda_for_clock(unsigned clocks) {
    armed_ = Armed::pull_after;
    count_ = clocks;
}

void I2cBusHolder::start_condition_after(unsigned clocks) {
    armed_ = Armed::start_after;
    count_ = clocks;
}

void I2cBusHolder::hold_scl_after_clocks(unsigned clocks) {
    armed_ = Armed::hold_scl_after;
    count_ = clocks;
}

void I2cBusHolder::scl_changed(bool level) {
    // Only a change of level counts as an edge; repeated notifications must not use up count_.
    if (level == scl_) return;
    scl_ = level;
    if (!level && release_at_next_fall_) {
        release_at_next_fall_ = false;
        event_ = scheduler_.after(kDelay, [this] {
            event_ = 0;
            sda_out_.release();
        });
    }
    switch (armed_) {
        case Armed::release_after:
            // With clocks 3, the third fall brings count_ to 0 and SDA is freed 200 ns later. A
            // count of 0 never fires.
            if (!level && count_ > 0 && --count_ == 0) {
                armed_ = Armed::none;
                release_at_next_fall_ = false;
                event_ = scheduler_.after(kDelay, [this] {
                    event_ = 0;
                    sda_out_.release();
                });
            }
            break;
        case Armed::pull_after:
            if (!level && count_ > 0 && --count_ == 0) {
                armed_ = Armed::none;
                event_ = scheduler_.after(kDelay, [this] {
                    event_ = 0;
                    hold_sda();
                    // Set only once SDA is low, so the fall that ends the next pulse frees it:
                    // with clocks 8, SDA goes low 200 ns after the eighth fall and is freed 200 ns
                    // after the ninth.
                    release_at_next_fall_ = true;
                });
            }
            break;
        case Armed::start_after:
            // Counts rises, unlike the other cases: SDA must drop while SCL is high to read as a
            // start, so the high phase has to outlast the 200 ns delay.
            if (level && count_ > 0 && --count_ == 0) {
                armed_ = Armed::none;
                event_ = scheduler_.after(kDelay, [this] {
                    event_ = 0;
                    hold_sda();
                    release_at_next_fall_ = true;
                });
            }
            break;
        case Armed::hold_scl_after:
            if (!level && count_ > 0 && --count_ == 0) {
                armed_ = Armed::none;
                // SCL is low already, so no delay is needed: the line simply fails to rise when
                // the master lets go.
                hold_scl();
            }
            break;
        case Armed::none: break;
    }
}

}  // namespace sim
