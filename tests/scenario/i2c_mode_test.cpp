// The I2C mode on the simulated board, typed at as a user would, on both
// the host build and the board image: the setup dialogue, action strings
// and their reports with what went on the wire judged by sigrok-cli's i2c
// decoder (and eeprom24xx stacked on it for the EEPROM), 10-bit addressing,
// the scan with its speed, and the faults a bus can have.
#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "i2c_decode.h"
#include "oled_picture.h"
#include "scenario_support.h"
#include "sim/devices/i2c_bus_holder.h"
#include "sim/devices/eeprom_24c02.h"
#include "sim/devices/eeprom_24c32.h"
#include "sim/devices/i2c_register_file.h"
#include "sim/devices/i2c_target.h"
#include "sim/devices/lm75.h"
#include "sim/kernel/vcd_writer.h"

namespace {

using namespace sim;
using scenario::enter;

const std::string kPromptStart = "\r\x1b[K";

// A target that takes its address but refuses every data byte.
class RefusingTarget : public I2cTarget {
public:
    using I2cTarget::I2cTarget;

protected:
    bool byte_written(uint8_t) override { return false; }
    uint8_t byte_requested() override { return 0x00; }
};

// Attached to the connector as a user attaches them: a 24C02 at 0x50, a
// 24C32 at 0x51, an LM75 at 0x48, the register file at the 10-bit address
// 0x2A5; beside them a target at 0x21 that refuses data (absent unless a
// test plugs it in) and a monitor on the I2C lines (signal 2 SCL, signal 1
// SDA).
struct Devices {
    explicit Devices(Bench& bench)
        : scl(bench.board().io(2)),
          sda(bench.board().io(1)),
          small(bench.attach<Eeprom24c02>("eeprom24c02")),
          large(bench.attach<Eeprom24c32>("eeprom24c32:addr=0x51")),
          sensor(bench.attach<Lm75>("lm75:temp=21.5")),
          tenbit(bench.attach<I2cRegisterFile>("i2c-tenbit")),
          refusing(bench.scheduler(), scl, sda, 0x21),
          monitor(bench.scheduler(), scl, sda) {
        for (unsigned i = 0; i < 256; ++i) small.memory()[i] = static_cast<uint8_t>(0x30 + i);
        refusing.set_present(false);
    }
    Net& scl;
    Net& sda;
    Eeprom24c02& small;
    Eeprom24c32& large;
    Lm75& sensor;
    I2cRegisterFile& tenbit;
    RefusingTarget refusing;
    I2cMonitor monitor;
};

// The firmware each case boots: the host build and the board image.
class I2cMode : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        Bench::Options options;
        options.firmware = GetParam();
        bench_ = std::make_unique<Bench>(options);
        devices_ = std::make_unique<Devices>(*bench_);
        ASSERT_TRUE(bench_->run_until_console(kPromptStart + "HiZ: ", seconds(2)));
        bench_->run_until_quiet(scenario::kAnswered, seconds(2));
    }
    void TearDown() override {
        devices_.reset();
        bench_.reset();
    }

    // What a line prints between its echo and the prompt drawn after it.
    std::string line(const std::string& text) {
        shown_ = enter(*bench_, text + "\r");
        const size_t start = shown_.find("\r\n");
        const size_t end = start == std::string::npos ? start : shown_.find(kPromptStart, start);
        if (start == std::string::npos || end == std::string::npos || end < start) return shown_;
        return shown_.substr(start + 2, end - start - 2);
    }
    // The prompt shown after the last line.
    std::string prompt() const {
        const size_t at = shown_.rfind(kPromptStart);
        return at == std::string::npos ? std::string() : shown_.substr(at + kPromptStart.size());
    }
    // Enters the mode with these answers; embedded pull-ups at 3.3 V unless
    // external ones are chosen.
    void enter_mode(const std::string& speed = "", const std::string& bits = "", const std::string& drive = "") {
        line("m i2c");
        line(speed);
        line(bits);
        line(drive);
        ASSERT_EQ("I2C: ", prompt()) << shown_;
        if (drive != "2") line("LV 3.3");
        devices_->monitor.clear();
    }

    // Runs `lines` with the connector's lines traced; returns sigrok's
    // reading of the trace (stacked decoders as sigrok_i2c takes them).
    scenario::I2cDecoded traced(const std::vector<std::string>& lines, std::vector<std::string>* outputs,
                                const std::string& stack = "", const std::string& annotations = "") {
        // One file per case, runner and process: ctest runs them side by
        // side.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& ch : name)
            if (ch == '/') ch = '_';
        const std::string path =
            ::testing::TempDir() + "i2c_mode_" + name + "_" + std::to_string(::getpid()) + ".vcd";
        {
            VcdWriter trace(bench_->scheduler(), path);
            trace.add(devices_->scl, "SCL");
            trace.add(devices_->sda, "SDA");
            EXPECT_TRUE(trace.start());
            for (const std::string& l : lines) outputs->push_back(line(l));
            trace.finish();
        }
        scenario::I2cDecoded decoded = scenario::sigrok_i2c(path, stack, annotations);
        std::remove(path.c_str());
        EXPECT_EQ(0, decoded.status) << "sigrok-cli is needed (Debian package sigrok-cli): " << decoded.output;
        EXPECT_EQ(std::string::npos, decoded.output.find("arning")) << decoded.output;
        return decoded;
    }

    std::unique_ptr<Bench> bench_;
    std::unique_ptr<Devices> devices_;
    std::string shown_;
};

