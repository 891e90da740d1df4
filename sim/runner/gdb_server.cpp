#include "sim/runner/gdb_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace sim {

namespace {

// The registers in DebugRegister's order; gdb numbers them as listed.
const char kTargetXml[] =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
    "<target version=\"1.0\">\n"
    "<architecture>arm</architecture>\n"
    "<feature name=\"org.gnu.gdb.arm.m-profile\">\n"
    "<reg name=\"r0\" bitsize=\"32\" regnum=\"0\"/>\n<reg name=\"r1\" bitsize=\"32\"/>\n"
    "<reg name=\"r2\" bitsize=\"32\"/>\n<reg name=\"r3\" bitsize=\"32\"/>\n<reg name=\"r4\" bitsize=\"32\"/>\n"
    "<reg name=\"r5\" bitsize=\"32\"/>\n<reg name=\"r6\" bitsize=\"32\"/>\n<reg name=\"r7\" bitsize=\"32\"/>\n"
    "<reg name=\"r8\" bitsize=\"32\"/>\n<reg name=\"r9\" bitsize=\"32\"/>\n<reg name=\"r10\" bitsize=\"32\"/>\n"
    "<reg name=\"r11\" bitsize=\"32\"/>\n<reg name=\"r12\" bitsize=\"32\"/>\n"
    "<reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>\n<reg name=\"lr\" bitsize=\"32\"/>\n"
    "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>\n<reg name=\"xpsr\" bitsize=\"32\"/>\n"
    "</feature>\n"
    "<feature name=\"org.gnu.gdb.arm.m-system\">\n"
    "<reg name=\"msp\" bitsize=\"32\" type=\"data_ptr\" group=\"system\"/>\n"
    "<reg name=\"psp\" bitsize=\"32\" type=\"data_ptr\" group=\"system\"/>\n"
    "<reg name=\"primask\" bitsize=\"32\" group=\"system\"/>\n<reg name=\"basepri\" bitsize=\"32\" group=\"system\"/>\n"
    "<reg name=\"faultmask\" bitsize=\"32\" group=\"system\"/>\n<reg name=\"control\" bitsize=\"32\" group=\"system\"/>\n"
    "</feature>\n"
    "</target>\n";

const char kMonitorHelp[] =
    "monitor reset  reset the board (core and peripherals); the core stays halted at its reset vector\n"
    "monitor halt   halt the core (it already is whenever gdb takes a command)\n";

constexpr size_t kMaxPacket = 0x4000;

std::string hex_of(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * size);
    for (size_t i = 0; i < size; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

std::string hex_of(const std::string& text) {
    return hex_of(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Bytes from hex digits; nothing for an odd count or a stray character.
std::optional<std::vector<uint8_t>> bytes_of(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = digit_value(hex[i]), low = digit_value(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return bytes;
}

// A hex number that ends at `end` (or the text's end); nothing when empty,
// too long or not hex.
std::optional<uint32_t> number_of(std::string_view text) {
    if (text.empty() || text.size() > 8) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        const int d = digit_value(c);
        if (d < 0) return std::nullopt;
        value = value << 4 | static_cast<uint32_t>(d);
    }
    return value;
}

std::string word_hex(uint32_t value) {
    const uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    return hex_of(bytes, 4);
}

std::optional<uint32_t> word_of(std::string_view hex) {
    const auto bytes = bytes_of(hex);
    if (!bytes || bytes->size() != 4) return std::nullopt;
    return uint32_t((*bytes)[0]) | uint32_t((*bytes)[1]) << 8 | uint32_t((*bytes)[2]) << 16 |
           uint32_t((*bytes)[3]) << 24;
}

// "ADDR,LENGTH" → both.
std::optional<std::pair<uint32_t, uint32_t>> address_and_length(std::string_view text) {
    const size_t comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    const auto address = number_of(text.substr(0, comma));
    const auto length = number_of(text.substr(comma + 1));
    if (!address || !length) return std::nullopt;
    return std::make_pair(*address, *length);
}

}  // namespace

GdbServer::GdbServer(Options options) : options_(std::move(options)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error(std::string("GDB server socket: ") + std::strerror(errno));
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options_.port);
    if (::inet_pton(AF_INET, options_.bind.c_str(), &address.sin_addr) != 1) {
        ::close(listener_);
        throw std::runtime_error("GDB server: not an IPv4 address: " + options_.bind);
    }
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 1) != 0) {
        const std::string why = std::strerror(errno);
        ::close(listener_);
        throw std::runtime_error("GDB server: cannot listen on " + options_.bind + ":" +
                                 std::to_string(options_.port) + ": " + why);
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
}

GdbServer::~GdbServer() {
    drop_client();
    if (listener_ >= 0) ::close(listener_);
}

bool GdbServer::accept_client(bool block) {
    while (client_ < 0) {
        if (block) {
            pollfd pfd{listener_, POLLIN, 0};
            if (::poll(&pfd, 1, 200) <= 0) {
                if (options_.quit != nullptr && *options_.quit) return false;
                continue;
            }
        }
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (!block) return false;
            continue;
        }
        const int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        client_ = fd;
        acknowledge_ = true;
        interrupted_ = false;
        gone_ = false;
        awaiting_stop_ = false;
        input_.clear();
    }
    return true;
}

