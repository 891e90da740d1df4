// The USB device stack's control transfers, with a probe firmware whose
// vendor requests reply with as many bytes as asked and keep what they are
// sent: data stages of several packets, the zero-length packet that ends a
// reply shorter than wLength and a whole number of packets, and the bound
// of the 128-byte control buffer. Host build only: the probe is built for
// the host (the USB link suite runs the real firmware on both builds).
#include <gtest/gtest.h>

#include <string>

#include "scenario_support.h"
#include "usb_support.h"

namespace {

using namespace sim;
using namespace usb_scenario;
using Link = Bench::Options::Link;

const std::string kProbe = scenario::kTestFirmwareDir + "/test_firmware_usb_stack_probe.so";

Bytes pattern(size_t n) {
    Bytes bytes;
    for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>(i * 7 + 3));
    return bytes;
}

class UsbStack : public ::testing::Test {
protected:
    void SetUp() override {
        UsbHost::Options usb;
        usb.open_port = false;
        bench = boot(kProbe, Link::uart, usb);
        ASSERT_TRUE(run_until_configured(*bench, seconds(1)));
    }
    std::unique_ptr<Bench> bench;
};

TEST_F(UsbStack, InDataStagesOfAnyLength) {
    const struct {
        uint16_t reply;   // bytes the device has
        uint16_t length;  // wLength
        size_t expected;
    } cases[] = {
        {0, 16, 0},      {1, 16, 1},     {10, 64, 10},   {63, 64, 63},
        {64, 64, 64},    {64, 65, 64},   {64, 100, 64},  {65, 100, 65},
        {128, 255, 128}, {128, 128, 128}, {200, 200, 200}, {200, 100, 100},
        {192, 300, 192}, {300, 300, 300}, {300, 40, 40},
    };
    for (const auto& c : cases) {
        // A reply that ends on a packet boundary short of wLength needs a
        // zero-length packet, or the host waits for more.
        const UsbControlResult r = control(*bench, setup(0xC0, 1, c.reply, 0, c.length));
        EXPECT_EQ(to_string(r.status), "ok") << c.reply << " of " << c.length;
        EXPECT_EQ(hex(r.data), hex(pattern(c.expected))) << c.reply << " of " << c.length;
    }
}

TEST_F(UsbStack, OutDataStagesUpToTheControlBufferAndNoFurther) {
    const struct {
        uint16_t length;
        bool accepted;
    } cases[] = {{1, true}, {63, true}, {64, true}, {65, true}, {100, true}, {128, true},
                 {129, false}, {200, false}, {1024, false}};
    for (const auto& c : cases) {
        Bytes data;
        for (uint16_t i = 0; i < c.length; ++i) data.push_back(static_cast<uint8_t>(0xA5 ^ i));
        // What the device kept from the previous request.
        const Bytes before = control(*bench, setup(0xC0, 3, 0, 0, 255)).data;
        const UsbControlResult r = control(*bench, setup(0x40, 2, 0, 0, c.length), data);
        EXPECT_EQ(to_string(r.status), c.accepted ? "ok" : "stalled") << c.length;
        const Bytes kept = control(*bench, setup(0xC0, 3, 0, 0, 255)).data;
        // A refused request leaves nothing behind: the buffer is never
        // written past its end, nor partly.
        EXPECT_EQ(hex(kept), hex(c.accepted ? data : before)) << c.length;
    }
}

TEST_F(UsbStack, ShortOutDataStageEndsEarly) {
    // wLength 100, but the host sends 40 bytes: a short packet ends the stage.
    const Bytes data = pattern(40);
    EXPECT_EQ(control(*bench, setup(0x40, 2, 0, 0, 100), data).status, UsbTransferStatus::ok);
    EXPECT_EQ(hex(control(*bench, setup(0xC0, 3, 0, 0, 255)).data), hex(data));
}

}  // namespace
