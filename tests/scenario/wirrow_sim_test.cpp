// wirrow-sim as a user runs it: devices attached from the command line and
// their refusals, the monitor in a script (standard output stays the
// console, the monitor answers on standard error), and pastes. Mostly with
// the host build it ships with; the longest paste also with --image.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "scenario_support.h"
#include "tests/support/temp_file.h"
#include "sim/bench/monitor.h"
#include "sim/devices/device_kinds.h"

namespace {

using scenario::run_command;

const std::string kMonitor(1, sim::Monitor::kKey);

struct Session {
    int status = 0;
    std::string out;  // standard output: the console
    std::string err;  // standard error: the monitor
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// wirrow-sim with `script` on standard input.
Session run_script(const std::string& script, const std::string& arguments) {
    const test_support::TempFile input("wirrow_sim.in"), errors("wirrow_sim.err");
    std::ofstream(input.path(), std::ios::binary) << script;
    Session session;
    session.out = run_command(
        "(" + scenario::kSimulator + " " + arguments + " < " + input.path() + " 2> " + errors.path() + ")",
        session.status);
    session.err = read_file(errors.path());
    return session;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(WirrowSimAttach, HelpListsEveryKindWithItsPinsAndKeys) {
    int status = 0;
    const std::string out = run_command(scenario::kSimulator + " --attach help", status);
    ASSERT_EQ(0, status) << out;
    for (const sim::DeviceKind* kind : sim::device_kinds()) {
        const size_t at = out.find(std::string("  ") + kind->name + ": " + kind->summary);
        ASSERT_NE(std::string::npos, at) << kind->name << " missing from\n" << out;
        // A switch is listed alone, as it is given.
        for (const sim::DeviceKey& key : kind->keys)
            EXPECT_NE(std::string::npos,
                      out.find(std::string(" ") + key.name + (key.flag ? std::string(" (") : "=" + std::string(key.fallback)), at))
                << kind->name << " " << key.name;
    }
    EXPECT_NE(std::string::npos, out.find("io5..io10 I/O signals 1-6")) << out;
}

TEST(WirrowSimAttach, ARefusedDescriptionEndsTheProgramWithOneLineBeforeBooting) {
    const struct {
        const char* arguments;
        const char* line;
    } cases[] = {
        {"--attach eeprom", "unknown device kind \"eeprom\" (kinds: eeprom24c02, eeprom24c32, lm75, i2c-tenbit, i2c-holder, pullup, short, supply, uart-peer, spiflash, spi-loopback, spi-3wire, rs232-peer, rs485-peer, ds18b20, ds2401, jumper)"},
        {"--attach pullup@io0", "pullup: unknown pin \"io0\" (pins: io1..io10, rs1..rs5, oled.scl, oled.sda)"},
        {"--attach supply:amps=1", "supply: unknown key \"amps\" (keys: volts, ohms)"},
        {"--attach supply:volts=40", "supply: volts=40 is out of range (0-30)"},
        {"--attach eeprom24c02 --attach supply@io6", "supply: io6 is taken by device 1 (eeprom24c02 scl)"},
    };
    for (const auto& c : cases) {
        int status = 0;
        const std::string out = run_command("printf 'v\\r' | " + scenario::kSimulator + " " + c.arguments, status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << c.arguments << ": " << status;
        EXPECT_EQ(std::string("wirrow-sim: --attach: ") + c.line + "\n", out) << c.arguments;
    }
}

TEST(WirrowSimAttach, AnAttachedSupplyIsWhatTheBoardMeasures) {
    int status = 0;
    const std::string out = run_command(
        "printf 'LV\\r' | " + scenario::kSimulator + " --attach supply@io4:volts=4.5 --linger 200", status);
    ASSERT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("external voltage input: 4.50V\r\n")) << out;
}

// The README's first SPI session: the flash's ID with the dialogue's defaults.
TEST(WirrowSimAttach, AnAttachedFlashAnswersInSpiModeWithTheDefaults) {
    int status = 0;
    const std::string out = run_command("printf 'm spi\\r\\r\\r\\r\\r\\r\\ra [ 0x9f r:3 ]\\r' | " + scenario::kSimulator +
                                            " --attach spiflash --linger 100",
                                        status);
    ASSERT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("select slave\r\nwrite: 0x9f\r\n")) << out;
    EXPECT_NE(std::string::npos, out.find("read: 0xef\r\nwrite: 0xff\r\nread: 0x40\r\nwrite: 0xff\r\nread: 0x14\r\n"
                                          "de-select slave\r\n"))
        << out;
}

// A bus fault injected mid-session and taken back: the display's bus held
// by a device, the mode switch's display write fails while it holds, the
// shell answers all along, and after the release the display is written
// again.
TEST(WirrowSimMonitor, AHolderOnTheDisplayBusAttachedAndReleasedMidSession) {
    const std::string script = "v\r" + kMonitor + "attach i2c-holder@oled.sda,oled.scl\n" +  //
                               kMonitor + "screen\n" +                                       //
                               "mode hiz\r" + kMonitor + "run 300\n" + kMonitor + "screen\n" +  //
                               "v\r" + kMonitor + "release\r\n" +                            //
                               "mode hiz\r" + kMonitor + "run 300\n" + kMonitor + "screen\n" +  //
                               "v\r";
    const Session s = run_script(script, "--linger 200");
    ASSERT_EQ(0, s.status) << s.err;
    // Three version commands, three answers: before, while held, after.
    EXPECT_EQ(3u, count(s.out, "Wirrow flavor: full\r\n")) << s.out;
    EXPECT_EQ(2u, count(s.out, "HiZ: mode hiz\r\n")) << s.out;
    EXPECT_EQ(std::string::npos, s.out.find("wirrow-sim")) << "the monitor's words went to the console";
    EXPECT_EQ(std::string::npos, s.out.find("attach")) << "the monitor line was typed into the firmware";

    EXPECT_NE(std::string::npos, s.err.find("wirrow-sim> attach i2c-holder@oled.sda,oled.scl\n"
                                            "attached 1 i2c-holder@oled.sda,oled.scl:hold=sda  holding SDA low\n"))
        << s.err;
    EXPECT_NE(std::string::npos, s.err.find("wirrow-sim> release\n1 i2c-holder: released\n")) << s.err;
    std::vector<unsigned> frames;
    std::vector<std::string> state;
    const std::regex line("display (on|off), ([0-9]+) frames received");
    for (std::sregex_iterator it(s.err.begin(), s.err.end(), line), end; it != end; ++it) {
        state.push_back((*it)[1]);
        frames.push_back(static_cast<unsigned>(std::stoul((*it)[2])));
    }
    ASSERT_EQ(3u, frames.size()) << s.err;
    EXPECT_EQ(frames[0], frames[1]) << "a frame reached the display while its bus was held";
    EXPECT_GT(frames[2], frames[1]) << "the display got nothing after the release";
    EXPECT_EQ("on", state[2]);
}

TEST(WirrowSimMonitor, MalformedCommandsAreRefusedWithOneLineAndTheSessionGoesOn) {
    const struct {
        const char* command;
        const char* refused;
    } cases[] = {
        {"bogus", "refused: unknown command \"bogus\" (commands: attach, detach, list, fault, release, run, screen, "
                  "leds, voltage, help, quit, poke, temp, jumper)"},
        {"detach 4", "refused: no device 4 (devices: 1)"},
        {"detach one", "refused: \"one\" is not a device number (see list)"},
        {"attach", "refused: attach takes one description, KIND[@PIN,...][:KEY=VALUE,...]"},
        {"attach supply@io5", "refused: supply: io5 is taken by device 1 (eeprom24c02 sda)"},
        {"run soon", "refused: run takes a number of milliseconds (0-3600000)"},
        {"voltage io99", "refused: unknown pin \"io99\" (pins: io1..io10, rs1..rs5, oled.scl, oled.sda)"},
        {"fault 1 sda", "refused: device 1 (eeprom24c02) takes no fault"},
        {"release", "refused: no attached device takes release"},
        {"poke 1 300 1", "refused: poke takes ADDR (0-255) and BYTE values (0-255)"},
        {"list all", "refused: list takes nothing more"},
    };
    std::string script = kMonitor + "attach eeprom24c02\n";
    std::string expected;
    for (const auto& c : cases) {
        script += kMonitor + c.command + "\n";
        expected += std::string("wirrow-sim> ") + c.command + "\n" + c.refused + "\n";
    }
    // Two devices that take the same verb: the number decides.
    for (const char* command : {"attach i2c-holder", "attach i2c-holder:hold=scl", "fault sda", "fault 2 vcc",
                                "release 2", "detach 3"})
        script += kMonitor + command + "\n";
    script += "v\r" + kMonitor + "list\n";
    const Session s = run_script(script, "--linger 200");
    ASSERT_EQ(0, s.status) << s.err;
    EXPECT_NE(std::string::npos, s.err.find(expected)) << s.err;
    EXPECT_NE(std::string::npos,
              s.err.find("wirrow-sim> fault sda\nrefused: fault needs a device number (devices that take it: 2, 3)\n"
                         "wirrow-sim> fault 2 vcc\nrefused: fault takes sda or scl\n"
                         "wirrow-sim> release 2\n2 i2c-holder: released\n"
                         "wirrow-sim> detach 3\ndetached 3 i2c-holder\n"))
        << s.err;
    EXPECT_NE(std::string::npos, s.err.find("wirrow-sim> list\n1 eeprom24c02@io5,io6:addr=0x50,timing=typical,stretch=auto  at 0x50\n"
                                            "2 i2c-holder@io5,io6:hold=sda  released\n"))
        << s.err;
    EXPECT_NE(std::string::npos, s.out.find("Wirrow flavor: full\r\n")) << s.out;
}

TEST(WirrowSimMonitor, MeasuresPinsAndLedsAndEndsOnQuit) {
    // A monitor line runs when the bytes before it are typed: `run` lets
    // the firmware carry out the command first.
    const std::string script = "v\r" + kMonitor + "leds\n" + "P on\r" + kMonitor + "run 100\n" + kMonitor +
                               "leds\n" + kMonitor + "voltage io3\n" + kMonitor +
                               "voltage io1\n" + kMonitor + "attach short@io7:ohms=1k\n" + kMonitor + "voltage io7\n" +
                               kMonitor + "quit\nv\r";
    const Session s = run_script(script, "--linger 200");
    ASSERT_EQ(0, s.status) << s.err;
    EXPECT_NE(std::string::npos, s.err.find("wirrow-sim> voltage io3\nio3: 3.30 V\n")) << s.err;
    EXPECT_NE(std::string::npos, s.err.find("wirrow-sim> voltage io1\nio1: 0.00 V (GND)\n")) << s.err;
    EXPECT_NE(std::string::npos, s.err.find("wirrow-sim> voltage io7\nio7: 0.00 V\n")) << s.err;
    // Blue for HiZ; then red for the power outputs beside it.
    EXPECT_NE(std::string::npos, s.err.find("wirrow-sim> leds\nLED blue\n")) << s.err;
    EXPECT_NE(std::string::npos, s.err.find("wirrow-sim> leds\nLED purple\n")) << s.err;
    EXPECT_EQ(1u, count(s.out, "Wirrow flavor")) << "typing went on after quit";
}

// --trace names the I/O signals as --attach names the connector pins:
// UART mode's Tx on io6 at 9600 baud, 7 data bits, even parity, read back
// by sigrok's decoder under that name.
TEST(WirrowSimTrace, NamesTheIoSignalsByConnectorPin) {
    const test_support::TempFile trace("wirrow_sim_uart.vcd");
    const Session s = run_script("m uart\r9600\r7\r2\r\r\r\ra 0x41 \"hi\"\r", "--linger 50 --trace " + trace.path());
    ASSERT_EQ(0, s.status) << s.err;
    std::vector<std::string> channels;
    const std::string header = read_file(trace.path());
    const std::regex variable(R"(\$var wire 1 \S+ (\S+) \$end)");
    for (std::sregex_iterator it(header.begin(), header.end(), variable), end; it != end; ++it)
        channels.push_back((*it)[1]);
    for (unsigned pin = 5; pin <= 10; ++pin)
        EXPECT_EQ(1, std::count(channels.begin(), channels.end(), "io" + std::to_string(pin))) << pin;
    int status = 0;
    const std::string decoded =
        run_command("sigrok-cli -i " + trace.path() +
                        " -I vcd:downsample=100 -P uart:rx=io6:baudrate=9600:data_bits=7:parity=even"
                        " -A uart=rx-data:rx-warnings:rx-parity-err",
                    status);
    ASSERT_EQ(0, status) << decoded;
    EXPECT_EQ("uart-1: 41\nuart-1: 68\nuart-1: 69\n", decoded);
}

// A 20 s session with an 18 MHz SPI read in it: sigrok reads the trace with
// the README's import options (idle stretches cut to 1 ms) from a few
// million samples, and its edges are fine enough for the SPI decoder at that
// clock and for the console's 921600 baud.
TEST(WirrowSimTrace, ATwentySecondSessionDecodesFromFewSamplesEvenAtEighteenMegahertz) {
    const test_support::TempFile trace("wirrow_sim_long.vcd");
    const Session s = run_script("m spi\r\r1\r\r\r\r\ra [ 0x9f r:3 ]\r",
                                 "--attach spiflash --linger 20000 --trace " + trace.path());
    ASSERT_EQ(0, s.status) << s.err;
    ASSERT_NE(std::string::npos, s.out.find("1) 18000 kHz")) << s.out;
    ASSERT_NE(std::string::npos, s.out.find("read: 0xef\r\nwrite: 0xff\r\nread: 0x40")) << s.out;

    // SCK (io8) half periods as written: the 18 MHz clock's 27.8 ns.
    const std::string vcd = read_file(trace.path());
    const std::regex timescale(R"(\$timescale (\d+) ns \$end)");
    std::smatch scale;
    ASSERT_TRUE(std::regex_search(vcd, scale, timescale)) << vcd.substr(0, 200);
    const uint64_t tick_ns = std::stoull(scale[1]);
    std::string sck_code;
    std::smatch var;
    ASSERT_TRUE(std::regex_search(vcd, var, std::regex(R"(\$var wire 1 (\S+) io8 \$end)")));
    sck_code = var[1];
    std::vector<uint64_t> sck_edges;
    uint64_t now = 0;
    std::istringstream lines(vcd);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] == '#') now = std::stoull(line.substr(1));
        else if (line.size() > 1 && (line[0] == '0' || line[0] == '1') && line.substr(1) == sck_code)
            sck_edges.push_back(now * tick_ns);
    }
    size_t fast = 0;
    for (size_t i = 1; i < sck_edges.size(); ++i) fast += sck_edges[i] - sck_edges[i - 1] <= 30;
    EXPECT_GE(fast, 4u * 8 * 2 - 4) << "the clock's edges are not written at 18 MHz";

    const std::string import = "sigrok-cli -i " + trace.path() + " -I vcd:compress=100000";
    int status = 0;
    const std::string flash = run_command(
        import + " -P spi:clk=io8:mosi=io9:miso=io7:cs=io10,spiflash -A spiflash 2>&1", status);
    EXPECT_EQ(0, status);
    EXPECT_NE(std::string::npos, flash.find("Manufacturer ID: 0xef\nspiflash-1: Memory type: 0x40\n"
                                            "spiflash-1: Device ID: 0x14\n"))
        << flash;
    const std::string console = run_command(import + " -P uart:rx=CONSOLE_TX:baudrate=921600 -B uart=rx 2>&1", status);
    EXPECT_EQ(0, status);
    EXPECT_EQ(s.out, console);
    // What the import holds: 2 bytes a sample (14 channels).
    const std::string bytes = run_command(import + " -O binary | wc -c", status);
    EXPECT_LT(std::stoull(bytes) / 2, 20000000u) << "samples for a 20 s session";
}