// ---------------------------------------------------------------- dialogue

TEST_P(I2cMode, DialogueRejectsRepeatsAndRemembers) {
    struct Step {
        const char* answer;
        const char* prints;
        const char* prompt;
    };
    const std::string choices =
        "1) open-drain, with embedded pull-up resistors (2kO)\r\n2) open-drain, with external pull-up resistors\r\n";
    const Step steps[] = {
        {"m i2c", "", "speed in kHz (1-400) [100]: "},
        {"0", "", "speed in kHz (1-400) [100]: "},
        {"401", "", "speed in kHz (1-400) [100]: "},
        {"fast", "", "speed in kHz (1-400) [100]: "},
        {"", "", "address size in bits (7,10) [7]: "},
        {"8", "", "address size in bits (7,10) [7]: "},
        {"263", choices.c_str(), "drive mode (1,2) [1]: "},
        {"12", "", "drive mode (1,2) [1]: "},
        {"2", "", "I2C: "},
        // The answers are the next dialogue's defaults.
        {"m i2c", "", "speed in kHz (1-400) [100]: "},
        {"250", "", "address size in bits (7,10) [7]: "},
        {"10", choices.c_str(), "drive mode (1,2) [2]: "},
        {"1", "use LV to set pull-up voltage\r\n", "I2C: "},
        {"m i2c", "", "speed in kHz (1-400) [250]: "},
        {"", "", "address size in bits (7,10) [10]: "},
        {"7", choices.c_str(), "drive mode (1,2) [1]: "},
        {"", "use LV to set pull-up voltage\r\n", "I2C: "},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(s.prints, line(s.answer)) << "answer '" << s.answer << "'";
        EXPECT_EQ(s.prompt, prompt()) << "answer '" << s.answer << "'";
    }
    const std::string help = line("help");
    EXPECT_NE(std::string::npos,
              help.find("r|reset_i2c\t\treset I2C peripheral\r\na|action [actions]\tperform protocol actions\r\n"
                        "s|scan\t\tscan for slave devices\r\n"))
        << help;
    EXPECT_EQ(
        "available actions (separated by space or ,):\r\n[/]\tsend start/stop conditions\r\n"
        "0x0r\tselect slave with I2C address to read\r\n0x0w\tselect slave with I2C address to write\r\n"
        "0\twrite decimal value\r\n0x0\twrite hexadecimal value\r\n0b0\twrite binary value\r\n"
        "\"a\"/'a'\twrite ASCII characters\r\nr\tread value\r\nu/m\twait 1 us/ms\r\n:n\trepeat action n times\r\n",
        line("a"));
    // Leaving the mode lets the lines go and switches the pull-ups off.
    line("q");
    EXPECT_FALSE(bench_->board().pullups_on());
}

