#include "sim/web/web_server.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <stdexcept>
#include <utility>  // before Asio, whose 1.74 headers use std::exchange without it
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "sim/bench/bench.h"
#include "sim/bench/monitor.h"
#include "sim/web/board_state.h"
#include "sim/web/logic_capture.h"
#include "sim/web/web_assets.h"

namespace sim {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// How often the pages hear of the board: console bytes, edges and the
// display at most every kPublishEvery, the state every kStateEvery.
constexpr auto kPublishEvery = std::chrono::milliseconds(8);
constexpr auto kStateEvery = std::chrono::milliseconds(100);
// What a page gets of the console's past when it opens.
constexpr size_t kConsoleHistory = 64 * 1024;
// Connections still in HTTP, pages not counted.
constexpr size_t kMaxHttpConnections = 32;
constexpr auto kHttpIdle = std::chrono::seconds(30);
constexpr size_t kMaxMonitorLine = 256;
// Keys waiting for the line beyond this hold the typing page's next
// messages back (the line takes 92 KB/s, a page could send far more).
constexpr size_t kMaxTypingBacklog = 64 * 1024;
// A page that takes longer than this to take its close is cut off.
constexpr auto kCloseGrace = std::chrono::seconds(5);
// A page silent for this long (pings unanswered included) is gone.
constexpr auto kPageIdle = std::chrono::seconds(60);

// The host part of a Host header: "127.0.0.1:8080" -> "127.0.0.1",
// "[::1]:8080" -> "[::1]".
std::string host_name(std::string_view host) {
    if (!host.empty() && host[0] == '[') return std::string(host.substr(0, host.find(']') + 1));
    return std::string(host.substr(0, host.find(':')));
}

bool is_loopback_name(const std::string& name) {
    return name == "localhost" || name == "[::1]" || name.rfind("127.", 0) == 0;
}

}  // namespace

class Page;

struct WebServer::Impl {
    Impl(Bench& bench, Options options);
    ~Impl();

    void accept();
    // A Host header the server answers to: with a loopback listener only
    // loopback names, so that a page of another site cannot reach the board
    // under a name of its own that resolves here.
    bool host_allowed(std::string_view host) const;
    void page_open(const std::shared_ptr<Page>& page);
    void page_closed(Page* page);
    bool holds_keyboard(const Page* page) const { return !pages.empty() && pages.front().get() == page; }
    void tell_keyboard();
    void message(Page& page, std::string_view text);
    void publish(bool force);
    void send_edges(Page& page);
    void welcome(Page& page);

    Bench& bench;
    Options options;
    asio::io_context io;
    tcp::acceptor acceptor;
    // One copy per HTTP connection: their count is use_count() - 1 (and
    // a connection going with the io context touches nothing else).
    std::shared_ptr<const bool> http_connections = std::make_shared<const bool>(true);
    std::vector<std::shared_ptr<Page>> pages;  // in the order they opened
    LogicCapture capture;
    std::vector<std::string> monitor_lines;
    Monitor monitor;
    // The console as it comes (the bench's tap, whatever the bench keeps of
    // it): what the pages have not had yet, and the newest bytes for a page
    // that opens.
    size_t console_listener = 0;
    std::string console_pending;
    std::string console_recent;
    std::string display_sent;
    const char* led_sent = nullptr;
    std::string state_sent;
    Clock::time_point published_at{};
    Clock::time_point state_at{};
};

// One HTTP connection: answers GETs for the page's files and the trace, and
// hands a WebSocket upgrade of the right origin over to a Page.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
public:
    HttpConnection(WebServer::Impl& server, tcp::socket socket)
        : server_(server), counted_(server.http_connections), stream_(std::move(socket)) {}
    void start() { read(); }

private:
    void read();
    void answer();
    void respond(http::status status, std::string_view type, std::string body, bool attachment = false);

    WebServer::Impl& server_;
    std::shared_ptr<const bool> counted_;  // Impl::http_connections counts its copies
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::shared_ptr<http::response<http::string_body>> response_;
};