// --log keeps what a terminal program's log keeps, with simulated times:
// the board's bytes are standard output exactly, the typed ones the input,
// the times never go back, and a second run gives the same log.
TEST(WirrowSimLog, BothDirectionsWithSimulatedTimes) {
    auto unescape = [](const std::string& text) {
        std::string bytes;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '\\') {
                bytes += text[i];
                continue;
            }
            const char e = text[++i];
            if (e == 'r') bytes += '\r';
            else if (e == 'n') bytes += '\n';
            else if (e == 't') bytes += '\t';
            else if (e == '\\') bytes += '\\';
            else if (e == 'x') {
                bytes += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                i += 2;
            }
        }
        return bytes;
    };
    const std::string typed = "v\rhelp\r";
    for (const char* link : {"", " --link usb"}) {
        std::string logs[2];
        for (std::string& log : logs) {
            const test_support::TempFile file("wirrow_sim_console.log");
            const Session s = run_script(typed, std::string("--linger 100 --log ") + file.path() + link);
            ASSERT_EQ(0, s.status) << link << s.err;
            log = read_file(file.path());
            std::string from_board, to_board;
            double last = 0;
            const std::regex entry(R"( *([0-9]+\.[0-9]{6}) ([<>]) (.*))");
            std::istringstream lines(log);
            for (std::string line; std::getline(lines, line);) {
                std::smatch m;
                ASSERT_TRUE(std::regex_match(line, m, entry)) << link << ": " << line;
                const double at = std::stod(m[1]);
                EXPECT_GE(at, last) << line;
                last = at;
                (m[2] == "<" ? from_board : to_board) += unescape(m[3]);
            }
            EXPECT_EQ(s.out, from_board) << link;
            EXPECT_EQ(typed, to_board) << link;
            EXPECT_GT(last, 0.1) << link << ": the times are not the board's";
        }
        EXPECT_EQ(logs[0], logs[1]) << link;
    }
}