void GdbServer::drop_client() {
    if (client_ >= 0) ::close(client_);
    client_ = -1;
    awaiting_stop_ = false;
    input_.clear();
}

bool GdbServer::wants_stop() {
    // A look at the network costs a system call: a few per millisecond of
    // wall time at most.
    const auto now = std::chrono::steady_clock::now();
    if (now - last_look_ < std::chrono::milliseconds(2)) return false;
    last_look_ = now;
    // A new debugger finds the core stopped, as it expects.
    if (client_ < 0) return accept_client(false);
    for (;;) {
        uint8_t buffer[256];
        const ssize_t n = ::recv(client_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            // Gone without a detach: stop once to clear its breakpoints.
            drop_client();
            gone_ = true;
            return true;
        }
        if (n < 0) return interrupted_;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] == 0x03) interrupted_ = true;
            else input_ += static_cast<char>(buffer[i]);
        }
        if (interrupted_) return true;
    }
}

bool GdbServer::read_byte(uint8_t& byte) {
    while (input_.empty()) {
        if (client_ < 0) return false;
        pollfd pfd{client_, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, 200);
        if (ready < 0 && errno != EINTR) return false;
        if (options_.quit != nullptr && *options_.quit) return false;
        if (ready <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::recv(client_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            drop_client();
            return false;
        }
        input_.append(buffer, static_cast<size_t>(n));
    }
    byte = static_cast<uint8_t>(input_.front());
    input_.erase(0, 1);
    return true;
}

std::optional<std::string> GdbServer::read_packet() {
    for (;;) {
        uint8_t c;
        if (!read_byte(c)) return std::nullopt;
        if (c == 0x03) {
            interrupted_ = true;
            continue;
        }
        if (c != '$') continue;  // acknowledgements and noise
        std::string payload;
        uint8_t sum = 0;
        bool too_long = false;
        for (;;) {
            if (!read_byte(c)) return std::nullopt;
            if (c == '#') break;
            sum = static_cast<uint8_t>(sum + c);
            if (payload.size() < kMaxPacket) payload += static_cast<char>(c);
            else too_long = true;
        }
        uint8_t high, low;
        if (!read_byte(high) || !read_byte(low)) return std::nullopt;
        const int h = digit_value(static_cast<char>(high)), l = digit_value(static_cast<char>(low));
        const bool intact = h >= 0 && l >= 0 && (h << 4 | l) == sum && !too_long;
        if (acknowledge_) {
            const char ack = intact ? '+' : '-';
            (void)::send(client_, &ack, 1, MSG_NOSIGNAL);
        }
        if (intact) return payload;
    }
}

void GdbServer::send_packet(const std::string& payload) {
    if (client_ < 0) return;
    std::string frame = "$";
    uint8_t sum = 0;
    for (char c : payload) {
        // '#', '$', '}' and '*' travel escaped.
        if (c == '#' || c == '$' || c == '}' || c == '*') {
            frame += '}';
            sum = static_cast<uint8_t>(sum + '}');
            c = static_cast<char>(c ^ 0x20);
        }
        frame += c;
        sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    }
    char tail[4];
    std::snprintf(tail, sizeof tail, "#%02x", sum);
    frame += tail;
    for (int attempt = 0; attempt < 3; ++attempt) {
        size_t sent = 0;
        while (sent < frame.size()) {
            const ssize_t n = ::send(client_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                drop_client();
                return;
            }
            sent += static_cast<size_t>(n);
        }
        if (!acknowledge_) return;
        // The acknowledgement: '+' done, '-' once more.
        uint8_t c = 0;
        while (read_byte(c) && c != '+' && c != '-') {
            if (c == 0x03) interrupted_ = true;
        }
        if (c != '-') return;
    }
}

void GdbServer::send_output(const std::string& text) { send_packet("O" + hex_of(text)); }

std::string GdbServer::stop_reply(const DebugStop& stop) const {
    char text[64];
    if (stop.why == DebugStop::Why::watchpoint) {
        const char* kind = stop.watch == WatchKind::write ? "watch" : stop.watch == WatchKind::read ? "rwatch" : "awatch";
        std::snprintf(text, sizeof text, "T05%s:%x;", kind, stop.data_address);
        return text;
    }
    std::snprintf(text, sizeof text, "T%02x", stop.why == DebugStop::Why::fault ? stop.signal : 5);
    return text;
}

Resume GdbServer::stopped(DebugTarget& target, const DebugStop& stop) {
    const auto began = std::chrono::steady_clock::now();
    struct Account {
        GdbServer& server;
        std::chrono::steady_clock::time_point began;
        ~Account() { server.stood_still_ += std::chrono::steady_clock::now() - began; }
    } account{*this, began};

    if (client_ < 0) {
        // Only at power-on does the core wait for a debugger; otherwise a
        // debugger that went away leaves the core running, its points gone.
        const bool wait = stop.why == DebugStop::Why::reset && options_.wait && !waited_at_reset_;
        gone_ = false;
        if (!wait) return Resume::detach;
        waited_at_reset_ = true;
        if (!accept_client(true)) {
            killed_ = true;
            return Resume::kill;
        }
    }
    interrupted_ = false;
    last_stop_ = stop;
    if (awaiting_stop_) {
        if (stop.why == DebugStop::Why::fault && !stop.reason.empty()) send_output("wirrow-sim: " + stop.reason + "\n");
        send_packet(stop_reply(stop));
        awaiting_stop_ = false;
    }
    for (;;) {
        const std::optional<std::string> packet = read_packet();
        if (!packet) {
            if (options_.quit != nullptr && *options_.quit) {
                killed_ = true;
                return Resume::kill;
            }
            return Resume::detach;  // the debugger went away
        }
        if (interrupted_ && awaiting_stop_) {
            // A Ctrl-C that crossed the stop: the stop answers it.
            interrupted_ = false;
        }
        if (const std::optional<Resume> how = handle(target, *packet)) {
            if (*how == Resume::kill) killed_ = true;
            return *how;
        }
    }
}

std::optional<Resume> GdbServer::handle(DebugTarget& target, const std::string& packet) {
    const std::string_view p(packet);
    auto reply = [&](const std::string& text) { send_packet(text); };
    if (p.empty()) {
        reply("");
        return std::nullopt;
    }
    const std::string_view args = p.substr(1);
    switch (p[0]) {
        case '?': reply(stop_reply(last_stop_)); return std::nullopt;
        case 'g': {
            std::string text;
            for (unsigned r = 0; r < kDebugRegisterCount; ++r)
                text += word_hex(target.read_register(static_cast<DebugRegister>(r)));
            reply(text);
            return std::nullopt;
        }
        case 'G': {
            if (args.size() != 8 * kDebugRegisterCount) {
                reply("E01");
                return std::nullopt;
            }
            for (unsigned r = 0; r < kDebugRegisterCount; ++r) {
                const auto value = word_of(args.substr(8 * r, 8));
                if (!value) {
                    reply("E01");
                    return std::nullopt;
                }
                target.write_register(static_cast<DebugRegister>(r), *value);
            }
            reply("OK");
            return std::nullopt;
        }
        case 'p': {
            const auto n = number_of(args);
            if (!n || *n >= kDebugRegisterCount) reply("E01");
            else reply(word_hex(target.read_register(static_cast<DebugRegister>(*n))));
            return std::nullopt;
        }
        case 'P': {
            const size_t equals = args.find('=');
            const auto n = equals == std::string_view::npos ? std::nullopt : number_of(args.substr(0, equals));
            const auto value = n ? word_of(args.substr(equals + 1)) : std::nullopt;
            if (!n || !value || *n >= kDebugRegisterCount) {
                reply("E01");
                return std::nullopt;
            }
            target.write_register(static_cast<DebugRegister>(*n), *value);
            reply("OK");
            return std::nullopt;
        }
        case 'm': {
            const auto range = address_and_length(args);
            if (!range || range->second > kMaxPacket / 2) {
                reply("E01");
                return std::nullopt;
            }
            std::vector<uint8_t> data(range->second);
            if (!target.read_memory(range->first, data.data(), data.size())) reply("E01");
            else reply(hex_of(data.data(), data.size()));
            return std::nullopt;
        }
        case 'M': {
            const size_t colon = args.find(':');
            const auto range = colon == std::string_view::npos ? std::nullopt : address_and_length(args.substr(0, colon));
            const auto data = range ? bytes_of(args.substr(colon + 1)) : std::nullopt;
            if (!range || !data || data->size() != range->second) {
                reply("E01");
                return std::nullopt;
            }
            reply(target.write_memory(range->first, data->data(), data->size()) ? "OK" : "E01");
            return std::nullopt;
        }
        case 'Z':
        case 'z': {
            // Z<type>,<address>,<kind>
            const bool insert = p[0] == 'Z';
            const size_t first = args.find(',');
            const auto type = first == std::string_view::npos ? std::nullopt : number_of(args.substr(0, first));
            const auto range = type ? address_and_length(args.substr(first + 1)) : std::nullopt;
            if (!type || !range || *type > 4) {
                reply(type && *type > 4 ? "" : "E01");
                return std::nullopt;
            }
            const auto [address, length] = *range;
            bool done = true;
            if (*type <= 1) {
                if (insert) done = target.insert_breakpoint(address, *type == 1);
                else target.remove_breakpoint(address, *type == 1);
            } else {
                const WatchKind kind = *type == 2 ? WatchKind::write : *type == 3 ? WatchKind::read : WatchKind::access;
                if (insert) done = target.insert_watchpoint(address, length, kind);
                else target.remove_watchpoint(address, length, kind);
            }
            reply(done ? "OK" : "E01");
            return std::nullopt;
        }
        case 'c':
        case 's':
        case 'C':
        case 'S': {
            // c[ADDR], s[ADDR]; C/S take a signal first (ignored): Csig[;ADDR].
            std::string_view where = args;
            if (p[0] == 'C' || p[0] == 'S') {
                const size_t semicolon = args.find(';');
                where = semicolon == std::string_view::npos ? std::string_view() : args.substr(semicolon + 1);
            }
            if (!where.empty()) {
                const auto address = number_of(where);
                if (!address) {
                    reply("E01");
                    return std::nullopt;
                }
                target.write_register(DebugRegister::pc, *address);
            }
            awaiting_stop_ = true;
            return (p[0] == 's' || p[0] == 'S') ? Resume::step : Resume::run;
        }
        case 'D':
            reply("OK");
            drop_client();
            return Resume::detach;
        case 'k': drop_client(); return Resume::kill;
        case 'H':
        case 'T': reply("OK"); return std::nullopt;
        default: break;
    }
    if (p == "vKill" || p.rfind("vKill;", 0) == 0) {
        reply("OK");
        drop_client();
        return Resume::kill;
    }
    if (p.rfind("qSupported", 0) == 0) {
        reply("PacketSize=" + std::to_string(kMaxPacket) + ";qXfer:features:read+;QStartNoAckMode+");
    } else if (p == "QStartNoAckMode") {
        reply("OK");
        acknowledge_ = false;
    } else if (p.rfind("qXfer:features:read:target.xml:", 0) == 0) {
        const auto range = address_and_length(p.substr(std::strlen("qXfer:features:read:target.xml:")));
        const std::string_view xml(kTargetXml);
        if (!range) reply("E01");
        else if (range->first >= xml.size()) reply("l");
        else {
            const std::string_view chunk = xml.substr(range->first, range->second);
            reply((range->first + chunk.size() >= xml.size() ? "l" : "m") + std::string(chunk));
        }
    } else if (p.rfind("qXfer:", 0) == 0) {
        reply("E00");
    } else if (p == "qAttached") {
        reply("1");
    } else if (p == "qC") {
        reply("QC1");
    } else if (p == "qfThreadInfo") {
        reply("m1");
    } else if (p == "qsThreadInfo") {
        reply("l");
    } else if (p.rfind("qRcmd,", 0) == 0) {
        const auto bytes = bytes_of(p.substr(6));
        if (!bytes) {
            reply("E01");
        } else {
            const std::string output = monitor(target, std::string(bytes->begin(), bytes->end()));
            if (!output.empty()) send_output(output);
            reply("OK");
        }
    } else if (p == "qSymbol::") {
        reply("OK");
    } else {
        reply("");  // not supported: gdb falls back or says so
    }
    return std::nullopt;
}

std::string GdbServer::monitor(DebugTarget& target, const std::string& command) {
    std::string word = command;
    while (!word.empty() && (word.back() == ' ' || word.back() == '\n')) word.pop_back();
    if (word == "reset" || word == "reset halt" || word == "system_reset") {
        target.reset_system();
        char text[96];
        std::snprintf(text, sizeof text, "reset; halted at 0x%08x\n", target.read_register(DebugRegister::pc));
        return text;
    }
    if (word == "halt") return "halted\n";
    if (word == "help" || word.empty()) return kMonitorHelp;
    return "unknown monitor command \"" + word + "\"\n" + kMonitorHelp;
}

}  // namespace sim
