// The table of the kinds of device the bench can attach (see
// bench_device.h for what a row holds).
#pragma once

#include <string_view>
#include <vector>

#include "sim/devices/bench_device.h"

namespace sim {

// Every kind, in the order help lists them.
const std::vector<const DeviceKind*>& device_kinds();
// Null when there is no kind of that name.
const DeviceKind* find_device_kind(std::string_view name);

}  // namespace sim
