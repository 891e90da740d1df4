// Devices on the board's connectors by description: the defaults, the
// one-line refusals, pin sharing, what the resistors and the supply do to
// the nets, the holder's monitor verbs, and the settings' number syntax.

#include "sim/bench/bench_devices.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/board/wirrow_board.h"
#include "sim/devices/device_kinds.h"
#include "sim/devices/ds18b20.h"
#include "sim/devices/ds2401.h"
#include "sim/devices/eeprom_24c02.h"
#include "sim/devices/i2c_bus_holder.h"
#include "sim/devices/jumper_wire.h"

namespace {

using namespace sim;

// Attaches bench devices to a simulated board by text description and checks what a user would
// notice: the listing line, the refusal text and the voltages on the board's nets. The fixture
// holds one scheduler, one board and one set of devices; make() rebuilds the last two, and
// refusal() turns a DeviceError into a string to compare. Descriptions name connector pins while
// volts() names board nets: io5 to io8 show up as IO1 to IO4, and io4 as LV. Attached devices stay
// in place until detached or rebuilt, so the order of attachments within a test matters.
class BenchDevicesTest : public ::testing::Test {
protected:
    // The devices were built on the old board, so they have to go before the assignment to board
    // destroys it. The scheduler is kept, so simulated time runs on across a rebuild.
    void make(Flavour flavour = Flavour::full) {
        devices.reset();
        WirrowBoard::Options options;
        options.flavour = flavour;
        board = std::make_unique<WirrowBoard>(scheduler, options);
        devices = std::make_unique<BenchDevices>(scheduler, *board);
    }
    void SetUp() override { make(); }
    void TearDown() override { devices.reset(); }

    // The refusal's text, or "" when the description was attached.
    std::string refusal(const std::string& description) {
        try {
            // A description that is accepted stays attached after this returns "", taking up its
            // pins and a device number for later calls. Exceptions other than DeviceError are not
            // caught and fail the test.
            devices->attach(description);
        } catch (const DeviceError& error) {
            return error.what();
        }
        return "";
    }
    double volts(const std::string& net) { return board->net(net).voltage(); }

