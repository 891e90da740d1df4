// The USB/IP server as a client on the loopback sees it, with the real
// firmware behind it: the device list, the import and its refusals, URBs
// submitted and unlinked, and the board leaving the bus; then clients that
// break the protocol, never read, never speak or come too many, and an
// attached session that streams the console while all of them do. The
// Linux guest test is the outside judge; this one is the quick look at the
// protocol. On both builds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "scenario_support.h"
#include "sim/host/usbip_server.h"
#include "usb_support.h"

namespace {

using namespace sim;
using usb_scenario::Bytes;

// Reads four bytes at `at`, highest first: 01 11 00 05 gives 0x01110005. It checks no bounds, so
// the tests assert a reply's size before they pick fields out of it.
uint32_t be32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
void put32(Bytes& b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

class Usbip : public scenario::Scenario {
protected:
    void SetUp() override {
        Bench::Options options;
        options.firmware = firmware();
        options.usb_host = true;
        options.usb.configure = false;
        bench = std::make_unique<Bench>(options);
        start_server({});
        ASSERT_TRUE(run_until([&] { return bench->usb_host()->state() == UsbHost::State::addressed; }, seconds(1)));
    }
    void TearDown() override {
        for (int fd : sockets) ::close(fd);
    }
    void start_server(const UsbipServer::Limits& limits) {
        server.reset();
        server = std::make_unique<UsbipServer>(*bench->usb_host(), UsbipServer::Options{"127.0.0.1", 0, limits});
    }

public:
    void step_once() {
        server->poll(1);
        bench->run_for(milliseconds(1));
        server->flush();
    }

protected:
    // The timeout is in simulated time, 1 ms per step. `done` runs once per step and may have side
    // effects: receive() does its reading in it. It is tested before the clock, so a condition met
    // by the last step still counts.
    template <typename F>
    bool run_until(F done, Time timeout) {
        const Time end = bench->now() + timeout;
        while (!done()) {
            if (bench->now() >= end) return false;
            // The loopback's kernel work may lag on a busy machine: give it
            // a moment of wall time per step, so an answer in flight is not
            // taken for none.
            server->poll(1);
            bench->run_for(milliseconds(1));
            server->flush();
        }
        return true;
    }

    int connect_client() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(server->port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        sockets.push_back(fd);
        return fd;
    }
    void send_all(int fd, const Bytes& b) { ASSERT_EQ(::send(fd, b.data(), b.size(), 0), ssize_t(b.size())); }
    // What the socket takes of `b` without waiting.
    static size_t send_some(int fd, const Bytes& b) {
        const ssize_t n = ::send(fd, b.data(), b.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
    // The next `n` bytes from the server; fewer if it closed or time ran out.
    Bytes receive(int fd, size_t n, Time timeout = milliseconds(500)) {
        Bytes got;
        run_until(
            [&] {
                uint8_t buffer[4096];
                const ssize_t r = ::recv(fd, buffer, std::min(sizeof buffer, n - got.size()), 0);
                if (r > 0) got.insert(got.end(), buffer, buffer + r);
                if (r < 0) {
                    pollfd readable{fd, POLLIN, 0};
                    ::poll(&readable, 1, 1);
                }
                return got.size() >= n || r == 0;
            },
            timeout);
        return got;
    }
    bool closed_by_server(int fd) {
        return run_until([&] { uint8_t b; return ::recv(fd, &b, 1, 0) == 0; }, milliseconds(500));
    }

public:
    static Bytes op(uint16_t code, const std::string& busid = "") {
        Bytes b = {0x01, 0x11, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code), 0, 0, 0, 0};
        if (code == 0x8003) {
            for (size_t i = 0; i < 32; ++i) b.push_back(i < busid.size() ? static_cast<uint8_t>(busid[i]) : 0);
        }
        return b;
    }
    static Bytes submit(uint32_t seqnum, uint32_t ep, bool in, uint32_t length, const std::array<uint8_t, 8>& setup = {},
                        const Bytes& data = {}, uint32_t packets = 0) {
        Bytes b;
        for (uint32_t v : {1u, seqnum, devid, in ? 1u : 0u, ep, 0u, length, 0u, packets, 0u}) put32(b, v);
        b.insert(b.end(), setup.begin(), setup.end());
        b.insert(b.end(), data.begin(), data.end());
        return b;
    }
    static Bytes unlink(uint32_t seqnum, uint32_t victim) {
        Bytes b;
        for (uint32_t v : {2u, seqnum, devid, 0u, 0u, victim}) put32(b, v);
        b.resize(48);
        return b;
    }
    // The same message for another device on the bus.
    static Bytes for_another_device(Bytes message) {
        message[11] ^= 0x40;
        return message;
    }
    // The imported device's bus and number, as the import answered them;
    // the URB messages carry it.
    static inline uint32_t devid = 0;
protected:
    int import_device() {
        const int fd = connect_client();
        send_all(fd, op(0x8003, "1-1"));
        const Bytes reply = receive(fd, 8 + 312);
        EXPECT_EQ(reply.size(), 8u + 312u);
        if (reply.size() >= 8) EXPECT_EQ(be32(reply, 4), 0u) << "import refused";
        if (reply.size() == 8 + 312) devid = be32(reply, 8 + 288) << 16 | be32(reply, 8 + 292);
        return fd;
    }

    // Declared before the server so that it is destroyed after it: the server was given this
    // bench's USB host.
    std::unique_ptr<Bench> bench;
    std::unique_ptr<UsbipServer> server;
    std::vector<int> sockets;
};

TEST_P(Usbip, ListsTheBoardWithItsInterfaces) {
    const int fd = connect_client();
    send_all(fd, op(0x8005));
    // Header, device count, one 312-byte device record and 4 bytes for each of three interfaces:
    // 336 bytes.
    const Bytes reply = receive(fd, 8 + 4 + 312 + 3 * 4);
    ASSERT_EQ(reply.size(), 8u + 4 + 312 + 12);
    EXPECT_EQ(be32(reply, 0), 0x01110005u);
    EXPECT_EQ(be32(reply, 8), 1u) << "one device";
    const size_t d = 12;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&reply[d + 256])), "1-1");
    EXPECT_EQ(be32(reply, d + 288), 1u) << "bus";
    EXPECT_EQ(be32(reply, d + 292), bench->usb_host()->address()) << "device number";
    EXPECT_EQ(be32(reply, d + 296), 2u) << "full speed";
    EXPECT_EQ(be32(reply, d + 300), 0x12095752u) << "vendor, product";
    // Class 02; not configured; one configuration of three interfaces.
    EXPECT_EQ(Bytes(reply.begin() + d + 306, reply.begin() + d + 312), (Bytes{0x02, 0, 0, 0, 1, 3}));
    EXPECT_EQ(Bytes(reply.begin() + d + 312, reply.end()),
              (Bytes{0x02, 0x02, 0x00, 0, 0x0A, 0x00, 0x00, 0, 0xFE, 0x01, 0x01, 0}));
    EXPECT_TRUE(closed_by_server(fd));
}

