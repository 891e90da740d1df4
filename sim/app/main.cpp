// wirrow-sim: the adapter's board without the board. Boots the firmware on
// the simulated board and offers its console as the real adapter does.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "sim/bench/bench.h"
#include "sim/runner/unicorn_runner.h"

namespace {

constexpr char kQuitKey = 0x1D;  // Ctrl-]

// What the usage text says before and after the options.
const char* const kUsageHead =
    "usage: wirrow-sim [options]\n"
    "\n"
    "Boots the adapter's firmware on a simulated board. Its console (USART1 at\n"
    "921600 baud 8N1) is attached to this program's terminal.\n"
    "\n";
const char* const kUsageTail =
    "\n"
    "Interactive (standard input is a terminal): keys reach the firmware as typed,\n"
    "Ctrl-C and Ctrl-D included; simulated time follows wall time. Ctrl-] quits.\n"
    "The board's LEDs show in the terminal's title (\"wirrow-sim: LED blue\": off,\n"
    "blue, red, or purple for both at once), as the colour changes; the same with\n"
    "--pty while standard error is a terminal.\n"
    "\n"
    "Script mode (standard input is not a terminal): each byte read is typed once\n"
    "the firmware's input queue is empty and at least 1 ms of simulated time has\n"
    "passed since the previous byte; after the end of input the board runs on for\n"
    "the linger time, then the program exits. Console output goes to standard\n"
    "output unchanged (CR LF as sent). Example:\n"
    "  printf 'help\\r' | wirrow-sim\n";

volatile std::sig_atomic_t stop_requested = 0;
void request_stop(int) { stop_requested = 1; }

struct Arguments {
    sim::Bench::Options bench;
    bool pty = false;
    sim::Time linger = sim::milliseconds(1000);
};

[[noreturn]] void usage_error(const std::string& message) {
    std::fprintf(stderr, "wirrow-sim: %s\n(see wirrow-sim --help)\n", message.c_str());
    std::exit(2);
}

// One command-line option: its name, the value it takes (null for none),
// its help (lines after the first are indented to the help column) and
// what it sets.
struct Option {
    const char* name;
    const char* value;
    const char* help;
    void (*apply)(Arguments& args, const std::string& value);
};

[[noreturn]] void print_usage();

const Option kOptions[] = {
    {"--flavour", "full|light", "board flavour (default full)",
     [](Arguments& a, const std::string& v) {
         if (v == "full") a.bench.flavour = sim::Flavour::full;
         else if (v == "light") a.bench.flavour = sim::Flavour::light;
         else usage_error("--flavour takes full or light, not " + v);
     }},
    {"--version", "0|A", "hardware version the board's version pin tells\n(default 0)",
     [](Arguments& a, const std::string& v) {
         if (v != "0" && v != "A") usage_error("--version takes 0 or A, not " + v);
         a.bench.version = v[0];
     }},
    {"--link", "uart|usb",
     "console link: USART1 (default), or the board's USB\nserial port, which a simulated host enumerates and\n"
     "opens (the firmware prints on both)",
     [](Arguments& a, const std::string& v) {
         if (v == "uart") a.bench.link = sim::Bench::Options::Link::uart;
         else if (v == "usb") a.bench.link = sim::Bench::Options::Link::usb;
         else usage_error("--link takes uart or usb, not " + v);
     }},
    {"--usb-capture", "FILE.pcap",
     "keep a usbmon capture of the USB traffic, for tshark\nor Wireshark (attaches the USB host with --link uart)",
     [](Arguments& a, const std::string& v) { a.bench.usb.capture_path = v; }},
    {"--trace", "FILE.vcd", "record the console and connector lines as a VCD trace",
     [](Arguments& a, const std::string& v) { a.bench.trace_path = v; }},
    {"--oled", "FILE.png", "keep a picture of the board's display in FILE.png,\nrewritten whenever what it shows changes",
     [](Arguments& a, const std::string& v) { a.bench.oled_path = v; }},
    {"--no-oled", nullptr, "a board without its display module",
     [](Arguments& a, const std::string&) { a.bench.oled_fitted = false; }},
    {"--attach", "DESC",
     "clip a device onto the connectors from power-on:\nKIND[@PIN,PIN,...][:KEY=VALUE,...], e.g. eeprom24c02\n"
     "or pullup@io5:ohms=4k7; repeatable; --attach help\nlists the kinds, their pins and keys",
     [](Arguments& a, const std::string& v) {
         if (v == "help") {
             std::fputs(sim::BenchDevices::help().c_str(), stdout);
             std::exit(0);
         }
         a.bench.attach.push_back(v);
     }},
    {"--pty", nullptr,
     "offer the console on a pseudo-terminal and print its\npath, for picocom, minicom or screen; Ctrl-C quits",
     [](Arguments& a, const std::string&) { a.pty = true; }},
    {"--linger", "MS", "script mode: simulated time the board runs on after\nthe end of input (default 1000)",
     [](Arguments& a, const std::string& v) {
         char* end = nullptr;
         const unsigned long long ms = std::strtoull(v.c_str(), &end, 10);
         if (v.empty() || *end != '\0' || v[0] == '-') usage_error("--linger takes a number of milliseconds, not " + v);
         a.linger = sim::milliseconds(ms);
     }},
    {"--firmware", "FILE.so", "boot another host firmware module",
     [](Arguments& a, const std::string& v) { a.bench.firmware = v; }},
    {"--image", "FILE.elf",
     "boot the board image itself (the ARM .elf that is\nflashed) on an emulated Cortex-M3 instead of the\n"
     "firmware built for this computer; the board, its\ndevices and every other option stay the same",
     [](Arguments& a, const std::string& v) {
         if (!sim::UnicornRunner::is_board_image(v))
             usage_error("--image takes a board image (an ARM .elf), not " + v);
         a.bench.firmware = v;
     }},
    {"--help", nullptr, "this text", [](Arguments&, const std::string&) { print_usage(); }},
};

void print_usage() {
    constexpr size_t kHelpColumn = 24;
    std::string text = kUsageHead;
    for (const Option& option : kOptions) {
        std::string left = std::string("  ") + option.name + (option.value ? std::string(" ") + option.value : "");
        // A long name gets its help on the next line.
        left += left.size() + 1 > kHelpColumn ? "\n" + std::string(kHelpColumn, ' ') : std::string(kHelpColumn - left.size(), ' ');
        for (const char* c = option.help; *c != '\0'; ++c) {
            left += *c;
            if (*c == '\n') left += std::string(kHelpColumn, ' ');
        }
        text += left + "\n";
    }
    text += kUsageTail;
    std::fputs(text.c_str(), stdout);
    std::exit(0);
}

Arguments parse(int argc, char** argv) {
    Arguments args;
#ifdef WIRROW_FIRMWARE_PATH
    args.bench.firmware = WIRROW_FIRMWARE_PATH;
#endif
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "-h") name = "--help";
        const Option* option = nullptr;
        for (const Option& candidate : kOptions)
            if (name == candidate.name) option = &candidate;
        if (option == nullptr) usage_error("unknown option " + name);
        std::string value;
        if (option->value != nullptr) {
            if (i + 1 >= argc) usage_error(name + " needs a value");
            value = argv[++i];
        }
        option->apply(args, value);
    }
    if (args.bench.firmware.empty()) usage_error("no firmware module: pass --firmware FILE.so");
    return args;
}

