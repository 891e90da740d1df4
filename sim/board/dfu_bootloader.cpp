/*
 * Plays a USB boot loader in front of the chip: while active it answers control transfers on
 * endpoint 0 itself, otherwise it passes the cable's traffic to the chip's own USB. setup() notes
 * a request; in() and out() carry its stages and run it through handle_in() or handle_out(). A
 * download request only stores its block; the status request after it starts the erasing, and the
 * programming follows once simulated time has passed. The first block is held back until the
 * closing step checks the image, after which a bus reset or a timer starts the application.
 */
#include "sim/board/dfu_bootloader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "sim/mcu/stm32f103.h"

namespace sim {

namespace {

// RM0008: RCC_CSR and its reset-cause flags (bits 26-31), RCC_APB2ENR's
// IOPAEN, GPIOA_CRH; PM0056: AIRCR's SYSRESETREQ with its key.
constexpr uint32_t kRccCsr = 0x40021024, kResetFlags = 0xFC000000;
constexpr uint32_t kRccApb2enr = 0x40021018, kIopaen = 1U << 2;
constexpr uint32_t kGpioaCrh = 0x40010804;
constexpr uint32_t kAircr = 0xE000ED0C, kSystemResetRequest = 0x05FA0004;
constexpr uint32_t kRamBase = 0x20000000, kRamEnd = 0x2000C000;

// The bootloader's note of the image downloaded, at the end of its own 8 KiB.
constexpr uint32_t kRecordOffset = 0x1FF0;
constexpr uint32_t kRecordMagic = 0x55464457;  // "WDFU"

constexpr uint8_t kMaxPacket0 = 64;
constexpr uint16_t kVendor = 0x1209, kProduct = 0x5752, kDeviceRelease = 0x0200;
// String descriptors 1 to 4, in this order: the device descriptor refers to 1 to 3, the interface
// descriptor to 4. Reordering them means changing those indexes too.
const char* const kStrings[] = {"Ferrock", "Wirrow DFU bootloader", "A", "Wirrow application flash at 0x08002000"};

// DFU class requests (DFU 1.1, 3).
enum : uint8_t { kDetach = 0, kDnload = 1, kUpload = 2, kGetStatus = 3, kClrStatus = 4, kGetState = 5, kAbort = 6 };

// Low byte first, the order USB descriptors use: 0x1209 goes out as 09 12.
void put16(std::vector<uint8_t>& bytes, uint16_t value) {
    bytes.push_back(static_cast<uint8_t>(value));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
}

}  // namespace

DfuBootloader::DfuBootloader(Scheduler& scheduler, Stm32f103& mcu, UsbDeviceWire& chip_usb)
    : scheduler_(scheduler), mcu_(mcu), chip_usb_(chip_usb), flash_(kFlashSize, 0xFF) {}

// A shorter image is padded with erased bytes and a longer one cut. The caller's verdict on the
// application is taken as given; application_checks() is not run here.
void DfuBootloader::set_flash(std::vector<uint8_t> flash, bool application_valid) {
    flash.resize(kFlashSize, 0xFF);
    flash_ = std::move(flash);
    application_valid_ = application_valid;
}

// Ties the flash to a file: an existing one replaces the contents in memory, a missing one is
// created from them. Returns false with `error` set if the size is wrong or the file cannot be
// made; on a wrong size the flash in memory stays as it was, though the path is already set.
bool DfuBootloader::keep_flash_in(const std::string& path, bool host_build, std::string& error) {
    flash_path_ = path;
    host_build_ = host_build;
    std::ifstream in(path, std::ios::binary);
    if (in) {
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.size() != kFlashSize) {
            error = path + " holds " + std::to_string(bytes.size()) + " bytes, not the flash's " +
                    std::to_string(kFlashSize);
            return false;
        }
        flash_ = std::move(bytes);
        std::string why;
        // The host build's firmware stands for an application nobody downloaded.
        const bool untouched = std::all_of(flash_.begin() + (kApplicationBase - kFlashBase), flash_.end(),
                                           [](uint8_t b) { return b == 0xFF; });
        application_valid_ = application_checks(why) || (host_build && untouched);
        return true;
    }
    // save_flash() reports nothing, so opening the file afterwards is what shows whether it could
    // be created.
    save_flash();
    std::ifstream check(path, std::ios::binary);
    if (!check) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

void DfuBootloader::save_flash() {
    if (flash_path_.empty()) return;
    // The image is written beside the real file and then renamed over it, so the old contents stay
    // in place while the new ones are being written. The inner scope closes the stream before the
    // rename.
    const std::string temporary = flash_path_ + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(flash_.data()), static_cast<std::streamsize>(flash_.size()));
        if (!out) return;
    }
    std::rename(temporary.c_str(), flash_path_.c_str());
}