TEST_P(Usbip, ImportIsRefusedForAnotherBusIdAndWhileTaken) {
    const int wrong = connect_client();
    send_all(wrong, op(0x8003, "2-1"));
    const Bytes refused = receive(wrong, 8);
    ASSERT_EQ(refused.size(), 8u);
    EXPECT_EQ(be32(refused, 4), 1u);
    EXPECT_TRUE(closed_by_server(wrong));

    // The returned socket stays open in `sockets` until TearDown(), which keeps the device taken
    // while the second client tries.
    import_device();
    EXPECT_TRUE(server->attached());
    const int second = connect_client();
    send_all(second, op(0x8003, "1-1"));
    const Bytes busy = receive(second, 8);
    ASSERT_EQ(busy.size(), 8u);
    EXPECT_EQ(be32(busy, 4), 1u) << "a second client gets the device too";
}

TEST_P(Usbip, ControlAndBulkUrbsAndAnUnlink) {
    const int fd = import_device();
    // GET_DESCRIPTOR(device): RET_SUBMIT with the 18 bytes.
    send_all(fd, submit(1, 0, true, 64, usb_setup_packet(0x80, 6, 0x0100, 0, 64)));
    Bytes r = receive(fd, 48 + 18);
    ASSERT_EQ(r.size(), 48u + 18);
    EXPECT_EQ(be32(r, 0), 3u);
    EXPECT_EQ(be32(r, 4), 1u) << "seqnum echoed";
    EXPECT_EQ(be32(r, 20), 0u) << "status";
    EXPECT_EQ(be32(r, 24), 18u) << "actual length";
    EXPECT_EQ(r[48 + 1], 1) << "a device descriptor";
    // A class IN request nobody answers: stalled.
    send_all(fd, submit(2, 0, true, 7, usb_setup_packet(0xA1, 0x21, 0, 0, 7)));
    r = receive(fd, 48);
    ASSERT_EQ(r.size(), 48u);
    EXPECT_EQ(static_cast<int32_t>(be32(r, 20)), -32);
    // Configured, the port opened, a bulk read brings the shell's output.
    send_all(fd, submit(3, 0, false, 0, usb_setup_packet(0x00, 9, 1, 0, 0)));
    ASSERT_EQ(receive(fd, 48).size(), 48u);
    send_all(fd, submit(4, 0, false, 0, usb_setup_packet(0x21, 0x22, 3, 0, 0)));
    ASSERT_EQ(receive(fd, 48).size(), 48u);
    send_all(fd, submit(5, 1, true, 16));  // the notification
    r = receive(fd, 48 + 10);
    ASSERT_EQ(r.size(), 48u + 10);
    EXPECT_EQ(be32(r, 4), 5u);
    send_all(fd, submit(6, 2, true, 128));
    r = receive(fd, 48);
    ASSERT_EQ(r.size(), 48u);
    EXPECT_EQ(be32(r, 4), 6u);
    EXPECT_GT(be32(r, 24), 0u);
    receive(fd, be32(r, 24));
    // Reads until one stays pending (all output taken); that one is
    // cancelled: ECONNRESET.
    uint32_t seqnum = 7;
    for (;; ++seqnum) {
        ASSERT_LT(seqnum, 40u) << "the reads never stop bringing data";
        send_all(fd, submit(seqnum, 2, true, 128));
        r = receive(fd, 48, milliseconds(50));
        if (r.empty()) break;
        ASSERT_EQ(r.size(), 48u);
        receive(fd, be32(r, 24));
    }
    Bytes unlink;
    for (uint32_t v : {2u, 100u, devid, 0u, 2u, seqnum}) put32(unlink, v);
    unlink.resize(48);
    send_all(fd, unlink);
    r = receive(fd, 48);
    ASSERT_EQ(r.size(), 48u);
    EXPECT_EQ(be32(r, 0), 4u);
    EXPECT_EQ(be32(r, 4), 100u);
    EXPECT_EQ(static_cast<int32_t>(be32(r, 20)), -104);
}