TEST_P(I2cMode, TheScreenShowsTheModeAndItsLines) {
    enter_mode();
    oled_picture::Fonts fonts;
    ASSERT_TRUE(fonts.read(*bench_));
    oled_picture::Picture expected(fonts);
    expected.title_left("I2C");
    expected.pinout({"GND", "5V", "3V3", "LV", "SDA", "SCL", "", "", "", ""}, true);
    EXPECT_EQ("", oled_picture::Picture::differences(bench_->display(), expected.glass()));
}

// ---------------------------------------------------------------- actions on the wire

TEST_P(I2cMode, ReportsAndWhatGoesOnTheWire) {
    enter_mode();
    // The 24C02 holds 0x30 + its address in every cell.
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::string reports;  // of every line, one after the other
        std::string wire;     // sigrok's reading
    } cases[] = {
        {"a write", {"a [ 0x50w 0x00 0x12 ]"},
         "send start condition: sent \r\nselect slave 0x50 to write: selected\r\nwrite 0x00: ack\r\n"
         "write 0x12: ack\r\nsend stop condition: sent \r\n",
         "S 50w+ 00+ 12+ P"},
        {"one byte", {"a [ 0x50w 0x05 [ 0x50r r ]"},
         "send start condition: sent \r\nselect slave 0x50 to write: selected\r\nwrite 0x05: ack\r\n"
         "send start condition: sent \r\nselect slave 0x50 to read: selected\r\nread: 0x35\r\n"
         "send stop condition: sent \r\n",
         "S 50w+ 05+ Sr 50r+ 35- P"},
        {"two bytes", {"a [ 0x50w 0x05 [ 0x50r r:2 ]"},
         "send start condition: sent \r\nselect slave 0x50 to write: selected\r\nwrite 0x05: ack\r\n"
         "send start condition: sent \r\nselect slave 0x50 to read: selected\r\nread: 0x35\r\nread: 0x36\r\n"
         "send stop condition: sent \r\n",
         "S 50w+ 05+ Sr 50r+ 35+ 36- P"},
        {"three bytes, the decimal address form", {"a [ 80w 5 [ 80r r:3 ]"},
         "send start condition: sent \r\nselect slave 0x50 to write: selected\r\nwrite 0x05: ack\r\n"
         "send start condition: sent \r\nselect slave 0x50 to read: selected\r\nread: 0x35\r\nread: 0x36\r\n"
         "read: 0x37\r\nsend stop condition: sent \r\n",
         "S 50w+ 05+ Sr 50r+ 35+ 36+ 37- P"},
        {"many bytes in several actions with waits between",
         {"a [ 0x50w 0x05 [ 0x50r r:6 u:30 r m r:3 ]"},
         "send start condition: sent \r\nselect slave 0x50 to write: selected\r\nwrite 0x05: ack\r\n"
         "send start condition: sent \r\nselect slave 0x50 to read: selected\r\nread: 0x35\r\nread: 0x36\r\n"
         "read: 0x37\r\nread: 0x38\r\nread: 0x39\r\nread: 0x3a\r\nwait for 30 us\r\nread: 0x3b\r\n"
         "wait for 1 ms\r\nread: 0x3c\r\nread: 0x3d\r\nread: 0x3e\r\nsend stop condition: sent \r\n",
         "S 50w+ 05+ Sr 50r+ 35+ 36+ 37+ 38+ 39+ 3A+ 3B+ 3C+ 3D+ 3E- P"},
        {"selection and reads on two lines", {"a [ 0x50w 0x05 [ 0x50r", "a r:2 ]"},
         "send start condition: sent \r\nselect slave 0x50 to write: selected\r\nwrite 0x05: ack\r\n"
         "send start condition: sent \r\nselect slave 0x50 to read: selected\r\n"
         "read: 0x35\r\nread: 0x36\r\nsend stop condition: sent \r\n",
         "S 50w+ 05+ Sr 50r+ 35+ 36- P"},
        {"reads, then a repeated start", {"a [ 0x50w 0x05 [ 0x50r r:2 [ 0x50w 0x09 [ 0x50r r ]"},
         "send start condition: sent \r\nselect slave 0x50 to write: selected\r\nwrite 0x05: ack\r\n"
         "send start condition: sent \r\nselect slave 0x50 to read: selected\r\nread: 0x35\r\nread: 0x36\r\n"
         "send start condition: sent \r\nselect slave 0x50 to write: selected\r\nwrite 0x09: ack\r\n"
         "send start condition: sent \r\nselect slave 0x50 to read: selected\r\nread: 0x39\r\n"
         "send stop condition: sent \r\n",
         "S 50w+ 05+ Sr 50r+ 35+ 36- Sr 50w+ 09+ Sr 50r+ 39- P"},
        {"reads, then a selection", {"a [ 0x50w 0x05 [ 0x50r r 0x51r r ]"},
         "send start condition: sent \r\nselect slave 0x50 to write: selected\r\nwrite 0x05: ack\r\n"
         "send start condition: sent \r\nselect slave 0x50 to read: selected\r\nread: 0x35\r\n"
         "select slave 0x51 to read: selected\r\nread: 0xff\r\nsend stop condition: sent \r\n",
         "S 50w+ 05+ Sr 50r+ 35- Sr 51r+ FF- P"},
        // A read run that ends the line: refused and stopped at once, said so.
        {"reads ending the line", {"a 0x50r r:2", "a ]"},
         "select slave 0x50 to read: selected\r\nread: 0x36\r\nread: 0x37\r\n"
         "no stop or start after the last read: stop condition sent\r\nsend stop condition: sent \r\n",
         "S 50r+ 36+ 37- P"},
        // Selected for reading, then stopped: the slave's byte under way is
        // taken and refused, as the bus requires.
        {"a selection for reading, then a stop", {"a [ 0x50r ]"},
         "send start condition: sent \r\nselect slave 0x50 to read: selected\r\nsend stop condition: sent \r\n",
         "S 50r+ 38- P"},
        {"selected once whatever the count; 0x1FF writes 0xFF", {"a 0w:3 0x1FF ]"},
         "select slave 0x00 to write: no such slave\r\nwrite 0xff: slave not ready\r\nsend stop condition: sent \r\n",
         "S 00w- P"},
        {"nothing at all", {"a r:0 [:0"}, "send start condition: \r\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bench_->run_for(milliseconds(6));  // any write cycle of the case before is over
        std::vector<std::string> outputs;
        const scenario::I2cDecoded decoded = traced(c.lines, &outputs);
        std::string reports;
        for (const std::string& o : outputs) reports += o;
        EXPECT_EQ(c.reports, reports);
        EXPECT_EQ(c.wire, decoded.sequence) << decoded.output;
    }
}

