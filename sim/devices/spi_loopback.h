// A wire from MOSI to MISO through a buffer: MISO follows MOSI at once, so
// a master reads back every frame it sends, in any SPI mode, bit order or
// frame width.
//
// On the bench: kind "spi-loopback", pins mosi and miso (io9 and io7).
#pragma once

#include "sim/devices/bench_device.h"
#include "sim/kernel/net.h"

namespace sim {

class SpiLoopback : public BenchDevice {
public:
    static const DeviceKind kKind;
    static std::unique_ptr<BenchDevice> make(DeviceContext& context);

    SpiLoopback(Net& mosi, Net& miso);
    ~SpiLoopback() override;
    SpiLoopback(const SpiLoopback&) = delete;
    SpiLoopback& operator=(const SpiLoopback&) = delete;

    static constexpr double kOutputOhms = 50.0;

private:
    void follow();
    Net& mosi_;
    NetSource out_;
    size_t listener_ = 0;
};

}  // namespace sim
