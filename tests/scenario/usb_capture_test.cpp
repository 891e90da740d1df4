// The USB traffic of an enumeration and an opened serial port, recorded as
// a usbmon capture and judged by tshark, a dissector nobody here wrote:
// the descriptors field by field, the notification, and no complaint.
// Host build only: one capture serves the whole suite, and the USB link
// suite checks the same traffic on both builds.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "scenario_support.h"
#include "usb_support.h"

namespace {

using namespace sim;
using namespace usb_scenario;
using scenario::run_command;

// tshark's own lines on stderr that are no complaint.
std::string without_noise(const std::string& output) {
    std::istringstream in(output);
    std::string line, kept;
    // getline strips the newline and each kept line gets one back, so output made only of dropped
    // lines comes out as an empty string, which the comparison of `errors` with "" relies on.
    while (std::getline(in, line))
        if (line.find("Running as user") == std::string::npos) kept += line + "\n";
    return kept;
}

// Blank lines are dropped, so a frame with nothing to print adds no row and the row counts checked
// below cover only frames with content.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// getline yields nothing after a final tab: "a\t\tb" gives three fields, the middle one empty, but
// "a\t" gives only one. A row whose last column is empty is therefore one field shorter than the
// list of names.
std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '\t')) fields.push_back(field);
    return fields;
}

// The simulation runs once, before the first test, and leaves a finished capture file. Each test
// then only runs tshark over that file, so the tests don't depend on each other's order, but all
// depend on the traffic produced in SetUpTestSuite.
class UsbCapture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        int status = 0;
        run_command("command -v tshark", status);
        tshark_found = status == 0;
        if (!tshark_found) return;
        // The process id keeps test processes running at the same time from writing to one file.
        // The path is set only once tshark is found, so an empty `capture` means there is nothing
        // to remove.
        capture = (std::filesystem::temp_directory_path() / ("wirrow_usb_" + std::to_string(::getpid()) + ".pcap"))
                      .string();
        UsbHost::Options usb;
        usb.capture_path = capture;
        {
            auto bench = boot(scenario::kFirmware, Bench::Options::Link::usb, usb);
            ASSERT_TRUE(bench->run_until_usb_open(seconds(1)));
            // The notification endpoint is polled every 128 ms, so 300 ms leaves room for two
            // polls and the serial state notification gets into the capture.
            bench->run_for(milliseconds(300));
            bench->type("help\r");
            ASSERT_TRUE(bench->run_until_typed(seconds(1)));
            bench->run_for(milliseconds(20));
            // A DFU_GETSTATUS of 6 bytes to interface 2, so that the capture also holds a DFU
            // class request for tshark to judge.
            EXPECT_EQ(control(*bench, setup(0xA1, 3, 0, 2, 6)).status, UsbTransferStatus::ok);
        }  // the capture is complete once the host is gone
    }
    static void TearDownTestSuite() {
        if (!capture.empty()) std::filesystem::remove(capture);
    }
    // A missing tshark fails every test instead of skipping it, so the suite can't pass without
    // having checked anything.
    void SetUp() override {
        ASSERT_TRUE(tshark_found) << "tshark is not installed (Debian package tshark): it judges the USB capture";
    }

    // The tab-separated fields of each frame that `filter` selects.
    static std::vector<std::vector<std::string>> fields(const std::string& filter, const std::string& names) {
        int status = 0;
        // With occurrence=a, a field that appears several times in one frame gives all its values
        // in one column, joined by commas. The filter sits in single quotes for the shell, so it
        // must not contain one itself.
        std::string command = "tshark -r " + capture + " -Y '" + filter + "' -T fields -E occurrence=a -E aggregator=,";
        std::istringstream in(names);
        std::string name;
        while (in >> name) command += " -e " + name;
        const std::string output = run_command(command, status);
        EXPECT_EQ(status, 0) << command << "\n" << output;
        std::vector<std::vector<std::string>> rows;
        for (const std::string& line : split_lines(without_noise(output))) rows.push_back(split_tabs(line));
        return rows;
    }

    static inline bool tshark_found = false;
    static inline std::string capture;
};

TEST_F(UsbCapture, TsharkFindsNothingMalformed) {
    int status = 0;
    const std::string output = without_noise(run_command("tshark -r " + capture + " -q -z expert", status));
    EXPECT_EQ(status, 0) << output;
    for (const char* complaint : {"Errors", "Warnings", "Malformed", "alformed"})
        EXPECT_EQ(output.find(complaint), std::string::npos) << complaint << " in:\n" << output;
    // And the dissection itself runs clean.
    const std::string errors = without_noise(run_command("tshark -r " + capture + " -V 2>&1 >/dev/null", status));
    // Redirections apply from left to right: stderr first takes over the captured output, then
    // stdout is thrown away. `errors` therefore holds stderr alone; in the other order it would
    // always be empty.
    EXPECT_EQ(errors, "");
}