TEST_P(I2cMode, MalformedStringsSendNothing) {
    enter_mode();
    for (const char* actions : {"x", "b", "0x", "0q", "0rr", "0x5rw", "12a", "[ 0x50w X ]", "R", "0x12, 0x34"}) {
        EXPECT_EQ("malformed action(s)\r\n", line(std::string("a ") + actions)) << actions;
    }
    EXPECT_EQ("", devices_->monitor.text());
}

// Targets at either end of the fast-mode windows (data out at once or
// 0.9 us after SCL falls, with late stretching 100 us after the address and
// every byte), at both speeds: the reports and the wire are those of
// typical targets.
TEST_P(I2cMode, TransfersWithTargetsAtEitherEndOfTheirWindows) {
    // The page write, its cycle waited out, then reads of one, two and
    // three bytes (each way the driver ends a read) and the sensor's two.
    const std::vector<std::string> lines = {"a [ 0x54w 0x10 0xa1 0xb2 0xc3 ] m:6", "a [ 0x54w 0x10 [ 0x54r r ]",
                                            "a [ 0x54w 0x11 [ 0x54r r:2 ]", "a [ 0x54w 0x10 [ 0x54r r:3 ]",
                                            "a [ 0x4cr r:2 ]"};
    std::map<std::string, std::string> typical;  // by speed: the reports, then the wire
    for (const std::string keys : {"timing=typical", "timing=early", "timing=late"}) {
        TearDown();
        SetUp();
        bench_->attach("eeprom24c02:addr=0x54," + keys);
        bench_->attach("lm75:addr=0x4c,temp=-3.5," + keys);
        for (const char* speed : {"100", "400"}) {
            SCOPED_TRACE(std::string(speed) + " kHz, " + keys);
            enter_mode(speed);
            std::string shown;
            for (const std::string& l : lines) shown += line(l);
            shown += devices_->monitor.text();
            if (keys != "timing=typical") {
                EXPECT_EQ(typical[speed], shown);
                continue;
            }
            typical[speed] = shown;
            for (const char* expected : {"read: 0xa1\r\nsend stop", "read: 0xb2\r\nread: 0xc3\r\nsend stop",
                                         "read: 0xa1\r\nread: 0xb2\r\nread: 0xc3\r\nsend stop",
                                         "read: 0xfc\r\nread: 0x80\r\n", "S 99+ FC+ 80- P"})
                EXPECT_NE(std::string::npos, shown.find(expected)) << expected << " in " << shown;
        }
    }
}

