// The USB host model against a stand-in device written here, and its
// usbmon capture records: the attach, debounce and resets, the order and
// spacing of the enumeration's requests as Linux makes them, data toggles
// kept across NAKed retries, and the 64-byte record header's layout.
#include "sim/host/usb_host.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "sim/host/usbmon_pcap.h"

namespace {

using namespace sim;
using Bytes = std::vector<uint8_t>;

// A device with a control endpoint that answers the standard requests the
// host makes, and a bulk OUT endpoint 2 that NAKs every packet once.
class StandInDevice : public UsbDeviceWire {
public:
    explicit StandInDevice(Scheduler& s) : scheduler(s) {}

    // One SETUP as it arrived: the time, the address the host used and the eight setup bytes. The
    // data is empty at first and grows as out() receives the packets of that request's data stage.
    struct Request {
        Time at;
        uint8_t address;
        std::array<uint8_t, 8> setup;
        Bytes data;
    };
    std::vector<Request> requests;
    std::vector<Time> resets;
    std::vector<bool> bulk_toggles;  // of each accepted bulk OUT packet
    Bytes bulk_data;

    // Only the address goes back to 0, so after a reset the host has to use address 0 again or
    // setup(), out() and in() all ignore it.
    void bus_reset() override {
        resets.push_back(scheduler.now());
        address = 0;
    }
    void start_of_frame(uint16_t) override { ++frames; }
    void resume() override {}

    // A SETUP for another address or endpoint, or of the wrong size, gets no handshake and is not
    // recorded. An accepted one has its whole reply prepared here, for in() to send in pieces. The
    // toggle restarts at DATA1 because the stage after a SETUP begins with DATA1.
    UsbHandshake setup(uint8_t to, uint8_t endpoint, std::span<const uint8_t> data) override {
        if (to != address || endpoint != 0 || data.size() != 8) return UsbHandshake::none;
        Request r{scheduler.now(), to, {}, {}};
        for (size_t i = 0; i < 8; ++i) r.setup[i] = data[i];
        requests.push_back(r);
        reply = answer(r.setup);
        sent = 0;
        in_toggle = true;
        return UsbHandshake::ack;
    }
    UsbHandshake out(uint8_t to, uint8_t endpoint, bool data1, std::span<const uint8_t> data) override {
        if (to != address) return UsbHandshake::none;
        if (endpoint == 0) {
            // Data belongs to the latest request, so a SETUP must have come first. An empty OUT is
            // the status stage of a control read and is only acknowledged.
            if (!data.empty()) requests.back().data.insert(requests.back().data.end(), data.begin(), data.end());
            return UsbHandshake::ack;
        }
        if (endpoint != 2) return UsbHandshake::none;
        // The refused attempt leaves no trace in the recorded data or toggles. The retry is
        // accepted and clears the flag, so the next packet is refused once as well.
        if (!naked_once) {
            naked_once = true;
            return UsbHandshake::nak;
        }
        naked_once = false;
        bulk_toggles.push_back(data1);
        bulk_data.insert(bulk_data.end(), data.begin(), data.end());
        return UsbHandshake::ack;
    }
    UsbInResponse in(uint8_t to, uint8_t endpoint) override {
        UsbInResponse r;
        if (to != address) return r;
        if (endpoint != 0) {
            // The bulk IN endpoint never has anything to send, so polling it always gets a NAK.
            r.handshake = UsbHandshake::nak;
            return r;
        }
        const auto& s = requests.back().setup;
        r.handshake = UsbHandshake::ack;
        r.data1 = in_toggle;
        in_toggle = !in_toggle;
        if (s[0] & 0x80) {
            // At most 64 bytes go out per packet, the size the device descriptor announces for
            // endpoint 0. Once the reply is used up, n is 0 and the packet is empty.
            const size_t n = std::min<size_t>(64, reply.size() - sent);
            r.data.assign(reply.begin() + static_cast<std::ptrdiff_t>(sent),
                          reply.begin() + static_cast<std::ptrdiff_t>(sent + n));
            sent += n;
        } else if (s[1] == 5) {
            // The SETUP and this status IN both still use the old address. For SET_ADDRESS 1 both
            // go to address 0, and only later packets must go to 1.
            address = s[2];  // after the status stage
        }
        return r;
    }

    unsigned frames = 0;

private:
    // The reply is cut to the length in setup bytes 6 and 7, low byte first. Asked for 9 bytes of
    // configuration, the device returns the first 9 of 32, which already hold the total length;
    // asked for 64 bytes of device descriptor, it returns all 18. Other requests get an empty
    // reply.
    Bytes answer(const std::array<uint8_t, 8>& s) {
        const uint16_t length = static_cast<uint16_t>(s[6] | (s[7] << 8));
        Bytes data;
        if (s[1] == 6 && s[3] == 1)
            data = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 1, 2, 3, 1};
        // The parts add up to the announced total of 32: 9 for the configuration, 9 for the
        // interface and 7 for each of the two bulk endpoints.
        if (s[1] == 6 && s[3] == 2)
            data = {9, 2, 32, 0, 1, 1, 0, 0x80, 50,  9, 4, 0, 0, 2, 0xFF, 0, 0, 0,
                    7, 5, 0x02, 2, 64, 0, 0,  7, 5, 0x82, 2, 64, 0, 0};
        if (s[1] == 6 && s[3] == 3) data = s[2] == 0 ? Bytes{4, 3, 0x09, 0x04} : Bytes{4, 3, 'x', 0};
        if (data.size() > length) data.resize(length);
        return data;
    }

