// The board's USB port with the real firmware, as a host computer uses it:
// the descriptors it reads, the serial port's class requests and its
// notification, refused requests, the console in both directions, and the
// DFU run-time interface with its detach. On both builds.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "scenario_support.h"
#include "usb_support.h"

namespace {

using namespace sim;
using namespace usb_scenario;
using Link = Bench::Options::Link;

constexpr uint32_t kRccCsr = 0x40021024;
constexpr uint32_t kResetFlags = 0xFC000000;  // PINRSTF .. LPWRRSTF

const Bytes kDeviceDescriptor = {0x12, 0x01, 0x00, 0x02, 0x02, 0x00, 0x00, 0x40, 0x09,
                                 0x12, 0x52, 0x57, 0x00, 0x00, 0x01, 0x02, 0x03, 0x01};

const Bytes kConfiguration = {
    0x09, 0x02, 0x55, 0x00, 0x03, 0x01, 0x00, 0x80, 0xFA,  // configuration, 85 bytes in all
    0x09, 0x04, 0x00, 0x00, 0x01, 0x02, 0x02, 0x00, 0x00,  // interface 0: CDC ACM
    0x05, 0x24, 0x00, 0x10, 0x01,                          // header
    0x05, 0x24, 0x01, 0x00, 0x01,                          // call management
    0x04, 0x24, 0x02, 0x00,                                // abstract control management
    0x05, 0x24, 0x06, 0x00, 0x01,                          // union
    0x07, 0x05, 0x81, 0x03, 0x10, 0x00, 0xFF,              // notifications
    0x09, 0x04, 0x01, 0x00, 0x02, 0x0A, 0x00, 0x00, 0x00,  // interface 1: CDC data
    0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0x01,              // data OUT
    0x07, 0x05, 0x82, 0x02, 0x40, 0x00, 0x01,              // data IN
    0x09, 0x04, 0x02, 0x00, 0x00, 0xFE, 0x01, 0x01, 0x04,  // interface 2: DFU run-time
    0x09, 0x21, 0x09, 0xC8, 0x00, 0x80, 0x00, 0x10, 0x01,  // DFU functional
};

Bytes string_descriptor(const std::string& text) {
    Bytes d = {static_cast<uint8_t>(2 + 2 * text.size()), 0x03};
    for (char c : text) {
        d.push_back(static_cast<uint8_t>(c));
        d.push_back(0);
    }
    return d;
}

Bytes serial_state(uint8_t lines) { return {0xA1, 0x20, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, lines, 0x00}; }

class UsbLink : public scenario::Scenario {
protected:
    void boot(UsbHost::Options usb = {}, Link link = Link::usb) {
        bench = usb_scenario::boot(firmware(), link, usb);
        if (usb.open_port) ASSERT_TRUE(bench->run_until_usb_open(seconds(1))) << "the host could not open the port";
        else ASSERT_TRUE(run_until_configured(*bench, seconds(1))) << "the host could not configure the device";
        // The shell is up once HiZ has drawn its prompt.
        bench->run_until([&] { return bench->uart_console().find("HiZ: ") != std::string::npos; }, seconds(1),
                         milliseconds(1));
        ASSERT_NE(bench->uart_console().find("HiZ: "), std::string::npos) << "the shell did not start";
    }
    UsbHost& host() { return *bench->usb_host(); }
    UsbControlResult request(const SetupPacket& s, Bytes data = {}) { return control(*bench, s, std::move(data)); }
    // The device still answers the most basic request, in full.
    void expect_device_answers(const std::string& after) {
        const UsbControlResult r = request(setup(0x80, 6, 0x0100, 0, 18));
        EXPECT_EQ(r.status, UsbTransferStatus::ok) << "after " << after;
        EXPECT_EQ(hex(r.data), hex(kDeviceDescriptor)) << "after " << after;
    }