// One open page on the WebSocket.
class Page : public std::enable_shared_from_this<Page> {
public:
    Page(WebServer::Impl& server, tcp::socket socket) : server_(server), ws_(std::move(socket)), wait_(server.io) {}

    void accept(http::request<http::string_body> request);
    // Queues a message; a page that lets too much pile up is dropped.
    void send(std::string message, bool binary);
    // Closes the connection (policy: a malformed message).
    void close(websocket::close_code code);
    bool open() const { return open_; }
    size_t queued_bytes() const { return queued_bytes_; }

    uint32_t line_mask = 0;  // the logic view's lines
    uint64_t next_edge = 0;

private:
    void read();
    void write_next();
    void gone();
    bool take_token();

    WebServer::Impl& server_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    asio::steady_timer wait_;
    struct Out {
        std::string data;
        bool binary;
    };
    std::deque<Out> queue_;
    size_t queued_bytes_ = 0;
    bool writing_ = false;
    bool open_ = false;
    bool closing_ = false;
    websocket::close_code close_code_ = websocket::close_code::normal;
    double tokens_ = WebServer::kMessagesPerSecond;
    Clock::time_point filled_at_ = Clock::now();
};

// ---------------------------------------------------------------------------
// HTTP.

void HttpConnection::read() {
    parser_.emplace();
    parser_->header_limit(WebServer::kMaxRequestBytes);
    parser_->body_limit(WebServer::kMaxRequestBytes);
    stream_.expires_after(kHttpIdle);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) {
            beast::error_code ignored;
            self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
            return;
        }
        self->answer();
    });
}

void HttpConnection::respond(http::status status, std::string_view type, std::string body, bool attachment) {
    const http::request<http::string_body>& request = parser_->get();
    response_ = std::make_shared<http::response<http::string_body>>(status, request.version());
    response_->set(http::field::server, "wirrow-sim");
    response_->set(http::field::content_type, type);
    response_->set(http::field::cache_control, "no-store");
    response_->set("X-Content-Type-Options", "nosniff");
    response_->set("Content-Security-Policy",
                   "default-src 'self'; connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
    if (attachment) response_->set(http::field::content_disposition, "attachment; filename=\"wirrow-trace.vcd\"");
    const bool head = request.method() == http::verb::head;
    response_->body() = std::move(body);
    response_->prepare_payload();
    if (head) response_->body().clear();
    response_->keep_alive(request.keep_alive() && status == http::status::ok);
    auto response = response_;
    stream_.expires_after(kHttpIdle);
    http::async_write(stream_, *response, [self = shared_from_this(), response](beast::error_code ec, size_t) {
        if (ec || !response->keep_alive()) {
            beast::error_code ignored;
            self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            return;
        }
        self->read();
    });
}

void HttpConnection::answer() {
    http::request<http::string_body>& request = parser_->get();
    if (!server_.host_allowed(request[http::field::host])) {
        respond(http::status::forbidden, "text/plain", "wirrow-sim: unknown host\n");
        return;
    }
    const std::string_view target = request.target();
    if (websocket::is_upgrade(request)) {
        // A page of this server's own origin only: a browser sends the
        // origin of the page that opens the socket.
        const std::string origin = "http://" + std::string(request[http::field::host]);
        if (target != "/ws" || request[http::field::origin] != origin) {
            respond(http::status::forbidden, "text/plain", "wirrow-sim: not this page's origin\n");
            return;
        }
        if (server_.pages.size() >= WebServer::kMaxPages) {
            respond(http::status::service_unavailable, "text/plain", "wirrow-sim: too many pages open\n");
            return;
        }
        stream_.expires_never();
        auto page = std::make_shared<Page>(server_, stream_.release_socket());
        page->accept(parser_->release());
        return;
    }
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        respond(http::status::method_not_allowed, "text/plain", "wirrow-sim: GET only\n");
        return;
    }
    if (target == "/trace.vcd") {
        respond(http::status::ok, "text/plain; charset=us-ascii", server_.capture.vcd(), true);
        return;
    }
    if (const WebAsset* asset = find_web_asset(target)) {
        respond(http::status::ok, asset->content_type, std::string(asset->body));
        return;
    }
    respond(http::status::not_found, "text/plain", "wirrow-sim: no such page\n");
}

