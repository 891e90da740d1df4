// The simulated board on a web page: wirrow-sim --web serves one page (the
// console in a terminal, the display, the LEDs, the rails, the connectors
// with their labels and levels, the bench's devices and faults, a logic
// view) and keeps it live over a WebSocket.
//
// The server runs on the simulator's own thread: poll() handles the
// network without blocking for longer than asked, publish() sends the
// board's news after the board has run. Pages read everything; the page
// that connected first (then the oldest one left) holds the keyboard: its
// keys are typed on the console, its monitor commands and its reset button
// act on the bench. What a client can make the server hold is bounded:
// connections, request sizes, WebSocket message sizes and rates, and the
// bytes waiting to go to a page that reads too slowly (it is dropped).
//
// Messages from the page, one per WebSocket message, a letter and its words:
//   k BYTES     keys typed (the holder of the keyboard only)
//   m LINE      a monitor command (sim/bench/monitor.h), answered with the
//               monitor's lines
//   r           the reset button
//   l MASK      the logic view's lines (a bit per line of the capture)
// Anything else, or a message of the wrong shape, closes that connection;
// the board runs on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace sim {

class Bench;

class WebServer {
public:
    struct Options {
        std::string bind = "127.0.0.1";  // listening address
        uint16_t port = 8080;            // 0: any free port (see port())
    };

    // Listens at once; throws std::runtime_error when it cannot.
    WebServer(Bench& bench, Options options);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    uint16_t port() const;
    // The page's address ("http://127.0.0.1:8080/").
    std::string url() const;
    // Waits up to `timeout_ms` for the network and handles what came.
    void poll(int timeout_ms);
    // Sends the pages what changed: console bytes, the board's state, the
    // display, edges. Call after running the board.
    void publish();
    // Some page is open.
    bool watched() const;

    // Bounds on what one client can make the server hold or do.
    static constexpr size_t kMaxPages = 8;
    static constexpr size_t kMaxRequestBytes = 8192;
    static constexpr size_t kMaxMessageBytes = 4096;
    static constexpr unsigned kMessagesPerSecond = 200;  // sustained, per page; a burst of as many more
    static constexpr size_t kMaxQueuedBytes = 8u << 20;  // unsent to one page

    // The server's state, shared with its connections in the .cpp.
    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
