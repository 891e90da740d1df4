// wirrow-sim: the adapter's board without the board. Boots the firmware on
// the simulated board and offers its console as the real adapter does.
#include <arpa/inet.h>
#include <fcntl.h>
#include <elf.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "command_line.h"
#include "monitor_line.h"
#include "sim/bench/bench.h"
#include "sim/bench/monitor.h"
#include "sim/board/board_fault.h"
#include "sim/host/usbip_server.h"
#include "sim/runner/gdb_server.h"
#include "sim/runner/unicorn_runner.h"
#include "sim/web/web_server.h"

namespace {

// What the usage text says before and after the options.
const char* const kUsageHead =
    "usage: wirrow-sim [options]\n"
    "\n"
    "Boots the adapter's firmware on a simulated board. Its console (USART1 at\n"
    "921600 baud 8N1) is attached to this program's terminal.\n"
    "\n"
    "An option's value follows it as --name=VALUE or --name VALUE; a name may be\n"
    "shortened while it stays unambiguous (--flav light).\n"
    "\n";
const char* const kUsageTail =
    "\n"
    "Interactive (standard input is a terminal): keys reach the firmware as they\n"
    "come, Ctrl-C and Ctrl-D included, back to back at the line's rate as through a\n"
    "USB-serial adapter; simulated time follows wall time. Ctrl-] opens the monitor\n"
    "(prompt \"wirrow-sim> \"; \"help\" lists its commands; an empty line returns to\n"
    "the console; Ctrl-] again or \"quit\" ends the program). Its line is edited\n"
    "with the cursor keys, Up and Down walk its history, Tab completes commands\n"
    "and device kinds, Ctrl-C clears the line. The board's LEDs show\n"
    "in the terminal's title (\"wirrow-sim: LED blue\": off, blue, red, or purple for\n"
    "both at once), as the colour changes; the same with --pty while standard\n"
    "error is a terminal. With --pty bytes also pass back to back; the monitor is\n"
    "not offered there.\n"
    "\n"
    "Script mode (standard input is not a terminal): each byte read is typed once\n"
    "the firmware's input queue is empty and at least 1 ms of simulated time has\n"
    "passed since the previous byte (with --paste: back to back); after the end of\n"
    "input the board runs on for the linger time, then the program exits. A line\n"
    "that begins with byte 0x1D (Ctrl-]) is a monitor command, carried out where\n"
    "the byte stream reaches it, up to its CR or LF. Console output goes to\n"
    "standard output unchanged (CR LF as sent); the monitor's to standard error.\n"
    "Examples:\n"
    "  printf 'help\\r' | wirrow-sim\n"
    "  printf 'v\\r\\035attach i2c-holder@oled.sda,oled.scl\\nmode hiz\\r\\035release\\n' | wirrow-sim\n";

// The signal that asked the program to end (SIGINT or SIGTERM), 0 for none.
volatile std::sig_atomic_t stop_requested = 0;
void request_stop(int signal) { stop_requested = signal; }

// Without SA_RESTART, so that a blocking read returns at the signal.
void stop_on_signals() {
    struct sigaction action{};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

// Standard input's next bytes; 0 at its end, negative once a stop is asked
// for. Waits in short pieces, so that a signal just before the wait does not
// keep it waiting.
ssize_t read_input(char* buffer, size_t size) {
    while (!stop_requested) {
        pollfd readable{STDIN_FILENO, POLLIN, 0};
        if (::poll(&readable, 1, 100) <= 0) continue;
        const ssize_t n = ::read(STDIN_FILENO, buffer, size);
        if (n >= 0 || errno != EINTR) return std::max<ssize_t>(n, 0);
    }
    return -1;
}

struct Arguments {
    sim::Bench::Options bench;
    bool pty = false;
    bool stats = false;
    sim::Time linger = sim::milliseconds(1000);
    std::optional<sim::UsbipServer::Options> usbip;
    std::optional<sim::WebServer::Options> web;
    std::optional<sim::GdbServer::Options> gdb;
};

// The option being applied, as the user typed it ("--linger=abc"), which
// its errors name.
std::string applying;

// The debugger's server while there is one (see start_gdb).
sim::GdbServer* gdb_server = nullptr;

[[noreturn]] void usage_error(const std::string& message) {
    const std::string where = applying.empty() ? "" : applying + ": ";
    std::fprintf(stderr, "wirrow-sim: %s%s\n(see wirrow-sim --help)\n", where.c_str(), message.c_str());
    std::exit(2);
}

// One command-line option: its name, the value it takes (null for none; in
// brackets when it may be left out), its help (lines after the first are
// indented to the help column) and what it sets. `value_unlisted`: the help
// shows the name alone (a value kept for an old spelling).
struct Option {
    const char* name;
    const char* value;
    const char* help;
    void (*apply)(Arguments& args, const std::string& value);
    bool value_unlisted = false;
};

// An output file the run will write: refused now, before the board boots,
// when it cannot be created or written (an existing file is left as it is
// until the run writes it).
std::string writable(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) usage_error(std::string("cannot write it: ") + std::strerror(errno));
    ::close(fd);
    return path;
}

// A host firmware module is an ELF shared object; anything else would be
// refused by the loader in its own words, after the board was built.
std::string firmware_module(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) usage_error(std::string("cannot read it: ") + std::strerror(errno));
    Elf64_Ehdr header{};
    const ssize_t n = ::read(fd, &header, sizeof header);
    ::close(fd);
    if (n != static_cast<ssize_t>(sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_type != ET_DYN)
        usage_error("not a host firmware module (a shared object built for this computer)");
    return path;
}

// Longest --linger: simulated time is counted in picoseconds in 64 bits,
// and the linger is added to the time already run.
constexpr unsigned long long kMaxLingerMs = 1000ULL * 3600 * 24 * 100;  // 100 days

void set_hardware_version(Arguments& a, const std::string& v) {
    if (v != "0" && v != "A") usage_error("the hardware version is 0 or A");
    a.bench.version = v[0];
}

[[noreturn]] void print_usage();

const Option kOptions[] = {
    {"--flavour", "full|light", "board flavour (default full)",
     [](Arguments& a, const std::string& v) {
         if (v == "full") a.bench.flavour = sim::Flavour::full;
         else if (v == "light") a.bench.flavour = sim::Flavour::light;
         else usage_error("the flavour is full or light");
     }},
    {"--hardware-version", "0|A", "hardware version the board's version pin tells\n(default 0)",
     set_hardware_version},
    {"--version", "[0|A]", "print the program's version and exit",
     [](Arguments& a, const std::string& v) {
         if (v.empty()) {
             std::printf("wirrow-sim %s\n", WIRROW_VERSION);
             std::exit(0);
         }
         set_hardware_version(a, v);
         std::fprintf(stderr, "wirrow-sim: note: %s is the old spelling of --hardware-version %s\n",
                      applying.c_str(), v.c_str());
     },
     true},
    {"--link", "uart|usb",
     "console link: USART1 (default), or the board's USB\nserial port, which a simulated host enumerates and\n"
     "opens (the firmware prints on both)",
     [](Arguments& a, const std::string& v) {
         if (v == "uart") a.bench.link = sim::Bench::Options::Link::uart;
         else if (v == "usb") a.bench.link = sim::Bench::Options::Link::usb;
         else usage_error("the console link is uart or usb");
     }},
    {"--usb-capture", "FILE.pcap",
     "keep a usbmon capture of the USB traffic, for tshark\nor Wireshark (attaches the USB host with --link uart)",
     [](Arguments& a, const std::string& v) { a.bench.usb.capture_path = writable(v); }},
    {"--trace", "FILE.vcd", "record the console and connector lines as a VCD trace",
     [](Arguments& a, const std::string& v) { a.bench.trace_path = writable(v); }},
    {"--log", "FILE",
     "keep a log of the console's bytes in both directions,\neach run after its simulated time and direction\n"
     "(< from the board, > to it)",
     [](Arguments& a, const std::string& v) { a.bench.log_path = writable(v); }},
    {"--oled", "FILE.png", "keep a picture of the board's display in FILE.png,\nrewritten whenever what it shows changes",
     [](Arguments& a, const std::string& v) { a.bench.oled_path = writable(v); }},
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
    {"--fault", "SPEC",
     "give the board a fault from power-on: open:PB13,\nshort:io5-io6, lv:dead, rail5v=4.2...; repeatable;\n"
     "--fault help lists them",
     [](Arguments& a, const std::string& v) {
         if (v == "help") {
             std::fputs(sim::board_fault_help().c_str(), stdout);
             std::exit(0);
         }
         try {
             (void)sim::parse_board_fault(v);
         } catch (const sim::DeviceError& error) {
             std::fprintf(stderr, "wirrow-sim: --fault: %s\n", error.what());
             std::exit(2);
         }
         a.bench.faults.push_back(v);
     }},
    {"--pty", nullptr,
     "offer the console on a pseudo-terminal and print its\npath, for picocom, minicom or screen; Ctrl-C quits",
     [](Arguments& a, const std::string&) { a.pty = true; }},
    {"--paste", nullptr,
     "script mode: send standard input back to back at the\nline's rate, as a paste arrives, instead of typing it",
     [](Arguments& a, const std::string&) { a.bench.pacing = sim::Bench::Options::Pacing::wire; }},
    {"--usbip", "[PORT]",
     "serve the board's USB port over USB/IP (default port\n3240) and print its bus id: on Linux, usbip attach\n"
     "-r 127.0.0.1 -b 1-1 makes it a real /dev/ttyACM\ndevice; the console stays here on USART1",
     [](Arguments& a, const std::string& v) {
         if (!a.usbip) a.usbip.emplace();
         if (v.empty()) return;
         const auto port = cli::parse_unsigned(v, 65535);
         if (!port || *port == 0) usage_error("the port is a TCP port number, 1-65535");
         a.usbip->port = static_cast<uint16_t>(*port);
     }},
    {"--usbip-bind", "ADDR", "with --usbip: listen on ADDR instead of the loopback",
     [](Arguments& a, const std::string& v) {
         if (!a.usbip) a.usbip.emplace();
         a.usbip->bind = v;
     }},
    {"--web", "[PORT]",
     "serve the board on a web page (default port 8080) and\nprint its address: the console in a terminal, the\n"
     "display, LEDs, rails, connectors, bench and a logic\nview; the console stays here too. Without a terminal\n"
     "here the board runs while a page is open, until\nCtrl-C",
     [](Arguments& a, const std::string& v) {
         if (!a.web) a.web.emplace();
         if (v.empty()) return;
         const auto port = cli::parse_unsigned(v, 65535);
         if (!port) usage_error("the port is a TCP port number, 0-65535 (0: any free one)");
         a.web->port = static_cast<uint16_t>(*port);
     }},
    {"--web-bind", "ADDR", "with --web: listen on ADDR instead of the loopback",
     [](Arguments& a, const std::string& v) {
         in6_addr address{};
         if (::inet_pton(AF_INET, v.c_str(), &address) != 1 && ::inet_pton(AF_INET6, v.c_str(), &address) != 1)
             usage_error("the address is an IPv4 or IPv6 address (127.0.0.1, ::1, 0.0.0.0)");
         if (!a.web) a.web.emplace();
         a.web->bind = v;
     }},
    {"--linger", "MS", "script mode: simulated time the board runs on after\nthe end of input (default 1000)",
     [](Arguments& a, const std::string& v) {
         const auto ms = cli::parse_unsigned(v, kMaxLingerMs);
         if (!ms) usage_error("the linger is a number of milliseconds, 0-" + std::to_string(kMaxLingerMs));
         a.linger = sim::milliseconds(*ms);
     }},
    {"--firmware", "FILE.so", "boot another host firmware module",
     [](Arguments& a, const std::string& v) { a.bench.firmware = firmware_module(v); }},
    {"--image", "FILE.elf",
     "boot the board image itself (the ARM .elf that is\nflashed) on an emulated Cortex-M3 instead of the\n"
     "firmware built for this computer; the board, its\ndevices and every other option stay the same",
     [](Arguments& a, const std::string& v) {
         if (!sim::UnicornRunner::is_board_image(v))
             usage_error("not a board image (an ARM .elf)");
         a.bench.firmware = v;
     }},
    {"--gdb", "[PORT]",
     "with --image: serve the GDB remote protocol on the\nloopback (default port 3333; 0 picks a free one)\n"
     "for gdb-multiarch's target remote; the core waits\nhalted at reset until gdb continues",
     [](Arguments& a, const std::string& v) {
         if (!a.gdb) a.gdb.emplace();
         if (v.empty()) return;
         const auto port = cli::parse_unsigned(v, 65535);
         if (!port) usage_error("the port is a TCP port number, 0-65535 (0: any free one)");
         a.gdb->port = static_cast<uint16_t>(*port);
     }},
    {"--gdb-no-wait", nullptr, "with --gdb: the core starts at once; gdb stops it\nwhen it connects",
     [](Arguments& a, const std::string&) {
         if (!a.gdb) a.gdb.emplace();
         a.gdb->wait = false;
     }},
    {"--stats", nullptr,
     "at exit, print on standard error the simulated and\nwall time, their ratio, the register accesses,\n"
     "events and skipped poll passes",
     [](Arguments& a, const std::string&) { a.stats = true; }},
    {"--exact-time", nullptr,
     "run every pass of the firmware's status polls\ninstead of skipping the passes in which nothing\n"
     "can change (the same output, slower)",
     [](Arguments& a, const std::string&) { a.bench.exact_time = true; }},
    {"--core-timing", "cycles|instructions",
     "how the board image's emulated core charges time: the\nCortex-M3 cycle model (default), or one cycle per\n"
     "instruction",
     [](Arguments& a, const std::string& v) {
         if (v == "cycles") a.bench.core_timing = sim::Bench::Options::CoreTiming::cycles;
         else if (v == "instructions") a.bench.core_timing = sim::Bench::Options::CoreTiming::instructions;
         else usage_error("the core timing is cycles or instructions");
     }},
    {"--flash", "FILE",
     "keep the board's flash in FILE across runs, as the\nboard keeps it: what its DFU bootloader programs\n"
     "(dfu-util -D) boots next time too",
     [](Arguments& a, const std::string& v) { a.bench.flash_path = v; }},
    {"--help", nullptr, "this text", [](Arguments&, const std::string&) { print_usage(); }},
};

void print_usage() {
    constexpr size_t kHelpColumn = 24;
    std::string text = kUsageHead;
    for (const Option& option : kOptions) {
        const bool listed = option.value != nullptr && !option.value_unlisted;
        std::string left = std::string("  ") + option.name + (listed ? std::string(" ") + option.value : "");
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
    std::vector<cli::OptionName> names;
    for (const Option& option : kOptions)
        names.push_back({option.name, option.value == nullptr  ? cli::Takes::nothing
                                      : option.value[0] == '[' ? cli::Takes::optional_value
                                                               : cli::Takes::value});
    std::vector<cli::Given> given;
    try {
        given = cli::parse(argc, argv, names, {{'h', "--help"}});
    } catch (const cli::UsageError& error) {
        usage_error(error.what());
    }
    for (const cli::Given& option : given) {
        applying = option.spelled;
        kOptions[option.option].apply(args, option.value.value_or(""));
    }
    applying.clear();
    if (args.bench.firmware.empty()) usage_error("no firmware module: pass --firmware FILE.so");
    if (args.gdb && !sim::UnicornRunner::is_board_image(args.bench.firmware))
        usage_error("--gdb debugs the board image: add --image FILE.elf (the host build is a native "
                    "process: run it under gdb --args wirrow-sim ...)");
    if (args.usbip) {
        if (args.bench.link == sim::Bench::Options::Link::usb)
            usage_error("--usbip serves the USB port to another machine: drop --link usb");
        if (args.pty) usage_error("--usbip and --pty do not go together");
        // The client's kernel configures the board and drives its port.
        args.bench.usb_host = true;
        args.bench.usb.configure = false;
    }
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
    if (bench.runner().halt_reason() == sim::UnicornRunner::kKilledReason) {
        std::fprintf(stderr, "\nwirrow-sim: %s\n", sim::UnicornRunner::kKilledReason);
        return 0;
    }
    std::fprintf(stderr, "\nwirrow-sim: the firmware stopped: %s\n", bench.runner().halt_reason().c_str());
    return 3;
}

bool usb_host_failed(sim::Bench& bench) {
    return bench.usb_host() != nullptr && bench.usb_host()->state() == sim::UsbHost::State::failed;
}

// Monitor output on standard error, one line at a time (`line_end` "\r\n"
// on a raw terminal).
sim::Monitor::Output to_stderr(const char* line_end) {
    return [line_end](std::string_view line) {
        const std::string text = std::string(line) + line_end;
        write_all(STDERR_FILENO, text.data(), text.size());
    };
}

// How long the console stays silent after start-up before a paste begins:
// a person pastes once the prompt is there, and the longest silence while
// the board starts (its display being set up) is about 320 ms.
constexpr sim::Time kPasteAfterQuiet = sim::milliseconds(500);

int run_script(sim::Bench& bench, sim::Time linger, bool paste) {
    // The console goes to standard output in pieces (a write per byte costs
    // more than simulating the byte), and out before input is read, before
    // anything goes to standard error and at each step of the session.
    std::string pending;
    auto flush = [&] {
        if (pending.empty()) return;
        write_all(STDOUT_FILENO, pending.data(), pending.size());
        pending.clear();
    };
    bench.on_console_byte([&](uint8_t c) {
        pending.push_back(static_cast<char>(c));
        if (pending.size() >= 4096) flush();
    });
    struct Detach {
        sim::Bench& bench;
        std::function<void()> flush;
        ~Detach() {
            flush();
            bench.on_console_byte({});
        }
    } detach{bench, flush};
    const sim::Monitor::Output say = [&flush, to = to_stderr("\n")](std::string_view line) {
        flush();
        to(line);
    };
    sim::Monitor monitor(bench, say);
    sim::MonitorScript script;
    bool stopped = false;  // quit, a signal, a halted firmware or a USB host that gave up
    // A monitor line runs where the byte stream reaches it: once the bytes
    // before it are out, as their pacing has them.
    auto command = [&](const std::string& line) {
        bench.run_until([&] { return bench.input_idle() || bench.runner().halted() || usb_host_failed(bench); },
                        sim::seconds(3600));
        if (bench.runner().halted() || usb_host_failed(bench) || stop_requested) return;
        say(sim::Monitor::kPrompt + line);
        if (monitor.execute(line) == sim::Monitor::Outcome::quit) stopped = true;
    };
    bool end_of_input = false;
    bool waiting_for_prompt = paste;
    char buffer[4096];
    while (!bench.runner().halted() && !stopped) {
        flush();
        if (!bench.typing() && !end_of_input) {
            // With a debugger, the board (and the debugger's server) goes on
            // while input is slow to come.
            if (pollfd pfd{STDIN_FILENO, POLLIN, 0}; gdb_server != nullptr && ::poll(&pfd, 1, 0) == 0) {
                if (stop_requested) break;
                bench.run_for(sim::milliseconds(1));
                continue;
            }
            const ssize_t n = read_input(buffer, sizeof buffer);
            if (n < 0) break;
            if (n == 0) {
                end_of_input = true;
                if (auto line = script.finish()) command(*line);
            } else {
                if (waiting_for_prompt) {
                    bench.run_until([&] { return bench.input_idle() || bench.runner().halted(); }, sim::seconds(10));
                    bench.run_until_quiet(kPasteAfterQuiet, sim::seconds(10));
                    waiting_for_prompt = false;
                }
                for (const auto& piece : script.feed(std::string_view(buffer, static_cast<size_t>(n)))) {
                    if (stopped) break;
                    if (piece.command) command(piece.text);
                    else bench.type(piece.text);
                }
            }
        }
        if (bench.typing()) bench.run_for(sim::milliseconds(1));
        // Typing over USB waits for the port; a host that gave up on the
        // device will never open it.
        if (usb_host_failed(bench)) {
            flush();
            std::fprintf(stderr, "wirrow-sim: the USB host could not enumerate the board\n");
            return 3;
        }
        if (end_of_input && !bench.typing()) break;
        if (stop_requested) stopped = true;
    }
    if (stop_requested) stopped = true;
    // A device still at work on its own (a jumper wire following a test)
    // keeps the session going until it is done, and the board's answer to
    // the end gets its linger too.
    if (!stopped) bench.run_for(linger);
    while (!stopped && !stop_requested && !bench.runner().halted() && bench.devices().busy()) {
        bench.run_until([&] { return !bench.devices().busy() || bench.runner().halted(); }, sim::seconds(3600));
        bench.run_for(linger);
    }
    // A debugger still there has the last word.
    while (!stopped && !stop_requested && gdb_server != nullptr && gdb_server->attached() && !bench.runner().halted())
        bench.run_for(sim::milliseconds(10));
    flush();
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

// The board runs at most a millisecond (a USB frame) at a time between
// looks at its inputs, the network's and the terminal's, so that what a
// program sends in answer (a client's next URBs, a flash programmer's next
// command) is in before the board needs it; a board slower than wall time
// then falls behind it rather than catching up in one idle stretch.
constexpr sim::Time kLiveStep = sim::milliseconds(1);

// The network servers a live run serves on the way.
struct Servers {
    sim::UsbipServer* usbip = nullptr;
    sim::WebServer* web = nullptr;
};

// Runs the board in step with wall time, moving bytes between `input_fd`
// (none if negative) and the console, and the console to `output_fd`. With
// a monitor line, the monitor key opens it; while it is open the board
// stands still (the monitor's `run` excepted). With a USB/IP server, its
// network is served on the way; with a web server, its pages, and without
// input here the board stands still while no page is open.
int run_live(sim::Bench& bench, int input_fd, int output_fd, MonitorLine* monitor, Servers servers = {}) {
    sim::UsbipServer* usbip = servers.usbip;
    sim::WebServer* web = servers.web;
    // The console goes out once per slice of simulated time, not a write
    // per byte: a programmer reading a flash gets hundreds of kilobytes a
    // second.
    std::string pending;
    bench.on_console_byte([&pending](uint8_t c) { pending.push_back(static_cast<char>(c)); });
    auto flush = [&] {
        write_all(output_fd, pending.data(), pending.size());
        pending.clear();
    };
    using clock = std::chrono::steady_clock;
    auto wall_start = clock::now();
    sim::Time sim_start = bench.now();
    char buffer[256];
    bool quit = false;
    bool behind = false;
    auto stood_still = gdb_server != nullptr ? gdb_server->stood_still() : std::chrono::steady_clock::duration{};
    while (!stop_requested && !quit) {
        if (usbip) usbip->poll(input_fd < 0 && !behind ? 1 : 0);
        pollfd pfd{input_fd, POLLIN, 0};
        // A millisecond at most: a program waiting for an answer (a flash
        // programmer's command) waits that long for the board to start on it.
        const int wait_ms = behind || (input_fd < 0 && (usbip || web)) ? 0 : 1;
        if (web) web->poll(input_fd < 0 && !usbip && !behind ? 1 : 0);
        if (input_fd >= 0 && ::poll(&pfd, 1, wait_ms) > 0 && (pfd.revents & POLLIN)) {
            const ssize_t n = ::read(input_fd, buffer, sizeof buffer);
            std::string pending(buffer, static_cast<size_t>(std::max<ssize_t>(n, 0)));
            // The console's keys up to the monitor key; the monitor's line
            // takes what follows, and gives back what follows its closing.
            while (!pending.empty() && !quit) {
                if (monitor != nullptr && monitor->open()) {
                    MonitorLine::Outcome outcome = monitor->keys(pending);
                    quit = outcome.quit;
                    pending = std::move(outcome.console);
                    continue;
                }
                const size_t key = monitor == nullptr ? std::string::npos : pending.find(sim::Monitor::kKey);
                bench.type(pending.substr(0, key));
                if (key == std::string::npos) break;
                pending.erase(0, key + 1);
                monitor->start();
            }
        }
        if ((monitor != nullptr && monitor->open()) || (web && input_fd < 0 && !usbip && !web->watched())) {
            // Standing still: wall time from here on is not the board's.
            wall_start = clock::now();
            sim_start = bench.now();
            continue;
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - wall_start);
        const sim::Time target = sim_start + sim::microseconds(static_cast<uint64_t>(elapsed.count()));
        if (target > bench.now())
            bench.run_for(std::min(target - bench.now(), kLiveStep));
        behind = target > bench.now() + kLiveStep;
        flush();
        // While a debugger held the core, the board stood still: that wall
        // time is not the board's.
        if (gdb_server != nullptr && gdb_server->stood_still() != stood_still) {
            wall_start += gdb_server->stood_still() - stood_still;
            stood_still = gdb_server->stood_still();
        }
        if (usbip) usbip->flush();
        if (web) web->publish();
        show_led(bench);
        if (bench.runner().halted()) break;
    }
    flush();
    bench.on_console_byte({});
    return report_halt(bench);
}

int run_interactive(sim::Bench& bench, sim::WebServer* web) {
    // The line editor looks at the terminal as it was given.
    sim::Monitor monitor(bench, to_stderr("\r\n"));
    MonitorLine line(monitor, STDIN_FILENO);
    termios saved{};
    const bool have_terminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (have_terminal) {
        termios raw = saved;
        ::cfmakeraw(&raw);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    std::fprintf(stderr, "wirrow-sim: simulated board running; Ctrl-] opens the monitor, twice quits\r\n");
    const int rc = run_live(bench, STDIN_FILENO, STDOUT_FILENO, &line, {nullptr, web});
    if (have_terminal) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::fprintf(stderr, "\nwirrow-sim: quit\n");
    return rc;
}

int run_usbip(sim::Bench& bench, const sim::UsbipServer::Options& options, sim::WebServer* web) {
    sim::UsbipServer server(*bench.usb_host(), options);
    const std::string port = server.port() == 3240 ? "" : " --tcp-port " + std::to_string(server.port());
    std::fprintf(stderr,
                 "wirrow-sim: USB/IP server on %s:%u, bus id %s\n"
                 "wirrow-sim: attach it with: usbip%s attach -r %s -b %s\n",
                 options.bind.c_str(), server.port(), sim::UsbipServer::kBusId, port.c_str(),
                 options.bind == "0.0.0.0" ? "HOST" : options.bind.c_str(), sim::UsbipServer::kBusId);
    termios saved{};
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved) != 0)
        return run_live(bench, -1, STDOUT_FILENO, nullptr, {&server, web});
    sim::Monitor monitor(bench, to_stderr("\r\n"));
    MonitorLine line(monitor, STDIN_FILENO);
    termios raw = saved;
    ::cfmakeraw(&raw);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    std::fprintf(stderr, "wirrow-sim: the UART console is here; Ctrl-] opens the monitor, twice quits\r\n");
    const int rc = run_live(bench, STDIN_FILENO, STDOUT_FILENO, &line, {&server, web});
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::fprintf(stderr, "\nwirrow-sim: quit\n");
    return rc;
}

int run_pty(sim::Bench& bench, sim::WebServer* web) {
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
    const int rc = run_live(bench, master, master, nullptr, {nullptr, web});
    if (slave >= 0) ::close(slave);
    ::close(master);
    return rc;
}

// The run's speed: simulated against wall time, and what the simulated time
// was spent on.
void print_stats(sim::Bench& bench, std::chrono::steady_clock::time_point wall_start) {
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const double simulated = sim::to_seconds(bench.now());
    const auto accesses = static_cast<unsigned long long>(bench.board().mcu().accesses());
    const auto events = static_cast<unsigned long long>(bench.scheduler().events_run());
    const auto skipped = static_cast<unsigned long long>(bench.runner().skipped_passes());
    const double per_second = simulated > 0 ? 1.0 / simulated : 0.0;
    std::fprintf(stderr,
                 "wirrow-sim: %.6f s simulated in %.3f s wall, %.2fx real time; %llu register accesses "
                 "(%.0f per simulated s), %llu events (%.0f per simulated s), %llu poll passes skipped\n",
                 simulated, wall, wall > 0 ? simulated / wall : 0.0, accesses, accesses * per_second, events,
                 events * per_second, skipped);
}

// The GDB server on the emulated core, before it first runs.
std::unique_ptr<sim::GdbServer> start_gdb(sim::Bench& bench, sim::GdbServer::Options options) {
    options.quit = &stop_requested;
    auto server = std::make_unique<sim::GdbServer>(options);
    dynamic_cast<sim::UnicornRunner&>(bench.runner()).attach_debugger(server.get());
    std::fprintf(stderr, "wirrow-sim: GDB server on %s:%u; %s (gdb: target remote :%u)\n", options.bind.c_str(),
                 server->port(), options.wait ? "the core waits halted at reset" : "the core runs", server->port());
    gdb_server = server.get();
    return server;
}

}  // namespace

int main(int argc, char** argv) {
    const Arguments args = parse(argc, argv);
    stop_on_signals();
    try {
        std::unique_ptr<sim::GdbServer> gdb;
        std::unique_ptr<sim::Bench> made;
        try {
            sim::Bench::Options options = args.bench;
            // A user's keys, or a terminal program's bytes, come at wire speed.
            if (args.pty || args.web || ::isatty(STDIN_FILENO)) options.pacing = sim::Bench::Options::Pacing::wire;
            // A session may last for hours: nothing here reads the logs.
            options.keep_history = false;
            made = std::make_unique<sim::Bench>(options);
        } catch (const sim::DeviceError& error) {
            // One line, naming the problem and the choices; a fault the
            // board cannot have (its flavour lacks the part) says so itself.
            const std::string what = error.what();
            std::fprintf(stderr, "wirrow-sim: %s%s\n", what.rfind("fault ", 0) == 0 ? "--" : what.rfind("--", 0) == 0 ? "" : "--attach: ", what.c_str());
            return 2;
        }
        sim::Bench& bench = *made;
        bench.stop_when(&stop_requested);
        bench.bootloader().on_message([](const std::string& text) {
            const std::string line = "\r\nwirrow-sim: " + text + "\r\n";
            write_all(STDERR_FILENO, line.data(), line.size());
        });
        std::unique_ptr<sim::WebServer> web;
        if (args.web) {
            web = std::make_unique<sim::WebServer>(bench, *args.web);
            std::fprintf(stderr, "wirrow-sim: the board's page is at %s\n", web->url().c_str());
        }
        if (args.gdb) gdb = start_gdb(bench, *args.gdb);
        const auto wall_start = std::chrono::steady_clock::now();
        int rc;
        if (args.usbip) rc = run_usbip(bench, *args.usbip, web.get());
        else if (args.pty) rc = run_pty(bench, web.get());
        else if (::isatty(STDIN_FILENO)) rc = run_interactive(bench, web.get());
        else if (web) rc = run_live(bench, -1, STDOUT_FILENO, nullptr, {nullptr, web.get()});
        else rc = run_script(bench, args.linger, args.bench.pacing == sim::Bench::Options::Pacing::wire);
        if (args.stats) print_stats(bench, wall_start);
        // The trace and the capture are written as the bench goes.
        web.reset();
        made.reset();
        return stop_requested ? 128 + stop_requested : rc;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "wirrow-sim: %s\n", error.what());
        return 1;
    }
}
