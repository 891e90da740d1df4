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
// device is reset, as unplugging and plugging it back would. A client that
// resets the device (SET_FEATURE(PORT_RESET) to its hub port, which the
// Linux stub takes for itself) gets a bus reset of the board, the
// enumeration and its configuration again, and then the answer, the
// connection kept; the URBs pending meanwhile end with -ESHUTDOWN. A URB
// that names another device than the one imported (its devid) ends the
// connection, as the stub ends it.
//
// Modelled: the operations and URB messages of protocol version 1.1.1 for
// control, bulk and interrupt endpoints. Not modelled: isochronous URBs
// (answered with an error), more than one device.
//
// The network is not trusted: the server shares its thread with the board,
// so each poll does a bounded amount of work, and what one connection can
// make it hold is bounded (Limits). A client that does not take its replies
// is not read from until it does; one that neither imports nor lists in
// time, sends another protocol version or a malformed message is closed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sim/host/usb_host.h"

namespace sim {

class UsbipServer {
public:
    struct Limits {
        unsigned connections = 16;        // open at once; more are closed on arrival
        unsigned pending_urbs = 256;      // per connection; beyond, a submit fails with -ENOMEM
        size_t input_bytes = 64 * 1024;   // read ahead of the message being handled
        size_t output_bytes = 256 * 1024; // unsent replies before the client is no longer read
        size_t output_limit = 4 << 20;    // unsent replies before the connection is dropped
        uint32_t transfer_bytes = 1 << 20;  // one URB's buffer
        int handshake_ms = 3000;          // to import or list, from the connection
        int stalled_ms = 10000;           // replies waiting with none taken
    };
    struct Options {
        std::string bind = "127.0.0.1";  // listening address
        uint16_t port = 3240;            // 0: any free port (see port())
        Limits limits{};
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
    // Connections open now, and the bytes they hold (received and not yet
    // handled, or waiting to be sent).
    size_t connections() const;
    size_t buffered_bytes() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