// Reads four bytes as a little-endian word. There is no range check: the address must lie in the
// flash with three more bytes after it.
uint32_t DfuBootloader::word(uint32_t address) const {
    const uint32_t o = address - kFlashBase;
    return uint32_t(flash_[o]) | uint32_t(flash_[o + 1]) << 8 | uint32_t(flash_[o + 2]) << 16 |
           uint32_t(flash_[o + 3]) << 24;
}

// A vector table at the application's start: a stack pointer in RAM and a
// Thumb reset vector inside the image.
bool DfuBootloader::application_checks(std::string& why) const {
    const uint32_t sp = word(kApplicationBase), reset = word(kApplicationBase + 4);
    const uint32_t end = kApplicationBase + application_length();
    char text[160];
    // The upper bound itself is allowed, because the stack grows down from its initial value:
    // 0x2000C000 passes. Erased flash reads 0xFFFFFFFF and fails here.
    if (sp < kRamBase + 8 || sp > kRamEnd || sp % 4 != 0) {
        std::snprintf(text, sizeof text, "its initial stack pointer 0x%08X is not in RAM", sp);
        why = text;
        return false;
    }
    // Bit 0 marks Thumb code and is masked off for the range test. The entry must lie behind the
    // first two vector words and before the image's end: with the base at 0x08002000 and a length
    // of 0x200, 0x08002101 passes and 0x08002201 does not.
    if ((reset & 1U) == 0 || (reset & ~1U) < kApplicationBase + 8 || (reset & ~1U) >= end) {
        std::snprintf(text, sizeof text, "its reset vector 0x%08X is not Thumb code in the image", reset);
        why = text;
        return false;
    }
    return true;
}

// The image's length: as the bootloader noted it, or up to its last
// programmed word.
uint32_t DfuBootloader::application_length() const {
    // An erased note reads 0xFFFFFFFF and does not match, so the search below is used, as it is
    // while a download is under way. A noted length larger than the application area is ignored as
    // well.
    if (word(kFlashBase + kRecordOffset) == kRecordMagic) {
        const uint32_t length = word(kFlashBase + kRecordOffset + 4);
        if (length <= kApplicationSize) return length;
    }
    uint32_t end = kFlashSize;
    while (end > kApplicationBase - kFlashBase && flash_[end - 1] == 0xFF) --end;
    // Rounded up to whole words: if the last programmed byte is the application's sixth, the
    // length is 8. An erased area gives 0.
    return ((end - (kApplicationBase - kFlashBase)) + 3) & ~3U;
}

// Decides at a reset who gets the core; true means the bootloader has taken it. A core reset with
// no cause flagged in RCC_CSR counts as the firmware handing over, and then even a valid
// application does not start. After other resets the bootloader stays only when there is no valid
// application.
bool DfuBootloader::keeps_core(ResetKind kind) {
    uint32_t csr = 0;
    mcu_.peek(kRccCsr, 4, csr);
    const bool handed_over = kind == ResetKind::core && (csr & kResetFlags) == 0;
    if (!handed_over && application_valid_) {
        active_ = false;
        return false;
    }
    enter();
    return true;
}

