// The board's DFU bootloader as a host uses it after the firmware's hand-over:
// its DFU-mode descriptors, the DFU 1.1 state machine, a download paced by
// the flash's erase and program times, manifestation and the start of the
// new application, uploads, and downloads that never finish. On both builds:
// the board image runs what was downloaded, the host build keeps its own
// firmware and says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "scenario_support.h"
#include "sim/board/dfu_bootloader.h"
#include "sim/runner/elf_file.h"
#include "usb_support.h"

namespace {

using namespace sim;
using namespace usb_scenario;
using Link = Bench::Options::Link;

constexpr uint8_t kDfuIdle = 2, kDnbusy = 4, kDnloadIdle = 5, kManifest = 7, kManifestWaitReset = 8, kDfuError = 10;
constexpr uint8_t kErrStalledPacket = 15;

// A program of our own, linked at 0x08002000, as a flat binary: it stores
// to flash at its fault_site, which the emulated core reports.
Bytes probe_binary() {
    const ElfFile elf(std::string(WIRROW_EMULATION_IMAGE_DIR) + "/fault_write_flash.elf");
    Bytes image;
    for (const ElfFile::Segment& segment : elf.segments()) {
        if (segment.bytes.empty() || segment.load_address < DfuBootloader::kApplicationBase) continue;
        const uint32_t offset = segment.load_address - DfuBootloader::kApplicationBase;
        if (image.size() < offset + segment.bytes.size()) image.resize(offset + segment.bytes.size(), 0xFF);
        std::copy(segment.bytes.begin(), segment.bytes.end(), image.begin() + offset);
    }
    // Data after the program, so that the download spans blocks and pages.
    image.resize(2600, 0x5A);
    return image;
}

struct Status {
    uint8_t status = 0xFF;
    uint32_t poll_ms = 0;
    uint8_t state = 0xFF;
};

class DfuBootloaderTest : public scenario::Scenario {
protected:
    void boot() {
        UsbHost::Options usb;
        usb.open_port = false;  // the bootloader has no serial port to open
        bench = usb_scenario::boot(firmware(), Link::uart, usb);
        bench->bootloader().on_message([this](const std::string& text) { messages += text + "\n"; });
        ASSERT_TRUE(run_until_configured(*bench, seconds(1)));
        ASSERT_TRUE(bench->run_until_console("HiZ: ", seconds(1)));
    }
    UsbHost& host() { return *bench->usb_host(); }
    UsbControlResult request(const SetupPacket& s, Bytes data = {}) {
        auto result = bench->usb_control(s, std::move(data), seconds(2));
        EXPECT_TRUE(result.has_value()) << "request " << hex(Bytes(s.begin(), s.end())) << " did not end";
        return result.value_or(UsbControlResult{UsbTransferStatus::no_response, {}});
    }
    // The firmware's own DFU detach; the bootloader is enumerated next.
    void detach() {
        const unsigned before = host().enumerations();
        ASSERT_EQ(request(setup(0x21, 0, 200, 2, 0)).status, UsbTransferStatus::ok);
        ASSERT_TRUE(bench->run_until([&] { return host().enumerations() > before && host().configured(); },
                                     seconds(2), milliseconds(1)))
            << "nothing enumerated after the detach";
    }
    Status get_status() {
        const UsbControlResult r = request(setup(0xA1, 3, 0, 0, 6));
        EXPECT_EQ(r.status, UsbTransferStatus::ok);
        if (r.data.size() != 6) return {};
        return {r.data[0], uint32_t(r.data[1] | r.data[2] << 8 | r.data[3] << 16), r.data[4]};
    }
    uint8_t get_state() {
        const UsbControlResult r = request(setup(0xA1, 5, 0, 0, 1));
        return r.status == UsbTransferStatus::ok && r.data.size() == 1 ? r.data[0] : 0xFF;
    }
    // Block by block as dfu-util sends them, waiting out each poll time-out.
    // The first `blocks_only` blocks alone when given.
    void download(const Bytes& image, std::optional<size_t> blocks_only = std::nullopt) {
        const size_t size = DfuBootloader::kTransferSize;
        for (size_t block = 0, offset = 0; offset < image.size(); ++block, offset += size) {
            if (blocks_only && block >= *blocks_only) return;
            const Bytes data(image.begin() + offset, image.begin() + std::min(image.size(), offset + size));
            ASSERT_EQ(request(setup(0x21, 1, static_cast<uint16_t>(block), 0, static_cast<uint16_t>(data.size())),
                              data)
                          .status,
                      UsbTransferStatus::ok)
                << "block " << block;
            const Status busy = get_status();
            ASSERT_EQ(busy.state, kDnbusy) << "block " << block;
            // Page erase 40 ms where the block starts a new 2 KiB page, then
            // 70 us a half-word (the data sheet's longest times).
            const uint32_t expected_us = (offset % 2048 == 0 ? 40000 : 0) + 70 * static_cast<uint32_t>((data.size() + 1) / 2);
            EXPECT_EQ(busy.poll_ms, (expected_us + 999) / 1000) << "block " << block;
            // Asked again at once, the answer waits for the flash.
            const Time asked = bench->now();
            const Status idle = get_status();
            EXPECT_GE(bench->now() - asked, microseconds(expected_us)) << "block " << block;
            ASSERT_EQ(idle.state, kDnloadIdle) << "block " << block;
        }
        ASSERT_EQ(request(setup(0x21, 1, 0, 0, 0)).status, UsbTransferStatus::ok);  // the end
    }
    // The probe downloaded and manifested: the bootloader waits for the reset.
    void manifest_probe() {
        boot();
        detach();
        download(probe_binary());
        get_status();
        bench->run_for(milliseconds(100));
        ASSERT_EQ(get_status().state, kManifestWaitReset);
    }
    Bytes upload() {
        Bytes image;
        for (uint16_t block = 0;; ++block) {
            const UsbControlResult r = request(setup(0xA1, 2, block, 0, DfuBootloader::kTransferSize));
            EXPECT_EQ(r.status, UsbTransferStatus::ok);
            image.insert(image.end(), r.data.begin(), r.data.end());
            if (r.status != UsbTransferStatus::ok || r.data.size() < DfuBootloader::kTransferSize) return image;
        }
    }
    bool image_build() const { return firmware() == scenario::kBoardImage; }