TEST_P(Usbip, TheBoardLeavingTheBusClosesTheConnectionAndComesBackListed) {
    const int fd = import_device();
    send_all(fd, submit(1, 0, false, 0, usb_setup_packet(0x00, 9, 1, 0, 0)));
    ASSERT_EQ(receive(fd, 48).size(), 48u);
    // DFU_DETACH: the status stage is answered, then the board goes.
    send_all(fd, submit(2, 0, false, 0, usb_setup_packet(0x21, 0, 200, 2, 0)));
    const Bytes r = receive(fd, 48);
    ASSERT_EQ(r.size(), 48u);
    EXPECT_EQ(be32(r, 20), 0u) << "the detach request failed";
    EXPECT_TRUE(closed_by_server(fd));
    EXPECT_TRUE(run_until([&] { return bench->usb_host()->state() == UsbHost::State::addressed; }, seconds(1)));
    const int again = connect_client();
    send_all(again, op(0x8005));
    // The header and the device count are enough here; the device record is left unread.
    const Bytes list = receive(again, 12);
    ASSERT_EQ(list.size(), 12u);
    EXPECT_EQ(be32(list, 8), 1u) << "the board is not listed again";
}

// --- clients that break the protocol or the server's limits ----------------

using WallClock = std::chrono::steady_clock;

// Stepping the board and the server until `done`, for at most `limit` of
// wall time (the server's own time limits are in wall time).
template <typename F>
bool run_wall(Usbip& t, F done, std::chrono::milliseconds limit);