// What the bootloader does as it starts: the GPIOA clock on and PA12 (D+)
// an input again, so that the board's pull-up shows the device on the bus.
void DfuBootloader::enter() {
    uint32_t value = 0;
    mcu_.read(kRccApb2enr, 4, value);
    mcu_.write(kRccApb2enr, value | kIopaen, 4);
    // GPIOA_CRH holds four bits for each of pins 8 to 15, so PA12's are bits 16 to 19; the value 4
    // makes it a floating input. The other pins keep their settings.
    mcu_.read(kGpioaCrh, 4, value);
    mcu_.write(kGpioaCrh, (value & ~(0xFU << 16)) | (0x4U << 16), 4);
    active_ = true;
    address_ = 0;
    new_address_.reset();
    configuration_ = 0;
    control_ = Control{};
    state_ = dfu_idle;
    status_ = ok;
    busy_until_ = 0;
    pending_block_.clear();
    // A start still pending from an earlier download must not cut into this new session.
    if (self_start_) scheduler_.cancel(*self_start_);
    self_start_.reset();
    say(application_valid_ ? "DFU bootloader: the firmware handed over; in DFU mode until a download or a reset"
                           : "DFU bootloader: no valid application in flash; waiting in DFU mode");
}

// Reached from a bus reset or from the self-start timer, both once the image is in flash. active_
// goes off first, so that USB traffic from here on reaches the chip; start_ runs before the system
// reset is requested.
void DfuBootloader::start_application() {
    active_ = false;
    if (self_start_) scheduler_.cancel(*self_start_);
    self_start_.reset();
    if (start_) start_();
    mcu_.write(kAircr, kSystemResetRequest, 4);
}

// --- the cable ----------------------------------------------------------------

void DfuBootloader::bus_reset() {
    if (!active_) {
        chip_usb_.bus_reset();
        return;
    }
    // The wait for a reset is how a finished download ends: this reset starts the new application
    // instead of returning the device to idle.
    if (state_ == manifest_wait_reset) {
        start_application();
        return;
    }
    address_ = 0;
    new_address_.reset();
    configuration_ = 0;
    control_ = Control{};
    // A reset in the middle of a download ends it; the application stays
    // invalid until a whole image has been downloaded.
    finish_busy();
    state_ = dfu_idle;
    status_ = ok;
}

void DfuBootloader::start_of_frame(uint16_t frame_number) {
    if (!active_) chip_usb_.start_of_frame(frame_number);
}

void DfuBootloader::resume() {
    if (!active_) chip_usb_.resume();
}

UsbHandshake DfuBootloader::setup(uint8_t address, uint8_t endpoint, std::span<const uint8_t> data) {
    if (!active_) return chip_usb_.setup(address, endpoint, data);
    // No answer at all for another address or endpoint, as on a real bus, where a device stays
    // silent when it is not addressed.
    if (address != address_ || endpoint != 0 || data.size() != 8) return UsbHandshake::none;
    // A new SETUP drops whatever was left of the previous transfer, a stall included, so the host
    // can go on after a refused request.
    control_ = Control{};
    std::copy(data.begin(), data.end(), control_.setup.begin());
    const bool to_host = (request_type() & 0x80) != 0;
    // Without a data stage the request goes straight to its status stage, and in() runs it there.
    if (length() == 0) control_.stage = Control::Stage::status_in;
    else control_.stage = to_host ? Control::Stage::data_in : Control::Stage::data_out;
    return UsbHandshake::ack;
}

UsbHandshake DfuBootloader::out(uint8_t address, uint8_t endpoint, bool data1, std::span<const uint8_t> data) {
    if (!active_) return chip_usb_.out(address, endpoint, data1, data);
    if (address != address_ || endpoint != 0) return UsbHandshake::none;
    using Stage = Control::Stage;
    Control& c = control_;
    if (c.stage == Stage::stalled) return UsbHandshake::stall;
    if (c.stage == Stage::data_out) {
        if (busy()) return UsbHandshake::nak;  // the core is busy with the flash
        // The host repeats a packet when it missed the handshake. It is acknowledged again but its
        // bytes are dropped, or they would be in the block twice.
        if (data1 != c.toggle) return UsbHandshake::ack;  // a repeat
        c.toggle = !c.toggle;
        c.received.insert(c.received.end(), data.begin(), data.end());
        if (c.received.size() > length()) {
            c.stage = Stage::stalled;
            return UsbHandshake::stall;
        }
        // The data stage ends when all announced bytes are in, or early at a packet of less than
        // 64 bytes. The request itself runs only at the status stage.
        if (c.received.size() == length() || data.size() < kMaxPacket0) c.stage = Stage::status_in;
        return UsbHandshake::ack;
    }
    if (c.stage == Stage::status_out) {
        c.stage = Stage::none;
        return UsbHandshake::ack;
    }
    return UsbHandshake::stall;
}