// A 100-character line pasted: it reaches the board back to back at the
// line's rate, and standard output is what the board sent back, byte for
// byte, whatever its line editor made of it.
TEST(WirrowSimPaste, ALongLineArrivesBackToBackAndTheConsoleShowsTheBoardsAnswer) {
    std::string line;
    for (unsigned i = 0; i < 100; ++i) line += static_cast<char>('0' + i % 43);
    const test_support::TempFile trace_file("wirrow_sim_paste.vcd");
    const std::string& trace = trace_file.path();
    const Session s = run_script(line + "\r", "--paste --linger 100 --trace " + trace);
    ASSERT_EQ(0, s.status) << s.err;

    // The bytes on a console line, by their start (in samples of 50 ns
    // after the downsampling), as sigrok's uart decoder reads them.
    auto decoded = [&](const char* channel) {
        int status = 0;
        const std::string text = run_command("sigrok-cli -i " + trace + " -I vcd:downsample=5 -P uart:rx=" + channel +
                                                 ":baudrate=921600 -A uart=rx-data --protocol-decoder-samplenum",
                                             status);
        EXPECT_EQ(0, status) << text;
        std::vector<std::pair<unsigned long, char>> bytes;
        const std::regex annotation("([0-9]+)-[0-9]+ uart-1: ([0-9A-F]{2})");
        for (std::sregex_iterator it(text.begin(), text.end(), annotation), end; it != end; ++it)
            bytes.emplace_back(std::stoul((*it)[1]), static_cast<char>(std::stoul((*it)[2], nullptr, 16)));
        std::sort(bytes.begin(), bytes.end());
        return bytes;
    };
    auto text_of = [](const std::vector<std::pair<unsigned long, char>>& bytes) {
        std::string text;
        for (const auto& b : bytes) text += b.second;
        return text;
    };
    const auto received = decoded("CONSOLE_RX");
    ASSERT_EQ(line + "\r", text_of(received));
    // 101 frames of 10 bits at 921600 baud: 1.096 ms back to back.
    const double span_ns = static_cast<double>(received.back().first - received.front().first) * 50.0;
    EXPECT_LT(span_ns, 101 * 10 * 1e9 / 921600 * 1.01) << "the paste was paced";
    // Standard output is exactly what the board sent.
    EXPECT_EQ(text_of(decoded("CONSOLE_TX")), s.out);
    // The board answered the pasted line, as whatever it took it for.
    EXPECT_NE(std::string::npos, s.out.rfind("\r\n\r\x1b[KHiZ: ")) << s.out;
}