// ---------------------------------------------------------------------------
// The page's WebSocket.

void Page::accept(http::request<http::string_body> request) {
    websocket::stream_base::timeout timeout = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeout.idle_timeout = kPageIdle;
    timeout.keep_alive_pings = true;
    ws_.set_option(timeout);
    ws_.read_message_max(WebServer::kMaxMessageBytes);
    ws_.auto_fragment(false);
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
        if (ec) return;
        self->open_ = true;
        self->server_.page_open(self);
        self->read();
    });
}

bool Page::take_token() {
    const Clock::time_point now = Clock::now();
    const double rate = WebServer::kMessagesPerSecond;
    tokens_ = std::min(2 * rate, tokens_ + std::chrono::duration<double>(now - filled_at_).count() * rate);
    filled_at_ = now;
    if (tokens_ < 1.0) return false;
    tokens_ -= 1.0;
    return true;
}

void Page::read() {
    if (!open_ || closing_) return;
    const bool backlog = server_.holds_keyboard(this) && server_.bench.typing_backlog() > kMaxTypingBacklog;
    if (backlog || !take_token()) {
        // Over the rate, or keys enough waiting for the line: the page's
        // next message waits (its socket is not read meanwhile, so TCP
        // holds the sender back).
        wait_.expires_after(std::chrono::milliseconds(1000 / WebServer::kMessagesPerSecond + 1));
        wait_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->read();
        });
        return;
    }
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) {
            // A message over the size bound ends here too (the library
            // closes with "message too big").
            self->gone();
            return;
        }
        const std::string text = beast::buffers_to_string(self->buffer_.data());
        self->buffer_.consume(self->buffer_.size());
        self->server_.message(*self, text);
        self->read();
    });
}

void Page::send(std::string message, bool binary) {
    if (!open_ || closing_) return;
    if (queued_bytes_ + message.size() > WebServer::kMaxQueuedBytes) {
        close(websocket::close_code::try_again_later);
        return;
    }
    queued_bytes_ += message.size();
    queue_.push_back({std::move(message), binary});
    if (!writing_) write_next();
}

void Page::write_next() {
    if (closing_ && queue_.empty() && open_) {
        writing_ = true;
        ws_.async_close(close_code_, [self = shared_from_this()](beast::error_code) { self->gone(); });
        return;
    }
    if (queue_.empty() || !open_) {
        writing_ = false;
        return;
    }
    writing_ = true;
    ws_.binary(queue_.front().binary);
    ws_.async_write(asio::buffer(queue_.front().data), [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) {
            self->gone();
            return;
        }
        self->queued_bytes_ -= self->queue_.front().data.size();
        self->queue_.pop_front();
        self->write_next();
    });
}

void Page::close(websocket::close_code code) {
    if (!open_ || closing_) return;
    closing_ = true;
    close_code_ = code;
    server_.page_closed(this);
    // What waits is not sent; a write under way finishes first (one write
    // at a time), then the close goes.
    while (queue_.size() > (writing_ ? 1 : 0)) {
        queued_bytes_ -= queue_.back().data.size();
        queue_.pop_back();
    }
    if (!writing_) write_next();
    // A page that does not read is not waited for long.
    wait_.expires_after(kCloseGrace);
    wait_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (!ec) self->gone();
    });
}

void Page::gone() {
    if (!open_) return;
    open_ = false;
    wait_.cancel();
    server_.page_closed(this);
    beast::error_code ignored;
    ws_.next_layer().socket().close(ignored);
}

// ---------------------------------------------------------------------------
// The server.

