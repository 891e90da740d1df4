// The simulated board on the bench, as a test or a newcomer uses it: the
// board with its firmware running, the console terminal attached to it, and
// probes. Tests read like a user at the bench: type, run for a while or until
// some text appears, look at the console, a pin, a register.
#pragma once

#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/bench/bench_devices.h"
#include "sim/bench/console_log.h"
#include "sim/board/dfu_bootloader.h"
#include "sim/board/wirrow_board.h"
#include "sim/kernel/scheduler.h"
#include "sim/kernel/vcd_writer.h"
#include "sim/host/usb_host.h"
#include "sim/runner/firmware_runner.h"

namespace sim {

class SerialPeer;

class Bench {
public:
    struct Options {
        std::string firmware;  // the host firmware module (.so) or the board image (ARM .elf)
        Flavour flavour = Flavour::full;
        char version = '0';      // hardware version: '0' or 'A'
        std::string trace_path;  // VCD of the connector and console nets; empty for none
        std::string log_path;    // the console's bytes both ways (console_log.h); empty for none
        // Where the console is: USART1, or the USB serial port (the firmware
        // prints on both; console() and type() use this one).
        enum class Link : uint8_t { uart, usb } link = Link::uart;
        // A USB host on the cable although the console is on USART1.
        bool usb_host = false;
        // How that host behaves; usb.capture_path keeps a usbmon capture
        // (and attaches the host).
        UsbHost::Options usb{};
        // The display module on the board (its absence is a board without one).
        bool oled_fitted = true;
        // Where the display's picture goes, rewritten whenever it changes;
        // empty for none.
        std::string oled_path;
        // How type() sends: paced like a user, or back to back.
        enum class Pacing : uint8_t { typed, wire } pacing = Pacing::typed;
        // Devices on the connectors from power-on, by description (see
        // bench_devices.h): {"eeprom24c02", "pullup@io5"}.
        std::vector<std::string> attach;
        // Faults the board has from power-on (sim/board/board_fault.h):
        // {"short:io5-io6", "lv:dead"}.
        std::vector<std::string> faults;
        // Every pass of the firmware's status polls run, none skipped
        // (FirmwareRunner::set_exact_time): the same outputs, slower.
        bool exact_time = false;
        // How the board image's core charges time: the cycle model of the
        // Cortex-M3 (unicorn_runner.h), or one cycle per instruction as
        // before it. The host build charges register accesses either way.
        enum class CoreTiming : uint8_t { cycles, instructions } core_timing = CoreTiming::cycles;
        // Where the board keeps its flash across runs (the DFU bootloader
        // programs it); empty: the flash lasts as long as the bench.
        std::string flash_path;
        // Keep everything the console, the terminal, the USB host and the
        // display took since power-on, as tests read it (console(),
        // console_bytes(), uart_console(), UsbHost::received(),
        // Ssd1306::transfers(), what the serial peers on the bench
        // received); false, for a session that may last for hours: only the
        // newest `recent_console` bytes of the console (as console() and
        // uart_console()), none of the rest.
        bool keep_history = true;
        size_t recent_console = 64 * 1024;
    };

    // Throws DeviceError for a description in Options::attach that cannot
    // be attached, before the firmware has run.
    explicit Bench(Options options);
    ~Bench();
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    Scheduler& scheduler() { return scheduler_; }
    WirrowBoard& board() { return *board_; }
    FirmwareRunner& runner() { return *runner_; }
    Time now() const { return scheduler_.now(); }

    void run_for(Time duration);
    // Every run above ends early, within a few milliseconds of simulated
    // time, once `*flag` is non-zero (a signal asking the program to end);
    // null: never.
    void stop_when(const volatile std::sig_atomic_t* flag) { stop_flag_ = flag; }
    bool stopping() const { return stop_flag_ != nullptr && *stop_flag_ != 0; }
    // Runs until `done` holds, looking after every `step` of simulated
    // time; false when `timeout` passes first.
    bool run_until(const std::function<bool()>& done, Time timeout, Time step = microseconds(100));
    // Runs until the console output since the last take_console() contains
    // `text`; false when `timeout` passes first.
    bool run_until_console(std::string_view text, Time timeout);
    // Runs until the console has been silent for `quiet`; false when
    // `timeout` passes first.
    bool run_until_quiet(Time quiet, Time timeout);

    // Types on the console as Options::pacing says: like a user (each byte
    // once the console receiver is on, the firmware's input queue is empty
    // and at least 1 ms has passed since the previous byte), or at wire
    // speed (once the receiver is on, everything queued back to back at
    // the line's rate, as a paste through a USB-serial adapter arrives).
    // Over USB, after a reset of the firmware, only once the host has
    // enumerated the board and opened the port again.
    void type(std::string_view text);
    bool typing() const { return typed_ < to_type_.size(); }
    // Bytes typed that have not gone out yet.
    size_t typing_backlog() const { return to_type_.size() - typed_; }
    // Runs until everything typed has been sent; false on timeout.
    bool run_until_typed(Time timeout);
    // Nothing is waiting to be typed and a byte typed now would go at once:
    // the point in the byte stream where a script's monitor command runs.
    bool input_idle();
    // Sends bytes on the console line at once, back to back, whether or not
    // the firmware listens.
    void send_raw(std::string_view bytes);

