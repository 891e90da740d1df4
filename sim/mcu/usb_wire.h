// The USB cable between a host model and a full-speed device, at the level
// of transactions: the host sends a token (with data for SETUP and OUT), the
// device answers with data or a handshake. Bus reset, start-of-frame and
// the idle bus are signalled by calls as well. Whoever calls keeps time:
// every call happens at the scheduler's current time, and the caller spaces
// its transactions as the bus would.
//
// The device side is implemented by the micro-controller's USB peripheral
// model; the host model only knows this interface, so each can be tested
// against the other and against a stand-in.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sim {

enum class UsbHandshake : uint8_t {
    ack,
    nak,
    stall,
    // No answer at all: the device is not powered, not addressed, held in
    // reset, or the endpoint is disabled. The host sees a time-out.
    none,
};

// What the device returns to an IN token. With `ack` a data packet came
// back (`data`, `data1` its PID) and the host acknowledged it: on the wire a
// host answers every well-formed data packet with ACK, also one whose toggle
// it did not expect (which it then drops). Otherwise `data` is empty.
struct UsbInResponse {
    UsbHandshake handshake = UsbHandshake::none;
    bool data1 = false;
    std::vector<uint8_t> data;
};

class UsbDeviceWire {
public:
    virtual ~UsbDeviceWire() = default;

    // The host drives a reset (SE0 for at least 10 ms) and releases it.
    virtual void bus_reset() = 0;
    // A start-of-frame packet with its 11-bit frame number.
    virtual void start_of_frame(uint16_t frame_number) = 0;
    // The host drives resume signalling (K for 20 ms) and ends it, after
    // which SOFs follow again.
    virtual void resume() = 0;

    // A SETUP token followed by DATA0 with the 8 setup bytes.
    virtual UsbHandshake setup(uint8_t address, uint8_t endpoint, std::span<const uint8_t> data) = 0;
    // An OUT token followed by DATA0 or DATA1 (`data1`) with up to 1023 bytes.
    virtual UsbHandshake out(uint8_t address, uint8_t endpoint, bool data1, std::span<const uint8_t> data) = 0;
    // An IN token; `endpoint` is the number without the direction bit.
    virtual UsbInResponse in(uint8_t address, uint8_t endpoint) = 0;
};

}  // namespace sim
