// A usbmon capture as Linux's USB monitor writes it: a pcap file of link
// type 220 (USB with the 64-byte "mmapped" header), one record when an URB
// is submitted and one when it completes, timestamped in simulated time.
// Wireshark and tshark dissect it.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "sim/kernel/time.h"

namespace sim {

enum class UsbmonTransfer : uint8_t { isochronous = 0, interrupt = 1, control = 2, bulk = 3 };

struct UsbmonRecord {
    uint64_t urb_id = 0;
    bool submit = true;  // 'S', else 'C' (complete)
    UsbmonTransfer transfer = UsbmonTransfer::control;
    uint8_t endpoint = 0;  // with the direction bit
    uint8_t device = 0;
    uint16_t bus = 1;
    bool has_setup = false;  // a control submit carries its setup packet
    std::array<uint8_t, 8> setup{};
    Time time = 0;
    int32_t status = 0;     // -115 (in progress) on submit; 0, -32 (stall), ... on completion
    uint32_t urb_length = 0;  // requested length on submit, actual on completion
    std::span<const uint8_t> data;  // what follows the header
    int32_t interval = 0;
    int32_t start_frame = 0;
};

class UsbmonPcapWriter {
public:
    static constexpr uint32_t kLinkType = 220;
    static constexpr size_t kHeaderSize = 64;
    static constexpr int32_t kInProgress = -115;  // -EINPROGRESS
    static constexpr int32_t kStalled = -32;      // -EPIPE
    static constexpr int32_t kProtocolError = -71;  // -EPROTO: no handshake
    static constexpr int32_t kShutdown = -108;    // -ESHUTDOWN: device gone
    static constexpr int32_t kUnlinked = -104;    // -ECONNRESET: cancelled

    // Throws std::runtime_error when the file cannot be written.
    explicit UsbmonPcapWriter(const std::string& path);
    ~UsbmonPcapWriter();
    UsbmonPcapWriter(const UsbmonPcapWriter&) = delete;
    UsbmonPcapWriter& operator=(const UsbmonPcapWriter&) = delete;

    void write(const UsbmonRecord& record);
    void flush();

    // The 64-byte header of a record, as it goes into the file.
    static std::array<uint8_t, kHeaderSize> header(const UsbmonRecord& record);

private:
    std::FILE* file_ = nullptr;
};

}  // namespace sim
