// The USB/IP server as a client on the loopback sees it, with the real
// firmware behind it: the device list, the import and its refusals, URBs
// submitted and unlinked, and the board leaving the bus. The Linux guest
// test is the outside judge; this one is the quick look at the protocol.
// On both builds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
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

// Client, server and board share one thread: the server is polled and simulated time advances only
// inside run_until(). A wait that bypasses it would leave the server no chance to answer.
class Usbip : public scenario::Scenario {
protected:
    void SetUp() override {
        Bench::Options options;
        options.firmware = firmware();
        options.usb_host = true;
        // The host stops at the addressed state, which SetUp() waits for; tests that need a
        // configured device send SET_CONFIGURATION themselves, as a URB.
        options.usb.configure = false;
        bench = std::make_unique<Bench>(options);
        // Port 0 leaves the choice of a free port to the system; connect_client() asks the server
        // which one it got.
        server = std::make_unique<UsbipServer>(*bench->usb_host(), UsbipServer::Options{"127.0.0.1", 0});
        ASSERT_TRUE(run_until([&] { return bench->usb_host()->state() == UsbHost::State::addressed; }, seconds(1)));
    }
    void TearDown() override {
        for (int fd : sockets) ::close(fd);
    }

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
        // The connect still blocks, but needs no poll of the server: the kernel completes it from
        // the listen queue. Only afterwards is the socket made non-blocking, since a blocking
        // recv() would stop the loop that drives the server.
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        sockets.push_back(fd);
        return fd;
    }
    void send_all(int fd, const Bytes& b) { ASSERT_EQ(::send(fd, b.data(), b.size(), 0), ssize_t(b.size())); }
    // The next `n` bytes from the server; fewer if it closed or time ran out.
    Bytes receive(int fd, size_t n, Time timeout = milliseconds(500)) {
        Bytes got;
        run_until(
            [&] {
                uint8_t buffer[4096];
                // Never asks for more than is still missing, so bytes of a following part stay in
                // the socket. That lets a caller take a 48-byte header first and then the payload
                // whose length it gives.
                const ssize_t r = ::recv(fd, buffer, std::min(sizeof buffer, n - got.size()), 0);
                if (r > 0) got.insert(got.end(), buffer, buffer + r);
                if (r < 0) {
                    pollfd readable{fd, POLLIN, 0};
                    ::poll(&readable, 1, 1);
                }
                // A recv() of 0 means the server closed the connection, so what has arrived by
                // then is returned. A negative result only means nothing is there yet.
                return got.size() >= n || r == 0;
            },
            timeout);
        return got;
    }
    // Unread bytes before the close are discarded, one per step; only the end of the stream counts
    // as closed.
    bool closed_by_server(int fd) {
        return run_until([&] { uint8_t b; return ::recv(fd, &b, 1, 0) == 0; }, milliseconds(500));
    }

    // An 8-byte header: version 0x0111, the code, and a zero status. The import request, 0x8003,
    // adds the bus id padded with zeros to 32 bytes, 40 in all; the list request, 0x8005, is the
    // header alone.
    static Bytes op(uint16_t code, const std::string& busid = "") {
        Bytes b = {0x01, 0x11, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code), 0, 0, 0, 0};
        if (code == 0x8003) {
            for (size_t i = 0; i < 32; ++i) b.push_back(i < busid.size() ? static_cast<uint8_t>(busid[i]) : 0);
        }
        return b;
    }
    // Ten 32-bit words and the 8 setup bytes make the fixed 48-byte header; OUT data would follow
    // it. The setup bytes stay zero for endpoints other than 0, as the header's size doesn't
    // change.
    static Bytes submit(uint32_t seqnum, uint32_t ep, bool in, uint32_t length, const std::array<uint8_t, 8>& setup = {},
                        const Bytes& data = {}) {
        Bytes b;
        for (uint32_t v : {1u, seqnum, 0x00010002u, in ? 1u : 0u, ep, 0u, length, 0u, 0u, 0u}) put32(b, v);
        b.insert(b.end(), setup.begin(), setup.end());
        b.insert(b.end(), data.begin(), data.end());
        return b;
    }
    int import_device() {
        const int fd = connect_client();
        send_all(fd, op(0x8003, "1-1"));
        const Bytes reply = receive(fd, 8 + 312);
        EXPECT_EQ(reply.size(), 8u + 312u);
        // A refusal is the 8-byte header alone, with a nonzero status at offset 4. The size is
        // tested again because EXPECT_EQ above doesn't stop the function.
        if (reply.size() >= 8) EXPECT_EQ(be32(reply, 4), 0u) << "import refused";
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
    // 64 bytes were asked for, but the reply carries just the 18 the descriptor has, after its
    // 48-byte header.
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
    // How much the shell has written isn't known beforehand, so the header is read alone and its
    // actual length, at offset 24, says how much follows.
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
        // Nothing within 50 simulated ms: this read is pending. Leaving here skips the increment,
        // so `seqnum` still names it for the unlink.
        if (r.empty()) break;
        ASSERT_EQ(r.size(), 48u);
        receive(fd, be32(r, 24));
    }
    Bytes unlink;
    // Command 2 with its own sequence number, 100, which the reads can't reach as they stop below
    // 40. The last word names the URB to cancel. The reply echoes 100, not the cancelled number.
    for (uint32_t v : {2u, 100u, 0u, 0u, 2u, seqnum}) put32(unlink, v);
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

WIRROW_SCENARIO_ON_BOTH_BUILDS(Usbip);

}  // namespace