UsbInResponse DfuBootloader::in(uint8_t address, uint8_t endpoint) {
    if (!active_) return chip_usb_.in(address, endpoint);
    UsbInResponse response;
    if (address != address_ || endpoint != 0) return response;
    using Stage = Control::Stage;
    Control& c = control_;
    if (c.stage == Stage::stalled) {
        response.handshake = UsbHandshake::stall;
        return response;
    }
    if (c.stage == Stage::data_in) {
        // The handler runs at the first IN packet only; later packets are cut from the stored
        // reply. This matters because handlers such as the one for GETSTATUS change the state.
        if (!c.handled) {
            // While flash work lasts the host gets NAK and asks again. busy() also completes the
            // work once its time is over, so the handler below sees the state after it.
            if (busy()) {
                response.handshake = UsbHandshake::nak;
                return response;
            }
            const std::optional<std::vector<uint8_t>> reply = handle_in();
            if (!reply) {
                c.stage = Stage::stalled;
                response.handshake = UsbHandshake::stall;
                return response;
            }
            c.handled = true;
            c.reply = *reply;
            if (c.reply.size() > length()) c.reply.resize(length());
            // A reply shorter than asked for that fills its last packet needs an empty packet to
            // show its end. 64 bytes for a request of 255 go as 64 and 0; 64 for a request of 64
            // go as one packet; 18 bytes end with their own short packet.
            c.zero_packet = c.reply.size() < length() && c.reply.size() % kMaxPacket0 == 0;
        }
        const size_t n = std::min<size_t>(kMaxPacket0, c.reply.size() - c.sent);
        response.handshake = UsbHandshake::ack;
        response.data1 = c.toggle;
        response.data.assign(c.reply.begin() + static_cast<std::ptrdiff_t>(c.sent),
                             c.reply.begin() + static_cast<std::ptrdiff_t>(c.sent + n));
        c.toggle = !c.toggle;
        c.sent += n;
        if (n < kMaxPacket0 || (c.sent == c.reply.size() && !c.zero_packet)) c.stage = Stage::status_out;
        return response;
    }
    if (c.stage == Stage::status_in) {
        if (busy()) {
            response.handshake = UsbHandshake::nak;
            return response;
        }
        // Requests without data to the host take effect here, after all their data has arrived. A
        // handler that refuses turns the status packet into a stall, which is how the host learns
        // of it.
        if (!c.handled) {
            c.handled = true;
            if (!handle_out()) {
                c.stage = Stage::stalled;
                response.handshake = UsbHandshake::stall;
                return response;
            }
        }
        c.stage = Stage::none;
        // The status stage still belongs to the old address, which was compared above; the new one
        // counts from the next transfer on.
        if (new_address_) {
            address_ = *new_address_;
            new_address_.reset();
        }
        response.handshake = UsbHandshake::ack;
        response.data1 = true;
        return response;
    }
    response.handshake = UsbHandshake::stall;
    return response;
}

// --- requests ---------------------------------------------------------------------

std::vector<uint8_t> DfuBootloader::descriptor(uint8_t type, uint8_t index) const {
    std::vector<uint8_t> d;
    if (type == 1 && index == 0) {
        // These 8 bytes, the three 16-bit numbers and the last 4 bytes make up the 18 announced in
        // the first.
        d = {18, 1, 0x00, 0x02, 0, 0, 0, kMaxPacket0};
        put16(d, kVendor);
        put16(d, kProduct);
        put16(d, kDeviceRelease);
        d.insert(d.end(), {1, 2, 3, 1});
    } else if (type == 2 && index == 0) {
        // 27 is the total of the three 9-byte parts, the last one completed by the two put16()
        // calls below. The attributes 0x03 leave the manifestation-tolerant bit clear, which tells
        // the host that a bus reset is needed after a download.
        d = {9, 2, 27, 0, 1, 1, 0, 0x80, 50,  // one configuration, bus powered, 100 mA
             9, 4, 0, 0, 0, 0xFE, 0x01, 0x02, 4,  // the DFU interface in DFU mode
             9, 0x21, 0x03, 255, 0};              // can download and upload; detach time-out 255 ms
        put16(d, kTransferSize);
        put16(d, 0x0110);
    } else if (type == 3 && index == 0) {
        d = {4, 3, 0x09, 0x04};
    } else if (type == 3 && index <= std::size(kStrings)) {
        const std::string text = kStrings[index - 1];
        // Each character takes two bytes after a 2-byte header, so "A" gives a length of 4. The
        // length is a single byte, which limits a string to 126 characters.
        d = {static_cast<uint8_t>(2 + 2 * text.size()), 3};
        for (char ch : text) put16(d, static_cast<uint8_t>(ch));
    }
    return d;
}

