#include "sim/bench/bench.h"

#include "sim/host/serial_peer.h"
#include "sim/runner/native_runner.h"

namespace sim {

namespace {
// The firmware's input queue flag, as the host module exports it.
constexpr const char* kInputAvailableSymbol = "_ZN2fw20user_input_availableE";
// USART1 control register 1: the console listens once UE, RE and RXNEIE are set.
constexpr uint32_t kUsart1Cr1 = 0x4001380C;
constexpr uint32_t kCr1Listening = (1u << 13) | (1u << 5) | (1u << 2);
constexpr Time kTypingPoll = microseconds(100);
}  // namespace

Bench::Bench(Options options) : options_(std::move(options)) {
    WirrowBoard::Options board_options;
    board_options.flavour = options_.flavour;
    board_ = std::make_unique<WirrowBoard>(scheduler_, board_options);

    // The host's USB-serial adapter on the console header: its TX drives the
    // chip's RX line, it listens to the chip's TX line.
    terminal_rx_pullup_ = std::make_unique<NetSource>(board_->console_tx());
    terminal_rx_pullup_->drive(3.3, kTerminalPullupOhms);
    SerialFormat format;
    format.baud = kConsoleBaud;
    terminal_ = std::make_unique<SerialPeer>(scheduler_, board_->console_rx(), board_->console_tx(), format);
    terminal_->on_byte([this](const SerialByte& byte) {
        const auto value = static_cast<uint8_t>(byte.value);
        console_.push_back(static_cast<char>(value));
        console_bytes_.push_back(ConsoleByte{scheduler_.now(), value, byte.framing_error});
        if (console_observer_) console_observer_(value);
    });

    if (!options_.trace_path.empty()) {
        trace_ = std::make_unique<VcdWriter>(scheduler_, options_.trace_path);
        trace_->add(board_->console_tx(), "CONSOLE_TX");
        trace_->add(board_->console_rx(), "CONSOLE_RX");
        trace_->start();
    }

    runner_ = std::make_unique<NativeRunner>(board_->mcu(), options_.firmware);
}

Bench::~Bench() {
    if (trace_) trace_->finish();
    // The runner holds the chip's reset hook; it goes before the board.
    runner_.reset();
    trace_.reset();
    terminal_.reset();
    terminal_rx_pullup_.reset();
    board_.reset();
}

void Bench::run_for(Time duration) { runner_->run_until(scheduler_.now() + duration); }

bool Bench::run_until_console(std::string_view text, Time timeout) {
    const Time end = scheduler_.now() + timeout;
    const Time step = microseconds(200);
    while (true) {
        if (console_.find(text, console_taken_) != std::string::npos) return true;
        if (scheduler_.now() >= end) return false;
        runner_->run_until(std::min(end, scheduler_.now() + step));
    }
}

std::string Bench::take_console() {
    std::string fresh = console_.substr(console_taken_);
    console_taken_ = console_.size();
    return fresh;
}

void Bench::type(std::string_view text) {
    to_type_.append(text);
    if (!typing_scheduled_) schedule_typing(0);
}

bool Bench::run_until_typed(Time timeout) {
    const Time end = scheduler_.now() + timeout;
    while (typing() || !terminal_->drained()) {
        if (scheduler_.now() >= end) return false;
        runner_->run_until(std::min(end, scheduler_.now() + milliseconds(1)));
    }
    return true;
}

void Bench::send_raw(std::string_view bytes) {
    terminal_->send(bytes);
}

void Bench::schedule_typing(Time delay) {
    typing_scheduled_ = true;
    scheduler_.after(delay, [this] { typing_step(); });
}

void Bench::typing_step() {
    typing_scheduled_ = false;
    if (!typing()) return;
    const bool gap_passed = !typed_any_ || scheduler_.now() >= last_typed_at_ + kTypingGap;
    if (!gap_passed) {
        schedule_typing(last_typed_at_ + kTypingGap - scheduler_.now());
        return;
    }
    if (!terminal_->drained() || !console_listening() || !input_queue_empty()) {
        schedule_typing(kTypingPoll);
        return;
    }
    terminal_->send(std::string_view(&to_type_[typed_++], 1));
    last_typed_at_ = scheduler_.now();
    typed_any_ = true;
    if (typing()) schedule_typing(kTypingGap);
}

bool Bench::console_listening() { return (peek(kUsart1Cr1) & kCr1Listening) == kCr1Listening; }

bool Bench::input_queue_empty() {
    bool available = false;
    // A firmware without the input queue is paced by the gap alone.
    if (!runner_->read_symbol(kInputAvailableSymbol, &available, sizeof available)) return true;
    return !available;
}

uint32_t Bench::peek(uint32_t address) {
    uint32_t value = 0;
    board_->mcu().read(address, 4, value);
    return value;
}

}  // namespace sim