    Scheduler& scheduler;
    uint8_t address = 0;
    Bytes reply;
    size_t sent = 0;
    bool in_toggle = true;
    bool naked_once = false;
};

// Members are built in declaration order, so the scheduler and the nets must stay ahead of the
// device and the pull-up that refer to them.
struct Fixture {
    Fixture() : dp("D+"), dm("D-"), pullup(dp), device(scheduler) {}
    Scheduler scheduler;
    Net dp, dm;
    NetSource pullup;
    StandInDevice device;
};

// Leaves out the index and the length; the test compares the length separately and does not check
// the index.
std::array<uint8_t, 4> head(const std::array<uint8_t, 8>& s) { return {s[0], s[1], s[2], s[3]}; }

TEST(UsbHost, EnumeratesAndOpensThePortAsLinuxDoes) {
    Fixture f;
    UsbHost host(f.scheduler, f.device, f.dp, f.dm, {});
    f.scheduler.advance_to(milliseconds(50));
    f.pullup.drive(3.3, 1500.0);  // the device attaches at 50 ms
    f.scheduler.advance_to(milliseconds(400));

    ASSERT_EQ(host.state(), UsbHost::State::configured);
    EXPECT_TRUE(host.port_open());
    // Type, request, value (low, high) and length of each request, with the
    // address it went to.
    const struct {
        uint8_t address;
        std::array<uint8_t, 4> head;
        uint16_t length;
    } expected[] = {
        {0, {0x80, 6, 0, 1}, 64},  {0, {0x00, 5, 1, 0}, 0},     {1, {0x80, 6, 0, 1}, 18},
        {1, {0x80, 6, 0, 2}, 9},   {1, {0x80, 6, 0, 2}, 32},    {1, {0x80, 6, 0, 3}, 255},
        {1, {0x80, 6, 2, 3}, 255}, {1, {0x80, 6, 1, 3}, 255},   {1, {0x80, 6, 3, 3}, 255},
        {1, {0x00, 9, 1, 0}, 0},   {1, {0x21, 0x20, 0, 0}, 7}, {1, {0x21, 0x22, 3, 0}, 0},
    };
    const auto& got = f.device.requests;
    // Stops the test on a mismatch, since the loop and the fixed indices below would otherwise
    // read past the end.
    ASSERT_EQ(got.size(), std::size(expected));
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].address, expected[i].address) << "request " << i;
        EXPECT_EQ(head(got[i].setup), expected[i].head) << "request " << i;
        EXPECT_EQ(got[i].setup[6] | (got[i].setup[7] << 8), expected[i].length) << "request " << i;
    }
    // 921600 baud, 1 stop bit, no parity, 8 bits.
    EXPECT_EQ(got[10].data, (Bytes{0x00, 0x10, 0x0E, 0x00, 0, 0, 8}));

    // Debounce, then a reset before the first request and another before
    // SET_ADDRESS, each followed by its recovery time.
    ASSERT_EQ(f.device.resets.size(), 2u);
    // The bound includes the reset time itself, so bus_reset() is expected at the end of the
    // reset, not at its start.
    EXPECT_GE(f.device.resets[0], milliseconds(50) + UsbHost::kDebounce + UsbHost::kResetTime);
    EXPECT_GE(got[0].at, f.device.resets[0] + UsbHost::kResetRecovery);
    EXPECT_GT(f.device.resets[1], got[0].at);
    EXPECT_GE(got[1].at, f.device.resets[1] + UsbHost::kResetRecovery);
    EXPECT_GE(got[2].at, got[1].at + UsbHost::kSetAddressRecovery);
    // Frames run once the port is enabled: one SOF per millisecond.
    const Time enabled_for = milliseconds(400) - f.device.resets[0];
    // The second reset falls inside this span, and the tolerance of 25 frames leaves room for
    // gaps.
    EXPECT_NEAR(static_cast<double>(f.device.frames), to_seconds(enabled_for) * 1000.0, 25.0);
}

