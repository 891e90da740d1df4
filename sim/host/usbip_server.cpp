#include "sim/host/usbip_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

namespace sim {

namespace {

constexpr uint16_t kVersion = 0x0111;
constexpr uint16_t kOpReqDevlist = 0x8005, kOpRepDevlist = 0x0005;
constexpr uint16_t kOpReqImport = 0x8003, kOpRepImport = 0x0003;
constexpr uint32_t kCmdSubmit = 1, kCmdUnlink = 2, kRetSubmit = 3, kRetUnlink = 4;
constexpr size_t kOpHeader = 8, kBusIdSize = 32, kUrbHeader = 48, kDeviceRecord = 312;
constexpr uint32_t kBusNumber = 1;
constexpr uint32_t kSpeedFull = 2;
// Linux's URB flags as the client sends them.
constexpr uint32_t kShortNotOk = 0x0001, kZeroPacket = 0x0040;
// Negative errno values of URB status.
constexpr int32_t kEpipe = -32, kEproto = -71, kEshutdown = -108, kEconnreset = -104, kEremoteio = -121,
                  kEinval = -22, kEnomem = -12;
// What one poll reads from one connection at most, so that a flood cannot
// keep the board waiting.
constexpr size_t kReadBudget = 64 * 1024;

// Fields are big-endian on the wire. The casts come before the shifts because a byte promotes to
// int, and a value of 0x80 or more shifted by 24 would not fit in one.
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
// Fills exactly `size` bytes: shorter text is padded with zeros, longer text is cut. Text that
// fills the field therefore has no terminator.
void put_text(std::vector<uint8_t>& out, const std::string& text, size_t size) {
    for (size_t i = 0; i < size; ++i) out.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
}

// Gives the client the errno that Linux drivers expect in an URB's status. The return after the
// switch covers a value outside the enumeration.
int32_t urb_status(UsbTransferStatus status) {
    switch (status) {
        case UsbTransferStatus::ok: return 0;
        case UsbTransferStatus::stalled: return kEpipe;
        case UsbTransferStatus::no_response: return kEproto;
        case UsbTransferStatus::disconnected: return kEshutdown;
    }
    return kEproto;
}

using Clock = std::chrono::steady_clock;

// Bytes taken from the front and added at the back, each byte moved a
// bounded number of times: the front is an offset, and the bytes before it
// are dropped only once they are at least half of the whole.
class ByteQueue {
public:
    size_t size() const { return bytes_.size() - start_; }
    bool empty() const { return size() == 0; }
    const uint8_t* data() const { return bytes_.data() + start_; }
    void consume(size_t n) {
        start_ += n;
        if (start_ == bytes_.size()) {
            bytes_.clear();
            start_ = 0;
        } else if (start_ >= 4096 && start_ * 2 >= bytes_.size()) {
            bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(start_));
            start_ = 0;
        }
    }
    // Where new bytes go.
    std::vector<uint8_t>& back() { return bytes_; }
    size_t held() const { return bytes_.capacity(); }

private:
    std::vector<uint8_t> bytes_;
    size_t start_ = 0;
};

}  // namespace

struct UsbipServer::Impl {
    Impl(UsbHost& h, Options o) : host(h), options(std::move(o)), limits(options.limits) {}

    struct Connection {
        int fd = -1;
        ByteQueue in, out;
        bool imported = false;
        uint32_t devid = 0;     // the device's, as the import answered it
        bool closing = false;   // close once `out` is sent
        Clock::time_point opened, last_sent;
        // seqnum -> the host's URB id (0 until submit() has returned).
        std::map<uint32_t, uint64_t> pending;
        // Port resets asked for and not yet answered, each its request's
        // header.
        std::vector<std::array<uint8_t, 48>> resets;
        // The bus reset and the enumeration after it are under way: the
        // device away from the bus meanwhile is the reset, not an unplugging.
        bool resetting = false;
        uint8_t configuration = 0;  // to restore after the reset
        bool restore_sent = false;  // its SET_CONFIGURATION
        bool restoring = false;     // and not yet answered
    };

    UsbHost& host;
    Options options;
    const Limits& limits;
    int listener = -1;
    uint16_t bound_port = 0;
    std::vector<std::shared_ptr<Connection>> connections;
    // The connection that has imported the device. While it is set, further imports are refused
    // and the device list is empty.
    std::weak_ptr<Connection> importer;

    // The two states in which enumeration has finished, so the address and descriptors are there
    // to report. Which one is reached depends on the host's `configure` option.
    bool device_present() const {
        const UsbHost::State s = host.state();
        return s == UsbHost::State::addressed || s == UsbHost::State::configured;
    }

