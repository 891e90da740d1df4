// The 1-Wire mode on the simulated board, typed at as a user would, with
// DS18B20 and DS2401 devices on connector pin 6: the ROM search over one,
// two and five devices, the alarm search, a temperature read, parasite
// power, a bus without devices, shorted or without pull-up, a device with a
// bad CRC, the setup dialogue and the action strings; and the trace of the
// line judged by sigrok's 1-Wire decoders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include "scenario_support.h"
#include "sim/devices/ds18b20.h"
#include "sim/devices/ds2401.h"
#include "sim/mcu/chip_row.h"
#include "sim/mcu/nvic.h"
#include "sim/mcu/stm32f103.h"

namespace {

using namespace sim;
using scenario::enter;

const std::string kPrompt = "\r\x1b[K1-Wire: ";

// What a command printed: the lines after its echo, up to the next prompt,
// without carriage returns.
std::string answer(const std::string& shown) {
    size_t start = shown.find("\r\n");
    if (start == std::string::npos) return {};
    std::string text = shown.substr(start + 2);
    const size_t prompt = text.rfind("\r\x1b[K");
    if (prompt != std::string::npos) text.erase(prompt);
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

std::string hex_rom(uint64_t rom) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llx\n", static_cast<unsigned long long>(rom));
    return text;
}

// The order of the search tree, 0 branches first from the least
// significant bit: the codes sorted by their bit-reversed values.
std::vector<uint64_t> search_order(std::vector<uint64_t> roms) {
    auto reversed = [](uint64_t v) {
        uint64_t r = 0;
        for (unsigned bit = 0; bit < 64; ++bit) r |= ((v >> bit) & 1u) << (63 - bit);
        return r;
    };
    std::sort(roms.begin(), roms.end(), [&](uint64_t a, uint64_t b) { return reversed(a) < reversed(b); });
    return roms;
}

std::string search_report(const std::vector<uint64_t>& roms, bool alarm = false) {
    std::string text = "slave presence detected\nsearching ROM codes" + std::string(alarm ? " with alarm" : "") + ":\n";
    for (uint64_t rom : roms) text += hex_rom(rom);
    return text + std::to_string(roms.size()) + " ROM code(s)" + (alarm ? " with alarm" : "") + " found\n";
}

class OneWire : public scenario::Scenario {
protected:
    void boot(const std::string& trace = {}) {
        Bench::Options options;
        options.trace_path = trace;
        bench = Scenario::boot(options);
        bench->run_until_quiet(scenario::kAnswered, seconds(2));
    }
    Net& line() { return bench->board().io(2); }
    // Devices clipped on as a user does (connector pin 6 by default).
    Ds18b20& sensor(const std::string& keys) { return bench->attach<Ds18b20>("ds18b20" + (keys.empty() ? "" : ":" + keys)); }
    Ds18b20& sensor(uint64_t serial, double celsius = 25.0) {
        return sensor("rom=" + code(OneWireSlave::make_rom(Ds18b20::kFamily, serial)) + ",temp=" + number(celsius));
    }
    Ds2401& serial_number(uint64_t rom) { return bench->attach<Ds2401>("ds2401:rom=" + code(rom)); }
    static std::string code(uint64_t rom) { return hex_rom(rom).substr(0, 18); }
    static std::string number(double value) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", value);
        return text;
    }
    // Enters the mode with the two answers (empty: the defaults), then, for
    // the embedded pull-up, sets LV as the mode's hint says.
    std::string enter_mode(const std::string& pullup_answer = "", const std::string& power_answer = "") {
        std::string shown = enter(*bench, "m 1-wire\r");
        shown += enter(*bench, pullup_answer + "\r");
        shown += enter(*bench, power_answer + "\r");
        if (pullup_answer != "2") shown += enter(*bench, "LV 3.3\r");
        return shown;
    }
    std::string run(const std::string& line) { return answer(enter(*bench, line + "\r")); }
    std::string convert_and_read(const std::string& selection = "0xCC") {
        run("a [ " + selection + " 0x44 ]");
        bench->run_for(milliseconds(760));
        return run("a [ " + selection + " 0xBE r:9 ]");
    }

    std::unique_ptr<Bench> bench;
};

struct SearchCase {
    const char* what;
    std::vector<uint64_t> ds18b20_serials;
    std::vector<uint64_t> ds2401_serials;
};

