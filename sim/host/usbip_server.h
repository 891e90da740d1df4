// The board's USB port served as a USB/IP device, the protocol of the Linux
// kernel's usbip: a Linux machine runs `usbip attach -r HOST -b 1-1` and
// its own USB core and drivers (cdc-acm, dfu-util through usbfs) use the
// simulated board as a real device.
//
// Beside the host model, not inside it: the UsbHost resets and addresses
// the device (it is left unconfigured, Options::configure false) and then
// carries out the URBs that arrive here (CMD_SUBMIT, CMD_UNLINK) on the
// cable, in its 1 ms frames; their ends go back as RET_SUBMIT and
// RET_UNLINK. OP_REQ_DEVLIST lists the device while it is on the bus;
// OP_REQ_IMPORT hands it to one client at a time. When the device leaves
// the bus (a detach, a reset) the client's connection is closed, which the
// client's kernel sees as the device unplugged; once the board is back it
// is listed again and can be attached anew. When a client lets go, the
// device is reset, as unplugging and plugging it back would.
//
// Modelled: the operations and URB messages of protocol version 1.1.1 for
// control, bulk and interrupt endpoints. Not modelled: isochronous URBs
// (answered with an error), more than one device.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sim/host/usb_host.h"

namespace sim {

class UsbipServer {
public:
    struct Options {
        std::string bind = "127.0.0.1";  // listening address
        uint16_t port = 3240;            // 0: any free port (see port())
    };
    static constexpr const char* kBusId = "1-1";

    // Listens at once; throws std::runtime_error when it cannot.
    UsbipServer(UsbHost& host, Options options);
    ~UsbipServer();
    UsbipServer(const UsbipServer&) = delete;
    UsbipServer& operator=(const UsbipServer&) = delete;

    uint16_t port() const;
    // Waits up to `timeout_ms` for the network and handles what came:
    // connections, requests, URBs (handed to the host model).
    void poll(int timeout_ms);
    // Sends what ended URBs left to send; closes the connection of a device
    // that has left the bus. Call after running the board.
    void flush();
    // A client has the device imported.
    bool attached() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
