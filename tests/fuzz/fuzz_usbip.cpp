// The USB/IP server's message stream from a client on the loopback, with
// the firmware behind it. Properties: every answer is to a request that was
// sent before the first one for another device than the one imported (a
// RET_SUBMIT only for a submitted seqnum, no more often than it was
// submitted; a RET_UNLINK only for an unlink's seqnum), a port reset is
// answered with status 0, answers are well formed, and afterwards the
// server still lists the device to a new client.
//
// Input: the first byte says whether the harness imports the device first
// (odd) or the stream starts from nothing (even); the rest is sent as it is,
// but for the devid of each URB message up to the first that names another
// device: the input calls the imported device 0x00010002 whatever number
// it has now (it changes as the device is reset).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "fuzz_bench.h"
#include "sim/host/usbip_server.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::unique_ptr<sim::Bench> bench;
std::unique_ptr<sim::UsbipServer> server;
unsigned used = 0;

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
// The devid the input gives the imported device (bus 1, device 2).
constexpr uint32_t kSeedDevid = 0x00010002;

void step() {
    server->poll(0);
    bench->run_for(sim::milliseconds(1));
    server->flush();
}

// The device free and on the bus again (a client that lets go resets it).
bool device_on_bus() {
    for (unsigned i = 0; i < 2000; ++i) {
        if (bench->usb_host()->state() == sim::UsbHost::State::addressed && !server->attached()) return true;
        step();
    }
    return false;
}

int connect_client() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server->port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

// Steps until `n` bytes have come or the server has closed; what came.
Bytes exchange(int fd, const Bytes& out, size_t n, unsigned steps) {
    Bytes in;
    size_t sent = 0;
    for (unsigned i = 0; i < steps && in.size() < n; ++i) {
        if (sent < out.size()) {
            const ssize_t w = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (w > 0) sent += static_cast<size_t>(w);
        }
        step();
        uint8_t buffer[65536];
        ssize_t r;
        while ((r = ::recv(fd, buffer, sizeof buffer, 0)) > 0) in.insert(in.end(), buffer, buffer + r);
        if (r == 0) break;
    }
    return in;
}

const uint8_t kImport[40] = {0x01, 0x11, 0x80, 0x03, 0, 0, 0, 0, '1', '-', '1'};
const uint8_t kList[8] = {0x01, 0x11, 0x80, 0x05, 0, 0, 0, 0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 8192) return -1;
    fuzz::bench_for_input(bench, used, 1000, [] {
        server.reset();
        sim::Bench::Options options;
        options.usb_host = true;
        options.usb.configure = false;
        options.keep_history = false;
        auto made = fuzz::boot(options);
        server = std::make_unique<sim::UsbipServer>(*made->usb_host(), sim::UsbipServer::Options{"127.0.0.1", 0});
        return made;
    });
    if (!device_on_bus()) __builtin_trap();
    const bool import = data[0] & 1;
    Bytes stream(data + 1, data + size);
    const int fd = connect_client();
    size_t at = 0;
    Bytes in;
    // What the stream asks, read as the server reads it.
    std::map<uint32_t, unsigned> submits;  // a seqnum may come again once answered
    std::map<uint32_t, unsigned> others;   // those of them that are no port reset
    std::set<uint32_t> unlinks;
    if (import) {
        in = exchange(fd, Bytes(kImport, kImport + sizeof kImport), 8 + 312, 50);
        if (in.size() != 8 + 312 || be32(&in[4]) != 0) __builtin_trap();  // refused while free
        at = in.size();
        // The device's number changes as it is reset: in the input, the
        // imported device is kSeedDevid, and so are the seeds' messages.
        const uint32_t devid = be32(&in[8 + 288]) << 16 | be32(&in[8 + 292]);
        // SET_FEATURE(PORT_RESET) to the hub port.
        static const uint8_t kPortReset[] = {0x23, 3, 4, 0};
        for (size_t p = 0; p + 48 <= stream.size();) {
            const uint32_t command = be32(&stream[p]);
            const uint32_t given = be32(&stream[p + 8]);
            put32(&stream[p + 8], given ^ kSeedDevid ^ devid);
            // The server reads no further than a message for another device.
            if (given != kSeedDevid) break;
            if (command == 1) {
                ++submits[be32(&stream[p + 4])];
                const uint32_t packets = be32(&stream[p + 32]);  // not 0 or -1: taken for isochronous
                if (be32(&stream[p + 16]) != 0 || std::memcmp(&stream[p + 40], kPortReset, 4) != 0 ||
                    (packets != 0 && packets != 0xFFFFFFFFu))
                    ++others[be32(&stream[p + 4])];
                p += 48 + (be32(&stream[p + 12]) != 0 ? 0 : be32(&stream[p + 24]));
            } else if (command == 2) {
                unlinks.insert(be32(&stream[p + 4]));
                p += 48;
            } else {
                break;
            }
        }
    }
    const Bytes more = exchange(fd, stream, SIZE_MAX, 30);
    in.insert(in.end(), more.begin(), more.end());
    ::close(fd);
    if (import) {
        while (at + 48 <= in.size()) {
            const uint32_t command = be32(&in[at]), seqnum = be32(&in[at + 4]);
            if (command == 3) {
                if (submits[seqnum]-- == 0) __builtin_trap();
                if (others[seqnum] == 0 && be32(&in[at + 20]) != 0) __builtin_trap();  // a port reset failed
                const uint32_t actual = be32(&in[at + 24]);
                at += 48 + (be32(&in[at + 12]) != 0 ? actual : 0);
            } else if (command == 4) {
                if (!unlinks.count(seqnum)) __builtin_trap();
                at += 48;
            } else {
                __builtin_trap();  // an answer of no kind
            }
        }
        // A piece of an answer may be left: time ran out while it was on
        // its way.
    }
    // The device back on the bus (a client that let go resets it) and
    // listed to the next client.
    if (!device_on_bus()) __builtin_trap();
    const int next = connect_client();
    const Bytes list = exchange(next, Bytes(kList, kList + sizeof kList), 12, 50);
    ::close(next);
    if (list.size() < 12 || be32(&list[0]) != 0x01110005u || be32(&list[8]) != 1) __builtin_trap();
    return 0;
}
