#include "sim/bench/bench.h"

#include "sim/bench/firmware_symbols.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "sim/host/png_image.h"
#include "sim/devices/serial_peer.h"
#include "sim/mcu/usb.h"
#include "sim/runner/native_runner.h"
#include "sim/runner/unicorn_runner.h"

namespace sim {

namespace {
// USART1 control register 1: the console listens once UE, RE and RXNEIE are set.
constexpr uint32_t kUsart1Cr1 = 0x4001380C;
// The three bits make 0x2024. console_listening() compares the masked register with this whole
// value, so a receiver with only one or two of them set does not count as listening.
constexpr uint32_t kCr1Listening = (1u << 13) | (1u << 5) | (1u << 2);
// Delay before typing_step() looks again at a receiver that was not ready; ten such looks fit in
// one kTypingGap.
constexpr Time kTypingPoll = microseconds(100);
}  // namespace

Bench::Bench(Options options) : options_(std::move(options)) {
    WirrowBoard::Options board_options;
    board_options.flavour = options_.flavour;
    board_options.version = options_.version;
    board_options.oled_fitted = options_.oled_fitted;
    board_options.faults = options_.faults;
    board_ = std::make_unique<WirrowBoard>(scheduler_, board_options);

    if (!options_.log_path.empty()) log_ = std::make_unique<ConsoleLog>(options_.log_path);
    // The host's USB-serial adapter on the console header: its TX drives the
    // chip's RX line, it listens to the chip's TX line.
    terminal_rx_pullup_ = std::make_unique<NetSource>(board_->console_tx());
    terminal_rx_pullup_->drive(3.3, kTerminalPullupOhms);
    SerialFormat format;
    format.baud = kConsoleBaud;
    terminal_ = std::make_unique<SerialPeer>(scheduler_, board_->console_rx(), board_->console_tx(), format);
    terminal_->keep_received(options_.keep_history);
    if (board_->oled() != nullptr) board_->oled()->keep_transfers(options_.keep_history);
    terminal_->on_byte([this](const SerialByte& byte) {
        const auto value = static_cast<uint8_t>(byte.value);
        uart_console_.push_back(static_cast<char>(value));
        if (options_.link == Options::Link::uart) console_received(value, byte.framing_error);
        else keep_recent_console();
    });

    // The board's bootloader has the cable while it runs.
    bootloader_ = std::make_unique<DfuBootloader>(scheduler_, board_->mcu(), board_->mcu().usb());

    // The computer at the other end of the USB cable.
    if (options_.link == Options::Link::usb || options_.usb_host || !options_.usb.capture_path.empty()) {
        UsbHost::Options usb = options_.usb;
        usb.keep_received = usb.keep_received && options_.keep_history;
        usb_host_ = std::make_unique<UsbHost>(scheduler_, *bootloader_, board_->usb_dp(), board_->usb_dm(), usb);
        if (options_.link == Options::Link::usb) usb_host_->on_data([this](uint8_t value) { console_received(value); });
    }

    if (!options_.trace_path.empty()) {
        // 10 ns ticks: exact enough for an 18 MHz SPI clock (half periods of
        // 28 ns), and a tenth of the samples a 1 ns trace makes a logic
        // analyzer's import hold.
        trace_ = std::make_unique<VcdWriter>(scheduler_, options_.trace_path, kTraceTimescaleNs);
        trace_->add(board_->console_tx(), "CONSOLE_TX");
        trace_->add(board_->console_rx(), "CONSOLE_RX");
        // The I/O signals by connector pin, named as --attach names them.
        for (unsigned signal = 1; signal <= 6; ++signal)
            trace_->add(board_->io(signal), "io" + std::to_string(signal + 4));
        // The logic side of the RS/CAN transceivers: USART2 and the RS-485
        // enables.
        if (board_->flavour() == Flavour::full) {
            const std::pair<const char*, const char*> lines[] = {
                {"PA2", "USART2_TX"}, {"PA3", "USART2_RX"}, {"PA1", "USART2_RTS"},
                {"PA0", "USART2_CTS"}, {"PC14", "RS485_DE"},  {"PC13", "RS485_RE"}};
            for (const auto& [pin, name] : lines) trace_->add(board_->net(pin), name);
        }
        if (!trace_->start()) throw std::runtime_error("cannot write trace " + options_.trace_path);
    }

    if (Ssd1306* oled = board_->oled(); oled != nullptr && !options_.oled_path.empty()) {
        oled->on_frame([this] { display_changed(); });
        display_changed();
    }
    devices_ = std::make_unique<BenchDevices>(scheduler_, *board_, options_.keep_history);
    for (const std::string& description : options_.attach) devices_->attach(description);

    // A board image (ARM ELF) runs on the emulated core, a host module natively.
    if (UnicornRunner::is_board_image(options_.firmware)) {
        auto core = std::make_unique<UnicornRunner>(board_->mcu(), options_.firmware);
        core->set_cycle_model(options_.core_timing == Options::CoreTiming::cycles);
        runner_ = std::move(core);
    } else
        runner_ = std::make_unique<NativeRunner>(board_->mcu(), options_.firmware);
    runner_->set_exact_time(options_.exact_time);
    set_up_bootloader();
}

// The flash the bootloader programs is the board image's (the host build
// has none: its firmware stands for the application); the runner asks the
// bootloader at every reset whether it keeps the core.
void Bench::set_up_bootloader() {
    std::vector<uint8_t> flash = runner_->flash_contents();
    const bool host_build = flash.empty();
    bootloader_->set_flash(std::move(flash), true);
    if (!options_.flash_path.empty()) {
        std::string error;
        if (!bootloader_->keep_flash_in(options_.flash_path, host_build, error)) throw DeviceError("--flash: " + error);
        const std::vector<uint8_t>& kept = bootloader_->flash();
        const uint32_t offset = DfuBootloader::kApplicationBase - DfuBootloader::kFlashBase;
        if (!host_build)
            runner_->load_application(DfuBootloader::kApplicationBase,
                                      std::span<const uint8_t>(kept).subspan(offset, DfuBootloader::kApplicationSize));
    }
    runner_->set_bootloader([this](ResetKind kind) { return bootloader_->keeps_core(kind); });
    bootloader_->on_start_application([this] { runner_->release_core(); });
    bootloader_->on_programmed(
        [this](uint32_t address, std::span<const uint8_t> bytes) { return runner_->load_application(address, bytes); });
}

Bench::~Bench() {
    devices_.reset();
    if (trace_) trace_->finish();
    // The runner holds the chip's reset hook; it goes before the board.
    runner_.reset();
    trace_.reset();
    usb_host_.reset();
    bootloader_.reset();
    terminal_.reset();
    terminal_rx_pullup_.reset();
    board_.reset();
}

// How far a run goes between looks at the stop flag: a slice of simulated
// time that doubles while slices take little wall time and halves when one
// takes long, so that the flag is seen within tens of milliseconds on
// either runner without breaking a long quiet run into many short ones
// (each costs the runner a real pass of the firmware's polls).
constexpr Time kShortestSlice = milliseconds(5), kLongestSlice = seconds(10);
constexpr auto kSliceWall = std::chrono::milliseconds(20);

void Bench::run_for(Time duration) {
    const Time end = scheduler_.now() + duration;
    if (stop_flag_ == nullptr) return runner_->run_until(end);
    Time slice = kShortestSlice;
    while (scheduler_.now() < end && !stopping()) {
        const Time before = scheduler_.now();
        const auto started = std::chrono::steady_clock::now();
        runner_->run_until(std::min(end, before + slice));
        if (scheduler_.now() == before) return;  // a halted firmware
        if (std::chrono::steady_clock::now() - started < kSliceWall) slice = std::min(2 * slice, kLongestSlice);
        else slice = std::max(slice / 2, kShortestSlice);
    }
}

bool Bench::run_until(const std::function<bool()>& done, Time timeout, Time step) {
    const Time end = scheduler_.now() + timeout;
    while (!done()) {
        if (scheduler_.now() >= end || stopping()) return false;
        runner_->run_until(std::min(end, scheduler_.now() + step));
    }
    return true;
}

// Searches again from console_taken_ at each look, so text that arrives split over two steps is
// still found. The mark does not move: a second call for the same text succeeds at once until
// take_console() is called.
bool Bench::run_until_console(std::string_view text, Time timeout) {
    return run_until([&] { return console_.find(text, console_taken_) != std::string::npos; }, timeout,
                     microseconds(200));
}

bool Bench::run_until_quiet(Time quiet, Time timeout) {
    size_t seen = console_count_;
    Time silent_since = scheduler_.now();
    return run_until(
        [&] {
            if (console_count_ != seen) {
                seen = console_count_;
                silent_since = scheduler_.now();
            }
            return scheduler_.now() - silent_since >= quiet;
        },
        timeout, microseconds(500));
}

std::string Bench::take_console() {
    std::string fresh = console_.substr(console_taken_);
    console_taken_ = console_.size();
    return fresh;
}

void Bench::type(std::string_view text) {
    to_type_.append(text);
    // One typing event at most is pending. Text added while it waits is picked up by that event; a
    // second one would send bytes ahead of their pacing.
    if (!typing_scheduled_) schedule_typing(0);
}

bool Bench::run_until_typed(Time timeout) {
    return run_until([this] { return !typing() && console_drained(); }, timeout, milliseconds(1));
}

// typed_any_ keeps the initial last_typed_at_ of 0 from being taken for a byte typed at time zero.
bool Bench::gap_passed() const {
    return options_.pacing == Options::Pacing::wire || !typed_any_ || scheduler_.now() >= last_typed_at_ + kTypingGap;
}

bool Bench::input_idle() {
    if (typing() || !console_drained() || !console_listening()) return false;
    return options_.pacing == Options::Pacing::wire || (gap_passed() && input_queue_empty());
}

void Bench::send_raw(std::string_view bytes) {
    // Goes past to_type_ and the typing bookkeeping, so it neither waits for queued text nor
    // restarts the gap.
    console_send(bytes);
}

void Bench::schedule_typing(Time delay) {
    typing_scheduled_ = true;
    scheduler_.after(delay, [this] { typing_step(); });
}

void Bench::typing_step() {
    // Cleared first so that each branch below can schedule the next event, and so that type() can
    // start a new one once this chain ends.
    typing_scheduled_ = false;
    if (!typing()) return;
    if (!gap_passed()) {
        // Happens when type() is called soon after the last byte of earlier text. With that byte
        // sent at 5.0 ms and this step at 5.4 ms, the next look is 0.6 ms later.
        schedule_typing(last_typed_at_ + kTypingGap - scheduler_.now());
        return;
    }
    if (options_.pacing == Options::Pacing::wire) {
        // The adapter's line takes whatever comes, once there is a listener.
        if (!console_listening()) {
            schedule_typing(kTypingPoll);
            return;
        }
        console_send(std::string_view(to_type_).substr(typed_));
        // The whole remainder went out in one call. last_typed_at_ is left alone because
        // gap_passed() ignores it at wire pacing.
        typed_ = to_type_.size();
        note_typed();
        return;
    }
    if (!console_drained() || !console_listening() || !input_queue_empty()) {
        schedule_typing(kTypingPoll);
        return;
    }
    console_send(std::string_view(&to_type_[typed_++], 1));
    note_typed();
    last_typed_at_ = scheduler_.now();
    typed_any_ = true;
    // After the last byte nothing stays scheduled; the next type() starts the chain again.
    if (typing()) schedule_typing(kTypingGap);
}

// Snapshot that lets console_listening() tell whether the firmware has reset since the last
// typing.
void Bench::note_typed() {
    typed_at_reset_count_ = runner_->reset_count();
    if (usb_host_) typed_at_enumerations_ = usb_host_->enumerations();
}

bool Bench::console_listening() {
    if (options_.link == Options::Link::usb) {
        // After a reset the old port is gone even while the host has not
        // noticed yet: wait for the enumeration that follows.
        const bool reset_since = runner_->reset_count() != typed_at_reset_count_;
        // If typing was noted at reset 2 and enumeration 1, a move to reset 3 blocks input until
        // the enumeration count reaches 2, even if the port still looks open.
        if (reset_since && usb_host_->enumerations() <= typed_at_enumerations_) return false;
        return usb_host_->port_open();
    }
    return (peek(kUsart1Cr1) & kCr1Listening) == kCr1Listening;
}

bool Bench::console_drained() {
    if (options_.link == Options::Link::usb) return !usb_host_->write_pending();
    return terminal_->drained();
}

void Bench::console_send(std::string_view bytes) {
    if (log_) log_->bytes(scheduler_.now(), ConsoleLog::Direction::to_board, bytes);
    if (options_.link == Options::Link::usb) usb_host_->write(bytes);
    else terminal_->send(bytes);
}

// Without the history, the console's older half goes once it holds twice
// what is kept, so that each byte is moved a bounded number of times; what
// was typed goes once it is sent.
void Bench::keep_recent_console() {
    if (options_.keep_history) return;
    for (std::string* log : {&console_, &uart_console_}) {
        if (log->size() < 2 * options_.recent_console) continue;
        const size_t dropped = log->size() - options_.recent_console;
        log->erase(0, dropped);
        if (log == &console_) console_taken_ = console_taken_ > dropped ? console_taken_ - dropped : 0;
    }
    if (typed_ == to_type_.size()) {
        to_type_.clear();
        typed_ = 0;
    }
}

void Bench::console_received(uint8_t value, bool framing_error) {
    console_.push_back(static_cast<char>(value));
    ++console_count_;
    if (options_.keep_history) console_bytes_.push_back(ConsoleByte{scheduler_.now(), value, framing_error});
    if (log_) log_->bytes(scheduler_.now(), ConsoleLog::Direction::from_board, std::string_view(&console_.back(), 1));
    keep_recent_console();
    if (console_observer_) console_observer_(value);
    if (devices_) devices_->console_byte(value);
}

std::optional<UsbControlResult> Bench::usb_control(const std::array<uint8_t, 8>& setup, std::vector<uint8_t> data,
                                                   Time timeout) {
    if (!usb_host_) return std::nullopt;
    // Shared with the callback because the transfer may finish after this method has timed out and
    // returned; a local captured by reference would be gone by then.
    auto result = std::make_shared<std::optional<UsbControlResult>>();
    usb_host_->control(setup, std::move(data), [result](const UsbControlResult& r) { *result = r; });
    run_until([&] { return result->has_value(); }, timeout);
    return *result;
}

bool Bench::run_until_usb_open(Time timeout) {
    // Without a host the condition cannot hold, so the full timeout is simulated before this
    // returns false.
    return run_until([this] { return usb_host_ && usb_host_->port_open(); }, timeout, milliseconds(1));
}

std::vector<std::string> Bench::pinout(bool rs_connector) {
    const size_t count = rs_connector ? 5 : 10;
    std::vector<std::string> labels;
    if (!runner_->read_string_table(rs_connector ? firmware_symbols::kPinoutRsCan : firmware_symbols::kPinoutIo, count,
                                    labels))
        labels.assign(count, "");
    return labels;
}

bool Bench::input_queue_empty() {
    bool available = false;
    // A firmware without the input queue is paced by the gap alone.
    if (!runner_->read_symbol(firmware_symbols::kInputAvailable, &available, sizeof available)) return true;
    return !available;
}

uint32_t Bench::peek(uint32_t address) {
    uint32_t value = 0;
    board_->mcu().peek(address, 4, value);
    return value;
}

Ssd1306::Glass Bench::display() {
    const Ssd1306* oled = board_->oled();
    return oled != nullptr ? oled->glass() : Ssd1306::Glass{};
}

void Bench::display_changed() {
    const Ssd1306::Glass now = display();
    if (shown_written_ && now == shown_) return;
    shown_ = now;
    shown_written_ = true;
    std::string error;
    // Said once: a picture that cannot be written now will not be at the next frame either.
    if (!write_png(options_.oled_path, render_glass(now), &error) && !picture_error_told_) {
        picture_error_told_ = true;
        std::fprintf(stderr, "wirrow-sim: display picture: %s\n", error.c_str());
    }
}

}  // namespace sim
