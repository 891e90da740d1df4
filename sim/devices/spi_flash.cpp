/*
 * Plays an SPI NOR flash on top of SpiTarget, which calls on_select when CS# falls, byte_in for
 * each whole byte received, next_out for the byte to send and on_deselect when CS# rises. byte_in
 * moves a transaction through phase_, from command to address, dummy or data bytes; programs,
 * erases, latch changes and power-down are carried out in on_deselect, from the state those bytes
 * left behind. A program or erase changes memory_ at once, then start_busy saves the image and
 * runs the busy time, at whose end the write enable latch clears.
 */
#include "sim/devices/spi_flash.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim {

namespace {

constexpr uint8_t kReadId = 0x9F, kRead = 0x03, kFastRead = 0x0B, kReadStatus = 0x05, kWriteEnable = 0x06,
                  kWriteDisable = 0x04, kPageProgram = 0x02, kSectorErase = 0x20, kChipErase = 0xC7,
                  kChipErase2 = 0x60, kPowerDown = 0xB9, kReleasePowerDown = 0xAB, kBlockErase32 = 0x52,
                  kBlockErase64 = 0xD8;

// "1M", "512K", "65536" or "0x10000": bytes, K and M in binary units.
bool parse_size(const std::string& text, uint32_t& bytes) {
    if (text.empty()) return false;
    const char unit = text.back();
    const uint32_t scale = unit == 'K' || unit == 'k' ? 1024u : unit == 'M' ? 1024u * 1024u : 1u;
    uint32_t count = 0;
    if (!DeviceSettings::parse_integer(scale == 1 ? text : text.substr(0, text.size() - 1), count)) return false;
    // Dividing the limit keeps the product below within 32 bits: with M the largest count is 4095,
    // since 4096 * 1048576 is 2^32 and would wrap to 0.
    if (count > 0xFFFFFFFFu / scale) return false;
    bytes = count * scale;
    return true;
}

}  // namespace

const DeviceKind SpiFlash::kKind = {
    "spiflash",
    "25-series SPI NOR flash (mode 0 or 3): read ID, read, fast read, status, program, erase",
    {{"cs", "io10", PinUse::passive},
     {"sck", "io8", PinUse::passive},
     {"mosi", "io9", PinUse::passive},
     {"miso", "io7", PinUse::bus, "spi-miso"}},
    4,
    {{"size", "1M", "4K-16M, a power of two"},
     {"jedec", "", "manufacturer, type, capacity: 0x000000-0xFFFFFF (default: Winbond's for the size)"},
     {"image", "", "FILE (loaded if it exists, saved after each program or erase)"},
     kTimingKey},
    {},
    &SpiFlash::make,
};

std::unique_ptr<BenchDevice> SpiFlash::make(DeviceContext& context) {
    Options options;
    uint32_t size = 0;
    // size & (size - 1) is 0 for a power of two, which mask() relies on to wrap addresses with a
    // plain AND.
    if (!parse_size(context.settings.text("size"), size) || size < 4096 || size > 16u * 1024 * 1024 ||
        (size & (size - 1)) != 0)
        context.settings.fail("size", "is not a power of two from 4K to 16M");
    options.size = size;
    if (context.settings.text("jedec").empty()) {
        options.jedec = jedec_for_size(size);
    } else {
        const uint32_t jedec = context.settings.integer("jedec", 0, 0xFFFFFF);
        // Splits the number high byte first: 0xEF4014 becomes EF, 40, 14.
        options.jedec = {static_cast<uint8_t>(jedec >> 16), static_cast<uint8_t>(jedec >> 8),
                         static_cast<uint8_t>(jedec)};
    }
    options.image = context.settings.text("image");
    options.late = context.settings.timing() == DeviceTiming::late;
    auto flash = std::make_unique<SpiFlash>(context.scheduler, *context.net("cs"), *context.net("sck"),
                                            *context.net("mosi"), *context.net("miso"), options);
    // The constructor only records an image failure, so it is turned into an error here, before
    // the device is handed out.
    if (!flash->image_ok()) throw DeviceError("spiflash: image=" + options.image + " cannot be opened: " + flash->image_error());
    return flash;
}

std::array<uint8_t, 3> SpiFlash::jedec_for_size(size_t size) {
    // Counts up to log2 of the size: 1 MiB gives 20 (0x14), 4 KiB gives 12 (0x0C).
    uint8_t capacity = 0;
    while ((size_t{1} << capacity) < size) ++capacity;
    return {0xEF, static_cast<uint8_t>(size >= 512 * 1024 ? 0x40 : 0x30), capacity};
}

