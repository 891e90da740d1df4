/*
 * Turns URB records into a little-endian pcap stream. The constructor opens the file and writes
 * the global header, so that records can follow directly; write() then appends a record header,
 * the 64 bytes built by header() and the data. The FILE handle is the one state the methods share,
 * held from constructor to destructor.
 */
#include "sim/host/usbmon_pcap.h"

#include <stdexcept>

namespace sim {

namespace {

// Stores the lowest `bytes` bytes of the value, least significant first, whatever the host's byte
// order: 0x0102 in 2 bytes becomes 02 01. The caller must keep at + bytes within N.
template <size_t N>
void put(std::array<uint8_t, N>& out, size_t at, uint64_t value, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

void put32(std::FILE* file, uint32_t value) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    std::fwrite(bytes, 1, 4, file);
}

void put16(std::FILE* file, uint16_t value) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    std::fwrite(bytes, 1, 2, file);
}

}  // namespace

UsbmonPcapWriter::UsbmonPcapWriter(const std::string& path) {
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) throw std::runtime_error("cannot write USB capture " + path);
    // pcap global header, little-endian, microsecond timestamps.
    put32(file_, 0xA1B2C3D4);
    put16(file_, 2);
    put16(file_, 4);
    put32(file_, 0);      // this zone
    put32(file_, 0);      // significant figures
    put32(file_, 65535);  // snap length
    put32(file_, kLinkType);
}

UsbmonPcapWriter::~UsbmonPcapWriter() {
    if (file_ != nullptr) std::fclose(file_);
}

std::array<uint8_t, UsbmonPcapWriter::kHeaderSize> UsbmonPcapWriter::header(const UsbmonRecord& r) {
    std::array<uint8_t, kHeaderSize> h{};
    // Time counts picoseconds: 2,500,000,000,000 become 2,500,000 microseconds, split below into 2
    // s and 500,000 us.
    const uint64_t usec_total = r.time / 1000000ULL;
    put(h, 0, r.urb_id, 8);
    h[8] = r.submit ? 'S' : 'C';
    h[9] = static_cast<uint8_t>(r.transfer);
    h[10] = r.endpoint;
    h[11] = r.device;
    put(h, 12, r.bus, 2);
    // Zero marks a setup packet as present; without one, bytes 40 to 47 keep the zeros the array
    // started with.
    h[14] = r.has_setup ? 0 : '-';
    // 0 when data follows; otherwise the direction the data would go.
    h[15] = !r.data.empty() ? 0 : ((r.endpoint & 0x80) ? '<' : '>');
    put(h, 16, usec_total / 1000000ULL, 8);
    put(h, 24, static_cast<uint32_t>(usec_total % 1000000ULL), 4);
    // A negative status goes out in two's complement: -115 becomes 8D FF FF FF.
    put(h, 28, static_cast<uint32_t>(r.status), 4);
    put(h, 32, r.urb_length, 4);
    put(h, 36, static_cast<uint32_t>(r.data.size()), 4);
    if (r.has_setup)
        for (size_t i = 0; i < 8; ++i) h[40 + i] = r.setup[i];
    put(h, 48, static_cast<uint32_t>(r.interval), 4);
    put(h, 52, static_cast<uint32_t>(r.start_frame), 4);
    put(h, 56, 0, 4);  // transfer flags
    put(h, 60, 0, 4);  // isochronous descriptors
    return h;
}

void UsbmonPcapWriter::write(const UsbmonRecord& record) {
    const auto h = header(record);
    const uint64_t usec_total = record.time / 1000000ULL;
    const auto length = static_cast<uint32_t>(kHeaderSize + record.data.size());
    put32(file_, static_cast<uint32_t>(usec_total / 1000000ULL));
    put32(file_, static_cast<uint32_t>(usec_total % 1000000ULL));
    // Captured and original length are equal, as the data is written whole.
    put32(file_, length);
    put32(file_, length);
    std::fwrite(h.data(), 1, h.size(), file_);
    if (!record.data.empty()) std::fwrite(record.data.data(), 1, record.data.size(), file_);
}

void UsbmonPcapWriter::flush() { std::fflush(file_); }

}  // namespace sim