TEST_P(I2cMode, EepromWriteWithAckPollingThenReadBack) {
    enter_mode();
    std::vector<std::string> out;
    // A page write to the 24C32 at 0x0100, polled with its address until
    // the write cycle is over, then a random read of the three bytes.
    const scenario::I2cDecoded decoded = traced(
        {"a [ 0x51w 0x01 0x00 0x11 0x22 0x33 ] [ 0x51w ] m:6 [ 0x51w ]", "a [ 0x51w 0x01 0x00 [ 0x51r r:3 ]"}, &out,
        ",eeprom24xx:chip=microchip_24lc64", ",eeprom24xx=fields:ops");
    EXPECT_EQ(
        "send start condition: sent \r\nselect slave 0x51 to write: selected\r\nwrite 0x01: ack\r\nwrite 0x00: ack\r\n"
        "write 0x11: ack\r\nwrite 0x22: ack\r\nwrite 0x33: ack\r\nsend stop condition: sent \r\n"
        "send start condition: sent \r\nselect slave 0x51 to write: no such slave\r\nsend stop condition: sent \r\n"
        "wait for 6 ms\r\n"
        "send start condition: sent \r\nselect slave 0x51 to write: selected\r\nsend stop condition: sent \r\n",
        out[0]);
    EXPECT_NE(std::string::npos, out[1].find("read: 0x11\r\nread: 0x22\r\nread: 0x33\r\n")) << out[1];
    EXPECT_EQ(0x22, devices_->large.memory()[0x0101]);
    EXPECT_EQ("S 51w+ 01+ 00+ 11+ 22+ 33+ P S 51w- P S 51w+ P S 51w+ 01+ 00+ Sr 51r+ 11+ 22+ 33- P",
              decoded.sequence);
    // eeprom24xx reads the same operations out of it.
    std::string ops;
    for (const std::string& s : decoded.stacked) ops += s + "|";
    EXPECT_NE(std::string::npos, ops.find("Page write (addr=0100, 3 bytes): 11 22 33|")) << ops;
    EXPECT_NE(std::string::npos, ops.find("Sequential random read (addr=0100, 3 bytes): 11 22 33|")) << ops;
}

TEST_P(I2cMode, TemperatureSensorReadAsSigrokReadsIt) {
    enter_mode();
    devices_->sensor.set_temperature(23.5);
    std::vector<std::string> out;
    // The pointer selects the temperature from power-up on. (The decoder
    // knows neither the pointer byte nor negative temperatures.)
    const scenario::I2cDecoded decoded = traced({"a [ 0x48r r:2 ]"}, &out, ",lm75", ",lm75=celsius");
    EXPECT_EQ("send start condition: sent \r\nselect slave 0x48 to read: selected\r\nread: 0x17\r\nread: 0x80\r\n"
              "send stop condition: sent \r\n",
              out[0]);
    EXPECT_EQ("S 48r+ 17+ 80- P", decoded.sequence);
    std::string celsius;
    for (const std::string& s : decoded.stacked) celsius += s + "|";
    EXPECT_EQ("Temperature: 23.5 \xC2\xB0""C|", celsius) << decoded.output;
}