    std::unique_ptr<Bench> bench;
};

TEST_P(UsbLink, DescriptorsReadByTheHostAreByteForByteTheDevicesOwn) {
    boot();
    EXPECT_EQ(hex(host().device_descriptor()), hex(kDeviceDescriptor));
    EXPECT_EQ(host().configuration_descriptor().size(), 85u);
    EXPECT_EQ(hex(host().configuration_descriptor()), hex(kConfiguration));
    const auto& strings = host().string_descriptors();
    const struct {
        uint8_t index;
        Bytes expected;
    } cases[] = {
        {0, {0x04, 0x03, 0x09, 0x04}},
        {1, string_descriptor("Ferrock")},
        {2, string_descriptor("Wirrow multi-protocol debugging adapter")},
        {3, string_descriptor("A")},
        {4, string_descriptor("DFU bootloader (runtime mode)")},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(strings.count(c.index)) << "string " << int(c.index) << " was not read";
        EXPECT_EQ(hex(strings.at(c.index)), hex(c.expected)) << "string " << int(c.index);
    }
}

TEST_P(UsbLink, DescriptorsComeWholeWhateverTheLengthAsked) {
    boot();
    // Replies of several packets, cut at wLength, or short of it.
    const struct {
        uint16_t value;
        uint16_t length;
        Bytes expected;
    } cases[] = {
        {0x0200, 85, kConfiguration},
        {0x0200, 0xFFFF, kConfiguration},
        {0x0200, 64, Bytes(kConfiguration.begin(), kConfiguration.begin() + 64)},
        {0x0200, 65, Bytes(kConfiguration.begin(), kConfiguration.begin() + 65)},
        {0x0200, 1, Bytes(kConfiguration.begin(), kConfiguration.begin() + 1)},
        {0x0100, 64, kDeviceDescriptor},
        {0x0100, 8, Bytes(kDeviceDescriptor.begin(), kDeviceDescriptor.begin() + 8)},
        {0x0302, 255, string_descriptor("Wirrow multi-protocol debugging adapter")},
        {0x0302, 2, {80, 0x03}},
    };
    for (const auto& c : cases) {
        const UsbControlResult r = request(setup(0x80, 6, c.value, c.value >> 8 == 3 ? 0x0409 : 0, c.length));
        EXPECT_EQ(r.status, UsbTransferStatus::ok) << std::hex << c.value << " / " << std::dec << c.length;
        EXPECT_EQ(hex(r.data), hex(c.expected)) << std::hex << c.value << " / " << std::dec << c.length;
    }
}

TEST_P(UsbLink, OpeningThePortIsAnsweredByASerialStateNotification) {
    boot();
    bench->run_for(milliseconds(300));  // the notification endpoint is polled every 128 ms
    ASSERT_FALSE(host().notifications().empty());
    EXPECT_EQ(hex(host().notifications().front()), hex(serial_state(3)));
    // Each change of the lines is reported back, DTR in bit 0, RTS in bit 1.
    for (uint16_t lines : {0, 1, 2, 3}) {
        const size_t before = host().notifications().size();
        EXPECT_EQ(request(setup(0x21, 0x22, lines, 0, 0)).status, UsbTransferStatus::ok);
        bench->run_for(milliseconds(300));
        ASSERT_EQ(host().notifications().size(), before + 1) << "lines " << lines;
        EXPECT_EQ(hex(host().notifications().back()), hex(serial_state(static_cast<uint8_t>(lines))))
            << "lines " << lines;
    }
}

Bytes line_coding(uint32_t baud) {
    return {static_cast<uint8_t>(baud), static_cast<uint8_t>(baud >> 8), static_cast<uint8_t>(baud >> 16),
            static_cast<uint8_t>(baud >> 24), 0, 0, 8};
}

TEST_P(UsbLink, LineCodingIsAcceptedAndIgnoredButNotReadBackNorTakenShort) {
    boot();
    const struct {
        const char* what;
        SetupPacket request;
        Bytes data;
        UsbTransferStatus expected;
    } cases[] = {
        {"SET_LINE_CODING 300 baud", setup(0x21, 0x20, 0, 0, 7), line_coding(300), UsbTransferStatus::ok},
        {"SET_LINE_CODING 9600 baud", setup(0x21, 0x20, 0, 0, 7), line_coding(9600), UsbTransferStatus::ok},
        {"SET_LINE_CODING 3 Mbaud", setup(0x21, 0x20, 0, 0, 7), line_coding(3000000), UsbTransferStatus::ok},
        {"SET_LINE_CODING of 6 bytes", setup(0x21, 0x20, 0, 0, 6), Bytes(6, 0x80), UsbTransferStatus::stalled},
        {"SET_LINE_CODING of 1 byte", setup(0x21, 0x20, 0, 0, 1), Bytes(1, 0x80), UsbTransferStatus::stalled},
        {"SET_LINE_CODING without data", setup(0x21, 0x20, 0, 0, 0), {}, UsbTransferStatus::stalled},
        {"GET_LINE_CODING", setup(0xA1, 0x21, 0, 0, 7), {}, UsbTransferStatus::stalled},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_string(request(c.request, c.data).status), to_string(c.expected)) << c.what;
        expect_device_answers(c.what);
    }
    // Whatever the rate, the console goes on as before.
    bench->take_console();
    bench->type("help\r");
    ASSERT_TRUE(bench->run_until_typed(seconds(1)));
    EXPECT_TRUE(bench->run_until_console("available commands:", milliseconds(100)));
}