std::optional<std::vector<uint8_t>> DfuBootloader::handle_in() {
    const uint8_t type = request_type();
    // Bits 5 and 6 of the request type tell the kinds apart: 0x20 is a class request, 0 a standard
    // one. Others are refused.
    if ((type & 0x60) == 0x20) return dfu_in();
    if ((type & 0x60) != 0) return std::nullopt;
    switch (request()) {
        case 6: {  // GET_DESCRIPTOR
            std::vector<uint8_t> d = descriptor(static_cast<uint8_t>(value() >> 8), static_cast<uint8_t>(value()));
            if (d.empty()) return std::nullopt;
            return d;
        }
        case 8: return std::vector<uint8_t>{configuration_};    // GET_CONFIGURATION
        case 0: return std::vector<uint8_t>{0, 0};              // GET_STATUS
        case 10: return std::vector<uint8_t>{0};                // GET_INTERFACE
        default: return std::nullopt;
    }
}

bool DfuBootloader::handle_out() {
    const uint8_t type = request_type();
    if ((type & 0x60) == 0x20) return dfu_out();
    if ((type & 0x60) != 0) return false;
    switch (request()) {
        case 5:  // SET_ADDRESS, after the status stage
            if (value() > 127) return false;
            // Only noted here: in() applies it when it sends the status packet.
            new_address_ = static_cast<uint8_t>(value());
            return true;
        case 9:  // SET_CONFIGURATION
            if (value() > 1) return false;
            configuration_ = static_cast<uint8_t>(value());
            return true;
        case 11: return value() == 0 && index() == 0;  // SET_INTERFACE: alternate setting 0 only
        case 1:   // CLEAR_FEATURE
        case 3: return true;  // SET_FEATURE
        default: return false;
    }
}

// Refuses a request and records why. The state stays dfu_error until CLRSTATUS, a bus reset or a
// new entry clears it. The result is false, so that handlers for OUT requests can return it
// directly.
bool DfuBootloader::stall_with_error() {
    state_ = dfu_error;
    status_ = err_stalled_packet;
    return false;
}

// No event marks the end of flash work: the first call after its time is over finishes it. Code
// that depends on state_ after a wait must therefore call this first.
bool DfuBootloader::busy() {
    if (busy_until_ == 0) return false;
    if (scheduler_.now() < busy_until_) return true;
    finish_busy();
    return false;
}

// The flash work that GETSTATUS announced is done now.
void DfuBootloader::finish_busy() {
    if (busy_until_ == 0) return;
    busy_until_ = 0;
    poll_timeout_ = 0;
    if (state_ == dnbusy) {
        if (!pending_block_.empty()) program(pending_offset_, pending_block_);
        pending_block_.clear();
        // Back to dnload_sync with nothing pending and no time set: the next GETSTATUS then moves
        // on to dnload_idle, where the host may send another block.
        state_ = dnload_sync;
    } else if (state_ == manifest) {
        state_ = manifest_wait_reset;
    }
}

std::vector<uint8_t> DfuBootloader::get_status_reply() {
    // Rounded up to whole milliseconds, so that the host does not poll early: 1.2 ms is told as 2,
    // and 0 stays 0. The time goes out as three bytes, low byte first.
    const auto ms = static_cast<uint32_t>((poll_timeout_ + milliseconds(1) - 1) / milliseconds(1));
    return {status_, static_cast<uint8_t>(ms), static_cast<uint8_t>(ms >> 8), static_cast<uint8_t>(ms >> 16), state_, 0};
}