    std::unique_ptr<Bench> bench;
    std::string messages;
};

TEST_P(DfuBootloaderTest, TheHandOverEnumeratesTheBootloaderWithItsOwnDescriptors) {
    boot();
    detach();
    const Bytes& device = host().device_descriptor();
    ASSERT_EQ(device.size(), 18u);
    EXPECT_EQ(hex(Bytes(device.begin() + 8, device.begin() + 14)), "09 12 52 57 00 02") << "VID, PID, bcdDevice";
    const Bytes& configuration = host().configuration_descriptor();
    // One interface, DFU in DFU mode, with its functional descriptor:
    // download and upload, not manifestation tolerant, 1024-byte transfers, DFU 1.1.
    ASSERT_EQ(configuration.size(), 27u);
    EXPECT_EQ(hex(Bytes(configuration.begin() + 9, configuration.end())),
              "09 04 00 00 00 FE 01 02 04 09 21 03 FF 00 00 04 10 01");
    EXPECT_EQ(UsbHost::string_text(host().string_descriptors().at(2)), "Wirrow DFU bootloader");
    EXPECT_EQ(get_state(), kDfuIdle);
    EXPECT_NE(messages.find("the firmware handed over"), std::string::npos) << messages;
    // The application does not run meanwhile.
    const std::string console = bench->uart_console();
    bench->type("version\r");
    bench->run_for(milliseconds(200));
    EXPECT_EQ(bench->uart_console(), console);
}

// What a host that detached the board by chance meets: the bootloader,
// through its own bus resets, until the reset button starts the firmware.
TEST_P(DfuBootloaderTest, AfterADetachBusResetsKeepTheBootloaderAndTheResetButtonBringsTheFirmwareBack) {
    boot();
    const Bytes firmware_descriptor = host().device_descriptor();
    detach();
    // A request it does not know, its data stage short of wLength.
    EXPECT_EQ(request(setup(0x00, 0xBE, 0x2021, 0x5401, 0x6000), Bytes(55, 0xE5)).status,
              UsbTransferStatus::stalled);
    host().reset_device();
    ASSERT_TRUE(run_until_configured(*bench, seconds(2)));
    EXPECT_TRUE(bench->bootloader().active());
    const Bytes in_dfu_mode = request(setup(0x80, 6, 0x0100, 0, 18)).data;
    ASSERT_EQ(in_dfu_mode.size(), 18u);
    EXPECT_EQ(hex(Bytes(in_dfu_mode.begin() + 12, in_dfu_mode.begin() + 14)), "00 02") << "not the bootloader's";

    const unsigned before = host().enumerations();
    bench->press_reset();
    ASSERT_TRUE(bench->run_until(
        [&] { return !bench->bootloader().active() && host().enumerations() > before && host().configured(); },
        seconds(2), milliseconds(1)))
        << "the firmware did not come back";
    EXPECT_EQ(hex(request(setup(0x80, 6, 0x0100, 0, 18)).data), hex(firmware_descriptor));
    bench->take_console();
    bench->type("version\r");
    EXPECT_TRUE(bench->run_until_console("firmware date:", seconds(1)));
}

TEST_P(DfuBootloaderTest, RequestsOutOfOrderStallAndLeaveAnErrorThatClrStatusClears) {
    boot();
    detach();
    const struct {
        const char* what;
        SetupPacket request;
    } cases[] = {
        {"the end of a download never begun", setup(0x21, 1, 0, 0, 0)},
        {"a block larger than the transfer size", setup(0x21, 1, 0, 0, DfuBootloader::kTransferSize + 1)},
        {"DETACH in DFU mode", setup(0x21, 0, 200, 0, 0)},
        {"CLRSTATUS without an error", setup(0x21, 4, 0, 0, 0)},
    };
    for (const auto& c : cases) {
        Bytes data(c.request[6] | c.request[7] << 8, 0);
        EXPECT_EQ(request(c.request, data).status, UsbTransferStatus::stalled) << c.what;
        const Status s = get_status();
        EXPECT_EQ(s.state, kDfuError) << c.what;
        EXPECT_EQ(s.status, kErrStalledPacket) << c.what;
        EXPECT_EQ(request(setup(0x21, 4, 0, 0, 0)).status, UsbTransferStatus::ok) << c.what;
        EXPECT_EQ(get_state(), kDfuIdle) << c.what;
    }
}

TEST_P(DfuBootloaderTest, ADownloadIsManifestedUploadedAndStartedByTheHostsReset) {
    boot();
    detach();
    const Bytes image = probe_binary();
    ASSERT_GT(image.size(), DfuBootloader::kTransferSize) << "the probe fits one block: no test of the block order";
    download(image);
    const Status manifesting = get_status();
    EXPECT_EQ(manifesting.state, kManifest);
    EXPECT_GT(manifesting.poll_ms, 0u);
    bench->run_for(milliseconds(manifesting.poll_ms));
    EXPECT_EQ(get_status().state, kManifestWaitReset);
    if (image_build()) EXPECT_NE(messages.find("the board starts them"), std::string::npos) << messages;
    else EXPECT_NE(messages.find("the host build keeps running its own firmware"), std::string::npos) << messages;

    host().reset_device();
    if (image_build()) {
        // The downloaded program runs: it stores to flash at once.
        ASSERT_TRUE(bench->run_until([&] { return bench->runner().halted(); }, seconds(1), milliseconds(1)));
        EXPECT_NE(bench->runner().halt_reason().find("write to flash"), std::string::npos)
            << bench->runner().halt_reason();
        return;
    }
    // The host build's firmware is back and answers.
    ASSERT_TRUE(bench->run_until([&] { return host().configured() && !bench->bootloader().active(); }, seconds(2),
                                 milliseconds(1)));
    bench->take_console();
    bench->type("version\r");
    EXPECT_TRUE(bench->run_until_console("firmware date:", seconds(1)));
    detach();
    EXPECT_EQ(hex(upload()), hex(image));
}

TEST_P(DfuBootloaderTest, UploadReturnsTheImageInFlash) {
    ASSERT_NO_FATAL_FAILURE(manifest_probe());
    // Waiting for the host's reset, the bootloader refuses an ABORT; the
    // error it leaves is cleared back to dfuIDLE, where an upload may begin.
    EXPECT_EQ(request(setup(0x21, 6, 0, 0, 0)).status, UsbTransferStatus::stalled);
    EXPECT_EQ(request(setup(0x21, 4, 0, 0, 0)).status, UsbTransferStatus::ok);
    EXPECT_EQ(hex(upload()), hex(probe_binary()));
}

TEST_P(DfuBootloaderTest, WithoutTheHostsResetTheBootloaderStartsTheApplicationItself) {
    ASSERT_NO_FATAL_FAILURE(manifest_probe());
    bench->run_for(milliseconds(400));
    EXPECT_TRUE(bench->bootloader().active()) << "started before its time";
    bench->run_for(milliseconds(200));
    EXPECT_FALSE(bench->bootloader().active());
}

TEST_P(DfuBootloaderTest, ADownloadCutOffLeavesTheBoardInDfuModeThroughResets) {
    boot();
    detach();
    const Bytes image = probe_binary();
    download(image, 1);  // one block of several, then the host gives up
    host().reset_device();
    ASSERT_TRUE(run_until_configured(*bench, seconds(2)));
    EXPECT_TRUE(bench->bootloader().active());
    EXPECT_EQ(get_state(), kDfuIdle);
    EXPECT_EQ(host().configuration_descriptor().size(), 27u) << "not the bootloader's configuration";
    // A system reset does not start the half-written application either.
    bench->board().mcu().write(0xE000ED0C, 0x05FA0004, 4);
    bench->run_for(milliseconds(300));
    EXPECT_TRUE(bench->bootloader().active());
    EXPECT_FALSE(bench->runner().halted()) << bench->runner().halt_reason();
    EXPECT_NE(messages.find("no valid application"), std::string::npos) << messages;
}

WIRROW_SCENARIO_ON_BOTH_BUILDS(DfuBootloaderTest);

}  // namespace
