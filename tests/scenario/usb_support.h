// What the USB scenario tests share: booting a bench with a host on the
// cable, setup packets, and control transfers run to their end.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/bench/bench.h"
#include "sim/host/usb_host.h"

namespace usb_scenario {

using SetupPacket = std::array<uint8_t, 8>;
using Bytes = std::vector<uint8_t>;

inline SetupPacket setup(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
    return sim::usb_setup_packet(type, request, value, index, length);
}

inline std::string hex(const Bytes& bytes) {
    std::string text;
    char item[4];
    for (uint8_t b : bytes) {
        std::snprintf(item, sizeof item, "%02X ", b);
        text += item;
    }
    if (!text.empty()) text.pop_back();
    return text;
}

inline const char* to_string(sim::UsbTransferStatus status) {
    switch (status) {
        case sim::UsbTransferStatus::ok: return "ok";
        case sim::UsbTransferStatus::stalled: return "stalled";
        case sim::UsbTransferStatus::no_response: return "no response";
        case sim::UsbTransferStatus::disconnected: return "disconnected";
    }
    return "?";
}

// A bench whose USB cable has a host at the other end.
inline std::unique_ptr<sim::Bench> boot(const std::string& firmware, sim::Bench::Options::Link link,
                                        sim::UsbHost::Options usb = {}) {
    sim::Bench::Options options;
    options.firmware = firmware;
    options.link = link;
    options.usb_host = true;
    options.usb = usb;
    return std::make_unique<sim::Bench>(options);
}

// Runs until the host has configured the device; false on timeout.
inline bool run_until_configured(sim::Bench& bench, sim::Time timeout) {
    return bench.run_until([&] { return bench.usb_host()->configured(); }, timeout, sim::milliseconds(1));
}

// One control transfer, run to its end (a time-out fails the test).
inline sim::UsbControlResult control(sim::Bench& bench, const SetupPacket& request, Bytes data = {}) {
    auto result = bench.usb_control(request, std::move(data), sim::milliseconds(200));
    EXPECT_TRUE(result.has_value()) << "control transfer " << hex(Bytes(request.begin(), request.end()))
                                    << " did not end";
    return result.value_or(sim::UsbControlResult{sim::UsbTransferStatus::no_response, {}});
}

// Runs until `text` has arrived on the host's side of the serial port.
inline bool run_until_usb_received(sim::Bench& bench, const std::string& text, sim::Time timeout) {
    return bench.run_until([&] { return bench.usb_host()->received().find(text) != std::string::npos; }, timeout,
                           sim::microseconds(500));
}

}  // namespace usb_scenario