std::optional<std::vector<uint8_t>> DfuBootloader::dfu_in() {
    if (request_type() != 0xA1 || index() != 0) return std::nullopt;
    switch (request()) {
        case kGetStatus:
            if (state_ == dnload_sync) {
                if (pending_block_.empty() && busy_until_ == 0) {
                    state_ = dnload_idle;
                } else {
                    // Programming starts: the host is told how long it takes.
                    poll_timeout_ = erase_for(pending_offset_, static_cast<uint32_t>(pending_block_.size())) +
                                    kHalfWordProgramTime * ((pending_block_.size() + 1) / 2);
                    // erase_for() has already erased the pages in memory; the new bytes follow in
                    // finish_busy() when this time is over. An odd byte counts as a half-word: 7
                    // bytes take 4 programming steps.
                    busy_until_ = scheduler_.now() + poll_timeout_;
                    state_ = dnbusy;
                }
            } else if (state_ == manifest_sync) {
                std::string why;
                // program() writes offset 0 only while state_ is manifest_sync, so this must come
                // before any change of state. The check below needs the vector table that this
                // block holds.
                program(0, first_block_);
                if (!application_checks(why)) {
                    say("DFU bootloader: the download is no application (" + why + "); staying in DFU mode");
                    // The held-back block is not left in flash: the page stays erased.
                    std::fill(flash_.begin() + (kApplicationBase - kFlashBase),
                              flash_.begin() + (kApplicationBase - kFlashBase) + first_block_.size(), 0xFF);
                    save_flash();
                    state_ = dfu_error;
                    status_ = err_firmware;
                    return get_status_reply();
                }
                // The note of the length: the bootloader's last page, erased and written.
                const uint32_t record[2] = {kRecordMagic, download_length_};
                std::fill(flash_.begin() + (kRecordOffset & ~(kPageSize - 1)), flash_.begin() + kRecordOffset + 16, 0xFF);
                std::memcpy(flash_.data() + kRecordOffset, record, sizeof record);
                application_valid_ = true;
                save_flash();
                // One page erase for the note, the first block's half-words, and 4 more for the
                // note's 8 bytes.
                poll_timeout_ = kPageEraseTime + kHalfWordProgramTime * ((first_block_.size() + 1) / 2 + 4);
                busy_until_ = scheduler_.now() + poll_timeout_;
                state_ = manifest;
                // Taken before load_ is called, so the host gets the state and time of this
                // moment. The result of load_ changes only the message below.
                const std::vector<uint8_t> reply = get_status_reply();
                const bool runs = load_ && load_(kApplicationBase, std::span<const uint8_t>(flash_).subspan(
                                                                       kApplicationBase - kFlashBase, download_length_));
                char text[200];
                std::snprintf(text, sizeof text,
                              "DFU bootloader: %u bytes downloaded to 0x%08X and checked (stack 0x%08X, reset 0x%08X)%s",
                              download_length_, kApplicationBase, word(kApplicationBase), word(kApplicationBase + 4),
                              runs ? "; the board starts them after the host's reset"
                                   : "; stored in the flash: the host build keeps running its own firmware");
                say(text);
                return reply;
            }
            if (state_ == manifest_wait_reset && !self_start_) {
                // A host that cannot reset the device (a USB/IP client resets
                // its own port only) would leave the board here for good.
                self_start_ = scheduler_.after(kResetWait, [this] {
                    // A bus reset may have started the application or a new session may have begun
                    // in the meantime, hence the second look at the state.
                    if (active_ && state_ == manifest_wait_reset) start_application();
                });
            }
            return get_status_reply();
        case kGetState: return std::vector<uint8_t>{state_};
        case kUpload: {
            if (length() > kTransferSize || (state_ != dfu_idle && state_ != upload_idle)) {
                stall_with_error();
                return std::nullopt;
            }
            if (state_ == dfu_idle) upload_offset_ = 0;
            const uint32_t total = application_length();
            // What is left of the image, held at 0 once the offset has reached its end. With
            // requests of 64 bytes, an image of 152 goes out as 64, 64 and 24.
            const uint32_t n = std::min<uint32_t>(length(), total - std::min(total, upload_offset_));
            const auto begin = flash_.begin() + (kApplicationBase - kFlashBase) + upload_offset_;
            std::vector<uint8_t> block(begin, begin + n);
            upload_offset_ += n;
            // A block shorter than asked for ends the upload, and the next one begins at offset 0
            // again. An image that fills its last block exactly needs one more request, answered
            // with no bytes.
            state_ = n < length() ? dfu_idle : upload_idle;
            return block;
        }
        default: stall_with_error(); return std::nullopt;
    }
}