TEST_P(Usbip, ControlOutAnswersTheLengthItTook) {
    const int fd = import_device();
    send_all(fd, submit(1, 0, false, 0, usb_setup_packet(0x00, 9, 1, 0, 0)));
    ASSERT_EQ(receive(fd, 48).size(), 48u);
    struct Case {
        const char* what;
        std::array<uint8_t, 8> setup;
        Bytes data;
    };
    const Case cases[] = {
        {"SET_LINE_CODING, 7 bytes", usb_setup_packet(0x21, 0x20, 0, 0, 7), {0x00, 0x10, 0x0E, 0x00, 0, 0, 8}},
        {"SET_CONTROL_LINE_STATE, no data", usb_setup_packet(0x21, 0x22, 3, 0, 0), {}},
    };
    uint32_t seqnum = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        send_all(fd, submit(++seqnum, 0, false, static_cast<uint32_t>(c.data.size()), c.setup, c.data));
        const Bytes r = receive(fd, 48);
        ASSERT_EQ(r.size(), 48u);
        EXPECT_EQ(be32(r, 4), seqnum);
        EXPECT_EQ(be32(r, 20), 0u) << "status";
        EXPECT_EQ(be32(r, 24), c.data.size()) << "actual length";
    }
}

TEST_P(Usbip, MalformedStreamsAreClosedAndTheNextClientIsStillAnswered) {
    // Each message made once the device is imported (its devid known).
    struct Case {
        const char* what;
        bool imported;
        Bytes (*message)();
    };
    const Case cases[] = {
        {"another protocol version", false,
         [] {
             Bytes other_version = op(0x8005);
             other_version[1] = 0x06;
             return other_version;
         }},
        {"an unknown operation", false, [] { return op(0x8001); }},
        {"a URB command before the import", false, [] { return unlink(1, 2); }},
        {"an unknown command", true,
         [] {
             Bytes unknown_command = submit(1, 0, true, 0);
             unknown_command[3] = 7;
             return unknown_command;
         }},
        {"a transfer beyond the largest buffer", true, [] { return submit(2, 2, true, 1u << 24); }},
        {"a seqnum submitted while still pending", true,
         [] {
             Bytes twice = submit(3, 0, true, 18, usb_setup_packet(0x80, 6, 0x0100, 0, 18));
             const Bytes again = twice;
             twice.insert(twice.end(), again.begin(), again.end());
             return twice;
         }},
        {"a submit for another device", true,
         [] { return for_another_device(submit(4, 0, true, 18, usb_setup_packet(0x80, 6, 0x0100, 0, 18))); }},
        {"an unlink for another device", true, [] { return for_another_device(unlink(5, 4)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = c.imported ? import_device() : connect_client();
        const unsigned enumerations = bench->usb_host()->enumerations();
        send_all(fd, c.message());
        // Nothing answers the bad message: the connection just ends.
        uint8_t byte;
        ssize_t got = -1;
        EXPECT_TRUE(run_until([&] { return (got = ::recv(fd, &byte, 1, 0)) >= 0; }, milliseconds(500)));
        EXPECT_EQ(got, 0) << "an answer came";
        ASSERT_TRUE(run_until([&] { return bench->usb_host()->state() == UsbHost::State::addressed; }, seconds(1)));
        // A client that imported lets go: the device is reset.
        EXPECT_EQ(bench->usb_host()->enumerations(), enumerations + (c.imported ? 1 : 0));
        const int next = connect_client();
        send_all(next, op(0x8005));
        const Bytes list = receive(next, 12);
        ASSERT_EQ(list.size(), 12u);
        EXPECT_EQ(be32(list, 8), 1u);
    }
}

// The client resetting the device as the Linux stub is asked to: the
// board's bus reset (its firmware takes the new address the enumeration
// after it gives), the configuration restored, the URBs pending flushed,
// and the answer once it is all done; the session goes on.
TEST_P(Usbip, APortResetResetsTheBoardAndTheSessionGoesOn) {
    constexpr uint32_t kDaddr = 0x40005C4C;
    const int fd = import_device();
    UsbHost& host = *bench->usb_host();
    send_all(fd, submit(1, 0, false, 0, usb_setup_packet(0x00, 9, 1, 0, 0)));
    ASSERT_EQ(receive(fd, 48).size(), 48u);
    send_all(fd, submit(2, 0, false, 0, usb_setup_packet(0x21, 0x22, 3, 0, 0)));
    ASSERT_EQ(receive(fd, 48).size(), 48u);
    send_all(fd, submit(3, 1, true, 16));
    ASSERT_EQ(receive(fd, 48 + 10).size(), 48u + 10) << "the serial state";
    send_all(fd, submit(4, 1, true, 16));  // stays pending: nothing more to say
    EXPECT_TRUE(receive(fd, 48, milliseconds(20)).empty());
    const unsigned enumerations = host.enumerations();
    const uint8_t address = host.address();
    ASSERT_EQ(bench->peek(kDaddr) & 0x7F, address);

    send_all(fd, submit(5, 0, false, 0, usb_setup_packet(0x23, 3, 4, 1, 0)));
    Bytes r = receive(fd, 2 * 48, seconds(1));
    ASSERT_EQ(r.size(), 2u * 48);
    EXPECT_EQ(be32(r, 4), 4u) << "the pending read ends first";
    EXPECT_EQ(static_cast<int32_t>(be32(r, 20)), -108) << "ESHUTDOWN";
    EXPECT_EQ(be32(r, 48 + 4), 5u);
    EXPECT_EQ(be32(r, 48 + 20), 0u) << "the reset's status";
    EXPECT_EQ(host.enumerations(), enumerations + 1);
    EXPECT_NE(host.address(), address);
    EXPECT_EQ(bench->peek(kDaddr) & 0x7F, host.address()) << "the firmware did not take the new address";
    EXPECT_EQ(host.configuration_value(), 1u) << "configured again";
    EXPECT_TRUE(server->attached());

    // Configured as before: the port opened again, a command's answer
    // comes on the bulk endpoint without a SET_CONFIGURATION first.
    send_all(fd, submit(6, 0, false, 0, usb_setup_packet(0x21, 0x22, 3, 0, 0)));
    ASSERT_EQ(receive(fd, 48).size(), 48u);
    bench->type("v\r");
    std::string got;
    for (uint32_t seqnum = 7; seqnum < 60 && got.find("hardware version") == std::string::npos; ++seqnum) {
        send_all(fd, submit(seqnum, 2, true, 128));
        r = receive(fd, 48, milliseconds(200));
        ASSERT_EQ(r.size(), 48u);
        ASSERT_EQ(be32(r, 20), 0u) << "status of read " << seqnum;
        const Bytes data = receive(fd, be32(r, 24));
        got.append(data.begin(), data.end());
    }
    EXPECT_NE(got.find("hardware version"), std::string::npos) << got;
}

TEST_P(Usbip, SubmitsBeyondThePendingCapFailAndTheRestStayUnlinkable) {
    UsbipServer::Limits limits;
    limits.pending_urbs = 4;
    start_server(limits);
    const int fd = import_device();
    send_all(fd, submit(1, 0, false, 0, usb_setup_packet(0x00, 9, 1, 0, 0)));
    ASSERT_EQ(receive(fd, 48).size(), 48u);
    // Six reads on the notification endpoint, which has nothing to say
    // while the port is closed: four wait, two fail at once.
    Bytes burst;
    for (uint32_t seqnum = 11; seqnum <= 16; ++seqnum) {
        const Bytes one = submit(seqnum, 1, true, 16);
        burst.insert(burst.end(), one.begin(), one.end());
    }
    send_all(fd, burst);
    Bytes r = receive(fd, 2 * 48);
    ASSERT_EQ(r.size(), 2u * 48);
    for (size_t at = 0; at < r.size(); at += 48) {
        EXPECT_EQ(be32(r, at), 3u);
        EXPECT_EQ(be32(r, at + 4), 15 + at / 48) << "the last two are refused";
        EXPECT_EQ(static_cast<int32_t>(be32(r, at + 20)), -12);
    }
    for (uint32_t victim = 11; victim <= 14; ++victim) {
        send_all(fd, unlink(100 + victim, victim));
        r = receive(fd, 48);
        ASSERT_EQ(r.size(), 48u);
        EXPECT_EQ(be32(r, 0), 4u);
        EXPECT_EQ(static_cast<int32_t>(be32(r, 20)), -104) << victim << " was pending";
    }
    send_all(fd, submit(20, 1, true, 16));
    EXPECT_TRUE(receive(fd, 48, milliseconds(50)).empty()) << "room again: it waits like the others did";
}

TEST_P(Usbip, IdleConnectionsTimeOutAndTheirNumberIsCapped) {
    UsbipServer::Limits limits;
    limits.connections = 3;
    limits.handshake_ms = 300;
    start_server(limits);
    std::vector<int> idle;
    for (int i = 0; i < 3; ++i) idle.push_back(connect_client());
    run_until([&] { return server->connections() == 3; }, milliseconds(100));
    const int over = connect_client();
    EXPECT_TRUE(closed_by_server(over)) << "a fourth connection is let in";
    uint8_t byte;
    for (int fd : idle)
        EXPECT_TRUE(run_wall(*this, [&] { return ::recv(fd, &byte, 1, 0) == 0; }, std::chrono::milliseconds(3000)))
            << "an idle connection stays";
    EXPECT_EQ(server->connections(), 0u);
    const int next = connect_client();
    send_all(next, op(0x8005));
    EXPECT_EQ(receive(next, 12).size(), 12u);
}

TEST_P(Usbip, AClientThatNeverReadsIsHeldToItsBoundAndDroppedOnceStalled) {
    UsbipServer::Limits limits;
    limits.stalled_ms = 500;
    start_server(limits);
    const int flooder = import_device();
    Bytes burst;
    for (uint32_t i = 0; i < 4096; ++i) {
        const Bytes one = unlink(1000 + i, i);
        burst.insert(burst.end(), one.begin(), one.end());
    }
    // Far more unlinks than the server keeps, none of the answers read,
    // until the sockets refuse more.
    size_t sent = 0, most = 0;
    size_t refused = 0;
    while (refused < 50 && sent < (64u << 20)) {
        const size_t n = send_some(flooder, burst);
        sent += n;
        refused = n == 0 ? refused + 1 : 0;
        server->poll(0);
        bench->run_for(milliseconds(1));
        server->flush();
        most = std::max(most, server->buffered_bytes());
    }
    // Per connection: the read-ahead and one read's worth, the replies
    // before reading stops and one message's answer, each at most doubled
    // by the buffers' growth.
    const size_t bound = 2 * (limits.input_bytes + 64 * 1024 + limits.output_bytes + 64 * 1024);
    EXPECT_LE(most, bound) << sent << " bytes sent";
    EXPECT_GT(sent, bound) << "the flood did not outgrow what the server may hold";
    // A new client is answered at once all the same.
    const auto asked = WallClock::now();
    const int next = connect_client();
    send_all(next, op(0x8005));
    EXPECT_EQ(receive(next, 12).size(), 12u);
    EXPECT_LT(WallClock::now() - asked, std::chrono::seconds(1));
    EXPECT_TRUE(run_wall(*this, [&] { return !server->attached(); }, std::chrono::milliseconds(5000)))
        << "the stalled client keeps the device";
}

// One attached client like cdc-acm with the port open, reads kept
// submitted, and its own flood of unlinks for URBs that are long gone.
class Session {
public:
    explicit Session(int fd) : fd_(fd) {}
    void send(const Bytes& b) {
        size_t at = 0;
        while (at < b.size()) {
            const ssize_t n = ::send(fd_, b.data() + at, b.size() - at, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            at += static_cast<size_t>(n);
        }
    }
    uint32_t control_out(const std::array<uint8_t, 8>& setup) {
        const uint32_t seqnum = next_++;
        sent_submits_.insert(seqnum);
        send(Usbip::submit(seqnum, 0, false, 0, setup));
        return seqnum;
    }
    void keep_reading(unsigned reads) {
        if (!notification_) {
            const uint32_t seqnum = next_++;
            sent_submits_.insert(seqnum);
            send(Usbip::submit(seqnum, 1, true, 16, {}));
            notification_ = true;
        }
        while (reads_ < reads) {
            const uint32_t seqnum = next_++;
            sent_submits_.insert(seqnum);
            send(Usbip::submit(seqnum, 2, true, 128, {}));
            ++reads_;
        }
    }
    void flood_unlinks(unsigned count) {
        Bytes b;
        for (unsigned i = 0; i < count; ++i) {
            const uint32_t seqnum = next_++;
            sent_unlinks_.insert(seqnum);
            const Bytes one = Usbip::unlink(seqnum, 0x80000000u + seqnum);
            b.insert(b.end(), one.begin(), one.end());
        }
        send(b);
    }
    // Takes what arrived; checks every answer against what was asked.
    void pump() {
        uint8_t buffer[65536];
        ssize_t n;
        while ((n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) in_.insert(in_.end(), buffer, buffer + n);
        if (n == 0) closed = true;
        size_t at = 0;
        while (in_.size() - at >= 48) {
            const uint32_t command = be32(in_, at), seqnum = be32(in_, at + 4);
            const size_t data = command == 3 && be32(in_, at + 12) == 1 ? be32(in_, at + 24) : 0;
            if (in_.size() - at < 48 + data) break;
            if (command == 3) {
                EXPECT_EQ(sent_submits_.erase(seqnum), 1u) << "RET_SUBMIT for seqnum " << seqnum;
                EXPECT_EQ(be32(in_, at + 20), 0u) << "status of " << seqnum;
                if (be32(in_, at + 16) == 2) {
                    received.append(reinterpret_cast<const char*>(&in_[at + 48]), data);
                    --reads_;
                } else if (be32(in_, at + 16) == 1) {
                    notification_ = false;
                }
                ++answered;
            } else if (command == 4) {
                EXPECT_EQ(sent_unlinks_.erase(seqnum), 1u) << "RET_UNLINK for seqnum " << seqnum;
                EXPECT_EQ(be32(in_, at + 20), 0u) << "an unlink of nothing cancelled something";
                ++unlinks_answered;
            } else {
                ADD_FAILURE() << "command " << command;
            }
            at += 48 + data;
        }
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(at));
    }
    bool answered_control(uint32_t seqnum) const { return sent_submits_.count(seqnum) == 0; }

    std::string received;
    size_t answered = 0, unlinks_answered = 0;
    bool closed = false;

private:
    int fd_;
    Bytes in_;
    uint32_t next_ = 1;
    unsigned reads_ = 0;
    bool notification_ = false;
    std::set<uint32_t> sent_submits_, sent_unlinks_;
};

TEST_P(Usbip, AnAttachedSessionLosesNothingWhileOtherClientsAbuseTheServer) {
    const int fd = import_device();
    Session session(fd);
    auto step = [&] {
        server->poll(0);
        bench->run_for(milliseconds(1));
        server->flush();
        session.pump();
    };
    const uint32_t configure = session.control_out(usb_setup_packet(0x00, 9, 1, 0, 0));
    const uint32_t open = session.control_out(usb_setup_packet(0x21, 0x22, 3, 0, 0));
    session.keep_reading(16);
    for (int i = 0; i < 300 && !(session.answered_control(configure) && session.answered_control(open)); ++i) {
        step();
        session.keep_reading(16);
    }
    ASSERT_TRUE(session.answered_control(open));
    // Whatever was waiting before the port opened comes first; from a quiet
    // console on, the USB stream must be the UART's, byte for byte.
    for (int i = 0; i < 200; ++i) {
        step();
        session.keep_reading(16);
    }
    const size_t usb_from = session.received.size(), uart_from = bench->uart_console().size();

    struct Waiting {
        int fd;
        WallClock::time_point asked;
        Bytes got;
    };
    std::vector<Waiting> lists;
    std::mt19937 random(25);
    size_t most_buffered = 0, lists_answered = 0;
    auto slowest = WallClock::duration::zero();
    const char* const commands[] = {"help\r", "v\r", "help\r", "i\r", "help\r", "v\r"};
    for (int round = 0; round < 600; ++round) {
        if (round % 100 == 0) bench->type(commands[round / 100]);
        switch (round % 6) {
            case 0: {  // a device list, answered within a second
                const int c = connect_client();
                send_all(c, op(0x8005));
                lists.push_back({c, WallClock::now(), {}});
                break;
            }
            case 1: {  // garbage
                const int c = connect_client();
                Bytes junk(1 + random() % 3000);
                for (auto& b : junk) b = static_cast<uint8_t>(random());
                send_some(c, junk);
                break;
            }
            case 2: {  // half an import, then a reset instead of a goodbye
                const int c = connect_client();
                Bytes half = op(0x8003, "1-1");
                half.resize(20);
                send_some(c, half);
                const linger abrupt{1, 0};
                ::setsockopt(c, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
                ::close(c);
                std::erase(sockets, c);
                break;
            }
            case 3:  // an import of a device that is taken
                send_all(connect_client(), op(0x8003, "1-1"));
                break;
            case 4:  // the session's own flood of unlinks
                session.flood_unlinks(200);
                break;
            default:  // a client that says nothing, and one that leaves at once
                connect_client();
                ::close(sockets.back());
                sockets.pop_back();
                break;
        }
        step();
        session.keep_reading(16);
        most_buffered = std::max(most_buffered, server->buffered_bytes());
        for (auto l = lists.begin(); l != lists.end();) {
            uint8_t buffer[512];
            const ssize_t n = ::recv(l->fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) l->got.insert(l->got.end(), buffer, buffer + n);
            const auto waited = WallClock::now() - l->asked;
            if (l->got.size() >= 12) {
                slowest = std::max(slowest, waited);
                ++lists_answered;
                l = lists.erase(l);
            } else {
                ASSERT_LT(waited, std::chrono::seconds(1)) << "a device list unanswered in round " << round;
                ++l;
            }
        }
        // The server keeps its connection cap: the abusers' sockets are
        // let go of here as a client would.
        if (sockets.size() > 8) {
            ::close(sockets[1]);
            sockets.erase(sockets.begin() + 1);
        }
    }
    ASSERT_TRUE(bench->run_until_quiet(milliseconds(50), seconds(2)));
    for (int i = 0; i < 100; ++i) step();
    EXPECT_FALSE(session.closed);
    EXPECT_TRUE(server->attached());
    const std::string uart = bench->uart_console().substr(uart_from);
    EXPECT_NE(uart.find("help"), std::string::npos) << "the commands were not typed";
    EXPECT_EQ(session.received.substr(usb_from), uart);
    EXPECT_EQ(session.unlinks_answered, 100u * 200u);
    EXPECT_GE(lists_answered, 99u);
    EXPECT_LE(most_buffered, size_t(4) << 20) << "what the server held at most";
    std::printf("lists answered: %zu, the slowest in %.1f ms; the server held at most %zu bytes\n", lists_answered,
                std::chrono::duration<double, std::milli>(slowest).count(), most_buffered);
}

// A reader held up for half a second while the console streams, as
// cdc-acm stops reading while its tty is throttled (the program that reads
// it not taking its input): the reads it had submitted are filled, and
// then the board waits for it. The USB stream is the UART's byte for byte.
TEST_P(Usbip, AReaderHeldUpForAWhileLosesNothing) {
    const int fd = import_device();
    Session session(fd);
    auto step = [&](bool reading) {
        server->poll(0);
        bench->run_for(milliseconds(1));
        server->flush();
        session.pump();
        if (reading) session.keep_reading(16);
    };
    const uint32_t open = (session.control_out(usb_setup_packet(0x00, 9, 1, 0, 0)),
                           session.control_out(usb_setup_packet(0x21, 0x22, 3, 0, 0)));
    session.keep_reading(16);
    for (int i = 0; i < 300 && !session.answered_control(open); ++i) step(true);
    ASSERT_TRUE(session.answered_control(open));
    // From a quiet console on.
    for (int i = 0; i < 200; ++i) step(true);
    const size_t usb_from = session.received.size(), uart_from = bench->uart_console().size();
    std::string typed;
    for (int i = 0; i < 10; ++i) typed += "help\r";
    bench->type(typed);
    // 6.7 KB at the UART's 921600 baud: 73 ms. Read for 10 ms, held up for
    // 500 ms, then read on until the UART has long finished.
    for (int ms = 0; ms < 10; ++ms) step(true);
    for (int ms = 0; ms < 500; ++ms) step(false);
    auto caught_up = [&] {
        return !bench->typing() && session.received.size() - usb_from >= bench->uart_console().size() - uart_from;
    };
    for (int ms = 0; ms < 3000 && !(ms > 1000 && caught_up()); ++ms) step(true);
    const std::string uart = bench->uart_console().substr(uart_from);
    EXPECT_GT(uart.size(), 6000u) << "the commands were not answered";
    EXPECT_EQ(session.received.substr(usb_from), uart);
    EXPECT_FALSE(session.closed);
}

template <typename F>
bool run_wall(Usbip& t, F done, std::chrono::milliseconds limit) {
    const auto end = WallClock::now() + limit;
    while (!done()) {
        if (WallClock::now() >= end) return false;
        t.step_once();
    }
    return true;
}

WIRROW_SCENARIO_ON_BOTH_BUILDS(Usbip);

}  // namespace