TEST_P(UsbLink, RefusedRequestsAreStalledAndTheDeviceKeepsWorking) {
    boot();
    const struct {
        const char* what;
        SetupPacket request;
        Bytes data;
    } cases[] = {
        // A data stage larger than the 128-byte control buffer.
        {"class OUT request of 200 bytes", setup(0x21, 0x20, 0, 0, 200), Bytes(200, 0x55)},
        {"class OUT request of 129 bytes", setup(0x21, 0x20, 0, 0, 129), Bytes(129, 0x55)},
        {"vendor OUT request of 4096 bytes", setup(0x40, 0x01, 0, 0, 4096), Bytes(4096, 0xAA)},
        {"device qualifier descriptor", setup(0x80, 6, 0x0600, 0, 10), {}},
        {"other-speed configuration", setup(0x80, 6, 0x0700, 0, 9), {}},
        {"BOS descriptor", setup(0x80, 6, 0x0F00, 0, 5), {}},
        {"descriptor type 0x42", setup(0x80, 6, 0x4200, 0, 64), {}},
        {"configuration index 1", setup(0x80, 6, 0x0201, 0, 9), {}},
        {"string index 5", setup(0x80, 6, 0x0305, 0x0409, 255), {}},
        {"string index 0xEE", setup(0x80, 6, 0x03EE, 0x0409, 255), {}},
        {"string index 0xFF", setup(0x80, 6, 0x03FF, 0x0409, 255), {}},
        {"GET_STATUS of endpoint 0x83", setup(0x82, 0, 0, 0x83, 2), {}},
        {"GET_STATUS of endpoint 0x01", setup(0x82, 0, 0, 0x01, 2), {}},
        {"GET_STATUS of endpoint 0x8F", setup(0x82, 0, 0, 0x8F, 2), {}},
        {"CLEAR_FEATURE halt of endpoint 0x03", setup(0x02, 1, 0, 0x03, 0), {}},
        {"SET_FEATURE halt of endpoint 0x84", setup(0x02, 3, 0, 0x84, 0), {}},
        {"SET_FEATURE halt of endpoint 0x81 in the wrong direction: 0x01", setup(0x02, 3, 0, 0x01, 0), {}},
        {"SET_FEATURE remote wake-up", setup(0x00, 3, 1, 0, 0), {}},
        {"SET_CONFIGURATION 2", setup(0x00, 9, 2, 0, 0), {}},
        {"GET_INTERFACE of interface 3", setup(0x81, 10, 0, 3, 1), {}},
        {"SET_INTERFACE alternate setting 1", setup(0x01, 11, 1, 1, 0), {}},
        {"SET_DESCRIPTOR", setup(0x00, 7, 0x0100, 0, 18), Bytes(18, 0)},
        {"SEND_BREAK", setup(0x21, 0x23, 100, 0, 0), {}},
        {"DFU_UPLOAD", setup(0xA1, 2, 0, 2, 128), {}},
        {"DFU_CLRSTATUS", setup(0x21, 4, 0, 2, 0), {}},
        {"vendor IN request", setup(0xC0, 1, 0, 0, 16), {}},
        // Class IN requests to interfaces without any: no reply made of zeros.
        {"class IN request to the data interface", setup(0xA1, 0x21, 0, 1, 7), {}},
        {"class IN request to interface 3", setup(0xA1, 0x01, 0, 3, 4), {}},
        // Known requests sent the wrong way round: a DETACH that asks for
        // data hands nothing over, a SET that asks for data gets no zeros.
        {"DFU_DETACH asking for 8 bytes", setup(0xA1, 0, 200, 2, 8), {}},
        {"DFU_GETSTATUS sending 6 bytes", setup(0x21, 3, 0, 2, 6), Bytes(6, 0)},
        {"SET_LINE_CODING asking for 7 bytes", setup(0xA1, 0x20, 0, 0, 7), {}},
        {"SET_CONTROL_LINE_STATE asking for 2 bytes", setup(0xA1, 0x22, 3, 0, 2), {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_string(request(c.request, c.data).status), "stalled") << c.what;
        expect_device_answers(c.what);
    }
    bench->take_console();
    bench->type("help\r");
    ASSERT_TRUE(bench->run_until_typed(seconds(1)));
    EXPECT_TRUE(bench->run_until_console("available commands:", milliseconds(100)));
}

TEST_P(UsbLink, StandardRequestsAreAnswered) {
    boot();
    const struct {
        const char* what;
        SetupPacket request;
        Bytes expected;
    } cases[] = {
        {"GET_CONFIGURATION", setup(0x80, 8, 0, 0, 1), {0x01}},
        {"GET_STATUS of the device (bus-powered)", setup(0x80, 0, 0, 0, 2), {0x00, 0x00}},
        {"GET_STATUS of interface 0", setup(0x81, 0, 0, 0, 2), {0x00, 0x00}},
        {"GET_STATUS of endpoint 0", setup(0x82, 0, 0, 0x00, 2), {0x00, 0x00}},
        {"GET_STATUS of endpoint 0x82", setup(0x82, 0, 0, 0x82, 2), {0x00, 0x00}},
        {"GET_STATUS of endpoint 0x02", setup(0x82, 0, 0, 0x02, 2), {0x00, 0x00}},
        {"GET_INTERFACE of interface 0", setup(0x81, 10, 0, 0, 1), {0x00}},
        {"GET_INTERFACE of interface 1", setup(0x81, 10, 0, 1, 1), {0x00}},
        {"GET_INTERFACE of interface 2", setup(0x81, 10, 0, 2, 1), {0x00}},
        {"SET_INTERFACE of interface 1 to setting 0", setup(0x01, 11, 0, 1, 0), {}},
        {"CLEAR_FEATURE halt of a running endpoint", setup(0x02, 1, 0, 0x82, 0), {}},
        {"class request to the data interface", setup(0x21, 0x22, 3, 1, 0), {}},
        {"DFU_GETSTATUS", setup(0xA1, 3, 0, 2, 6), {0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        const UsbControlResult r = request(c.request);
        EXPECT_EQ(to_string(r.status), "ok") << c.what;
        EXPECT_EQ(hex(r.data), hex(c.expected)) << c.what;
    }
    // The serial port works on after all of them, toggles and all.
    bench->take_console();
    bench->type("help\r");
    ASSERT_TRUE(bench->run_until_typed(seconds(1)));
    EXPECT_TRUE(bench->run_until_console("available commands:", milliseconds(100)));
}

TEST_P(UsbLink, HaltedDataEndpointStallsUntilClearedThenCarriesOn) {
    boot();
    EXPECT_EQ(request(setup(0x02, 3, 0, 0x82, 0)).status, UsbTransferStatus::ok);
    EXPECT_EQ(hex(request(setup(0x82, 0, 0, 0x82, 2)).data), "01 00");
    // The host's reads now end in a stall, which stops them.
    bench->take_console();
    host().write("help\r");
    bench->run_for(milliseconds(50));
    EXPECT_EQ(bench->take_console(), "");
    EXPECT_NE(bench->uart_console().find("available commands:"), std::string::npos)
        << "typing got lost: " << bench->uart_console();

    EXPECT_EQ(request(setup(0x02, 1, 0, 0x82, 0)).status, UsbTransferStatus::ok);
    EXPECT_EQ(hex(request(setup(0x82, 0, 0, 0x82, 2)).data), "00 00");
    host().set_reading(true);
    host().write("help\r");
    EXPECT_TRUE(bench->run_until_console("available commands:", milliseconds(200)));
}

TEST_P(UsbLink, ShellAnswersOverUsbAndPrintsOnBothLinks) {
    boot();
    bench->run_for(milliseconds(200));
    const std::string reply = scenario::enter(*bench, "help\r");
    EXPECT_NE(reply.find("available commands:\r\nm|mode [mode]\tselect mode\r\n"), std::string::npos) << reply;
    // Every character goes to both links, in the same order.
    const std::string& uart = bench->uart_console();
    const std::string& usb = host().received();
    ASSERT_GE(uart.size(), usb.size());
    EXPECT_EQ(uart.substr(uart.size() - usb.size()), usb);
}

TEST_P(UsbLink, OpeningThePortDeliversTheNewest256BytesPrintedBefore) {
    UsbHost::Options usb;
    usb.open_port = false;
    boot(usb, Link::uart);
    bench->run_for(milliseconds(300));  // the banner and the first prompts
    const std::string printed = bench->uart_console();
    ASSERT_NE(printed.find("welcome to"), std::string::npos);
    EXPECT_TRUE(host().received().empty()) << "data before the port was opened";

    host().open_port(0x3);
    bench->run_for(milliseconds(300));
    const size_t kept = std::min<size_t>(printed.size(), 256);
    EXPECT_EQ(host().received(), printed.substr(printed.size() - kept));
    EXPECT_EQ(bench->uart_console(), printed) << "the firmware printed more meanwhile";
}

TEST_P(UsbLink, HostWithoutDtrOrRtsReceivesNothingButIsHeard) {
    UsbHost::Options usb;
    usb.control_lines = 0;
    boot(usb, Link::uart);
    bench->run_for(milliseconds(300));
    ASSERT_FALSE(host().notifications().empty());
    EXPECT_EQ(hex(host().notifications().front()), hex(serial_state(0)));
    // Typed on the USB port, answered on both links: the host's side stays empty.
    bench->take_console();
    for (char c : std::string("help\r")) {
        host().write(std::string(1, c));
        bench->run_for(milliseconds(2));
    }
    EXPECT_TRUE(bench->run_until_console("available commands:", milliseconds(200)));
    bench->run_for(milliseconds(300));
    EXPECT_EQ(host().received(), "");
}

TEST_P(UsbLink, DfuDetachLeavesTheBusAndHandsOverToTheBootloaderByACoreResetWithTheResetFlagsCleared) {
    boot();
    std::vector<ResetKind> resets;
    bench->runner().on_reset([&](ResetKind kind) { resets.push_back(kind); });
    ASSERT_NE(bench->peek(kRccCsr) & kResetFlags, 0u) << "a power-on leaves reset flags set";
    EXPECT_EQ(host().disconnects(), 0u);

    EXPECT_EQ(request(setup(0x21, 0, 200, 2, 0)).status, UsbTransferStatus::ok);
    bench->run_until([&] { return host().enumerations() >= 2; }, seconds(1), milliseconds(1));

    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets.front(), ResetKind::core);
    EXPECT_EQ(bench->peek(kRccCsr) & kResetFlags, 0u);
    EXPECT_EQ(host().disconnects(), 1u) << "the host never saw the device leave";
    EXPECT_EQ(host().enumerations(), 2u) << "the bootloader was not enumerated";
    // The board's DFU bootloader has the core and the cable now.
    EXPECT_TRUE(bench->bootloader().active());
    EXPECT_EQ(host().configuration_descriptor().size(), 27u) << "not the bootloader's configuration";
}

// On the board a core reset leaves the USB block running, and while it runs
// it owns D+: the device must be seen leaving before the reset, or the host
// would keep talking to a board that has gone.
TEST_P(UsbLink, DetachAndBootloaderLeaveTheBusBeforeTheCoreReset) {
    const struct {
        const char* what;
        bool command;
    } cases[] = {{"DFU_DETACH", false}, {"bootloader command", true}};
    for (const auto& c : cases) {
        boot();
        std::optional<UsbHost::State> at_reset;
        bench->runner().on_reset([&](ResetKind) { at_reset = host().state(); });
        if (c.command) bench->type("bootloader\r");
        else EXPECT_EQ(request(setup(0x21, 0, 200, 2, 0)).status, UsbTransferStatus::ok);
        ASSERT_TRUE(bench->run_until([&] { return at_reset.has_value(); }, seconds(1), milliseconds(1)))
            << c.what << ": no reset";
        EXPECT_EQ(*at_reset, UsbHost::State::detached) << c.what << ": the host still saw the device at the reset";
        EXPECT_EQ(host().disconnects(), 1u) << c.what;
    }
}

// Output waiting in the ring when the host resets the device goes out once
// the host has configured it again, without anything new being printed.
TEST_P(UsbLink, OutputQueuedAtABusResetFlowsAfterTheNewConfiguration) {
    boot();
    bench->run_for(milliseconds(100));
    host().set_reading(false);
    // Less than the endpoint's packet and the ring hold: nothing waits.
    bench->type("v\r");
    ASSERT_TRUE(bench->run_until_typed(seconds(1)));
    ASSERT_TRUE(bench->run_until_quiet(milliseconds(20), seconds(1)));
    const std::string printed = bench->uart_console();
    const size_t before = host().received().size();
    host().set_reading(true);
    host().reset_device();
    ASSERT_TRUE(bench->run_until([&] { return host().enumerations() == 2; }, seconds(1), milliseconds(1)));
    bench->run_for(milliseconds(50));
    EXPECT_EQ(bench->uart_console(), printed) << "the firmware printed more meanwhile";
    const std::string got = host().received().substr(before);
    // The packet that sat in the endpoint at the reset is gone with it; the
    // ring's bytes follow, up to the prompt.
    ASSERT_FALSE(got.empty()) << "the ring's output stayed in the device";
    EXPECT_EQ(printed.substr(printed.size() - got.size()), got);
}

// What is typed after a reset waits for the host to enumerate the board and
// open the port again, as a user at the terminal would.
TEST_P(UsbLink, TypingAfterAResetWaitsForTheHostToOpenThePortAgain) {
    // (The bootloader command hands the board over to its DFU bootloader:
    // nothing is typed at the firmware after it.)
    boot();
    bench->take_console();
    bench->type("reset\rversion\r");
    EXPECT_TRUE(bench->run_until_console("Wirrow flavor: full", seconds(2))) << bench->take_console();
    EXPECT_EQ(bench->runner().reset_count(), 1u);
}

WIRROW_SCENARIO_ON_BOTH_BUILDS(UsbLink);

}  // namespace