WebServer::Impl::Impl(Bench& bench_, Options options_)
    : bench(bench_),
      options(std::move(options_)),
      acceptor(io),
      capture(bench_),
      monitor(bench_, [this](std::string_view line) { monitor_lines.emplace_back(line); }) {
    console_listener = bench.devices().listen([this](uint8_t c) { console_pending.push_back(static_cast<char>(c)); });
    beast::error_code ec;
    const asio::ip::address address = asio::ip::make_address(options.bind, ec);
    if (ec) throw std::runtime_error("--web-bind: not an address: " + options.bind);
    const tcp::endpoint endpoint(address, options.port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        throw std::runtime_error("web server: cannot listen on " + options.bind + ":" + std::to_string(options.port) +
                                 ": " + ec.message());
    accept();
}

WebServer::Impl::~Impl() {
    bench.devices().unlisten(console_listener);
    beast::error_code ignored;
    acceptor.close(ignored);
    pages.clear();
    // Handlers still queued hold their connections; they go with the context.
    io.stop();
}

void WebServer::Impl::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (!ec) {
            if (static_cast<size_t>(http_connections.use_count()) - 1 < kMaxHttpConnections) std::make_shared<HttpConnection>(*this, std::move(socket))->start();
            else socket.close(ec);
        }
        accept();
    });
}

bool WebServer::Impl::host_allowed(std::string_view host) const {
    const std::string name = host_name(host);
    if (name.empty()) return false;
    const asio::ip::address bound = acceptor.local_endpoint().address();
    if (bound.is_unspecified()) return true;  // listening everywhere: the user chose to be reached by any name
    if (bound.is_loopback()) return is_loopback_name(name);
    return name == options.bind || name == "[" + options.bind + "]";
}

void WebServer::Impl::page_open(const std::shared_ptr<Page>& page) {
    pages.push_back(page);
    welcome(*page);
    tell_keyboard();
}

void WebServer::Impl::page_closed(Page* page) {
    const bool held = holds_keyboard(page);
    pages.erase(std::remove_if(pages.begin(), pages.end(), [page](const auto& p) { return p.get() == page; }),
                pages.end());
    if (held) tell_keyboard();
}

void WebServer::Impl::tell_keyboard() {
    for (const auto& page : pages)
        page->send(std::string("{\"t\":\"keyboard\",\"held\":") + (holds_keyboard(page.get()) ? "true" : "false") + "}",
                   false);
}

void WebServer::Impl::welcome(Page& page) {
    std::string lines = "{\"t\":\"lines\",\"lines\":[";
    for (size_t i = 0; i < capture.lines().size(); ++i)
        lines += (i ? "," : "") + json_string(capture.lines()[i].name);
    page.send(lines + "]}", false);
    page.send(bench_kinds_json(), false);
    page.send(board_state_json(bench), false);
    page.send("d" + display_bits(bench), true);
    if (!console_recent.empty()) page.send("c" + console_recent, true);
    page.next_edge = capture.end_number();
}

void WebServer::Impl::message(Page& page, std::string_view text) {
    auto malformed = [&page] { page.close(websocket::close_code::policy_error); };
    if (text.empty()) return malformed();
    const char kind = text[0];
    const std::string_view words = text.substr(1);
    switch (kind) {
        case 'k':
            if (words.empty()) return malformed();
            if (holds_keyboard(&page)) bench.type(words);
            return;
        case 'm': {
            if (words.size() > kMaxMonitorLine) return malformed();
            for (const char c : words)
                if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return malformed();
            std::string reply = "{\"t\":\"monitor\",\"command\":" + json_string(words) + ",\"lines\":[";
            monitor_lines.clear();
            if (!holds_keyboard(&page)) {
                monitor_lines.emplace_back("another page holds the keyboard: this one only watches");
            } else if (words == "quit" || words.rfind("quit ", 0) == 0) {
                monitor_lines.emplace_back("the page cannot end wirrow-sim");
            } else {
                (void)monitor.execute(words);
            }
            for (size_t i = 0; i < monitor_lines.size(); ++i) reply += (i ? "," : "") + json_string(monitor_lines[i]);
            page.send(reply + "]}", false);
            publish(true);
            return;
        }
        case 'r':
            if (!words.empty()) return malformed();
            if (holds_keyboard(&page)) bench.press_reset();
            return;
        case 'l': {
            if (words.empty() || words.size() > 10) return malformed();
            uint64_t mask = 0;
            for (const char c : words) {
                if (c < '0' || c > '9') return malformed();
                mask = mask * 10 + static_cast<uint64_t>(c - '0');
            }
            if (mask >> capture.lines().size() != 0) return malformed();
            // The edges so far under the old choice, then where the lines
            // stand for the view before their next edges.
            send_edges(page);
            page.line_mask = static_cast<uint32_t>(mask);
            std::string levels = "{\"t\":\"levels\",\"at\":" + std::to_string(bench.now() / 1000) + ",\"levels\":[";
            for (size_t i = 0; i < capture.lines().size(); ++i)
                levels += (i ? "," : "") + std::string(capture.lines()[i].level ? "1" : "0");
            page.send(levels + "]}", false);
            return;
        }
        default: return malformed();
    }
}