// The editor's longest line, 1023 characters, pasted with --paste into the
// host build and into the board image (under its cycle model): the board
// answers the whole line.
TEST(WirrowSimPaste, TheEditorsLongestLineArrivesWholeOnBothBuilds) {
    std::string name;
    for (unsigned i = 0; name.size() < 1023 - 5; ++i) name += std::to_string(i) + "-";
    name.resize(1023 - 5);
    for (const std::string& firmware :
         {std::string(), " --image " + std::string(WIRROW_BOARD_IMAGE)}) {
        const Session s = run_script("mode " + name + "\r", "--paste --linger 100" + firmware);
        ASSERT_EQ(0, s.status) << firmware << s.err;
        EXPECT_NE(std::string::npos, s.out.find("mode " + name + "\r\nunknown mode: " + name + "\r\n"))
            << firmware << ": " << s.out.substr(0, 300);
    }
}

// wirrow-sim on a terminal (a pseudo-terminal here), as a person uses it.
class Terminal {
public:
    Terminal() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        const std::string slave = ::ptsname(master_);
        child_ = ::fork();
        if (child_ == 0) {
            ::setsid();
            const int fd = ::open(slave.c_str(), O_RDWR);
            ::dup2(fd, 0);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execl(scenario::kSimulator.c_str(), "wirrow-sim", static_cast<char*>(nullptr));
            std::_Exit(127);
        }
    }
    ~Terminal() {
        if (child_ > 0 && !exited_) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }
    bool started() const { return master_ >= 0 && child_ > 0; }
    void press(const std::string& keys) { EXPECT_EQ(ssize_t(keys.size()), ::write(master_, keys.data(), keys.size())); }
    // Reads until the output since `from` holds `text`; false after 20 s.
    bool wait_for(const std::string& text, size_t from = 0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (output_.find(text, from) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end || !read_some()) return false;
        }
        return true;
    }
    // The exit status once the program has ended, with all it wrote before
    // the terminal hung up; -1 after 20 s. The hang-up comes first (reads
    // then fail at once), and the program can be reaped only a little later,
    // so the wait is bounded by the clock, not by a count of reads.
    int wait_exit() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool open = true;
        int status = 0;
        while ((open || !exited_) && std::chrono::steady_clock::now() < end) {
            if (open) open = read_some();
            else ::poll(nullptr, 0, 10);
            if (!exited_ && ::waitpid(child_, &status, WNOHANG) == child_) exited_ = true;
        }
        if (!exited_) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }
    const std::string& output() const { return output_; }

