#include "sim/devices/spi_loopback.h"

namespace sim {

SpiLoopback::SpiLoopback(Net& mosi, Net& miso) : mosi_(mosi), out_(miso) {
    listener_ = mosi_.on_change([this](const Net&) { follow(); });
    follow();
}

SpiLoopback::~SpiLoopback() { mosi_.remove_listener(listener_); }

void SpiLoopback::follow() { out_.drive(mosi_.level() ? 3.3 : 0.0, kOutputOhms); }

}  // namespace sim