    // Everything the firmware sent on the console since power-on.
    const std::string& console() const { return console_; }
    // What USART1 sent, whichever link is the console.
    const std::string& uart_console() const { return uart_console_; }
    // The host on the USB cable, if one is attached.
    UsbHost* usb_host() { return usb_host_.get(); }
    // Runs one control transfer to its end; nothing when `timeout` passes first.
    std::optional<UsbControlResult> usb_control(const std::array<uint8_t, 8>& setup, std::vector<uint8_t> data,
                                                Time timeout);
    // Runs until the host has opened the serial port; false on timeout.
    bool run_until_usb_open(Time timeout);
    // What arrived since the previous take.
    std::string take_console();

    struct ConsoleByte {
        Time at;  // end of the stop bit
        uint8_t value;
        bool framing_error;
    };
    const std::vector<ConsoleByte>& console_bytes() const { return console_bytes_; }

    // Register of the simulated chip, read as the debugger would (no side
    // effects intended: use it for configuration registers).
    uint32_t peek(uint32_t address);

    // The board's probes and the bench's own supplies (see WirrowBoard).
    double voltage(const std::string& net) { return board_->net(net).voltage(); }
    double rail(Rail rail) { return board_->rail(rail); }
    LedColour led() const { return board_->led_colour(); }
    void set_external_lv(std::optional<double> volts) { board_->set_external_lv(volts); }
    void set_version_pin(std::optional<double> volts) { board_->set_version_pin(volts); }
    // What the display shows (all dark without a display module).
    Ssd1306::Glass display();
    // Clips a device onto the connectors (see bench_devices.h); throws
    // DeviceError with the one-line reason when it cannot.
    BenchDevice& attach(std::string_view description) { return *devices_->attach(description).device; }
    // The same, as the model it is: bench.attach<Eeprom24c02>("eeprom24c02").
    template <typename Device>
    Device& attach(std::string_view description) {
        BenchDevice& device = attach(description);
        auto* typed = dynamic_cast<Device*>(&device);
        if (typed == nullptr) throw DeviceError(std::string(description) + " is not the device the caller expects");
        return *typed;
    }
    BenchDevices& devices() { return *devices_; }
    // The board's DFU bootloader.
    DfuBootloader& bootloader() { return *bootloader_; }
    // Gives the board a fault and mends it (see board_fault.h); both throw
    // DeviceError with one line for a spec that cannot be carried out.
    void fault(std::string_view spec) { board_->apply_fault(spec); }
    void release(std::string_view spec) { board_->release_fault(spec); }
    // The board's reset button: NRST pulled low, a system reset the
    // firmware sees with the pin's reset-cause flag.
    void press_reset() { board_->mcu().pull_reset_pin(); }
    // The labels the firmware's current mode gives the connector's pins (what
    // its pinout command prints): io1..io10, or rs1..rs5 with
    // `rs_connector`; "" for a pin without one, all "" when the firmware
    // keeps none.
    std::vector<std::string> pinout(bool rs_connector = false);

    // Called for every console byte as it arrives.
    void on_console_byte(std::function<void(uint8_t)> observer) { console_observer_ = std::move(observer); }

    static constexpr uint32_t kConsoleBaud = 921600;
    static constexpr Time kTypingGap = milliseconds(1);
    static constexpr double kTerminalPullupOhms = 200000.0;
    // The tick of a trace (Options::trace_path), in nanoseconds.
    static constexpr unsigned kTraceTimescaleNs = 10;

private:
    void set_up_bootloader();
    void schedule_typing(Time delay);
    void typing_step();
    bool gap_passed() const;
    bool console_listening();
    void note_typed();
    bool console_drained();
    void console_send(std::string_view bytes);
    void console_received(uint8_t value, bool framing_error = false);
    bool input_queue_empty();

    Options options_;
    const volatile std::sig_atomic_t* stop_flag_ = nullptr;
    Scheduler scheduler_;
    std::unique_ptr<WirrowBoard> board_;
    std::unique_ptr<SerialPeer> terminal_;
    std::unique_ptr<DfuBootloader> bootloader_;
    std::unique_ptr<UsbHost> usb_host_;
    std::string uart_console_;
    // The adapter's receive input has a weak pull-up, as USB-serial chips do,
    // so an unconfigured TX pin reads as an idle line.
    std::unique_ptr<NetSource> terminal_rx_pullup_;
    std::unique_ptr<FirmwareRunner> runner_;
    std::unique_ptr<VcdWriter> trace_;
    std::unique_ptr<ConsoleLog> log_;
    std::unique_ptr<BenchDevices> devices_;
    void display_changed();
    Ssd1306::Glass shown_{};
    bool shown_written_ = false;
    bool picture_error_told_ = false;

    void keep_recent_console();

    std::string console_;
    size_t console_taken_ = 0;
    size_t console_count_ = 0;  // bytes since power-on
    std::vector<ConsoleByte> console_bytes_;
    std::function<void(uint8_t)> console_observer_;

    std::string to_type_;
    size_t typed_ = 0;
    bool typing_scheduled_ = false;
    Time last_typed_at_ = 0;
    bool typed_any_ = false;
    // The firmware's resets and the host's enumerations when the last byte
    // was typed.
    unsigned typed_at_reset_count_ = 0;
    unsigned typed_at_enumerations_ = 0;
};

}  // namespace sim
