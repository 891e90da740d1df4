/*
 * Holds a pin at a voltage behind a series resistance, from construction on. make() checks the
 * settings and the constructor drives the net once; after that status() just reads it back.
 */
#include "sim/devices/bench_supply.h"

#include <cstdio>

namespace sim {

const DeviceKind BenchSupply::kKind = {
    "supply",
    "an external supply on a pin, e.g. a powered target's VCC",
    {{"out", "io4", PinUse::drive}},
    1,
    {{"volts", "3.3", "0-30"}, {"ohms", "1", "0.01-1M"}},
    {},
    &BenchSupply::make,
};

std::unique_ptr<BenchDevice> BenchSupply::make(DeviceContext& context) {
    const double volts = context.settings.number("volts", 0.0, 30.0);
    // The lower limit keeps the source resistance above zero.
    const double ohms = context.settings.number("ohms", 0.01, 1e6);
    return std::make_unique<BenchSupply>(*context.net("out"), volts, ohms);
}

BenchSupply::BenchSupply(Net& out, double volts, double ohms) : out_(out) { out_.drive(volts, ohms); }

std::string BenchSupply::status() const {
    char text[64];
    // The first two figures are the source's own settings; the last is the net's voltage, which
    // other loads can pull away from them.
    std::snprintf(text, sizeof text, "%g V behind %g ohms, pin at %.2f V", out_.volts(), out_.ohms(),
                  out_.net().voltage());
    return text;
}

}  // namespace sim