TEST(UsbHost, BulkOutKeepsItsToggleAcrossNakedRetries) {
    Fixture f;
    // Unlike in the enumeration test, the device is already attached when the host is created.
    f.pullup.drive(3.3, 1500.0);
    UsbHost host(f.scheduler, f.device, f.dp, f.dm, {});
    f.scheduler.advance_to(milliseconds(300));
    ASSERT_TRUE(host.port_open());
    std::string text(150, 'a');
    // The pattern repeats every 26 characters, which does not divide 64: the second packet starts
    // at 'm', so a repeated or swapped packet would show.
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    host.write(text);
    // Queued before any time passes, yet expected as a packet of its own, not joined to the
    // 22-byte tail.
    host.write("z");
    // Four packets, each refused once, take eight attempts. If a NAK advanced the toggle, every
    // accepted retry would arrive as DATA1.
    f.scheduler.advance_to(milliseconds(320));
    EXPECT_FALSE(host.write_pending());
    EXPECT_EQ(std::string(f.device.bulk_data.begin(), f.device.bulk_data.end()), text + "z");
    // 64 + 64 + 22, then 1: DATA0, DATA1, DATA0, DATA1.
    EXPECT_EQ(f.device.bulk_toggles, (std::vector<bool>{false, true, false, true}));
}

TEST(UsbHost, DetachFailsWhatIsPendingAndCountsOnce) {
    Fixture f;
    f.pullup.drive(3.3, 1500.0);
    UsbHost host(f.scheduler, f.device, f.dp, f.dm, {});
    f.scheduler.advance_to(milliseconds(300));
    ASSERT_TRUE(host.configured());
    // Stays empty until the callback runs, which tells a request that never completed from one
    // that failed.
    std::optional<UsbTransferStatus> outcome;
    // Submitted, and D+ drops before it reaches the bus.
    host.control({0x80, 6, 0, 1, 0, 0, 18, 0}, {}, [&](const UsbControlResult& r) { outcome = r.status; });
    // Time does not advance between here and the checks, so the host must react to the line and
    // fail the request within this call.
    f.pullup.drive(0.0, 40.0);  // D+ pulled low
    EXPECT_EQ(host.state(), UsbHost::State::detached);
    EXPECT_EQ(host.disconnects(), 1u);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, UsbTransferStatus::disconnected);
    // Back: debounced and enumerated afresh.
    f.pullup.drive(3.3, 1500.0);
    f.scheduler.advance_to(milliseconds(600));
    EXPECT_EQ(host.enumerations(), 2u);
    EXPECT_EQ(host.disconnects(), 1u);
}

TEST(UsbmonPcap, RecordHeaderLayout) {
    UsbmonRecord r;
    // Eight different bytes, so the checks on h[0] and h[7] show that the low byte comes first.
    r.urb_id = 0x1122334455667788ULL;
    r.submit = true;
    r.transfer = UsbmonTransfer::control;
    r.endpoint = 0x80;
    r.device = 7;
    r.bus = 1;
    r.has_setup = true;
    r.setup = {0x80, 6, 0, 1, 0, 0, 18, 0};
    r.time = seconds(3) + microseconds(250);
    r.status = UsbmonPcapWriter::kInProgress;
    r.urb_length = 18;
    const auto h = UsbmonPcapWriter::header(r);
    // Puts a little-endian word together byte by byte, whatever the byte order of the machine
    // running the test.
    auto u32 = [&](size_t at) { return uint32_t(h[at]) | uint32_t(h[at + 1]) << 8 | uint32_t(h[at + 2]) << 16 | uint32_t(h[at + 3]) << 24; };
    EXPECT_EQ(h[0], 0x88);
    EXPECT_EQ(h[7], 0x11);
    EXPECT_EQ(h[8], 'S');
    EXPECT_EQ(h[9], 2);
    EXPECT_EQ(h[10], 0x80);
    EXPECT_EQ(h[11], 7);
    EXPECT_EQ(h[12] | h[13] << 8, 1);
    EXPECT_EQ(h[14], 0) << "setup present";
    EXPECT_EQ(h[15], '<') << "no data follows an IN submit";
    // The time is split into a 64-bit count of seconds at 16 and the remaining microseconds at 24:
    // 3 and 250 here.
    EXPECT_EQ(u32(16), 3u);
    EXPECT_EQ(u32(20), 0u);
    EXPECT_EQ(u32(24), 250u);
    // The status is signed; -115 is Linux's EINPROGRESS, the value for a transfer not yet
    // completed.
    EXPECT_EQ(static_cast<int32_t>(u32(28)), -115);
    // Offset 32 holds the length asked for and offset 36 the bytes that follow the header, none
    // for this submit.
    EXPECT_EQ(u32(32), 18u);
    EXPECT_EQ(u32(36), 0u);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(h[40 + i], r.setup[i]);
    // A completion with data.
    const Bytes data = {1, 2, 3};
    // The same record is reused, so fields not assigned here, such as the id and the endpoint,
    // carry over from the submit.
    r.submit = false;
    r.has_setup = false;
    r.status = 0;
    r.urb_length = 3;
    r.data = data;
    const auto c = UsbmonPcapWriter::header(r);
    EXPECT_EQ(c[8], 'C');
    // With no setup packet the flag is '-', where the submit had 0.
    EXPECT_EQ(c[14], '-');
    EXPECT_EQ(c[15], 0) << "data follows";
    EXPECT_EQ(c[36], 3);
}

}  // namespace