private:
    bool read_some() {
        pollfd pfd{master_, POLLIN, 0};
        if (::poll(&pfd, 1, 100) <= 0) return true;
        char buffer[4096];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0) return false;
        output_.append(buffer, static_cast<size_t>(n));
        return true;
    }

    int master_ = -1;
    pid_t child_ = -1;
    bool exited_ = false;
    std::string output_;
};

TEST(WirrowSimMonitor, CtrlBracketOpensTheMonitorOnTheTerminalAndTwiceQuits) {
    Terminal t;
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.wait_for("HiZ: ")) << t.output();
    t.press("v\r");
    ASSERT_TRUE(t.wait_for("device ID: ")) << t.output();
    size_t mark = t.output().size();
    t.press(kMonitor);
    ASSERT_TRUE(t.wait_for("wirrow-sim> ", mark)) << t.output();
    t.press("attach eeprom24c02\r");
    ASSERT_TRUE(t.wait_for("attached 1 eeprom24c02@io5,io6:addr=0x50", mark)) << t.output();
    t.press("bogus\r");
    ASSERT_TRUE(t.wait_for("refused: unknown command \"bogus\"", mark)) << t.output();
    // An empty line: back to the console, where keys reach the firmware.
    t.press("\r");
    mark = t.output().size();
    t.press("v\r");
    ASSERT_TRUE(t.wait_for("device ID: ", mark)) << t.output();
    EXPECT_EQ(std::string::npos, t.output().find("HiZ: attach")) << "the monitor's line reached the firmware";
    t.press(kMonitor + kMonitor);
    EXPECT_EQ(0, t.wait_exit()) << t.output();
    EXPECT_NE(std::string::npos, t.output().find("wirrow-sim: quit")) << t.output();
}