std::string SpiFlash::status() const {
    char text[80];
    std::snprintf(text, sizeof text, "%zu KiB, JEDEC %02X%02X%02X%s%s%s", memory_.size() / 1024, options_.jedec[0],
                  options_.jedec[1], options_.jedec[2], busy() ? ", busy" : "", wel_ ? ", write enabled" : "",
                  powered_down_ ? ", deep power-down" : "");
    return text;
}

SpiFlash::SpiFlash(Scheduler& scheduler, Net& cs, Net& sck, Net& si, Net& so, Options options)
    : SpiTarget(scheduler, cs, sck, si, so), scheduler_(scheduler), options_(std::move(options)),
      memory_(options_.size, 0xFF) {
    if (options_.late) set_output_valid(kOutputValidMaximum);
    if (options_.image.empty()) return;
    std::FILE* file = std::fopen(options_.image.c_str(), "rb");
    // Creating the file now makes a path that cannot be written show up at start instead of at the
    // first save. If that fails too, file stays null and the check below reports the errno of the
    // second attempt.
    if (!file && errno == ENOENT) {
        // A new image: an empty file until the first program or erase (an
        // empty or short file reads as erased).
        file = std::fopen(options_.image.c_str(), "ab");
        if (file) {
            std::fclose(file);
            return;
        }
    }
    if (!file) {
        image_ok_ = false;
        image_error_ = std::strerror(errno);
        return;
    }
    // At most memory_.size() bytes are taken, so the tail of a longer file is not loaded, and the
    // next save drops it.
    const size_t got = std::fread(memory_.data(), 1, memory_.size(), file);
    (void)got;  // a shorter file leaves the rest erased
    std::fclose(file);
}

SpiFlash::~SpiFlash() {
    // The pending callback captures this, so it must not outlive the object.
    if (busy_event_ != 0) scheduler().cancel(busy_event_);
}

uint8_t SpiFlash::status_register() const {
    return static_cast<uint8_t>((busy() ? kStatusBusy : 0) | (wel_ ? kStatusWel : 0));
}

void SpiFlash::on_select() {
    phase_ = Phase::command;
    address_bytes_ = 0;
    address_ = 0;
    dummy_bytes_ = 0;
    sent_ = 0;
    // page_ keeps its old bytes; clearing the marks is enough, because on_deselect programs just
    // the marked ones.
    page_given_.fill(false);
    page_any_ = false;
}

std::optional<uint8_t> SpiFlash::next_out() {
    if (phase_ != Phase::data_out) return std::nullopt;
    switch (command_) {
        case kReadId: return options_.jedec[sent_++ % 3];
        case kReadStatus: return status_register();
        // One below the capacity byte: 0x14 gives 0x13.
        case kReleasePowerDown: return static_cast<uint8_t>(options_.jedec[2] - 1);  // the device ID
        default: {
            // The address moves on when the byte is fetched, before its bits go out, and mask()
            // takes the last address back to 0.
            const uint8_t byte = memory_[mask(address_)];
            address_ = mask(address_ + 1);
            return byte;
        }
    }
}

// SpiTarget asks this before putting out a bit, so a status byte can change halfway when the busy
// time ends. Other bytes stay as next_out latched them; fetching again would skip an address or an
// ID byte.
std::optional<uint8_t> SpiFlash::refresh_out(std::optional<uint8_t> latched) {
    if (phase_ == Phase::data_out && command_ == kReadStatus) return status_register();
    return latched;
}

void SpiFlash::byte_in(uint8_t byte) {
    switch (phase_) {
        case Phase::command: {
            command_ = byte;
            if (powered_down_ && byte != kReleasePowerDown) {
                phase_ = Phase::ignore;
                return;
            }
            if (busy() && byte != kReadStatus) {
                phase_ = Phase::ignore;
                return;
            }
            switch (byte) {
                case kReadId:
                case kReadStatus: phase_ = Phase::data_out; break;
                case kRead:
                case kFastRead:
                case kPageProgram:
                case kSectorErase:
                case kBlockErase32:
                case kBlockErase64: phase_ = Phase::address; break;
                case kReleasePowerDown:
                    // Releasing takes effect at CS# high; the ID follows three
                    // dummy bytes for those who ask.
                    phase_ = Phase::dummy;
                    break;
                default: phase_ = Phase::ignore; break;  // executed at CS# high, or unknown
            }
            return;
        }
        case Phase::address:
            // The high byte comes first: 12 34 56 gives 0x123456, which mask() cuts to 0x023456 in
            // a 1 MiB part.
            address_ = (address_ << 8) | byte;
            if (++address_bytes_ < 3) return;
            address_ = mask(address_);
            // For an erase address_bytes_ stays at 3 while later bytes are ignored, and
            // on_deselect takes that as the sign of a complete address.
            if (command_ == kRead) phase_ = Phase::data_out;
            else if (command_ == kFastRead) phase_ = Phase::dummy;
            else if (command_ == kPageProgram) phase_ = Phase::data_in;
            else phase_ = Phase::ignore;  // sector and block erase: the address is all
            return;
        case Phase::dummy:
            // The phase changes while the last dummy byte is handled, so the next_out call that
            // follows it already supplies data.
            if (++dummy_bytes_ >= (command_ == kFastRead ? 1u : 3u)) phase_ = Phase::data_out;
            return;
        case Phase::data_in: {
            // Within the page the address wraps; later bytes overwrite earlier ones.
            const size_t offset = address_ % kPageSize;
            page_[offset] = byte;
            page_given_[offset] = true;
            page_any_ = true;
            // Only the offset moves on: after a byte at 0x0012FF the next one goes to 0x001200,
            // not 0x001300.
            address_ = static_cast<uint32_t>((address_ - offset) + (offset + 1) % kPageSize);
            return;
        }
        case Phase::data_out:
        case Phase::ignore: return;
    }
}

