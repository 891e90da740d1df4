// The board's DFU bootloader, the program in the first 8 KiB of its flash,
// as a model: not instructions but what the bootloader does.
//
// Modelled: the hand-over. A core reset with every reset-cause flag of
// RCC_CSR cleared (how the firmware hands over) keeps the core in the
// bootloader; so does any reset while the application flash holds no valid
// vector table (a download cut off before its end). A power-on or any other
// reset starts the application. In DFU mode the board is a USB 1.1 DFU
// device of its own (descriptors, one DFU interface FE/01/02 with its
// functional descriptor: download and upload, not manifestation tolerant,
// 1024-byte transfers) with the DFU 1.1 state machine: DNLOAD, UPLOAD,
// GETSTATUS, GETSTATE, CLRSTATUS, ABORT; a request out of order stalls and
// leaves dfuERROR with errSTALLEDPKT. Downloads go to the flash from
// 0x08002000 in 2 KiB pages, erased when a block first touches them, at the
// data sheet's longest times (page erase 40 ms, half-word program 70 us):
// GETSTATUS answers dfuDNBUSY with that time, and the control pipe NAKs
// until it has passed. The download's first block (the vector table) is
// held back and programmed at manifestation, after the image was checked,
// together with the image's length in the bootloader's own last page: until
// then no application starts, and UPLOAD returns the image downloaded. After
// manifestation the host's bus reset starts the application (a system
// reset), or, should none come, the bootloader itself 500 ms after it told
// the host it waits for one. A bus reset in any other state stays in DFU mode.
// Not modelled: the bootloader's own code and timing on the core, DFU_DETACH
// in DFU mode (stalled), suspend.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/kernel/scheduler.h"
#include "sim/mcu/peripheral.h"
#include "sim/mcu/usb_wire.h"

namespace sim {

class Stm32f103;

class DfuBootloader : public UsbDeviceWire {
public:
    static constexpr uint32_t kFlashBase = 0x08000000;
    static constexpr uint32_t kFlashSize = 256 * 1024;
    static constexpr uint32_t kApplicationBase = 0x08002000;
    static constexpr uint32_t kApplicationSize = kFlashBase + kFlashSize - kApplicationBase;
    static constexpr uint32_t kPageSize = 2048;
    static constexpr uint16_t kTransferSize = 1024;
    // STM32F103xC/D/E data sheet, flash memory characteristics: the longest.
    static constexpr Time kPageEraseTime = milliseconds(40);
    static constexpr Time kHalfWordProgramTime = microseconds(70);
    static constexpr Time kResetWait = milliseconds(500);

    enum State : uint8_t {
        app_idle = 0, app_detach = 1, dfu_idle = 2, dnload_sync = 3, dnbusy = 4, dnload_idle = 5,
        manifest_sync = 6, manifest = 7, manifest_wait_reset = 8, upload_idle = 9, dfu_error = 10,
    };
    enum Status : uint8_t { ok = 0, err_target = 1, err_address = 8, err_firmware = 10, err_stalled_packet = 15 };

    // `chip_usb` is the micro-controller's USB peripheral: it has the cable
    // whenever the bootloader is not running.
    DfuBootloader(Scheduler& scheduler, Stm32f103& mcu, UsbDeviceWire& chip_usb);

    // The flash as the board has it (from 0x08000000; the board image's, or
    // erased for the host build, whose firmware stands for a valid
    // application until a download replaces it).
    void set_flash(std::vector<uint8_t> flash, bool application_valid);
    const std::vector<uint8_t>& flash() const { return flash_; }
    // Keeps the flash in `path` across runs: loaded from it when it exists,
    // written to it as the flash changes. False when it cannot be read or
    // written; `error` says why.
    bool keep_flash_in(const std::string& path, bool host_build, std::string& error);

    // For FirmwareRunner::set_bootloader: whether this reset stays in the
    // bootloader.
    bool keeps_core(ResetKind kind);
    bool active() const { return active_; }
    State state() const { return state_; }
    Status status() const { return status_; }