TEST_P(I2cMode, TenBitSelectionAndScan) {
    enter_mode("", "10");
    std::vector<std::string> out;
    const scenario::I2cDecoded decoded =
        traced({"a [ 0x2A5w 0x03 0x44 0x55 ]", "a [ 0x2A5w 0x03 [ 0x2A5r r:2 ]"}, &out);
    EXPECT_EQ(
        "send start condition: sent \r\nselect slave 0x02a5 to write: selected\r\nwrite 0x03: ack\r\n"
        "write 0x44: ack\r\nwrite 0x55: ack\r\nsend stop condition: sent \r\n",
        out[0]);
    EXPECT_NE(std::string::npos, out[1].find("select slave 0x02a5 to read: selected\r\nread: 0x44\r\nread: 0x55\r\n"))
        << out[1];
    // The decoder shows the 10-bit headers as the 7-bit "address" 0x7A.
    EXPECT_EQ("S 7Aw+ A5+ 03+ 44+ 55+ P S 7Aw+ A5+ 03+ Sr 7Aw+ A5+ Sr 7Ar+ 44+ 55- P", decoded.sequence);
    EXPECT_EQ("scanning for I2C slaves\r\nI2C slaves found: 0x02a5 \r\n1 slave(s) found\r\n", line("s"));
    size_t probes = 0;
    for (const auto& e : devices_->monitor.events())
        if (e.kind == I2cMonitor::Event::Kind::stop) ++probes;
    EXPECT_EQ(2 + 1024u, probes) << "the two transfers above and one probe per address";
}

// ---------------------------------------------------------------- scan

TEST_P(I2cMode, ScanFindsTheDevicesWithoutGapsOfItsOwn) {
    // On the board image under the emulated core's cycle model: the
    // firmware's work between two probes (the LED pulse, the driver's
    // checks) must hide in the bus's own idle time or stay short.
    struct Case {
        const char* speed;
        double bit_us;  // one SCL period at that setting
    } cases[] = {{"100", 10.0}, {"400", 3.75}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.speed);
        enter_mode(c.speed);
        EXPECT_EQ("scanning for I2C slaves\r\nI2C slaves found: 0x48 0x50 0x51 \r\n3 slave(s) found\r\n", line("s"));
        // The bus time of the probes: a bit time for each start and stop,
        // nine for each byte (the address, and the one byte a slave that
        // answered sends before it may be stopped).
        const auto& events = devices_->monitor.events();
        ASSERT_FALSE(events.empty());
        size_t bits = 0, probes = 0;
        for (const auto& e : events) {
            if (e.kind == I2cMonitor::Event::Kind::byte) bits += 9;
            else bits += 1;
            if (e.kind == I2cMonitor::Event::Kind::stop) ++probes;
        }
        EXPECT_EQ(128u, probes);
        const double took_us = to_seconds(events.back().at - events.front().at) * 1e6;
        const double ratio = took_us / (bits * c.bit_us);
        std::printf("scan at %s kHz: %zu probes, %zu bits, %.1f us on the bus, ratio %.3f\n", c.speed, probes, bits,
                    took_us, ratio);
        if (std::string(c.speed) == "100") EXPECT_LE(ratio, 1.1);
    }
}

// ---------------------------------------------------------------- faults

// A connector pin that no longer reaches the board: the devices on it
// never see the master, which finds nobody, until the pin is mended.
TEST_P(I2cMode, AnOpenConnectorPinHidesTheDevicesOnIt) {
    enter_mode();
    const std::string found = "scanning for I2C slaves\r\nI2C slaves found: 0x48 0x50 0x51 \r\n3 slave(s) found\r\n";
    for (const char* fault : {"open:io5", "open:io6"}) {
        SCOPED_TRACE(fault);
        bench_->fault(fault);
        EXPECT_EQ("scanning for I2C slaves\r\nI2C slaves found: \r\n0 slave(s) found\r\n", line("s"));
        EXPECT_EQ("send start condition: sent \r\nselect slave 0x50 to write: no such slave\r\n"
                  "write 0x00: slave not ready\r\nsend stop condition: sent \r\n",
                  line("a [ 0x50w 0x00 ]"));
        bench_->release(fault);
        EXPECT_EQ(found, line("s"));
    }
}