    // Members are destroyed in reverse order of declaration, so the scheduler and the board
    // outlive the devices that refer to them. Keep this order.
    Scheduler scheduler;
    std::unique_ptr<WirrowBoard> board;
    std::unique_ptr<BenchDevices> devices;
};

TEST_F(BenchDevicesTest, DefaultsFillWhatTheDescriptionLeavesOut) {
    const struct {
        const char* description;
        const char* listed;
    } cases[] = {
        {"eeprom24c02", "eeprom24c02@io5,io6:addr=0x50,timing=typical,stretch=auto  at 0x50"},
        {"eeprom24c02@io7,io8:addr=0x51", "eeprom24c02@io7,io8:addr=0x51,timing=typical,stretch=auto  at 0x51"},
        {"i2c-holder:hold=scl", "i2c-holder@io5,io6:hold=scl  holding SCL low"},
        {"pullup@io9", "pullup@io9:ohms=4k7,to=3v3"},
        {"short@io10", "short@io10,io1:ohms=0"},
        {"supply", "supply@io4:volts=3.3,ohms=1"},
        // Without jedec= the ID is Winbond's part of that size: W25Q80, W25Q64, W25X05.
        {"spiflash", "spiflash@io10,io8,io9,io7:size=1M,jedec=,image=,timing=typical  1024 KiB, JEDEC EF4014"},
        {"spiflash:size=8M", "spiflash@io10,io8,io9,io7:size=8M,jedec=,image=,timing=typical  8192 KiB, JEDEC EF4017"},
        {"spiflash:size=64K", "spiflash@io10,io8,io9,io7:size=64K,jedec=,image=,timing=typical  64 KiB, JEDEC EF3010"},
        {"spiflash:size=64K,jedec=0xC22016", "spiflash@io10,io8,io9,io7:size=64K,jedec=0xC22016,image=,timing=typical  64 KiB, JEDEC C22016"},
        {"spi-loopback", "spi-loopback@io9,io7"},
        {"spi-3wire", "spi-3wire@io10,io8,io9"},
    };
    for (const auto& c : cases) {
        make();
        SCOPED_TRACE(c.description);
        ASSERT_EQ("", refusal(c.description));
        const std::string line = BenchDevices::describe(*devices->attached().back());
        EXPECT_EQ(std::string("1 ") + c.listed, line.substr(0, 2 + std::string(c.listed).size()));
    }
    // A value in quotes holds commas and, escaped, quotes; the list writes
    // it back the same way.
    make();
    ASSERT_EQ("", refusal("uart-peer@io9,io10:send=\"hi, \\\"you\\\"\",echo"));
    const std::string peer = BenchDevices::describe(*devices->attached().back());
    EXPECT_NE(std::string::npos, peer.find(",send=\"hi, \\\"you\\\"\",")) << peer;
    EXPECT_NE(std::string::npos, peer.find("echo=yes")) << peer;
    // The EEPROM at its default address answers on I2C signals 1 and 2.
    make();
    auto* eeprom = dynamic_cast<Eeprom24c02*>(devices->attach("eeprom24c02").device.get());
    ASSERT_NE(nullptr, eeprom);
    EXPECT_EQ(0x50, eeprom->address());
}

TEST_F(BenchDevicesTest, RefusalsNameTheProblemAndTheChoices) {
    ASSERT_EQ("", refusal("eeprom24c02"));
    const struct {
        const char* description;
        const char* refused;
    } cases[] = {
        {"eeprom", "unknown device kind \"eeprom\" (kinds: eeprom24c02, eeprom24c32, lm75, i2c-tenbit, i2c-holder, pullup, short, supply, uart-peer, spiflash, spi-loopback, spi-3wire, rs232-peer, rs485-peer, ds18b20, ds2401, jumper)"},
        {"", "no device kind given (kinds: eeprom24c02, eeprom24c32, lm75, i2c-tenbit, i2c-holder, pullup, short, supply, uart-peer, spiflash, spi-loopback, spi-3wire, rs232-peer, rs485-peer, ds18b20, ds2401, jumper)"},
        {"pullup@io11", "pullup: unknown pin \"io11\" (pins: io1..io10, rs1..rs5, oled.scl, oled.sda)"},
        {"pullup:ohm=10k", "pullup: unknown key \"ohm\" (keys: ohms, to)"},
        {"pullup:ohms", "pullup: ohms needs a value (ohms=VALUE)"},
        {"pullup:ohms=1k,ohms=2k", "pullup: ohms is given twice"},
        {"pullup:ohms=lots", "pullup: ohms=lots is not a number (1-1e+07)"},
        {"pullup:ohms=0.5", "pullup: ohms=0.5 is out of range (1-1e+07)"},
        {"pullup:to=12v", "pullup: to=12v is not one of 3v3|5v|lv"},
        {"eeprom24c02@io7:addr=0x51", "eeprom24c02: takes 2 pins (sda,scl), not 1"},
        {"eeprom24c02@io7,io8:addr=0x80", "eeprom24c02: addr=0x80 is out of range (0x08-0x77)"},
        {"short@io5,io6,io7", "short: takes 1 to 2 pins (pin[,to]), not 3"},
        {"short@io5,io5", "short: io5 is given twice"},
        {"supply@io1", "supply: io1 is GND, which out cannot be"},
        {"supply@io5", "supply: io5 is taken by device 1 (eeprom24c02 sda)"},
        {"eeprom24c02@io6,io5:addr=0x51", "eeprom24c02: io6 is taken by device 1 (eeprom24c02 scl)"},
        {"i2c-holder:hold=both", "i2c-holder: hold=both is not one of sda|scl"},
        {"uart-peer@io9,io10:parity=evn", "uart-peer: parity=evn is not one of none|even|odd|mark|space"},
        {"uart-peer@io9,io10:echo=maybe", "uart-peer: echo=maybe is not one of no|yes"},
        {"uart-peer@io9,io10:bits=4", "uart-peer: bits=4 is out of range (5-9)"},
        {"uart-peer@io9,io10:send", "uart-peer: send needs a value (send=VALUE)"},
        {"uart-peer@io9,io10:send=\"hi,echo", "uart-peer: send=\"hi,echo has no closing quote"},
        {"uart-peer@io9,io10:baud=abc", "uart-peer: baud=abc is not a number (1-10000000)"},
        {"eeprom24c32", "eeprom24c32: address 0x50 on io5,io6 is taken by device 1 (eeprom24c02)"},
        {"spiflash:size=3K", "spiflash: size=3K is not a power of two from 4K to 16M"},
        {"spiflash:size=32M", "spiflash: size=32M is not a power of two from 4K to 16M"},
        {"spiflash:jedec=0x1000000", "spiflash: jedec=0x1000000 is out of range (0x00-0xFFFFFF)"},
        {"spiflash:image=/nonexistent/flash.bin",
         "spiflash: image=/nonexistent/flash.bin cannot be opened: No such file or directory"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.refused, refusal(c.description)) << c.description;
    // Nothing refused was attached.
    EXPECT_EQ(1u, devices->attached().size());

    make(Flavour::light);
    EXPECT_EQ("supply: rs1 is not wired: the light flavour has no RS/CAN connector", refusal("supply@rs1"));
    EXPECT_EQ("supply: rs4 is not wired: the light flavour has no RS/CAN connector", refusal("supply@rs4"));
}

TEST_F(BenchDevicesTest, PinsAreSharedAsTheWiringAllows) {
    // Targets, a holder and pull-ups share one I2C bus; a resistor goes
    // anywhere.
    for (const char* description : {"eeprom24c02", "eeprom24c02:addr=0x51", "i2c-holder", "pullup@io5",
                                    "pullup@io6", "short@io5:ohms=1M"})
        EXPECT_EQ("", refusal(description)) << description;
    // A supply fights whatever drives the pin.
    EXPECT_EQ("", refusal("supply@io7"));
    // The first supply became device 7, after the six sharing devices above. This refused one uses
    // up no number, which is why the next supply to be attached is 8 and not 9.
    EXPECT_NE("", refusal("supply@io7"));
    // Detaching frees the pin; numbers are not used again.
    devices->detach(7);
    EXPECT_EQ("", refusal("supply@io7"));
    EXPECT_EQ(8u, devices->attached().back()->number);
    try {
        devices->detach(7);
        // Reached only if the second detach does not throw; without it a silent success would pass
        // the test.
        ADD_FAILURE() << "detached device 7 twice";
    } catch (const DeviceError& error) {
        // The list of choices holds the numbers now in use, so 7 is skipped and 8 follows 6.
        EXPECT_EQ(std::string("no device 7 (devices: 1, 2, 3, 4, 5, 6, 8)"), error.what());
    }
}

TEST_F(BenchDevicesTest, ResistorsAndSuppliesActOnTheNets) {
    devices->attach("supply@io5:volts=5");
    // A short between two signals carries the supply across ...
    const unsigned across = devices->attach("short@io5,io6").number;
    EXPECT_NEAR(5.0, volts("IO2"), 0.01);
    // ... and 1 ohm to GND, behind the GND pin's contact, divides with the
    // supply's own 1 ohm and the short's 0.01.
    const unsigned to_ground = devices->attach("short@io6:ohms=1").number;
    const double down = 1.0 + WirrowBoard::kContactOhms;
    EXPECT_NEAR(5.0 * (down + 0.01) / (down + 1.01), volts("IO1"), 1e-6);
    EXPECT_NEAR(5.0 * down / (down + 1.01), volts("IO2"), 1e-6);
    devices->detach(to_ground);
    EXPECT_NEAR(5.0, volts("IO2"), 0.01);
    devices->detach(across);
    // The supply alone: IO2 lets go and keeps its charge, IO1 stays put.
    EXPECT_TRUE(board->net("IO2").floating());
    EXPECT_NEAR(5.0, volts("IO1"), 0.01);

    // A pull-up to LV follows the rail: off at first (its divider pulls
    // it down), then fed by a supply on the LV pin.
    devices->attach("pullup@io7:to=lv,ohms=10k");
    devices->attach("short@io7:ohms=10k");
    EXPECT_NEAR(0.0, volts("IO3"), 0.01);
    devices->attach("supply@io4:volts=3.3,ohms=0.01");
    EXPECT_NEAR(3.3, volts("LV"), 0.01);
    EXPECT_NEAR(1.65, volts("IO3"), 0.01);
    // The pull-up to the 3V3 output pulls down while the outputs are off.
    devices->attach("pullup@io8:ohms=1k");
    EXPECT_LT(volts("IO4"), 0.1);
}

// Shorts on the board, a jumper and pull-ups on the connector make one
// network of resistors with loops in it; mending a short in it costs a few
// changes of the nets, however many pull-ups are clipped on.
TEST_F(BenchDevicesTest, ALoopOfShortsAndPullupsSettlesAtOnce) {
    for (const char* fault : {"short:io6-3v3", "short:io5-io7", "short:io5-io6"}) board->apply_fault(fault);
    auto& jumper = dynamic_cast<JumperWire&>(*devices->attach("jumper").device);
    jumper.place("io4", "io6");
    for (int i = 0; i < 8; ++i) devices->attach("pullup@io5");
    unsigned changes = 0;
    const char* const watched[] = {"LV", "IO1", "IO2", "IO3", "3V3"};
    std::vector<size_t> listeners;
    for (const char* net : watched) listeners.push_back(board->net(net).on_change([&changes](const Net&) { ++changes; }));
    board->release_fault("short:io5-io6");
    for (size_t i = 0; i < listeners.size(); ++i) board->net(watched[i]).remove_listener(listeners[i]);
    EXPECT_LT(changes, 100u);
    // io6 stays on the board's 3V3 through its short, io5 on io7 through
    // its own.
    EXPECT_NEAR(volts("3V3"), volts("IO2"), 0.01);
    EXPECT_NEAR(volts("IO3"), volts("IO1"), 0.01);
}

TEST_F(BenchDevicesTest, TheHolderFollowsItsMonitorVerbs) {
    auto& attached = devices->attach("i2c-holder@oled.sda,oled.scl");
    // A cast to a reference throws std::bad_cast if the description built another class. The
    // holder belongs to the attached device, so it must not be used after the detach below.
    auto& holder = dynamic_cast<I2cBusHolder&>(*attached.device);
    // No hold= was given, so this also checks that SDA is the default line. On the display's pins
    // SDA is net PB7 and SCL is PB6.
    EXPECT_TRUE(holder.holding_sda());
    EXPECT_LT(volts("PB7"), 0.5);
    EXPECT_EQ("released", holder.command("release", {}));
    EXPECT_GT(volts("PB7"), 3.0);  // the display module's pull-up
    EXPECT_EQ("holding SCL low", holder.command("fault", {"scl"}));
    EXPECT_LT(volts("PB6"), 0.5);
    // The verb takes exactly one line name: no word, two words and an unknown name are all
    // refused.
    for (const std::vector<std::string>& words : {std::vector<std::string>{}, {"sda", "scl"}, {"vcc"}})
        EXPECT_THROW(holder.command("fault", words), DeviceError);
    EXPECT_THROW(holder.command("poke", {"1"}), DeviceError);
    // Detached, it lets go.
    devices->detach(attached.number);
    // The last accepted fault left SCL held low, so PB6 can only rise here because detaching
    // released it.
    EXPECT_GT(volts("PB6"), 3.0);
}

// 1-Wire devices share connector pin 6; without rom= the devices of one
// line are numbered so that no two share a code; a given code's CRC byte
// is checked, or computed for 56 bits.
TEST_F(BenchDevicesTest, OneWireDevicesByDescription) {
    // Every call attaches another device and leaves it there, so the codes expected below depend
    // on the order of the calls.
    auto rom_of = [&](const std::string& description) {
        return dynamic_cast<OneWireSlave&>(*devices->attach(description).device).rom();
    };
    // The family code 0x28 is the lowest byte, the serial number 1 comes above it and the CRC 0x29
    // is the top byte.
    EXPECT_EQ(0x2900000000000128ULL, rom_of("ds18b20"));
    EXPECT_EQ(OneWireSlave::make_rom(Ds18b20::kFamily, 2), rom_of("ds18b20:temp=30.5"));
    // The DS2401 is the third device on this line but gets serial number 1, since its family byte
    // already sets its code apart from the two sensors.
    EXPECT_EQ(OneWireSlave::make_rom(Ds2401::kFamily, 1), rom_of("ds2401"));
    EXPECT_EQ(OneWireSlave::make_rom(Ds18b20::kFamily, 1), rom_of("ds18b20@io7")) << "another line";
    EXPECT_EQ(0x2900000000000128ULL, rom_of("ds18b20@io8:rom=0x2900000000000128"));
    // Fourteen digits are 56 bits, family and serial number without a CRC, so the top byte 0x29 is
    // computed. The case before gives all sixteen digits and has its CRC checked.
    EXPECT_EQ(0x2900000000000128ULL, rom_of("ds18b20@io9:rom=00000000000128"));
    EXPECT_EQ("", refusal("pullup@io6"));
    EXPECT_NE("", refusal("supply@io6")) << "a supply fights the bus";
    const struct {
        const char* description;
        const char* refused;
    } cases[] = {
        {"ds18b20:rom=0x2a00000000000128", "ds18b20: rom=0x2a00000000000128 has the CRC byte 0x2A, its other bytes give 0x29"},
        {"ds2401:rom=12g4", "ds2401: rom=12g4 is not a ROM code (up to 16 hexadecimal digits, or auto)"},
        {"ds18b20:th=20.5", "ds18b20: th=20.5 is not a whole number of degrees (-55-125)"},
        {"ds18b20:temp=200", "ds18b20: temp=200 is out of range (-55-125)"},
        {"ds18b20:resolution=13", "ds18b20: resolution=13 is out of range (9-12)"},
        {"ds18b20:power=battery", "ds18b20: power=battery is not one of external|parasite"},
        {"ds2401:crc=awful", "ds2401: crc=awful is not one of good|bad"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.refused, refusal(c.description)) << c.description;

    // Starts with the bad CRC set, so that the release command has something to undo.
    auto& sensor = dynamic_cast<Ds18b20&>(*devices->attach("ds18b20:crc=bad,power=parasite").device);
    EXPECT_TRUE(sensor.bad_crc());
    EXPECT_EQ("good CRC", sensor.command("release", {"crc"}));
    EXPECT_FALSE(sensor.bad_crc());
    EXPECT_EQ("temperature -3.5 C", sensor.command("poke", {"temp", "-3.5"}));
    EXPECT_DOUBLE_EQ(-3.5, sensor.temperature());
    EXPECT_THROW(sensor.command("poke", {"temp", "hot"}), DeviceError);
    EXPECT_THROW(sensor.command("fault", {"sda"}), DeviceError);
    // Still -3.5 C: the refused "hot" must not have changed the temperature.
    EXPECT_NE(std::string::npos, sensor.status().find("-3.5 C, parasite power")) << sensor.status();
}

TEST(DeviceSettings, NumbersAsUsersWriteThem) {
    const struct {
        const char* text;
        bool valid;
        double value;
    } numbers[] = {
        {"4700", true, 4700}, {"4k7", true, 4700}, {"4.7k", true, 4700}, {"1M", true, 1e6},
        {"0.5", true, 0.5},   {"-2", true, -2},    {"k", false, 0},      {"1e3", false, 0},
        {"0x10", false, 0},   {"4k7.1", false, 0}, {"", false, 0},       {"3 ", false, 0},
    };
    for (const auto& n : numbers) {
        double value = 0;
        EXPECT_EQ(n.valid, DeviceSettings::parse_number(n.text, value)) << n.text;
        // The value is compared only for valid text, so the test demands nothing of it after a
        // refusal.
        if (n.valid) EXPECT_DOUBLE_EQ(n.value, value) << n.text;
    }
    const struct {
        const char* text;
        bool valid;
        uint32_t value;
    } integers[] = {
        {"80", true, 80}, {"0x50", true, 0x50}, {"0X7f", true, 0x7F}, {"-1", false, 0},
        {"0x", false, 0}, {"12a", false, 0},    {"99999999999", false, 0},
    };
    // 99999999999 is all digits but exceeds 4294967295, the largest uint32_t, and must be refused
    // instead of wrapping.
    for (const auto& n : integers) {
        uint32_t value = 0;
        EXPECT_EQ(n.valid, DeviceSettings::parse_integer(n.text, value)) << n.text;
        if (n.valid) EXPECT_EQ(n.value, value) << n.text;
    }
}

// Every kind in the table attaches on its default pins and shows in help.
TEST_F(BenchDevicesTest, EveryKindAttachesWithItsDefaults) {
    // Walks the table itself, so a new kind is covered without a change here, provided it attaches
    // to an empty board by its name alone.
    for (const DeviceKind* kind : device_kinds()) {
        make();
        EXPECT_EQ("", refusal(kind->name)) << kind->name;
        // Compares pointers, so two entries sharing a name could not both pass.
        EXPECT_EQ(kind, find_device_kind(kind->name));
        EXPECT_NE(std::string::npos, BenchDevices::help().find(std::string("  ") + kind->name + ": ")) << kind->name;
    }
}

// The jumper wire: placed by the monitor's verb, or following the pins
// test's requests on the console after a person's pause.
TEST_F(BenchDevicesTest, TheJumperGoesWhereItIsPutOrWhereTheTestAsks) {
    // Puts 3.3 V on io4, so that a pin joined to it by the wire can be told by its voltage.
    board->set_external_lv(3.3);
    BenchDevices::Attached& hand = devices->attach("jumper");
    EXPECT_EQ("1 jumper:auto=no,wrong=none  hanging free", BenchDevices::describe(hand));
    // With a single pin named, the wire's other end goes to io4.
    EXPECT_EQ("joining io4 and io7", hand.device->command("jumper", {"io7"}));
    EXPECT_NEAR(3.3, volts("IO3"), 0.01);
    EXPECT_EQ("joining io6 and io1", hand.device->command("jumper", {"io6", "io1"}));
    EXPECT_NEAR(0.0, volts("IO2"), 0.01);
    EXPECT_EQ("hanging free", hand.device->command("jumper", {"none"}));
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{{}, {"io1", "io2", "io3"}}) {
        EXPECT_THROW(hand.device->command("jumper", words), DeviceError);
    }
    EXPECT_THROW(hand.device->command("jumper", {"io5", "io5"}), DeviceError);
    // Removes the hand-placed jumper before the automatic one is attached; the reference hand is
    // not valid after this.
    devices->detach(1);

    auto& wire = dynamic_cast<JumperWire&>(*devices->attach("jumper:auto,wrong=io8").device);
    const auto print = [&](const std::string& text) {
        for (char c : text) devices->console_byte(static_cast<uint8_t>(c));
    };
    const auto at = [&](Time t) { scheduler.advance_to(t); };
    print("connect I/O pin 4 to I/O pin 6\r\n");  // no test running: not followed
    // 700 ms is longer than the 600 ms the wire takes below to reach its final place, so a move
    // made by mistake would show.
    at(scheduler.now() + milliseconds(700));
    EXPECT_EQ("", wire.end_b());
    EXPECT_FALSE(devices->busy());
    // This prompt marks the start of the test: from here on the requests are followed and busy()
    // holds until the success line.
    print("connect one lead of jumper wire to I/O pin 4 and press space to start (or any other key to abort)\r\n");
    EXPECT_TRUE(devices->busy());
    const Time asked = scheduler.now();
    // The request arrives behind a terminal escape sequence, which must not keep it from being
    // recognised.
    print("\x1b[K" "connect I/O pin 4 to I/O pin 6\r\n");
    // The checks at 299, 301 and 601 ms bracket the two steps: nothing before 300 ms, then the
    // wrong pin io8, and the requested pin io6 by 600 ms.
    at(asked + milliseconds(299));
    EXPECT_EQ("", wire.end_b());
    at(asked + milliseconds(301));
    EXPECT_EQ("io8", wire.end_b()) << "the wrong pin first";
    at(asked + milliseconds(601));
    EXPECT_EQ("io4", wire.end_a());
    EXPECT_EQ("io6", wire.end_b());
    // The wire now carries the 3.3 V of io4 to io6, so the net has followed and not just the
    // wire's record of its ends.
    EXPECT_NEAR(3.3, volts("IO2"), 0.01);
    print("connect RS/CAN pin 4 to RS/CAN pin 5\r\n");
    at(scheduler.now() + milliseconds(601));
    EXPECT_EQ("rs4", wire.end_a());
    EXPECT_EQ("rs5", wire.end_b());
    print("pins test succeeded\r\n");
    EXPECT_FALSE(devices->busy());
}

}  // namespace
