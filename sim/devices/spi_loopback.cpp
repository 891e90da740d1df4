/*
 * Copies the level of one net onto another through a change listener, driving 3.3 V for high and 0
 * V for low.
 */
#include "sim/devices/spi_loopback.h"

namespace sim {

const DeviceKind SpiLoopback::kKind = {
    "spi-loopback",
    "a wire from MOSI to MISO: every frame is read back",
    {{"mosi", "io9", PinUse::passive}, {"miso", "io7", PinUse::drive}},
    2,
    {},
    {},
    &SpiLoopback::make,
};

std::unique_ptr<BenchDevice> SpiLoopback::make(DeviceContext& context) {
    return std::make_unique<SpiLoopback>(*context.net("mosi"), *context.net("miso"));
}

SpiLoopback::SpiLoopback(Net& mosi, Net& miso) : mosi_(mosi), out_(miso) {
    listener_ = mosi_.on_change([this](const Net&) { follow(); });
    // The listener reports only changes, so the level already present is copied once here.
    follow();
}

SpiLoopback::~SpiLoopback() { mosi_.remove_listener(listener_); }

void SpiLoopback::follow() { out_.drive(mosi_.level() ? 3.3 : 0.0, kOutputOhms); }

}  // namespace sim