TEST_P(I2cMode, WithoutPullUpsNothingIsProbed) {
    const std::string message = "SCL or/and SDA are low. The signals need to be pulled up\r\n";
    // External pull-ups chosen, none fitted.
    enter_mode("", "", "2");
    EXPECT_EQ(message, line("s"));
    // Embedded ones chosen, but LV is off.
    line("m i2c");
    line("");
    line("");
    line("1");
    devices_->monitor.clear();
    EXPECT_EQ(message + "set pull-up voltage with LV\r\n", line("s"));
    EXPECT_EQ("", devices_->monitor.text());
    // Blue and red take turns.
    bool blue = false, red = false;
    for (int i = 0; i < 100; ++i) {
        bench_->run_for(milliseconds(10));
        blue = blue || bench_->led() == LedColour::blue;
        red = red || bench_->led() == LedColour::red;
    }
    EXPECT_TRUE(blue && red);
}

TEST_P(I2cMode, HeldLinesAnswerWithinASecondAndResetClearsThem) {
    enter_mode();
    // A stuck device, given its faults and released through the verbs of
    // the bench's monitor.
    BenchDevice& holder = bench_->attach("i2c-holder");
    holder.command("release", {});
    for (const char* line_held : {"sda", "scl"}) {
        SCOPED_TRACE(line_held);
        holder.command("fault", {line_held});
        EXPECT_EQ("SCL or/and SDA are low. The signals need to be pulled up\r\nset pull-up voltage with LV\r\n",
                  line("s"));
        // Every wait gives up: the prompt is back within a second of Enter.
        bench_->take_console();
        bench_->type("a [ 0x50w 0x00 ]\r");
        ASSERT_TRUE(bench_->run_until_typed(seconds(1)));
        const Time entered = bench_->now();
        const size_t first_byte = bench_->console_bytes().size();
        ASSERT_TRUE(bench_->run_until_console("\r\n" + kPromptStart + "I2C: ", seconds(5)));
        EXPECT_LT(bench_->now() - entered, seconds(1));
        // The start's wait is the one silence from the echo of Enter to the
        // prompt: 25 ms of the core's cycle counter, the same on both builds
        // (less the echo's last bytes, which leave the ring meanwhile).
        Time longest_silence = 0;
        const auto& bytes = bench_->console_bytes();
        ASSERT_GT(first_byte, 0u);
        for (size_t i = first_byte; i < bytes.size(); ++i)
            longest_silence = std::max(longest_silence, bytes[i].at - bytes[i - 1].at);
        EXPECT_GT(longest_silence, milliseconds(24));
        EXPECT_LT(longest_silence, milliseconds(26));
        const std::string out = bench_->take_console();
        EXPECT_NE(std::string::npos, out.find("send start condition: error \r\n")) << out;
        holder.command("release", {});
        EXPECT_EQ("I2C peripheral reset\r\n", line("reset_i2c"));
        EXPECT_EQ("scanning for I2C slaves\r\nI2C slaves found: 0x48 0x50 0x51 \r\n3 slave(s) found\r\n", line("s"));
    }
}

TEST_P(I2cMode, ADeviceThatRefusesData) {
    enter_mode();
    devices_->refusing.set_present(true);
    std::vector<std::string> out;
    const scenario::I2cDecoded decoded = traced({"a [ 0x21w 0x01 0x02 ]"}, &out);
    EXPECT_EQ(
        "send start condition: sent \r\nselect slave 0x21 to write: selected\r\nwrite 0x01: nack\r\n"
        "write 0x02: slave not ready\r\nsend stop condition: sent \r\n",
        out[0]);
    EXPECT_EQ("S 21w+ 01- P", decoded.sequence);
}

// "image": the board image itself on the emulated core.
INSTANTIATE_TEST_SUITE_P(Firmware, I2cMode, ::testing::Values(scenario::kFirmware, std::string(WIRROW_BOARD_IMAGE)),
                         [](const auto& info) { return std::string(info.index == 0 ? "host" : "image"); });

}  // namespace
