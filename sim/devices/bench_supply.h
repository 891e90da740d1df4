// A bench power supply (or a powered target's own VCC) on a connector pin:
// a voltage behind a small resistance. Not modelled: current limiting.
//
// On the bench: kind "supply", pin out (io4, the LV pin, by default), keys
// volts and ohms.
#pragma once

#include <memory>

#include "sim/devices/bench_device.h"
#include "sim/kernel/net.h"

namespace sim {

class BenchSupply : public BenchDevice {
public:
    static const DeviceKind kKind;
    static std::unique_ptr<BenchDevice> make(DeviceContext& context);

    BenchSupply(Net& out, double volts, double ohms);

    std::string status() const override;

private:
    NetSource out_;
};

}  // namespace sim