// The monitor's line is edited as a shell's: Tab completes commands and,
// after attach, device kinds; Up recalls a line to edit; Left moves the
// cursor for an insertion, Delete takes the character under it; no key
// sequence arrives as text.
TEST(WirrowSimMonitor, TheLineHasHistoryCursorKeysAndCompletion) {
    const std::string up = "\x1b[A", left = "\x1b[D";
    Terminal t;
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.wait_for("HiZ: ")) << t.output();
    size_t mark = t.output().size();
    t.press(kMonitor);
    ASSERT_TRUE(t.wait_for("wirrow-sim> ", mark)) << t.output();
    const struct {
        std::string keys;
        const char* reply;
    } steps[] = {
        {"att\tlm\t\r", "attached 1 lm75@io5,io6:addr=0x48"},
        {"lis\t\r", "1 lm75@io5,io6:addr=0x48"},
        {up + up + ":addr=0x49\r", "attached 2 lm75@io5,io6:addr=0x49"},
        {"detch 2" + left + left + left + left + "a\r", "detached 2 lm75"},
        {up + left + "\x1b[3~" + "1\r", "detached 1 lm75"},
        {"bogus\x03list\r", "no devices attached"},  // Ctrl-C clears the line
    };
    for (const auto& step : steps) {
        mark = t.output().size();
        t.press(step.keys);
        EXPECT_TRUE(t.wait_for(step.reply, mark)) << step.reply << "\n" << t.output().substr(mark);
    }
    EXPECT_EQ(std::string::npos, t.output().find("refused")) << t.output();
    t.press("\r");
    mark = t.output().size();
    t.press("v\r");
    ASSERT_TRUE(t.wait_for("device ID: ", mark)) << t.output();
    t.press(kMonitor + kMonitor);
    EXPECT_EQ(0, t.wait_exit()) << t.output();
}

// The board's hardware tests from the command line: a healthy board, one
// given a fault at power-on, one given a fault and mended in the monitor,
// and the pins test with a wire that follows it.
TEST(WirrowSimFaults, TheTestsAsAUserRunsThem) {
    Session healthy = run_script("s\r " + kMonitor + "leds\n", "");
    EXPECT_EQ(0, healthy.status);
    EXPECT_NE(std::string::npos, healthy.out.find("self-test running\r\nself-test succeeded\r\n")) << healthy.out;
    EXPECT_EQ(std::string::npos, healthy.out.find("failed")) << healthy.out;

    // The monitor's line after the start key would be typed as a key: the
    // LEDs are asked for once the session has run on.
    Session leds = run_script("s\r \r" + kMonitor + "run 1500\n" + kMonitor + "leds\n", "");
    EXPECT_NE(std::string::npos, leds.err.find("LED blue")) << leds.err;

    Session shorted = run_script("s\r ", "--fault short:io5-io6");
    EXPECT_NE(std::string::npos,
              shorted.out.find("signal I2C_SCL/UART1_TX of I/O-2 is high while it should not be set high by signal "
                               "I2C_SDA/UART1_RX of I/O-1\r\nthe test procedure has been aborted for safety "
                               "reasons\r\nself-test failed\r\n"))
        << shorted.out;

    Session mended = run_script(kMonitor + "fault lv:offset=0.4\n" + kMonitor + "list\n" + kMonitor +
                                    "release lv\n" + kMonitor + "list\ns\r ",
                                "--flavour light");
    EXPECT_NE(std::string::npos, mended.err.find("board: lv:offset=0.4\n")) << mended.err;
    EXPECT_NE(std::string::npos, mended.err.find("board faults: lv:offset=0.4\n")) << mended.err;
    EXPECT_NE(std::string::npos, mended.err.find("board: lv mended\nwirrow-sim> list\nno devices attached\n"))
        << mended.err;
    EXPECT_NE(std::string::npos, mended.out.find("self-test succeeded")) << mended.out;

    // Two faults given in the monitor, one mended again: the self-test
    // meets the other.
    Session switched = run_script(kMonitor + "fault switch3v3:stuck-on\n" + kMonitor + "fault pullups:dead\n" +
                                      kMonitor + "release switch3v3\n" + kMonitor + "list\ns\r ",
                                  "--flavour light");
    EXPECT_NE(std::string::npos, switched.err.find("board: switch3v3:stuck-on\n")) << switched.err;
    EXPECT_NE(std::string::npos, switched.err.find("board: switch3v3 mended\n")) << switched.err;
    EXPECT_NE(std::string::npos, switched.err.find("board faults: pullups:dead\n")) << switched.err;
    EXPECT_NE(std::string::npos, switched.out.find("is low although it is pulled up by 5V (embedded)\r\n"))
        << switched.out;

    Session pins = run_script("t\r ", "--attach jumper:auto");
    EXPECT_NE(std::string::npos, pins.out.find("connect RS/CAN pin 4 to RS/CAN pin 5\r\npins test succeeded\r\n"))
        << pins.out;
}