void write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

int report_halt(sim::Bench& bench) {
    if (!bench.runner().halted()) return 0;
    std::fprintf(stderr, "\nwirrow-sim: the firmware stopped: %s\n", bench.runner().halt_reason().c_str());
    return 3;
}

int run_script(sim::Bench& bench, sim::Time linger) {
    bench.on_console_byte([](uint8_t c) {
        const char byte = static_cast<char>(c);
        write_all(STDOUT_FILENO, &byte, 1);
    });
    bool end_of_input = false;
    char buffer[4096];
    while (!bench.runner().halted()) {
        if (!bench.typing() && !end_of_input) {
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) end_of_input = true;
            else bench.type(std::string_view(buffer, static_cast<size_t>(n)));
        }
        if (bench.typing()) bench.run_for(sim::milliseconds(1));
        // Typing over USB waits for the port; a host that gave up on the
        // device will never open it.
        if (bench.usb_host() != nullptr && bench.usb_host()->state() == sim::UsbHost::State::failed) {
            std::fprintf(stderr, "wirrow-sim: the USB host could not enumerate the board\n");
            return 3;
        }
        else if (end_of_input) break;
    }
    bench.run_for(linger);
    return report_halt(bench);
}

// The LED colour in the terminal's title, written when it changes (only
// where standard error is a terminal, so that nothing else sees it).
void show_led(sim::Bench& bench) {
    static std::optional<sim::LedColour> shown;
    static const bool terminal = ::isatty(STDERR_FILENO);
    const sim::LedColour colour = bench.led();
    if (!terminal || shown == colour) return;
    shown = colour;
    const std::string title = std::string("\x1b]0;wirrow-sim: LED ") + sim::to_string(colour) + "\x07";
    write_all(STDERR_FILENO, title.data(), title.size());
}

