// wirrow-sim as a user runs it: devices attached from the command line and
// their refusals, the monitor in a script (standard output stays the
// console, the monitor answers on standard error), and a paste.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "scenario_support.h"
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
    // One pair of files per test: CTest runs tests side by side.
    const std::string stem =
        ::testing::TempDir() + "wirrow_sim_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::string input = stem + ".in", errors = stem + ".err";
    std::ofstream(input, std::ios::binary) << script;
    Session session;
    session.out = run_command("(" + scenario::kSimulator + " " + arguments + " < " + input + " 2> " + errors + ")",
                              session.status);
    session.err = read_file(errors);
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
        for (const sim::DeviceKey& key : kind->keys)
            EXPECT_NE(std::string::npos, out.find(std::string(key.name) + "=" + key.fallback, at)) << kind->name;
    }
    EXPECT_NE(std::string::npos, out.find("io5..io10 I/O signals 1-6")) << out;
}

TEST(WirrowSimAttach, ARefusedDescriptionEndsTheProgramWithOneLineBeforeBooting) {
    const struct {
        const char* arguments;
        const char* line;
    } cases[] = {
        {"--attach eeprom", "unknown device kind \"eeprom\" (kinds: eeprom24c02, i2c-holder, pullup, short, supply)"},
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
        {"bogus", "refused: unknown command \"bogus\" (commands: attach, detach, list, run, screen, leds, voltage, "
                  "help, quit, poke, fault, release)"},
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
    script += "v\r" + kMonitor + "list\n";
    const Session s = run_script(script, "--linger 200");
    ASSERT_EQ(0, s.status) << s.err;
    EXPECT_NE(std::string::npos, s.err.find(expected)) << s.err;
    EXPECT_NE(std::string::npos, s.err.find("wirrow-sim> list\n1 eeprom24c02@io5,io6:addr=0x50  at 0x50\n")) << s.err;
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

// A 100-character line pasted: it reaches the board back to back at the
// line's rate, and standard output is what the board sent back, byte for
// byte, whatever its line editor made of it.
TEST(WirrowSimPaste, ALongLineArrivesBackToBackAndTheConsoleShowsTheBoardsAnswer) {
    std::string line;
    for (unsigned i = 0; i < 100; ++i) line += static_cast<char>('0' + i % 43);
    const std::string trace = ::testing::TempDir() + "wirrow_sim_paste.vcd";
    const Session s = run_script(line + "\r", "--paste --linger 100 --trace " + trace);
    ASSERT_EQ(0, s.status) << s.err;

    int status = 0;
    // Bytes with their sample numbers (50 ns each after the downsampling).
    auto decode = [&](const char* channel) {
        return run_command("sigrok-cli -i " + trace + " -I vcd:downsample=50 -P uart:rx=" + channel +
                               ":baudrate=921600 -A uart=rx-data --protocol-decoder-samplenum",
                           status);
    };
    std::vector<std::pair<unsigned long, unsigned>> received;  // start sample, byte
    const std::string rx = decode("CONSOLE_RX");
    ASSERT_EQ(0, status) << rx;
    const std::regex annotation("([0-9]+)-[0-9]+ uart-1: ([0-9A-F]{2})");
    for (std::sregex_iterator it(rx.begin(), rx.end(), annotation), end; it != end; ++it)
        received.emplace_back(std::stoul((*it)[1]), static_cast<unsigned>(std::stoul((*it)[2], nullptr, 16)));
    std::sort(received.begin(), received.end());
    std::string bytes;
    for (const auto& r : received) bytes += static_cast<char>(r.second);
    ASSERT_EQ(line + "\r", bytes);
    // 101 frames of 10 bits at 921600 baud: 1.096 ms back to back.
    const double span_ns = static_cast<double>(received.back().first - received.front().first) * 50.0;
    EXPECT_LT(span_ns, 101 * 10 * 1e9 / 921600 * 1.01) << "the paste was paced";

    // Standard output is exactly what the board sent.
    const std::string tx = decode("CONSOLE_TX");
    ASSERT_EQ(0, status);
    std::vector<std::pair<unsigned long, unsigned>> sent;
    for (std::sregex_iterator it(tx.begin(), tx.end(), annotation), end; it != end; ++it)
        sent.emplace_back(std::stoul((*it)[1]), static_cast<unsigned>(std::stoul((*it)[2], nullptr, 16)));
    std::sort(sent.begin(), sent.end());
    std::string console;
    for (const auto& b : sent) console += static_cast<char>(b.second);
    EXPECT_EQ(console, s.out);
    // The board answered the pasted line, as whatever it took it for.
    EXPECT_NE(std::string::npos, s.out.rfind("\r\n\r\x1b[KHiZ: ")) << s.out;
    std::remove(trace.c_str());
}

// The editor's longest line, 1023 characters, pasted with --paste into the
// host build and into the board image: the board answers the whole line.
TEST(WirrowSimPaste, TheEditorsLongestLineArrivesWholeOnBothBuilds) {
    std::string name;
    for (unsigned i = 0; name.size() < 1023 - 5; ++i) name += std::to_string(i) + "-";
    name.resize(1023 - 5);
    for (const std::string& firmware : {std::string(), " --image " + std::string(WIRROW_BOARD_IMAGE)}) {
        const Session s = run_script("mode " + name + "\r", "--paste --linger 100" + firmware);
        ASSERT_EQ(0, s.status) << firmware << s.err;
        EXPECT_NE(std::string::npos, s.out.find("mode " + name + "\r\nunknown mode: " + name + "\r\n"))
            << firmware << ": " << s.out.substr(0, 300);
    }
}

}  // namespace