    // The application was programmed and checked: the runner takes its bytes
    // (true when it will run them).
    void on_programmed(std::function<bool(uint32_t address, std::span<const uint8_t> bytes)> load) {
        load_ = std::move(load);
    }
    // The bootloader lets the core go (the application starts with the
    // system reset it requests next).
    void on_start_application(std::function<void()> start) { start_ = std::move(start); }
    void on_message(std::function<void(const std::string&)> say) { say_ = std::move(say); }

    // UsbDeviceWire.
    void bus_reset() override;
    void start_of_frame(uint16_t frame_number) override;
    void resume() override;
    UsbHandshake setup(uint8_t address, uint8_t endpoint, std::span<const uint8_t> data) override;
    UsbHandshake out(uint8_t address, uint8_t endpoint, bool data1, std::span<const uint8_t> data) override;
    UsbInResponse in(uint8_t address, uint8_t endpoint) override;

private:
    struct Control {
        enum class Stage : uint8_t { none, data_in, data_out, status_in, status_out, stalled } stage = Stage::none;
        std::array<uint8_t, 8> setup{};
        std::vector<uint8_t> reply;  // IN data
        size_t sent = 0;
        bool toggle = true;
        bool zero_packet = false;  // a short reply that fills whole packets ends with an empty one
        std::vector<uint8_t> received;  // OUT data
        bool handled = false;
    };
    uint8_t request_type() const { return control_.setup[0]; }
    uint8_t request() const { return control_.setup[1]; }
    uint16_t value() const { return uint16_t(control_.setup[2] | control_.setup[3] << 8); }
    uint16_t index() const { return uint16_t(control_.setup[4] | control_.setup[5] << 8); }
    uint16_t length() const { return uint16_t(control_.setup[6] | control_.setup[7] << 8); }

    void enter();
    bool busy();
    void finish_busy();
    // Runs the request: the reply of an IN request, or nothing with a stall.
    std::optional<std::vector<uint8_t>> handle_in();
    bool handle_out();  // false: stall
    std::optional<std::vector<uint8_t>> dfu_in();
    bool dfu_out();
    bool stall_with_error();
    std::vector<uint8_t> get_status_reply();
    std::vector<uint8_t> descriptor(uint8_t type, uint8_t index) const;

    void begin_download();
    bool take_block(std::span<const uint8_t> block);
    Time erase_for(uint32_t offset, uint32_t size);
    void program(uint32_t offset, std::span<const uint8_t> bytes);
    bool application_checks(std::string& why) const;
    uint32_t application_length() const;
    uint32_t word(uint32_t address) const;
    void save_flash();
    void start_application();
    void say(const std::string& text) {
        if (say_) say_(text);
    }

    Scheduler& scheduler_;
    Stm32f103& mcu_;
    UsbDeviceWire& chip_usb_;
    std::vector<uint8_t> flash_;
    bool application_valid_ = true;
    bool host_build_ = false;
    std::string flash_path_;
    std::function<bool(uint32_t, std::span<const uint8_t>)> load_;
    std::function<void()> start_;
    std::function<void(const std::string&)> say_;

    bool active_ = false;
    uint8_t address_ = 0;
    std::optional<uint8_t> new_address_;
    uint8_t configuration_ = 0;
    Control control_;

    State state_ = dfu_idle;
    Status status_ = ok;
    Time busy_until_ = 0;
    Time poll_timeout_ = 0;
    // The download under way.
    uint32_t next_offset_ = 0;
    uint16_t next_block_ = 0;
    std::vector<uint8_t> first_block_;  // held back until manifestation
    std::vector<uint8_t> pending_block_;  // received, programmed at the next GETSTATUS
    uint32_t pending_offset_ = 0;
    std::vector<bool> erased_;  // pages of the application erased by this download
    uint32_t download_length_ = 0;
    uint32_t upload_offset_ = 0;
    std::optional<Scheduler::EventId> self_start_;
};

}  // namespace sim
