// A wire from MOSI to MISO through a buffer: MISO follows MOSI at once, so
// a master reads back every frame it sends, in any SPI mode, bit order or
// frame width.
#pragma once

#include "sim/kernel/net.h"

namespace sim {

class SpiLoopback {
public:
    SpiLoopback(Net& mosi, Net& miso);
    ~SpiLoopback();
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