void SpiFlash::on_deselect(bool whole_bytes) {
    const uint8_t command = command_;
    // A phase still at command means CS# rose before a whole command byte came, so command_ may be
    // left from an earlier transaction and must not run.
    const bool command_given = phase_ != Phase::command;
    phase_ = Phase::command;
    if (!command_given) return;
    // Tested before whole_bytes, so the release needs just its command byte: the dummy bytes and
    // the ID may be left out or cut short.
    if (powered_down_) {
        if (command == kReleasePowerDown) powered_down_ = false;
        return;
    }
    if (busy() || !whole_bytes) return;
    switch (command) {
        case kWriteEnable:
            wel_ = true;
            return;
        case kWriteDisable: wel_ = false; return;
        case kPowerDown: powered_down_ = true; return;
        case kPageProgram: {
            if (!wel_ || address_bytes_ < 3) return;
            // Without a data byte the latch is used up, but the array, the image and the busy time
            // are left alone.
            if (!page_any_) {
                wel_ = false;
                return;
            }
            // address_ may have wrapped but is still in its page, so rounding down finds the page
            // start. The AND can only clear bits: F0 programmed with 3C becomes 30.
            const uint32_t base = address_ - address_ % kPageSize;
            for (size_t i = 0; i < kPageSize; ++i)
                if (page_given_[i]) memory_[base + i] &= page_[i];
            start_busy(options_.late ? kPageProgramMaximum : kPageProgramTime);
            return;
        }
        case kSectorErase:
        case kBlockErase32:
        case kBlockErase64: {
            if (!wel_ || address_bytes_ < 3) return;
            const size_t span = command == kSectorErase ? kSectorSize : command == kBlockErase32 ? 32768 : 65536;
            // A block larger than a small part is the whole part.
            const size_t length = span < memory_.size() ? span : memory_.size();
            // Rounds down to the block that holds the address: a 32 KiB erase at 0x00C123 starts
            // at 0x008000.
            const uint32_t base = static_cast<uint32_t>(address_ - address_ % length);
            std::memset(memory_.data() + base, 0xFF, length);
            if (options_.late)
                start_busy(command == kSectorErase    ? kSectorEraseMaximum
                           : command == kBlockErase32 ? kBlock32EraseMaximum
                                                      : kBlock64EraseMaximum);
            else
                start_busy(command == kSectorErase    ? kSectorEraseTime
                           : command == kBlockErase32 ? kBlock32EraseTime
                                                      : kBlock64EraseTime);
            return;
        }
        case kChipErase:
        case kChipErase2:
            if (!wel_) return;
            std::fill(memory_.begin(), memory_.end(), 0xFF);
            start_busy(options_.late ? kChipEraseMaximum : kChipEraseTime);
            return;
        default: return;
    }
}

// The caller has already changed memory_, so the image holds the result from the start of the busy
// time. Until that ends, status_register() gives 0x03, busy and latch both set.
void SpiFlash::start_busy(Time duration) {
    busy_until_ = scheduler_.now() + duration;
    save_image();
    // The latch clears when the cycle ends.
    busy_event_ = scheduler().after(duration, [this] {
        // 0 stands for no pending event; without this the destructor would cancel one that has
        // already run.
        busy_event_ = 0;
        wel_ = false;
    });
}

// Rewrites the whole file after a program or erase. A failure is only recorded: image_ok_ stays
// false even if a later save succeeds, and the simulation goes on with memory_.
void SpiFlash::save_image() {
    if (options_.image.empty()) return;
    std::FILE* file = std::fopen(options_.image.c_str(), "wb");
    if (!file || std::fwrite(memory_.data(), 1, memory_.size(), file) != memory_.size()) {
        image_ok_ = false;
        image_error_ = std::strerror(errno);
    }
    if (file) std::fclose(file);
}

}  // namespace sim