// Runs the board in step with wall time, moving bytes between `input_fd`
// and the console, and the console to `output_fd`.
int run_live(sim::Bench& bench, int input_fd, int output_fd, bool quit_key) {
    bench.on_console_byte([output_fd](uint8_t c) {
        const char byte = static_cast<char>(c);
        write_all(output_fd, &byte, 1);
    });
    using clock = std::chrono::steady_clock;
    const auto wall_start = clock::now();
    const sim::Time sim_start = bench.now();
    char buffer[256];
    while (!stop_requested) {
        pollfd pfd{input_fd, POLLIN, 0};
        if (::poll(&pfd, 1, 5) > 0 && (pfd.revents & POLLIN)) {
            const ssize_t n = ::read(input_fd, buffer, sizeof buffer);
            if (n > 0) {
                std::string keys(buffer, static_cast<size_t>(n));
                const size_t quit = quit_key ? keys.find(kQuitKey) : std::string::npos;
                if (quit != std::string::npos) keys.resize(quit);
                bench.type(keys);
                if (quit != std::string::npos) break;
            }
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - wall_start);
        const sim::Time target = sim_start + sim::microseconds(static_cast<uint64_t>(elapsed.count()));
        if (target > bench.now()) bench.run_for(target - bench.now());
        show_led(bench);
        if (bench.runner().halted()) break;
    }
    return report_halt(bench);
}

int run_interactive(sim::Bench& bench) {
    termios saved{};
    const bool have_terminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (have_terminal) {
        termios raw = saved;
        ::cfmakeraw(&raw);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    std::fprintf(stderr, "wirrow-sim: simulated board running; Ctrl-] quits\r\n");
    const int rc = run_live(bench, STDIN_FILENO, STDOUT_FILENO, true);
    if (have_terminal) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::fprintf(stderr, "\nwirrow-sim: quit\n");
    return rc;
}

int run_pty(sim::Bench& bench) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        std::perror("wirrow-sim: pseudo-terminal");
        return 1;
    }
    // The attaching program sets its own line discipline; start raw.
    const char* path = ::ptsname(master);
    const int slave = ::open(path, O_RDWR | O_NOCTTY);
    if (slave >= 0) {
        termios raw{};
        ::tcgetattr(slave, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(slave, TCSANOW, &raw);
    }
    std::printf("%s\n", path);
    std::fflush(stdout);
    std::fprintf(stderr, "wirrow-sim: console on %s (e.g. picocom %s); Ctrl-C quits\n", path, path);
    const int rc = run_live(bench, master, master, false);
    if (slave >= 0) ::close(slave);
    ::close(master);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    const Arguments args = parse(argc, argv);
    std::signal(SIGINT, request_stop);
    std::signal(SIGTERM, request_stop);
    std::signal(SIGPIPE, SIG_IGN);
    try {
        std::unique_ptr<sim::Bench> made;
        try {
            made = std::make_unique<sim::Bench>(args.bench);
        } catch (const sim::DeviceError& error) {
            // One line, naming the problem and the choices.
            std::fprintf(stderr, "wirrow-sim: --attach: %s\n", error.what());
            return 2;
        }
        sim::Bench& bench = *made;
        if (args.pty) return run_pty(bench);
        if (::isatty(STDIN_FILENO)) return run_interactive(bench);
        return run_script(bench, args.linger);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "wirrow-sim: %s\n", error.what());
        return 1;
    }
}
