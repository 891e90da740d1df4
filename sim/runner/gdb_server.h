// A GDB remote serial protocol server for a core that can be stopped
// (DebugTarget): `target remote :3333` from gdb-multiarch. One debugger at a
// time, over TCP; the listener binds the loopback unless told otherwise.
//
// Offered: the M-profile target description (r0-r12, sp, lr, pc, xpsr;
// msp, psp, primask, basepri, faultmask, control), g/G/p/P, m/M, Z0-Z4 and
// z0-z4, c/s (with an address), C/S (the signal ignored), '?', Ctrl-C
// (0x03) while running, D (detach: the core runs on), k (kill: the session
// ends), qRcmd ("monitor reset", "monitor halt", "monitor help"), the
// no-acknowledgement mode. A fault's reason reaches gdb's console before
// the stop.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>

#include "sim/runner/debug_target.h"

namespace sim {

class GdbServer : public Debugger {
public:
    struct Options {
        std::string bind = "127.0.0.1";
        uint16_t port = 3333;  // 0: any free port
        bool wait = true;      // the core waits at reset for a debugger
        // Set (by a signal handler, say) to give up waiting for the debugger.
        const volatile std::sig_atomic_t* quit = nullptr;
    };
    // Throws std::runtime_error when it cannot listen.
    explicit GdbServer(Options options);
    ~GdbServer() override;
    GdbServer(const GdbServer&) = delete;
    GdbServer& operator=(const GdbServer&) = delete;

    uint16_t port() const { return port_; }
    // Wall time spent with the core stopped, so far: a run kept in step
    // with wall time leaves it out.
    std::chrono::steady_clock::duration stood_still() const { return stood_still_; }
    bool killed() const { return killed_; }

    Resume stopped(DebugTarget& target, const DebugStop& stop) override;
    bool wants_stop() override;
    bool attached() const override { return client_ >= 0; }
    bool halt_at_reset() const override { return options_.wait; }

private:
    bool accept_client(bool block);
    void drop_client();
    // A whole packet's payload, or nothing when the client went away (or
    // the wait was given up). A Ctrl-C byte outside a packet sets interrupted_.
    std::optional<std::string> read_packet();
    bool read_byte(uint8_t& byte);
    void send_packet(const std::string& payload);
    void send_output(const std::string& text);
    std::string stop_reply(const DebugStop& stop) const;
    // Handles one packet; a value when the core is to go on.
    std::optional<Resume> handle(DebugTarget& target, const std::string& packet);
    std::string monitor(DebugTarget& target, const std::string& command);

    Options options_;
    int listener_ = -1;
    int client_ = -1;
    uint16_t port_ = 0;
    bool acknowledge_ = true;
    bool interrupted_ = false;
    bool gone_ = false;              // the client went away while the core ran
    bool awaiting_stop_ = false;     // the client sent c or s and waits for the stop
    bool waited_at_reset_ = false;
    bool killed_ = false;
    DebugStop last_stop_;
    std::string input_;              // bytes received and not yet parsed
    std::chrono::steady_clock::time_point last_look_{};
    std::chrono::steady_clock::duration stood_still_{};
};

}  // namespace sim