// Options as GNU tools take them; each refusal is one line naming the
// argument as typed, exit status 2, before the board boots.
TEST(WirrowSimOptions, RefusalsNameTheArgumentAsTypedAndExitTwo) {
    const struct {
        const char* arguments;
        const char* first_line;
    } cases[] = {
        {"--flavor light", "wirrow-sim: --flavor: unknown option; did you mean --flavour?"},
        {"--atach lm75", "wirrow-sim: --atach: unknown option; did you mean --attach?"},
        {"--nosuch", "wirrow-sim: --nosuch: unknown option"},
        {"-trace t.vcd", "wirrow-sim: -trace: unknown option; did you mean --trace?"},
        {"--lin 10", "wirrow-sim: --lin: ambiguous option (--link or --linger)"},
        {"--flavour=lite", "wirrow-sim: --flavour=lite: the flavour is full or light"},
        {"--flav lite", "wirrow-sim: --flav lite: the flavour is full or light"},
        {"--trace", "wirrow-sim: --trace: needs a value"},
        {"--stats=yes", "wirrow-sim: --stats=yes: takes no value"},
        {"stray", "wirrow-sim: stray: unexpected argument (only options are taken)"},
        {"--linger 9223372036854", "wirrow-sim: --linger 9223372036854: the linger is a number of milliseconds, "
                                   "0-8640000000"},
        {"--linger=-1", "wirrow-sim: --linger=-1: the linger is a number of milliseconds, 0-8640000000"},
        {"--usbip=70000", "wirrow-sim: --usbip=70000: the port is a TCP port number, 1-65535"},
        {"--web=70000", "wirrow-sim: --web=70000: the port is a TCP port number, 0-65535 (0: any free one)"},
        {"--web-bind localhost", "wirrow-sim: --web-bind localhost: the address is an IPv4 or IPv6 address "
                                 "(127.0.0.1, ::1, 0.0.0.0)"},
        {"--hardware-version=B", "wirrow-sim: --hardware-version=B: the hardware version is 0 or A"},
        {"--version B", "wirrow-sim: --version B: the hardware version is 0 or A"},
        {"--firmware /etc/passwd", "wirrow-sim: --firmware /etc/passwd: not a host firmware module (a shared object "
                                   "built for this computer)"},
        {"--firmware /nonexistent/x.so", "wirrow-sim: --firmware /nonexistent/x.so: cannot read it: No such file or "
                                         "directory"},
        {"--image /etc/passwd", "wirrow-sim: --image /etc/passwd: not a board image (an ARM .elf)"},
        {"--trace /nonexistent/x.vcd", "wirrow-sim: --trace /nonexistent/x.vcd: cannot write it: No such file or "
                                       "directory"},
        {"--oled=/nonexistent/x.png", "wirrow-sim: --oled=/nonexistent/x.png: cannot write it: No such file or "
                                      "directory"},
        {"--log /nonexistent/x.log", "wirrow-sim: --log /nonexistent/x.log: cannot write it: No such file or directory"},
        {"--usb-capture /nonexistent/x.pcap", "wirrow-sim: --usb-capture /nonexistent/x.pcap: cannot write it: No such "
                                              "file or directory"},
    };
    for (const auto& c : cases) {
        const Session s = run_script("v\r", c.arguments);
        EXPECT_TRUE(WIFEXITED(s.status) && WEXITSTATUS(s.status) == 2) << c.arguments << ": " << s.status;
        EXPECT_EQ(std::string(c.first_line) + "\n(see wirrow-sim --help)\n", s.err) << c.arguments;
        EXPECT_EQ("", s.out) << c.arguments << ": the board booted";
    }
}