void WebServer::Impl::send_edges(Page& page) {
    const uint64_t end = capture.end_number();
    uint64_t from = std::max(page.next_edge, capture.first_number());
    page.next_edge = end;
    // A page behind on its reading misses edges (its view shows the gap)
    // rather than console bytes.
    if (page.line_mask == 0 || page.queued_bytes() > WebServer::kMaxQueuedBytes / 2) return;
    std::string packed = "e";
    for (; from < end; ++from) {
        const LogicCapture::Edge& edge = capture.edge(from);
        if ((page.line_mask >> edge.line & 1U) == 0) continue;
        const uint64_t ns = edge.at / 1000;
        for (int i = 0; i < 8; ++i) packed += static_cast<char>(ns >> (8 * i) & 0xFF);
        packed += static_cast<char>(edge.line << 1 | (edge.level ? 1 : 0));
    }
    if (packed.size() > 1) page.send(std::move(packed), true);
}

void WebServer::Impl::publish(bool force) {
    const Clock::time_point now = Clock::now();
    if (!force && now - published_at < kPublishEvery && !pages.empty()) return;
    if (!console_pending.empty()) {
        console_recent += console_pending;
        if (console_recent.size() > kConsoleHistory) console_recent.erase(0, console_recent.size() - kConsoleHistory);
    }
    if (pages.empty()) {
        console_pending.clear();
        return;
    }
    published_at = now;
    // Pages may close while being sent to: go over a copy.
    const std::vector<std::shared_ptr<Page>> open = pages;

    if (!console_pending.empty()) {
        const std::string bytes = "c" + console_pending;
        console_pending.clear();
        for (const auto& page : open) page->send(bytes, true);
    }

    // The LEDs at every publish, not with the state: a flash for a transfer
    // lasts a few tens of milliseconds.
    const char* led = to_string(bench.led());
    if (led != led_sent) {
        led_sent = led;
        for (const auto& page : open) page->send(std::string("{\"t\":\"led\",\"led\":\"") + led + "\"}", false);
    }

    std::string display = display_bits(bench);
    if (display != display_sent) {
        display_sent = display;
        for (const auto& page : open) page->send("d" + display, true);
    }

    for (const auto& page : open) send_edges(*page);

    if (force || now - state_at >= kStateEvery) {
        state_at = now;
        std::string state = board_state_json(bench);
        // The time alone moving on is news only with the rest.
        const std::string compare = state.substr(state.find(",\"led\""));
        if (force || compare != state_sent) {
            state_sent = compare;
            for (const auto& page : open) page->send(state, false);
        }
    }
}

WebServer::WebServer(Bench& bench, Options options) : impl_(std::make_unique<Impl>(bench, std::move(options))) {}

WebServer::~WebServer() = default;

uint16_t WebServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string WebServer::url() const {
    const asio::ip::address address = impl_->acceptor.local_endpoint().address();
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return "http://" + host + ":" + std::to_string(port()) + "/";
}

void WebServer::poll(int timeout_ms) {
    impl_->io.restart();
    if (timeout_ms > 0) impl_->io.run_one_for(std::chrono::milliseconds(timeout_ms));
    impl_->io.poll();
}

void WebServer::publish() { impl_->publish(false); }

bool WebServer::watched() const { return !impl_->pages.empty(); }

}  // namespace sim