    void listen_on() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (listener < 0) throw std::runtime_error(std::string("USB/IP socket: ") + std::strerror(errno));
        const int yes = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(options.port);
        if (::inet_pton(AF_INET, options.bind.c_str(), &address.sin_addr) != 1)
            throw std::runtime_error("USB/IP: not an IPv4 address: " + options.bind);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0)
            throw std::runtime_error("USB/IP: cannot listen on " + options.bind + ":" + std::to_string(options.port) +
                                     ": " + std::strerror(errno));
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        bound_port = ntohs(address.sin_port);
    }

    // --- the device as the operations describe it -----------------------

    std::vector<uint8_t> device_record() const {
        // Builds the 312-byte record shared by the list and import replies: 256 + 32 of text,
        // three 32-bit words, three 16-bit words and six single bytes. The order is fixed by the
        // protocol.
        const std::vector<uint8_t>& d = host.device_descriptor();
        const std::vector<uint8_t>& c = host.configuration_descriptor();
        // Reads 0 past the end, so a short descriptor still gives a record of full length.
        auto desc = [&](size_t at) -> uint8_t { return at < d.size() ? d[at] : 0; };
        std::vector<uint8_t> r;
        put_text(r, std::string("/sys/devices/platform/wirrow-sim/usb1/") + kBusId, 256);
        put_text(r, kBusId, kBusIdSize);
        put32(r, kBusNumber);
        put32(r, host.address());
        put32(r, kSpeedFull);
        // Descriptors are little-endian and the record big-endian: bytes 0x34 0x12 combine to
        // 0x1234 and go out as 0x12 0x34.
        put16(r, static_cast<uint16_t>(desc(8) | desc(9) << 8));    // idVendor
        put16(r, static_cast<uint16_t>(desc(10) | desc(11) << 8));  // idProduct
        put16(r, static_cast<uint16_t>(desc(12) | desc(13) << 8));  // bcdDevice
        // Device class, subclass and protocol, then the active configuration, the number of
        // configurations and, from the configuration descriptor, the number of interfaces.
        r.push_back(desc(4));
        r.push_back(desc(5));
        r.push_back(desc(6));
        r.push_back(host.configuration_value());
        r.push_back(desc(17));
        r.push_back(c.size() > 4 ? c[4] : 0);
        return r;
    }

    // Class, subclass and protocol of each interface (first alternate setting).
    std::vector<uint8_t> interface_records() const {
        const std::vector<uint8_t>& c = host.configuration_descriptor();
        std::vector<uint8_t> r;
        // Steps from descriptor to descriptor by the length in the first byte. An interface
        // descriptor has 9 bytes, so `at + 8` has to lie inside the data before its fields are
        // read; a length of 0 ends the walk, which would otherwise never advance. The fourth byte
        // of each record is padding.
        for (size_t at = 0; at + 8 < c.size() && c[at] != 0; at += c[at])
            if (c[at + 1] == 4 && c[at + 3] == 0) r.insert(r.end(), {c[at + 5], c[at + 6], c[at + 7], 0});
        return r;
    }

    static void op_header(std::vector<uint8_t>& out, uint16_t code, uint32_t status) {
        put16(out, kVersion);
        put16(out, code);
        put32(out, status);
    }

    // --- requests ---------------------------------------------------------

    // The size of the message at the front of `c.in` once its header is in
    // (until then, the header's); 0 for one that is not acceptable.
    size_t message_size(const Connection& c) const {
        const uint8_t* h = c.in.data();
        if (c.imported) {
            if (c.in.size() < kUrbHeader) return kUrbHeader;
            const uint32_t command = get32(h);
            if (command == kCmdUnlink) return kUrbHeader;
            if (command != kCmdSubmit) return 0;
            const uint32_t length = get32(h + 24);
            if (length > limits.transfer_bytes) return 0;
            return kUrbHeader + (get32(h + 12) != 0 ? 0 : length);
        }
        if (c.in.size() < kOpHeader) return kOpHeader;
        if (get16(h) != kVersion) return 0;
        const uint16_t code = get16(h + 2);
        if (code == kOpReqDevlist) return kOpHeader;
        if (code == kOpReqImport) return kOpHeader + kBusIdSize;
        return 0;
    }

    // Handles whole messages at the front of `c.in` while the client takes
    // its replies; false to close.
    bool handle(const std::shared_ptr<Connection>& c) {
        while (c->fd >= 0 && !c->closing && c->out.size() < limits.output_bytes) {
            const size_t size = message_size(*c);
            if (size == 0) return false;
            if (c->in.size() < size) return true;
            const uint8_t* h = c->in.data();
            if (c->imported) {
                // As the Linux stub: a URB for a device other than the one
                // imported is an error on the connection, which ends it
                // (and resets the device) without an answer.
                if (get32(h + 8) != c->devid) return false;
                if (get32(h) == kCmdSubmit) {
                    if (!submit(c, h, std::vector<uint8_t>(h + kUrbHeader, h + size))) return false;
                } else {
                    unlink(*c, h);
                }
            } else if (get16(h + 2) == kOpReqDevlist) {
                std::vector<uint8_t>& out = c->out.back();
                const bool listed = device_present() && importer.expired();
                op_header(out, kOpRepDevlist, 0);
                put32(out, listed ? 1 : 0);
                if (listed) {
                    const std::vector<uint8_t> record = device_record();
                    out.insert(out.end(), record.begin(), record.end());
                    const std::vector<uint8_t> interfaces = interface_records();
                    out.insert(out.end(), interfaces.begin(), interfaces.end());
                }
                c->closing = true;
            } else {
                const char* busid = reinterpret_cast<const char*>(h + kOpHeader);
                const bool available = std::string(busid, strnlen(busid, kBusIdSize)) == kBusId &&
                                       device_present() && importer.expired();
                op_header(c->out.back(), kOpRepImport, available ? 0 : 1);
                if (available) {
                    const std::vector<uint8_t> record = device_record();
                    c->out.back().insert(c->out.back().end(), record.begin(), record.end());
                    c->imported = true;
                    c->devid = kBusNumber << 16 | host.address();
                    importer = c;
                } else {
                    c->closing = true;
                }
            }
            c->in.consume(size);
        }
        return true;
    }

    void ret_submit(Connection& c, uint32_t seqnum, const uint8_t* request_header, int32_t status,
                    const std::vector<uint8_t>& data, uint32_t actual) {
        std::vector<uint8_t>& out = c.out.back();
        put32(out, kRetSubmit);
        put32(out, seqnum);
        put32(out, get32(request_header + 8));
        put32(out, get32(request_header + 12));
        put32(out, get32(request_header + 16));
        put32(out, static_cast<uint32_t>(status));
        put32(out, actual);
        put32(out, 0);  // start_frame
        put32(out, 0);  // number_of_packets
        put32(out, 0);  // error_count
        for (int i = 0; i < 8; ++i) out.push_back(0);
        out.insert(out.end(), data.begin(), data.end());
    }

    // False for a submit that breaks the protocol: a seqnum still pending.
    bool submit(const std::shared_ptr<Connection>& c, const uint8_t* h, std::vector<uint8_t> data) {
        const uint32_t seqnum = get32(h + 4);
        const bool in = get32(h + 12) != 0;
        const uint8_t ep = static_cast<uint8_t>(get32(h + 16) & 0x0F);
        const uint32_t flags = get32(h + 20);
        const uint32_t length = get32(h + 24);
        const uint32_t packets = get32(h + 32);
        std::array<uint8_t, 48> header{};
        std::memcpy(header.data(), h, kUrbHeader);
        if (c->pending.count(seqnum) != 0 || waiting_reset(*c, seqnum)) return false;
        if (packets != 0 && packets != 0xFFFFFFFFu) {
            ret_submit(*c, seqnum, header.data(), kEinval, {}, 0);  // isochronous
            return true;
        }
        if (c->pending.size() >= limits.pending_urbs) {
            ret_submit(*c, seqnum, header.data(), kEnomem, {}, 0);
            return true;
        }
        UsbUrb urb;
        urb.endpoint = static_cast<uint8_t>(ep | (in ? 0x80 : 0));
        urb.length = length;
        urb.data = std::move(data);
        urb.zero_packet = (flags & kZeroPacket) != 0;
        if (ep == 0) {
            urb.type = UsbmonTransfer::control;
            std::memcpy(urb.setup.data(), h + 40, 8);
            // The client's host controller driver keeps the address to itself.
            if (urb.setup[0] == 0x00 && urb.setup[1] == 5) {
                ret_submit(*c, seqnum, header.data(), 0, {}, 0);
                return true;
            }
            // SET_FEATURE(PORT_RESET) to the hub port: the client resetting
            // the device, which the Linux stub does itself
            // (usb_reset_device: a bus reset, the enumeration, the
            // configuration restored) and answers with status 0.
            if (urb.setup[0] == 0x23 && urb.setup[1] == 3 && urb.setup[2] == 4 && urb.setup[3] == 0) {
                port_reset(*c, header);
                return true;
            }
        }
        c->pending[seqnum] = 0;
        std::weak_ptr<Connection> weak = c;
        const uint64_t id = host.submit(std::move(urb), [this, weak, seqnum, header, in, length,
                                                         flags](const UsbUrbResult& r) {
            const std::shared_ptr<Connection> conn = weak.lock();
            if (!conn || conn->fd < 0 || !conn->pending.erase(seqnum)) return;
            int32_t status = urb_status(r.status);
            if (status == 0 && in && (flags & kShortNotOk) && r.actual < length) status = kEremoteio;
            const std::vector<uint8_t> none;
            ret_submit(*conn, seqnum, header.data(), status, in ? r.data : none,
                       in ? static_cast<uint32_t>(r.data.size()) : r.actual);
        });
        if (auto p = c->pending.find(seqnum); p != c->pending.end()) p->second = id;
        return true;
    }

    static bool waiting_reset(const Connection& c, uint32_t seqnum) {
        for (const auto& header : c.resets)
            if (get32(header.data() + 4) == seqnum) return true;
        return false;
    }

    void port_reset(Connection& c, const std::array<uint8_t, 48>& header) {
        c.resets.push_back(header);
        if (c.resetting) return;  // the reset under way answers it too
        c.resetting = true;
        c.restore_sent = false;
        c.configuration = host.configuration_value();
        // The URBs pending end as the device's endpoints are flushed
        // (-ESHUTDOWN), their answers sent as they come.
        host.reset_device();
    }

    // Once the device is back from a port reset, in its configuration
    // again, the resets asked for are answered; false when it did not come
    // back (then the client sees it unplugged).
    bool port_reset_done(const std::shared_ptr<Connection>& c) {
        const UsbHost::State s = host.state();
        if (s == UsbHost::State::failed || s == UsbHost::State::detached) return false;
        if (!device_present()) return true;  // still on its way
        if (c->configuration != 0 && !c->restore_sent) {
            c->restore_sent = c->restoring = true;
            std::weak_ptr<Connection> weak = c;
            host.control(usb_setup_packet(0x00, 9, c->configuration, 0, 0), {}, [weak](const UsbControlResult&) {
                if (auto conn = weak.lock()) conn->restoring = false;
            });
            return true;
        }
        if (c->restoring) return true;
        c->resetting = false;
        std::vector<std::array<uint8_t, 48>> answered;
        answered.swap(c->resets);
        for (const auto& header : answered) ret_submit(*c, get32(header.data() + 4), header.data(), 0, {}, 0);
        return true;
    }

    void unlink(Connection& c, const uint8_t* h) {
        const uint32_t seqnum = get32(h + 4);
        const uint32_t victim = get32(h + 20);
        int32_t status = 0;  // already ended: its RET_SUBMIT went or goes out
        if (auto p = c.pending.find(victim); p != c.pending.end()) {
            if (host.unlink(p->second)) status = kEconnreset;
            c.pending.erase(p);
        }
        std::vector<uint8_t>& out = c.out.back();
        put32(out, kRetUnlink);
        put32(out, seqnum);
        put32(out, get32(h + 8));
        put32(out, get32(h + 12));
        put32(out, get32(h + 16));
        put32(out, static_cast<uint32_t>(status));
        for (int i = 0; i < 24; ++i) out.push_back(0);
    }

    // --- sockets ------------------------------------------------------------

    void close(Connection& c) {
        if (c.fd < 0) return;
        ::close(c.fd);
        c.fd = -1;
        c.in = {};
        c.out = {};
        if (importer.lock().get() == &c) importer.reset();
        for (const auto& [seqnum, id] : c.pending)
            if (id != 0) host.unlink(id);
        c.pending.clear();
        c.resets.clear();
        if (c.imported && device_present()) host.reset_device();
        c.resetting = c.restoring = false;
        c.imported = false;
    }

    size_t open_connections() const {
        size_t n = 0;
        for (const auto& c : connections) n += c->fd >= 0;
        return n;
    }

    void accept_all() {
        while (true) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            // Over the cap: closed at once, so that the queue of waiting
            // connections stays short for the next client.
            if (open_connections() >= limits.connections) {
                ::close(fd);
                continue;
            }
            const int yes = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            auto c = std::make_shared<Connection>();
            c->fd = fd;
            c->opened = c->last_sent = Clock::now();
            connections.push_back(std::move(c));
        }
    }

    // Reading stops where handling does: while the replies are not taken,
    // or once the next message (and a little beyond) is in.
    size_t wanted(const Connection& c) const {
        if (c.fd < 0 || c.closing || c.out.size() >= limits.output_bytes) return 0;
        const size_t ahead = std::max(limits.input_bytes, message_size(c));
        return c.in.size() < ahead ? ahead - c.in.size() : 0;
    }

    void read_from(const std::shared_ptr<Connection>& c, bool hung_up) {
        size_t budget = std::min(wanted(*c), kReadBudget);
        bool ended = false;  // the client has said all it will
        while (c->fd >= 0 && budget > 0) {
            std::vector<uint8_t>& in = c->in.back();
            const size_t old = in.size();
            in.resize(old + budget);
            const ssize_t n = ::recv(c->fd, in.data() + old, budget, 0);
            in.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
            if (n > 0) {
                budget -= static_cast<size_t>(n);
                continue;
            }
            if (n == 0) ended = true;
            else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) close(*c);
            break;
        }
        if (c->fd >= 0 && !handle(c)) close(*c);
        if (c->fd < 0) return;
        // A client that has gone, or that is done asking: what it was
        // answered still goes out; an imported device is let go.
        if (hung_up && wanted(*c) == 0) close(*c);
        else if (ended && (c->imported || c->out.empty())) close(*c);
        else if (ended) c->closing = true;
    }

    void write_to(Connection& c) {
        while (c.fd >= 0 && !c.out.empty()) {
            const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
            if (n > 0) {
                c.out.consume(static_cast<size_t>(n));
                c.last_sent = Clock::now();
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
            close(c);
            return;
        }
        if (c.fd < 0) return;
        if (c.closing && c.out.empty()) close(c);
        else if (c.out.size() > limits.output_limit) close(c);
    }

    // Connections that have had their time: no import or list, or replies
    // that nobody takes.
    void expire(Clock::time_point now) {
        for (const auto& c : connections) {
            if (c->fd < 0) continue;
            const bool late = !c->imported && now - c->opened > std::chrono::milliseconds(limits.handshake_ms);
            const bool stalled =
                !c->out.empty() && now - c->last_sent > std::chrono::milliseconds(limits.stalled_ms);
            if (late || stalled) close(*c);
        }
    }

    void poll(int timeout_ms) {
        std::vector<pollfd> fds;
        fds.push_back({listener, POLLIN, 0});
        for (const auto& c : connections)
            fds.push_back({c->fd,
                           static_cast<short>((wanted(*c) > 0 ? POLLIN : 0) | (c->out.empty() ? 0 : POLLOUT)), 0});
        if (::poll(fds.data(), fds.size(), timeout_ms) > 0) {
            if (fds[0].revents & POLLIN) accept_all();
            for (size_t i = 1; i < fds.size() && i - 1 < connections.size(); ++i) {
                const auto c = connections[i - 1];
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) read_from(c, fds[i].revents & (POLLHUP | POLLERR));
                if (fds[i].revents & POLLOUT) write_to(*c);
                // Room again after the write: what is already in goes on.
                if (c->fd >= 0 && !c->in.empty() && !handle(c)) close(*c);
            }
        }
        expire(Clock::now());
        flush();
    }

    void flush() {
        // A device that left the bus is unplugged from the client's view.
        // What its last URBs (the detach request's status stage) left to say
        // goes out first.
        if (auto c = importer.lock(); c && c->fd >= 0 && (c->resetting ? !port_reset_done(c) : !device_present())) {
            c->imported = false;
            c->resetting = false;
            c->resets.clear();
            c->closing = true;
            importer.reset();
        }
        for (const auto& c : connections) write_to(*c);
        std::erase_if(connections, [](const std::shared_ptr<Connection>& c) { return c->fd < 0; });
    }
};

UsbipServer::UsbipServer(UsbHost& host, Options options) : impl_(std::make_unique<Impl>(host, std::move(options))) {
    impl_->listen_on();
}

// Closes the sockets without unlinking URBs or resetting the device. A completion that comes later
// finds its weak pointer expired and does nothing.
UsbipServer::~UsbipServer() {
    for (const auto& c : impl_->connections)
        if (c->fd >= 0) ::close(c->fd);
    if (impl_->listener >= 0) ::close(impl_->listener);
}

uint16_t UsbipServer::port() const { return impl_->bound_port; }
void UsbipServer::poll(int timeout_ms) { impl_->poll(timeout_ms); }
void UsbipServer::flush() { impl_->flush(); }
bool UsbipServer::attached() const { return !impl_->importer.expired(); }
size_t UsbipServer::connections() const { return impl_->open_connections(); }
size_t UsbipServer::buffered_bytes() const {
    size_t n = 0;
    for (const auto& c : impl_->connections) n += c->in.held() + c->out.held();
    return n;
}

}  // namespace sim
