// The host computer at the other end of the USB cable, as Linux behaves:
// it sees the device attach through the D+ pull-up, debounces, resets and
// enumerates it (device descriptor with wLength 64, a second reset,
// SET_ADDRESS, device descriptor with 18, configuration with 9 then the
// whole, strings, SET_CONFIGURATION), opens the CDC-ACM port
// (SET_LINE_CODING, SET_CONTROL_LINE_STATE), polls the notification
// endpoint, keeps reads submitted on the bulk IN endpoint and writes on
// the bulk OUT one. Every URB goes into a usbmon capture if one is asked for.
//
// It talks to the device through UsbDeviceWire only, in transactions with
// their handshakes and data toggles, scheduled in 1 ms frames: periodic
// transfers first, then control and bulk ones in turn; a NAKed transaction
// is tried again later in the frame.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/kernel/net.h"
#include "sim/kernel/scheduler.h"
#include "sim/host/usbmon_pcap.h"
#include "sim/mcu/usb_wire.h"

namespace sim {

enum class UsbTransferStatus : uint8_t {
    ok,
    stalled,
    no_response,   // three tries without a handshake
    disconnected,  // the device left the bus first
};

// The 8 bytes of a SETUP packet, multi-byte fields little-endian.
std::array<uint8_t, 8> usb_setup_packet(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                                        uint16_t length);

// An URB as a USB driver hands it to the host controller.
struct UsbUrb {
    uint8_t endpoint = 0;  // address with the direction bit; 0x00 or 0x80 for control
    UsbmonTransfer type = UsbmonTransfer::bulk;
    std::array<uint8_t, 8> setup{};  // control only
    std::vector<uint8_t> data;       // OUT data (for control: the data stage)
    uint32_t length = 0;             // IN: the buffer's size
    bool zero_packet = false;        // OUT: close a whole number of packets with an empty one
};

struct UsbUrbResult {
    UsbTransferStatus status = UsbTransferStatus::ok;
    std::vector<uint8_t> data;  // what an IN URB brought
    uint32_t actual = 0;        // bytes moved
};

struct UsbControlResult {
    UsbTransferStatus status = UsbTransferStatus::ok;
    std::vector<uint8_t> data;  // what an IN data stage brought
    uint32_t actual = 0;        // bytes the data stage moved, either way
};

class UsbHost {
public:
    struct Options {
        std::string capture_path;  // usbmon pcap; empty for none
        bool open_port = true;     // open the serial port once configured
        uint16_t control_lines = 0x3;  // SET_CONTROL_LINE_STATE on opening: DTR | RTS
        uint32_t baud = 921600;    // in SET_LINE_CODING
        bool read_data = true;     // keep reads submitted on the data IN endpoint once open
        // Configure the device and drive its serial port; false: enumerate
        // only up to SET_ADDRESS and the descriptors, and leave the device
        // to URBs submitted from outside (state addressed).
        bool configure = true;
        uint16_t bus = 1;
        // received() and received_bytes() keep what was read (on_data()
        // sees it either way).
        bool keep_received = true;
    };

    enum class State : uint8_t { detached, debouncing, resetting, enumerating, configured, failed, addressed };

    // `dplus` and `dminus` are the cable's data lines; the host puts its
    // 15 kOhm pull-downs on them and watches D+ for the device's pull-up.
    UsbHost(Scheduler& scheduler, UsbDeviceWire& wire, Net& dplus, Net& dminus, Options options);
    ~UsbHost();
    UsbHost(const UsbHost&) = delete;
    UsbHost& operator=(const UsbHost&) = delete;

    State state() const;
    bool configured() const { return state() == State::configured; }
    // SET_CONTROL_LINE_STATE of the opening has completed.
    bool port_open() const;
    uint8_t address() const;
    unsigned enumerations() const;  // completed ones
    unsigned disconnects() const;   // of a device that had been reset

    // Descriptors as the enumeration read them.
    const std::vector<uint8_t>& device_descriptor() const;
    const std::vector<uint8_t>& configuration_descriptor() const;
    // By index; index 0 is the language list.
    const std::map<uint8_t, std::vector<uint8_t>>& string_descriptors() const;
    // The text of a string descriptor (UTF-16LE, ASCII range).
    static std::string string_text(const std::vector<uint8_t>& descriptor);

    using ControlDone = std::function<void(const UsbControlResult&)>;
    // A control transfer to the device at its current address. For an OUT
    // request, `data_out` is the data stage (it may be shorter than wLength).
    void control(const std::array<uint8_t, 8>& setup, std::vector<uint8_t> data_out, ControlDone done);
    bool control_busy() const;

    // An URB for any endpoint of the configuration, served in the frames
    // as the host controller serves its own; `done` runs at its end (also
    // when the device leaves the bus). Returns its id.
    using UrbDone = std::function<void(const UsbUrbResult&)>;
    uint64_t submit(UsbUrb urb, UrbDone done);
    // Cancels a pending URB without calling its `done`; false when it had
    // already ended.
    bool unlink(uint64_t id);
    // Resets the device on its port and enumerates it again, as Linux's
    // usb_reset_device() does; an open serial port carries on reading.
    void reset_device();
    // The value of the last SET_CONFIGURATION (0: not configured).
    uint8_t configuration_value() const;

    // SET_LINE_CODING, then SET_CONTROL_LINE_STATE with `control_lines`;
    // then the notification endpoint is polled and, if reading, the data
    // IN endpoint.
    void open_port(uint16_t control_lines);
    void set_reading(bool reading);
    // Bytes for the bulk OUT endpoint, in URBs of up to kWriteSize bytes,
    // one after the other (64 bytes a packet).
    void write(std::string_view bytes);
    bool write_pending() const;

    // Everything read from the data IN endpoint.
    const std::string& received() const;
    struct ReceivedByte {
        Time at;
        uint8_t value;
    };
    const std::vector<ReceivedByte>& received_bytes() const;
    void on_data(std::function<void(uint8_t)> observer);
    // Each packet taken from the notification endpoint.
    const std::vector<std::vector<uint8_t>>& notifications() const;

    static constexpr Time kDebounce = milliseconds(100);
    static constexpr Time kResetTime = milliseconds(10);
    static constexpr Time kResetRecovery = milliseconds(10);
    static constexpr Time kSetAddressRecovery = milliseconds(2);
    static constexpr Time kRetryAfterFailure = milliseconds(100);
    static constexpr Time kNakRetryGap = microseconds(50);
    // The notification endpoint's bInterval of 255 frames, rounded down to
    // a power of two as Linux does.
    static constexpr unsigned kNotificationInterval = 128;
    static constexpr double kPulldownOhms = 15000.0;
    // cdc-acm's reads: 16 URBs of twice the packet size kept submitted;
    // its writes: URBs of 20 packets.
    static constexpr unsigned kReadUrbs = 16;
    static constexpr uint32_t kReadSize = 2 * 64;
    static constexpr size_t kWriteSize = 20 * 64;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