bool DfuBootloader::dfu_out() {
    if (request_type() != 0x21 || index() != 0) return false;
    switch (request()) {
        case kDnload:
            if (length() > kTransferSize) return stall_with_error();
            // An empty download request tells that the image is complete. The check and the note
            // of the length wait for the next GETSTATUS.
            if (length() == 0) {
                if (state_ != dnload_idle) return stall_with_error();
                state_ = manifest_sync;
                return true;
            }
            if (state_ == dfu_idle) begin_download();
            else if (state_ != dnload_idle) return stall_with_error();
            // Block numbers only prove the order. The first may be any number, which
            // begin_download() adopts, and the place in flash comes from next_offset_.
            if (value() != next_block_) return stall_with_error();
            // A block that would run past the application area is refused before any of it is
            // stored. By then begin_download() may already have marked the old application
            // invalid.
            if (!take_block(control_.received)) {
                state_ = dfu_error;
                status_ = err_address;
                return false;
            }
            ++next_block_;
            state_ = dnload_sync;
            return true;
        case kClrStatus:
            if (state_ != dfu_error) return stall_with_error();
            state_ = dfu_idle;
            status_ = ok;
            return true;
        case kAbort:
            if (state_ != dfu_idle && state_ != dnload_idle && state_ != upload_idle && state_ != dnload_sync &&
                state_ != manifest_sync)
                return stall_with_error();
            // A block not yet programmed is dropped. If a download had begun, the application
            // stays invalid, since only the closing check sets it valid again.
            pending_block_.clear();
            state_ = dfu_idle;
            return true;
        case kDetach:
        default: return stall_with_error();
    }
}

// A new download: the application is no more until it is whole.
void DfuBootloader::begin_download() {
    next_offset_ = 0;
    next_block_ = value();
    download_length_ = 0;
    first_block_.clear();
    // Forgets the pages erased by an earlier download, so that each page this one touches is
    // erased once more.
    erased_.assign(kApplicationSize / kPageSize, false);
    application_valid_ = false;
    // The note of the old image goes with it.
    std::fill(flash_.begin() + kRecordOffset, flash_.begin() + kRecordOffset + 8, 0xFF);
}

// Places the block behind the previous one and leaves it pending until GETSTATUS. The copy of the
// first block outlives pending_block_, which is cleared after each programming step.
bool DfuBootloader::take_block(std::span<const uint8_t> block) {
    if (next_offset_ + block.size() > kApplicationSize) return false;
    pending_offset_ = next_offset_;
    pending_block_.assign(block.begin(), block.end());
    if (next_offset_ == 0) first_block_ = pending_block_;
    next_offset_ += static_cast<uint32_t>(block.size());
    download_length_ = next_offset_;
    return true;
}

// Erases the pages of [offset, offset + size) of the application not yet
// erased by this download; their time.
Time DfuBootloader::erase_for(uint32_t offset, uint32_t size) {
    Time time = 0;
    // The test of size comes first because offset + size - 1 would wrap around for an empty block
    // at offset 0.
    for (uint32_t page = offset / kPageSize; size > 0 && page <= (offset + size - 1) / kPageSize; ++page) {
        // A page shared by two blocks is erased with the first of them only; a second erase would
        // wipe what that block has programmed.
        if (page >= erased_.size() || erased_[page]) continue;
        erased_[page] = true;
        const auto begin = flash_.begin() + (kApplicationBase - kFlashBase) + page * kPageSize;
        std::fill(begin, begin + kPageSize, 0xFF);
        time += kPageEraseTime;
    }
    return time;
}

// Programs application bytes (the first block only at manifestation).
void DfuBootloader::program(uint32_t offset, std::span<const uint8_t> bytes) {
    // During the download the first block stays out, and only the erased pages are saved. Until it
    // is written the stack pointer word reads 0xFFFFFFFF, so an interrupted download fails
    // application_checks() when the file is loaded again.
    if (offset == 0 && state_ != manifest_sync) {
        save_flash();
        return;
    }
    std::copy(bytes.begin(), bytes.end(), flash_.begin() + (kApplicationBase - kFlashBase) + offset);
    save_flash();
}

}  // namespace sim