TEST_F(UsbCapture, DeviceDescriptorAsDissected) {
    // The filter picks frames that contain idVendor, so a short read of the descriptor's first 8
    // bytes, which ends before that field, gives no row.
    const auto rows = fields("usb.idVendor",
                             "usb.bLength usb.bcdUSB usb.bDeviceClass usb.bDeviceSubClass usb.bDeviceProtocol "
                             "usb.bMaxPacketSize0 usb.idVendor usb.idProduct usb.bcdDevice usb.iManufacturer "
                             "usb.iProduct usb.iSerialNumber usb.bNumConfigurations");
    ASSERT_FALSE(rows.empty()) << "no device descriptor in the capture";
    const std::vector<std::string> expected = {"18", "0x0200", "0x02", "0", "0", "64", "0x1209",
                                               "0x5752", "0x0000", "1", "2", "3", "1"};
    for (const auto& row : rows) EXPECT_EQ(row, expected);
}

TEST_F(UsbCapture, ConfigurationInterfacesAndFunctionalDescriptorsAsDissected) {
    const auto rows = fields(
        "usbdfu.descriptor",
        "usb.bLength usb.bDescriptorType usb.wTotalLength usb.bNumInterfaces usb.bConfigurationValue "
        "usb.iConfiguration usb.bMaxPower usb.bInterfaceNumber usb.bAlternateSetting usb.bInterfaceClass "
        "usb.bInterfaceSubClass usb.bInterfaceProtocol usb.bNumEndpoints usb.iInterface usb.bEndpointAddress "
        "usb.bmAttributes usb.wMaxPacketSize usb.bInterval usbcom.descriptor.subtype "
        "usbdfu.descriptor.bmAttributes.CanDownload usbdfu.descriptor.bmAttributes.CanUpload "
        "usbdfu.descriptor.bmAttributes.ManifestationTolerant usbdfu.descriptor.bmAttributes.WillDetach "
        "usbdfu.descriptor.wDetachTimeOut usbdfu.descriptor.wTransferSize usbdfu.descriptor.bcdDFUVersion");
    ASSERT_EQ(rows.size(), 1u) << "the whole configuration should be read once";
    // One entry per name above, in the same order; commas separate successive descriptors in the
    // frame. The twelve lengths add up to the 85 of wTotalLength, and a bMaxPower of 250 counts
    // units of 2 mA, so 500 mA.
    const std::vector<std::string> expected = {
        "9,9,5,5,4,5,7,9,7,7,9,9",                                        // bLength
        "0x02,0x04,0x24,0x24,0x24,0x24,0x05,0x04,0x05,0x05,0x04,0x21",   // bDescriptorType
        "85", "3", "1", "0", "250",                                      // configuration
        "0,1,2", "0,0,0", "0x02,0x0a,0xfe", "0x02,0x00,0x01", "0x00,0x00,0x01", "1,2,0", "0,0,4",
        "0x81,0x02,0x82", "0x03,0x02,0x02", "16,64,64", "255,1,1",     // endpoints
        "0x00,0x01,0x02,0x06",                                           // CDC functional subtypes
        "1", "0", "0", "1", "200", "128", "0x0110",                      // DFU functional
    };
    EXPECT_EQ(rows.front(), expected);
}

TEST_F(UsbCapture, StringsAsDissected) {
    const auto languages = fields("usb.wLANGID", "usb.wLANGID");
    ASSERT_FALSE(languages.empty());
    EXPECT_EQ(languages.front(), std::vector<std::string>{"0x0409"});
    std::vector<std::string> texts;
    for (const auto& row : fields("usb.bString", "usb.bString")) texts.push_back(row.front());
    // The order is that of the host's reads, string indexes 2, 1, 3, 4, and a string read twice
    // would fail the comparison.
    const std::vector<std::string> expected = {"Wirrow multi-protocol debugging adapter", "Ferrock", "A",
                                               "DFU bootloader (runtime mode)"};
    EXPECT_EQ(texts, expected);
}

TEST_F(UsbCapture, SerialStateNotificationAsDissected) {
    const auto rows = fields("usbcom.interrupt.notification_code",
                             "usbcom.interrupt.request_type usbcom.interrupt.notification_code "
                             "usbcom.interrupt.payload");
    ASSERT_FALSE(rows.empty()) << "no notification in the capture";
    // After the code: wValue 0, wIndex 0 (interface 0), wLength 2, then DTR and RTS.
    EXPECT_EQ(rows.front(), (std::vector<std::string>{"0xa1", "0x20", "0000000002000300"}));
}

TEST_F(UsbCapture, ClassRequestsAsDissected) {
    // SET_LINE_CODING then SET_CONTROL_LINE_STATE with DTR and RTS, to interface 0.
    const auto rows = fields("usbcom.control.request_code",
                             "usbcom.control.request_code usbcom.control.value usbcom.control.index "
                             "usbcom.control.length usbcom.control.payload");
    // Later requests may follow; only the first two are judged. In the payload the rate is
    // little-endian: 921600 is 0x000E1000, sent as 00 10 0e 00.
    ASSERT_GE(rows.size(), 2u);
    // 921600 baud, one stop bit, no parity, 8 data bits.
    EXPECT_EQ(rows[0], (std::vector<std::string>{"0x20", "0", "0", "7", "00100e00000008"}));
    // Value 3 is DTR (1) plus RTS (2). There is no data stage, so the payload column is empty and
    // split_tabs leaves four fields, not five.
    EXPECT_EQ(rows[1], (std::vector<std::string>{"0x22", "3", "0", "0"}));
}

}  // namespace