TEST(WirrowSimOptions, ValuesJoinedOrApartAbbreviationsAndTheVersions) {
    const struct {
        const char* arguments;
        const char* shown;  // in the answer to `v`
        const char* note;   // on standard error
    } cases[] = {
        {"--flavour=light --linger=10", "Wirrow flavor: light\r\nhardware version: 0\r\n", ""},
        {"--flav light --linger 10", "Wirrow flavor: light\r\n", ""},
        {"--hardware-version=A --linger 10", "hardware version: A\r\n", ""},
        {"--version A --linger 10", "hardware version: A\r\n",
         "wirrow-sim: note: --version A is the old spelling of --hardware-version A\n"},
    };
    for (const auto& c : cases) {
        const Session s = run_script("v\r", c.arguments);
        EXPECT_EQ(0, s.status) << c.arguments << ": " << s.err;
        EXPECT_NE(std::string::npos, s.out.find(c.shown)) << c.arguments << ":\n" << s.out;
        EXPECT_EQ(c.note, s.err) << c.arguments;
    }
    // Alone, --version is the program's.
    int status = 0;
    const std::string out = run_command(scenario::kSimulator + " --version 2>&1 < /dev/null", status);
    EXPECT_EQ(0, status);
    EXPECT_TRUE(std::regex_match(out, std::regex("wirrow-sim [0-9]+\\.[0-9]+(\\.[0-9]+)*\n"))) << out;
}

TEST(WirrowSimFaults, RefusalsAndHelp) {
    int status = 0;
    const std::string help = run_command(scenario::kSimulator + " --fault help", status);
    EXPECT_EQ(0, status);
    for (const char* spec : {"open:PIN", "short:A-B", "lv:dead", "rail5v=V", "pullup:ioN", "rs485:dead", "devid=ID",
                             "lv:ignores-dac", "hv:stuck-on", "pullups:dead", "switch3v3:stuck-off", "lvfeed:dead",
                             "open:ioN", "open:gnd", "rs485:driver-dead", "rs232:channel1-dead", "can:no-timeout"})
        EXPECT_NE(std::string::npos, help.find(spec)) << spec << " missing from\n" << help;
    const struct {
        const char* arguments;
        const char* line;
    } cases[] = {
        {"--fault open:PA9", "wirrow-sim: --fault: fault open:PA9: \"PA9\" is neither a micro-controller pin of an "
                             "I/O signal (PB10-PB15, PC6, PC8-PC12, PD2) nor a pin of the I/O connector (io5..io10, "
                             "gnd, 5v, 3v3, lv)\n"},
        {"--flavour light --fault can:dead", "wirrow-sim: --fault can:dead: the light flavour has no can transceiver\n"},
    };
    for (const auto& c : cases) {
        const Session s = run_script("", c.arguments);
        EXPECT_EQ(2, WEXITSTATUS(s.status)) << c.arguments;
        EXPECT_EQ(c.line, s.err) << c.arguments;
        EXPECT_EQ("", s.out) << c.arguments;
    }
    const Session monitor = run_script(kMonitor + "fault short:io5\n" + kMonitor + "release open:PB13\n", "");
    EXPECT_NE(std::string::npos, monitor.err.find("refused: fault short:io5: short takes two pins: short:io5-io6\n"))
        << monitor.err;
    EXPECT_NE(std::string::npos,
              monitor.err.find("refused: release open:PB13: the board has no such fault (it has none)\n"))
        << monitor.err;
}

}  // namespace

TEST(WirrowSimStats, TheRunsFiguresGoToStandardErrorTheConsoleStaysAsItIs) {
    const Session plain = run_script("v\r", "--linger 200");
    const Session first = run_script("v\r", "--linger 200 --stats");
    const Session second = run_script("v\r", "--linger 200 --stats");
    const Session exact = run_script("v\r", "--linger 200 --stats --exact-time");
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(exact.status, 0) << exact.err;
    EXPECT_EQ(first.out, plain.out);
    EXPECT_EQ(exact.out, plain.out);
    const std::regex line(
        "wirrow-sim: ([0-9.]+) s simulated in [0-9.]+ s wall, [0-9.]+x real time; (\\d+) register accesses "
        "\\(\\d+ per simulated s\\), (\\d+) events \\(\\d+ per simulated s\\), (\\d+) poll passes skipped\n");
    std::smatch figures, again, exactly;
    ASSERT_TRUE(std::regex_search(first.err, figures, line)) << first.err;
    ASSERT_TRUE(std::regex_search(second.err, again, line)) << second.err;
    ASSERT_TRUE(std::regex_search(exact.err, exactly, line)) << exact.err;
    // The 200 ms after the input, the boot and the typing before it.
    EXPECT_GT(std::stod(figures[1]), 0.2);
    EXPECT_LT(std::stod(figures[1]), 2.0);
    EXPECT_GT(std::stoull(figures[2]), 1000u);
    EXPECT_GT(std::stoull(figures[3]), 100u);
    // Simulated time, accesses and events are the run's own: the same again,
    // and the same with every poll pass run, where none is skipped (the
    // version screen's display writes do poll).
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(figures[i], again[i]);
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(figures[i], exactly[i]);
    EXPECT_GT(std::stoull(figures[4]), 0u);
    EXPECT_EQ("0", exactly[4]);
}