// Every code once, in the order of the search tree, the count at the end.
// The five differ in the family code (bit 0), deep in the serial, in
// neighbouring bits and in the CRC, so that the search takes and
// backtracks every kind of branch.
TEST_P(OneWire, SearchFindsEveryDeviceInTreeOrder) {
    const SearchCase cases[] = {
        {"one device", {0x5A5A01}, {}},
        {"two sensors", {0x000001, 0x800001}, {}},
        {"five devices", {0x000002, 0x000003, 0x800000000002}, {0x000002, 0xFFFFFFFFFFFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        boot();
        std::vector<uint64_t> roms;
        for (uint64_t serial : c.ds18b20_serials) roms.push_back(sensor(serial).rom());
        for (uint64_t serial : c.ds2401_serials) roms.push_back(serial_number(OneWireSlave::make_rom(Ds2401::kFamily, serial)).rom());
        enter_mode();
        EXPECT_EQ(search_report(search_order(roms)), run("s"));
        EXPECT_EQ(search_report(search_order(roms)), run("search foo")) << "any other argument: a normal search";
    }
}

// Only the sensors whose last conversion was at or past a threshold.
TEST_P(OneWire, AlarmSearchFindsOnlyTheDevicesInAlarm) {
    boot();
    std::vector<uint64_t> in_alarm;
    const struct {
        uint64_t serial;
        double celsius;
        bool alarm;
    } sensors[] = {{0x11, 20.0, false}, {0x12, 30.5, true}, {0x13, -10.0, true}, {0x14, 24.9, false}};
    for (const auto& s : sensors) {
        const uint64_t rom = OneWireSlave::make_rom(Ds18b20::kFamily, s.serial);
        sensor("rom=" + code(rom) + ",temp=" + number(s.celsius) + ",th=25,tl=0");
        if (s.alarm) in_alarm.push_back(rom);
    }
    serial_number(OneWireSlave::make_rom(Ds2401::kFamily, 0x99));
    enter_mode();
    EXPECT_EQ(search_report({}, true), run("s alarm"))
        << "before any conversion nobody answers: the search ends on the first bit, with no code";
    run("a [ 0xCC 0x44 ]");
    bench->run_for(milliseconds(760));
    EXPECT_EQ(search_report(search_order(in_alarm), true), run("s alarm"));
}

// Convert, wait, read the scratchpad: the bytes the sensor holds, CRC
// included; a MATCH ROM picks one of two sensors.
TEST_P(OneWire, TemperatureReadOfOneOfTwoSensors) {
    boot();
    Ds18b20& warm = sensor(0x21, 30.5);
    sensor(0x22, 21.0);
    enter_mode();
    std::string match = "0x55";
    for (unsigned i = 0; i < 8; ++i) match += " " + std::to_string((warm.rom() >> (8 * i)) & 0xFF);
    const std::string shown = convert_and_read(match);
    std::string expected = "start transaction: slave presence detected\n";
    for (unsigned i = 0; i < 8; ++i) {
        char line[24];
        std::snprintf(line, sizeof line, "write: 0x%02x\n", static_cast<unsigned>((warm.rom() >> (8 * i)) & 0xFF));
        expected += i == 0 ? "write: 0x55\n" + std::string(line) : line;
    }
    expected += "write: 0xbe\n";
    const auto pad = warm.scratchpad();
    EXPECT_EQ(0x01e8, pad[0] | (pad[1] << 8)) << "30.5 C";
    EXPECT_EQ(0, OneWireSlave::crc8(pad.data(), 9));
    for (uint8_t byte : pad) {
        char line[24];
        std::snprintf(line, sizeof line, "read: 0x%02x\n", byte);
        expected += line;
    }
    EXPECT_EQ(expected + "end transaction\n", shown);
}

// Parasite power: with the line powered (and an external pull-up to the
// switched 3V3 for the transactions) the conversion works; on the embedded pull-up alone the
// part browns out and reads +85 C.
TEST_P(OneWire, ParasitePowerOnAndOff) {
    for (bool powered : {true, false}) {
        SCOPED_TRACE(powered ? "line powered" : "line not powered");
        boot();
        Ds18b20& part = sensor("power=parasite,temp=21");
        // The external pull-up hangs on the connector's 3V3 pin.
        if (powered) bench->attach("pullup@io6:ohms=4k7,to=3v3");
        enter_mode(powered ? "2" : "1", powered ? "2" : "1");
        if (powered) run("power on");
        const std::string shown = convert_and_read();
        EXPECT_NE(std::string::npos, shown.find(powered ? "read: 0x50\nread: 0x01\n" : "read: 0x50\nread: 0x05\n"))
            << shown;
        EXPECT_EQ(powered ? 1u : 0u, part.conversions());
        EXPECT_EQ(powered ? 0u : 1u, part.brown_outs());
        if (powered) EXPECT_NEAR(3.3, line().voltage(), 0.1) << "the line stays powered after the transaction";
    }
}

struct FaultCase {
    const char* what;
    enum { no_device, shorted, no_pullup } fault;
    std::string report;
};

// A line that nobody answers on, one shorted to ground and one without
// pull-up: a warning where the line sits low, no presence, no search.
TEST_P(OneWire, BusFaults) {
    const std::string warning = "WARNING: data line does not seem to be pulled up\n";
    const FaultCase cases[] = {
        {"no device", FaultCase::no_device, "slave presence not detected\n"},
        {"line shorted", FaultCase::shorted, warning + "slave presence not detected\n"},
        {"no pull-up", FaultCase::no_pullup, warning + "slave presence not detected\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        boot();
        if (c.fault != FaultCase::no_device) sensor("");
        if (c.fault == FaultCase::shorted) bench->attach("short@io6");
        enter_mode(c.fault == FaultCase::no_pullup ? "2" : "1");
        const Time before = bench->now();
        EXPECT_EQ(c.report, run("s"));
        EXPECT_EQ(c.report.substr(0, c.report.size() - 28) + "start transaction: slave presence not detected\n" +
                      "end transaction\n",
                  run("a [ ]"));
        EXPECT_LT(bench->now() - before, seconds(1));
    }
}

// A device whose ROM code fails the CRC is shown as read, marked, and not
// counted; the search goes on and still finds every other device once.
TEST_P(OneWire, BadCrcDeviceIsMarkedNotCountedAndTheSearchGoesOn) {
    boot();
    std::vector<Ds18b20*> parts = {&sensor(0x41), &sensor(0x42), &sensor(0x43)};
    const std::vector<uint64_t> order = search_order({parts[0]->rom(), parts[1]->rom(), parts[2]->rom()});
    uint64_t sent = 0;
    for (Ds18b20* part : parts)
        if (part->rom() == order[1]) {
            part->set_bad_crc(true);
            sent = part->rom_on_the_wire();
        }
    ASSERT_NE(sent, order[1]);
    enter_mode();
    std::string expected = search_report({order[0], order[2]});
    const std::string marked = hex_rom(sent);
    expected.insert(expected.find(hex_rom(order[2])), marked.substr(0, marked.size() - 1) + " (CRC error)\n");
    EXPECT_EQ(expected, run("s"));
    EXPECT_EQ(expected, run("s")) << "each search starts from the beginning";
}

// What is no device found is not counted as one: an alarm search that no
// device answers lists nothing, a search whose device leaves in the middle
// shows the bits it got as such.
TEST_P(OneWire, SearchesThatFindNoCodeCountNone) {
    boot();
    const uint64_t rom = sensor(0x51).rom();
    enter_mode();
    EXPECT_EQ(search_report({}, true), run("s alarm")) << "not in alarm";

    bench->take_console();
    bench->type("s\r");
    ASSERT_TRUE(bench->run_until_typed(seconds(1)));
    ASSERT_TRUE(bench->run_until_console("searching ROM codes:\r\n", seconds(1)));
    bench->run_for(milliseconds(4));  // some 20 of the 64 bits
    bench->devices().detach(bench->devices().attached().back()->number);
    bench->run_until_quiet(scenario::kAnswered, seconds(2));
    const std::string shown = answer(bench->take_console());
    const std::regex partial("0x([0-9a-f]{16}) \\(search ended early\\)\n0 ROM code\\(s\\) found\n$");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(shown, m, partial)) << shown;
    const uint64_t bits = std::stoull(m[1], nullptr, 16);
    EXPECT_NE(bits, rom);
    // What it got is the start of the device's code.
    const unsigned got = 64 - static_cast<unsigned>(__builtin_clzll(bits | 1));
    EXPECT_EQ(bits, rom & ((uint64_t{1} << got) - 1));
}

// A write on a line that cannot go high (no pull-up, LV off, shorted): the
// written 1s read back low, so the write is an error, not a plain "write:".
TEST_P(OneWire, AWriteOnADeadLineIsAnError) {
    const struct {
        const char* what;
        const char* pullup;
        const char* lv;
        bool shorted;
    } cases[] = {
        {"no pull-up", "2", nullptr, false},
        {"LV off", "1", "LV 0", false},
        {"shorted", "1", "LV 3.3", true},
        {"healthy", "1", "LV 3.3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        boot();
        sensor("");
        if (c.shorted) bench->attach("short@io6");
        enter(*bench, "m 1-wire\r");
        enter(*bench, std::string(c.pullup) + "\r");
        enter(*bench, "\r");
        if (c.lv != nullptr) enter(*bench, std::string(c.lv) + "\r");
        const bool healthy = std::string(c.what) == "healthy";
        EXPECT_EQ(healthy ? "write: 0xcc\n" : "write: 0xcc (error)\n", run("a 0xcc"));
    }
}

// Slaves answering at either end of their data sheets' windows (presence
// delay and length, write-slot sample point, read-slot hold): the search
// and a scratchpad read give what they give with typical slaves.
TEST_P(OneWire, TransfersWithSlavesAtEitherEndOfTheirWindows) {
    std::string typical;
    for (const std::string timing : {"typical", "early", "late"}) {
        SCOPED_TRACE(timing);
        boot();
        const Ds18b20& thermometer =
            sensor("rom=" + code(OneWireSlave::make_rom(Ds18b20::kFamily, 0x31)) + ",temp=23.5,timing=" + timing);
        const uint64_t serial = bench->attach<Ds2401>("ds2401:rom=" + code(OneWireSlave::make_rom(Ds2401::kFamily, 0x32)) + ",timing=" + timing).rom();
        enter_mode();
        std::string match = "0x55";
        for (unsigned i = 0; i < 8; ++i) match += " " + std::to_string((thermometer.rom() >> (8 * i)) & 0xFF);
        const std::string shown = run("s") + convert_and_read(match);
        if (timing == "typical") {
            typical = shown;
            for (uint64_t rom : {thermometer.rom(), serial}) EXPECT_NE(std::string::npos, shown.find(hex_rom(rom))) << shown;
            EXPECT_NE(std::string::npos, shown.find("read: 0x78\nread: 0x01\n")) << "23.5 C: " << shown;
        } else {
            EXPECT_EQ(typical, shown);
        }
    }
}

// The TIM2 handler entered with none of its flags set (here pended by
// hand) returns instead of stopping the firmware; the bus works on.
TEST_P(OneWire, StrayTimerInterruptIsHarmless) {
    boot();
    const uint64_t rom = sensor(0x71).rom();
    enter_mode();
    const unsigned tim2 = stm32f103_irq("TIM2", 0);
    for (int i = 0; i < 3; ++i) {
        bench->board().mcu().nvic().pend_exception(16 + tim2);
        bench->run_for(milliseconds(1));
        EXPECT_FALSE(bench->board().mcu().nvic().irq_pending(tim2)) << "taken";
    }
    EXPECT_EQ(search_report({rom}), run("s"));
}

// The setup dialogue: rejected answers repeat the question, empty ones keep
// the default; with the line powered PC9 is pushed high between
// transactions and the embedded pull-up stays off.
TEST_P(OneWire, SetupDialogue) {
    boot();
    const std::string pullup_question = "1) use embedded pull-up resistor (2kO)\r\n2) use external pull-up resistor\r\n";
    EXPECT_NE(std::string::npos, enter(*bench, "m 1-wire\r").find(pullup_question + "\r\x1b[Kpull-up mode (1,2) [1]: "));
    for (const char* rejected : {"3", "12", "x"}) {
        const std::string shown = enter(*bench, std::string(rejected) + "\r");
        EXPECT_EQ(std::string::npos, shown.find("power source")) << rejected;
        EXPECT_NE(std::string::npos, shown.find("pull-up mode (1,2) [1]: ")) << rejected;
    }
    EXPECT_NE(std::string::npos, enter(*bench, "\r").find("power source (1,2) [1]: "));
    const std::string done = enter(*bench, "2\r");
    EXPECT_NE(std::string::npos, done.find("use LV to set pull-up voltage\r\n")) << done;
    EXPECT_NE(std::string::npos, done.find(kPrompt));
    EXPECT_FALSE(bench->board().pullups_on()) << "a powered line does without the embedded pull-up";
    EXPECT_EQ(0x3u, scenario::pin_config(*bench, "PC9")) << "push-pull output at 50 MHz";
    EXPECT_NEAR(3.3, line().voltage(), 0.1);
    const std::string help = run("a");
    EXPECT_NE(std::string::npos, help.find("]\tend transaction and provide power on data line\n")) << help;
    EXPECT_EQ("end transaction and provide power on data line\n", run("a ]"));

    // Back in: the answers are the defaults now; power 1 leaves the line alone.
    enter(*bench, "q\r");
    EXPECT_NE(std::string::npos, enter(*bench, "m 1-wire\r").find("pull-up mode (1,2) [1]: "));
    EXPECT_NE(std::string::npos, enter(*bench, "\r").find("power source (1,2) [2]: "));
    enter(*bench, "1\r");
    EXPECT_TRUE(bench->board().pullups_on());
    EXPECT_EQ(0x7u, scenario::pin_config(*bench, "PC9")) << "open-drain output at 50 MHz";
    EXPECT_EQ("end transaction\n", run("a ]"));
    enter(*bench, "q\r");
    EXPECT_FALSE(bench->board().pullups_on()) << "leaving the mode switches the pull-up off";
    EXPECT_EQ(0x4u, scenario::pin_config(*bench, "PC9")) << "a floating input";
}

// Action strings: their reports, counts, number forms and the malformed ones.
TEST_P(OneWire, ActionStrings) {
    boot();
    sensor(0x51);
    enter_mode();
    EXPECT_EQ("start transaction: slave presence detected\nwrite: 0xcc\nwrite: 0x44\nend transaction\n",
              run("a [ 0xCC 0x44 ]"));
    EXPECT_EQ("read: 0x00\nread: 0x00\nread: 0x00\n", run("a r:3")) << "the conversion is still running";
    bench->run_for(milliseconds(760));
    EXPECT_EQ("read: 0xff\n", run("a r")) << "and now done";
    EXPECT_EQ("", run("a r:0"));
    EXPECT_EQ("write: 0xff\nwrite: 0x05\nwrite: 0x0c\nwrite: 0x07\nwrite: 0x07\n", run("a 0x1FF 0b101 012 7:2"));
    EXPECT_EQ("write: 0x4f\nwrite: 0x4b\nwrite: 0x4f\nwrite: 0x4b\n", run("a \"OK\":2"));
    EXPECT_EQ("wait for 20 us\nwait for 2 ms\n", run("a u:20 m:2"));
    for (const char* malformed : {"0r", "0w", "x", "b", "xr", "1a", "R", "0xg", "b12"})
        EXPECT_EQ("malformed action(s)\n", run(std::string("a [ ") + malformed + " ]")) << malformed;
    EXPECT_EQ("available actions (separated by space or ,):\n"
              "[\tstart transaction: send reset pulse and detect slave presence\n"
              "]\tend transaction\n"
              "0\twrite decimal byte\n"
              "0x0\twrite hexadecimal byte\n"
              "0b0\twrite binary byte\n"
              "\"a\"/'a'\twrite ASCII characters\n"
              "r\tread byte\n"
              "u/m\twait 1 us/ms\n"
              ":n\trepeat action n times\n",
              run("a"));
    const std::string help = run("help");
    EXPECT_NE(std::string::npos, help.find("a|action [actions]\tperform protocol actions\n")) << help;
    EXPECT_NE(std::string::npos, help.find("s|search [alarm]\tperform ROM search\n")) << help;
    EXPECT_NE(std::string::npos, run("m").find("1-wire\t1-Wire\n"));
}

// A hundred scratchpad reads pasted over a busy USB console: the slots'
// timer preempts the console's interrupts, and a slot whose edge still came
// too late ends its operation in error. So every transaction either reads
// the sensor's scratchpad or says " (error)"; none shows wrong bytes as good.
TEST_P(OneWire, ScratchpadReadsUnderUsbLoadAreRightOrMarkedInError) {
    Bench::Options options;
    options.link = Bench::Options::Link::usb;
    options.pacing = Bench::Options::Pacing::wire;
    options.attach = {"ds18b20:temp=0"};
    bench = Scenario::boot(options);
    ASSERT_TRUE(bench->run_until_usb_open(seconds(1)));
    auto& device = dynamic_cast<Ds18b20&>(*bench->devices().attached().back()->device);
    constexpr int kReads = 100;
    std::string paste = "m 1-wire\r\r\rLV 3.3\ra [ 0xcc 0x44 ] m:800\r";
    for (int i = 0; i < kReads; ++i) paste += "a [ 0xcc 0xbe r:9 ]\r";
    bench->take_console();
    bench->type(paste);
    ASSERT_TRUE(bench->run_until_typed(seconds(10)));
    bench->run_until_quiet(scenario::kAnswered, seconds(5));
    std::string expected = "start transaction: slave presence detected\nwrite: 0xcc\nwrite: 0xbe\n";
    for (uint8_t byte : device.scratchpad()) {
        char line[16];
        std::snprintf(line, sizeof line, "read: 0x%02x\n", byte);
        expected += line;
    }
    expected += "end transaction\n";

    std::string console = bench->take_console();
    console.erase(std::remove(console.begin(), console.end(), '\r'), console.end());
    const std::string command = "a [ 0xcc 0xbe r:9 ]\n";
    int transactions = 0, good = 0, errors = 0;
    for (size_t at = console.find(command); at != std::string::npos; at = console.find(command, at)) {
        at += command.size();
        const size_t end = console.find("\x1b[K", at);
        const std::string report = console.substr(at, end == std::string::npos ? std::string::npos : end - at);
        ++transactions;
        if (report.find(" (error)") != std::string::npos) ++errors;
        else if (report == expected) ++good;
        else ADD_FAILURE() << "transaction " << transactions << " is wrong but not marked:\n" << report;
    }
    EXPECT_EQ(transactions, kReads);
    std::printf("scratchpad reads under USB load: %d good, %d in error\n", good, errors);
    // Errors are the exception: most slots make their deadlines.
    EXPECT_GT(good, kReads * 3 / 4);
}

// sigrok's onewire_link and onewire_network decoders, which nobody here
// wrote, on the trace of the line: every reset with its presence, the
// search commands and every ROM code found, the scratchpad read, and no
// timing warning anywhere.
TEST_P(OneWire, DecodersReadTheTrace) {
    // Other checkouts may run this suite at the same time: the file is this
    // process's own.
    const std::string trace = ::testing::TempDir() + "onewire_" +
                              (firmware() == scenario::kBoardImage ? "image" : "host") + "_" +
                              std::to_string(::getpid()) + ".vcd";
    boot(trace);
    std::vector<uint64_t> roms = {sensor(0x61).rom(), sensor(0x62, 30.5).rom(),
                                  serial_number(OneWireSlave::make_rom(Ds2401::kFamily, 0x63)).rom()};
    enter_mode();
    run("s");
    convert_and_read();
    bench->run_for(milliseconds(5));
    bench.reset();

    int status = 0;
    const std::string text = scenario::run_command(
        "sigrok-cli -i " + trace + " -I vcd:downsample=2 -P onewire_link:owr=io6,onewire_network "
        "-A onewire_link=reset:presence:warnings,onewire_network --protocol-decoder-samplenum",
        status);
    ASSERT_EQ(0, status) << text;
    const auto count = [&](const std::regex& pattern) {
        return std::distance(std::sregex_iterator(text.begin(), text.end(), pattern), std::sregex_iterator());
    };
    EXPECT_EQ(0, count(std::regex("not long enough|too short|too long|too early|Erroneous|Warning|warning"))) << text;
    EXPECT_EQ(0, count(std::regex("Presence: false"))) << text;
    // Three searches (one per device), a convert and a read: five resets.
    EXPECT_EQ(5, count(std::regex("onewire_link-1: Reset\n"))) << text;
    EXPECT_EQ(5, count(std::regex("Presence: true"))) << text;
    EXPECT_EQ(3, count(std::regex("ROM command: 0xf0 'Search ROM'"))) << text;
    EXPECT_EQ(2, count(std::regex("ROM command: 0xcc 'Skip ROM'"))) << text;
    for (uint64_t rom : roms) {
        char code[32];
        std::snprintf(code, sizeof code, "ROM: 0x%016llx", static_cast<unsigned long long>(rom));
        EXPECT_EQ(1, count(std::regex(code))) << code << "\n" << text;
    }
    std::remove(trace.c_str());
}

WIRROW_SCENARIO_ON_BOTH_BUILDS(OneWire);

}  // namespace
