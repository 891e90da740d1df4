// The SPI bench devices against their datasheet behaviour, driven by a
// bit-banging master of the test's own: the 25-series flash (ID, reads,
// status and busy times, write enable, page program with its wrap, erases,
// deep power-down, the image file), the loopback in every mode, and the
// 3-wire register device on one shared data line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <vector>

#include "model/net_log.h"
#include "sim/devices/spi_3wire.h"
#include "sim/devices/spi_flash.h"
#include "sim/devices/spi_loopback.h"
#include "sim/kernel/net.h"
#include "sim/kernel/scheduler.h"

namespace {

using namespace sim;
using Bytes = std::vector<uint8_t>;
using wirrow_test::NetLog;

constexpr Time kHalf = nanoseconds(50);  // 10 MHz

// A master on four nets, clocking whole bytes most significant bit first
// in SPI mode `mode`. With `shared` the data line is MOSI itself, released
// while a byte is read.
class Master {
public:
    Master(Scheduler& s, unsigned mode = 0) : s_(s), mode_(mode) {
        cs_out_.drive(3.3, 40.0);
        sck_out_.drive((mode & 2) ? 3.3 : 0.0, 40.0);
        mosi_out_.drive(0.0, 40.0);
    }
    Net cs{"CS"}, sck{"SCK"}, mosi{"MOSI"}, miso{"MISO"};

    void select() { set(cs_out_, false); }
    void deselect() { set(cs_out_, true); }
    // Clocks `out` out and returns what came in on MISO (or on MOSI when
    // `read_shared`, with the master's output released).
    Bytes transfer(const Bytes& out, bool read_shared = false, unsigned bits = 8) {
        const bool cpol = mode_ & 2, cpha = mode_ & 1;
        Bytes in;
        if (read_shared) mosi_out_.release();
        for (uint8_t byte : out) {
            uint8_t got = 0;
            for (unsigned i = 0; i < bits; ++i) {
                const bool bit = (byte >> (7 - i)) & 1U;
                if (!cpha && !read_shared) set(mosi_out_, bit);
                wait();
                set(sck_out_, !cpol);  // leading edge
                if (cpha && !read_shared) set(mosi_out_, bit);
                if (!cpha) got = static_cast<uint8_t>((got << 1) | sample(read_shared));
                wait();
                set(sck_out_, cpol);  // trailing edge
                if (cpha) got = static_cast<uint8_t>((got << 1) | sample(read_shared));
            }
            in.push_back(got);
        }
        if (read_shared) mosi_out_.drive(0.0, 40.0);
        wait();
        return in;
    }
    // One whole command: select, bytes, deselect.
    Bytes command(const Bytes& out) {
        select();
        Bytes in = transfer(out);
        deselect();
        wait();
        return in;
    }

private:
    bool sample(bool shared) { return (shared ? mosi : miso).level(); }
    void set(NetSource& out, bool level) { out.drive(level ? 3.3 : 0.0, 40.0); }
    void wait() { s_.advance_to(s_.now() + kHalf); }
    Scheduler& s_;
    unsigned mode_;
    NetSource cs_out_{cs}, sck_out_{sck}, mosi_out_{mosi};
};

struct FlashBench {
    explicit FlashBench(unsigned mode = 0, SpiFlash::Options options = {})
        : master(s, mode), flash(s, master.cs, master.sck, master.mosi, master.miso, std::move(options)) {
        miso_pullup.drive(3.3, 100000.0);
    }
    Scheduler s;
    Master master;
    NetSource miso_pullup{master.miso};
    SpiFlash flash;
    void run_for(Time t) { s.advance_to(s.now() + t); }
};

Bytes ff(size_t n) { return Bytes(n, 0xFF); }

TEST(SpiFlash, ReadsTheJedecIdInMode0AndMode3) {
    for (unsigned mode : {0u, 3u}) {
        FlashBench b(mode);
        EXPECT_EQ((Bytes{0xFF, 0xEF, 0x40, 0x14, 0xEF}), b.master.command({0x9F, 0, 0, 0, 0})) << "mode " << mode;
    }
    SpiFlash::Options other;
    other.jedec = {0xC2, 0x20, 0x16};
    FlashBench b(0, other);
    EXPECT_EQ((Bytes{0xFF, 0xC2, 0x20, 0x16}), b.master.command({0x9F, 0, 0, 0}));
}

TEST(SpiFlash, SoIsReleasedUnlessTheFlashSends) {
    FlashBench b;
    NetSource pull(b.master.miso);
    pull.drive(0.0, 10000.0);  // over the bench's pull-up: low when nobody drives
    EXPECT_EQ((Bytes{0x00, 0x00, 0x00, 0x00}), b.master.command({0x03, 0, 0, 0}));
    EXPECT_EQ((Bytes{0x00, 0x00, 0x00, 0x00, 0xFF}), b.master.command({0x03, 0, 0, 0, 0}));
}

TEST(SpiFlash, ReadAndFastReadRunOnAndWrapAtTheEnd) {
    SpiFlash::Options small;
    small.size = 4096;
    FlashBench b(0, small);
    for (size_t i = 0; i < 4096; ++i) b.flash.memory()[i] = static_cast<uint8_t>(i * 7);
    const Bytes read = b.master.command({0x03, 0x00, 0x0F, 0xFE, 0, 0, 0});
    EXPECT_EQ((Bytes{0xFE * 7 & 0xFF, 0xFF * 7 & 0xFF, 0x00}), Bytes(read.begin() + 4, read.end()));
    // Fast read: one dummy byte after the address; addresses above the size wrap.
    const Bytes fast = b.master.command({0x0B, 0x10, 0x00, 0x10, 0xAA, 0, 0});
    EXPECT_EQ((Bytes{0x10 * 7, 0x11 * 7}), Bytes(fast.begin() + 5, fast.end()));
}

TEST(SpiFlash, PageProgramNeedsWriteEnableWrapsInThePageAndIsBusyForItsTime) {
    FlashBench b;
    // No write enable: ignored.
    b.master.command({0x02, 0x00, 0x01, 0x00, 0x12});
    EXPECT_EQ(0xFF, b.flash.memory()[0x100]);
    EXPECT_EQ(0x00, b.master.command({0x05, 0})[1]);

    b.master.command({0x06});
    EXPECT_EQ(SpiFlash::kStatusWel, b.master.command({0x05, 0})[1]);
    b.master.command({0x04});
    EXPECT_EQ(0x00, b.master.command({0x05, 0})[1]) << "write disable clears the latch";

    b.master.command({0x06});
    // From 0x1FE: two bytes to the page's end, the third wraps to 0x100.
    b.master.command({0x02, 0x00, 0x01, 0xFE, 0xA1, 0xA2, 0xA3});
    // Busy, polled within one select: WIP and WEL, until the cycle ends.
    b.master.select();
    b.master.transfer({0x05});
    EXPECT_EQ((Bytes{0x03}), b.master.transfer({0}));
    b.run_for(SpiFlash::kPageProgramTime);
    // Each bit goes out as the register is at that moment.
    EXPECT_EQ((Bytes{0x00}), b.master.transfer({0}));
    b.master.deselect();
    EXPECT_EQ(0xA1, b.flash.memory()[0x1FE]);
    EXPECT_EQ(0xA2, b.flash.memory()[0x1FF]);
    EXPECT_EQ(0xA3, b.flash.memory()[0x100]);
    EXPECT_EQ(0xFF, b.flash.memory()[0x200]);
    // Programming only clears bits.
    b.master.command({0x06});
    b.master.command({0x02, 0x00, 0x01, 0xFE, 0x0F});
    b.run_for(SpiFlash::kPageProgramTime);
    EXPECT_EQ(0x01, b.flash.memory()[0x1FE]);
}

TEST(SpiFlash, CommandsWhileBusyOrCutInsideAByteAreIgnored) {
    FlashBench b;
    b.master.command({0x06});
    b.master.command({0x02, 0, 0, 0, 0x55});
    EXPECT_TRUE(b.flash.busy());
    EXPECT_EQ((Bytes{0xFF, 0xFF, 0xFF, 0xFF}), b.master.command({0x9F, 0, 0, 0})) << "no ID while busy";
    b.run_for(SpiFlash::kPageProgramTime);
    // Write enable with CS# raised after 7 bits of the next byte.
    b.master.select();
    b.master.transfer({0x06});
    b.master.transfer({0x00}, false, 7);
    b.master.deselect();
    EXPECT_EQ(0x00, b.master.command({0x05, 0})[1]);
}

TEST(SpiFlash, SectorAndChipEraseTakeTheirTimes) {
    FlashBench b;
    std::fill(b.flash.memory().begin(), b.flash.memory().end(), 0x00);
    b.master.command({0x20, 0x00, 0x12, 0x34});
    EXPECT_EQ(0x00, b.flash.memory()[0x1000]) << "no write enable";
    b.master.command({0x06});
    b.master.command({0x20, 0x00, 0x12, 0x34});
    EXPECT_EQ(0x00, b.flash.memory()[0x0FFF]);
    EXPECT_EQ(0xFF, b.flash.memory()[0x1000]);
    EXPECT_EQ(0xFF, b.flash.memory()[0x1FFF]);
    EXPECT_EQ(0x00, b.flash.memory()[0x2000]);
    b.run_for(SpiFlash::kSectorEraseTime - microseconds(10));
    EXPECT_EQ(0x03, b.master.command({0x05, 0})[1]);
    b.run_for(microseconds(10));
    EXPECT_EQ(0x00, b.master.command({0x05, 0})[1]);
    for (uint8_t chip_erase : {0xC7, 0x60}) {
        b.flash.memory()[0] = 0;
        b.master.command({0x06});
        b.master.command({chip_erase});
        EXPECT_EQ(0xFF, b.flash.memory()[0]);
        b.run_for(SpiFlash::kChipEraseTime - microseconds(1));
        EXPECT_TRUE(b.flash.busy());
        b.run_for(microseconds(1));
        EXPECT_FALSE(b.flash.busy());
    }
}

TEST(SpiFlash, BlockErasesClearTheAlignedBlockHoldingTheAddress) {
    const struct {
        uint8_t command;
        uint32_t block;
        Time busy;
    } cases[] = {
        {0x52, 32 * 1024, SpiFlash::kBlock32EraseTime},
        {0xD8, 64 * 1024, SpiFlash::kBlock64EraseTime},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        FlashBench b;
        std::fill(b.flash.memory().begin(), b.flash.memory().end(), 0x00);
        // An address in the middle of the third block.
        const uint32_t address = 2 * c.block + c.block / 2 + 7;
        const Bytes erase = {c.command, static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
                             static_cast<uint8_t>(address)};
        b.master.command(erase);
        EXPECT_EQ(0x00, b.flash.memory()[2 * c.block]) << "no write enable";
        b.master.command({0x06});
        b.master.command(erase);
        EXPECT_EQ(0x00, b.flash.memory()[2 * c.block - 1]);
        EXPECT_EQ(0xFF, b.flash.memory()[2 * c.block]);
        EXPECT_EQ(0xFF, b.flash.memory()[3 * c.block - 1]);
        EXPECT_EQ(0x00, b.flash.memory()[3 * c.block]);
        b.run_for(c.busy - microseconds(10));
        EXPECT_EQ(0x03, b.master.command({0x05, 0})[1]);
        b.run_for(microseconds(10));
        EXPECT_EQ(0x00, b.master.command({0x05, 0})[1]);
    }
}

// At the late end: each bit on SO 8 ns after its shifting edge (tCLQV),
// program and erase busy for the data sheets' maxima.
TEST(SpiFlash, LateTimingTakesTheDataSheetMaxima) {
    struct Case {
        bool late;
        Time valid, program, erase;
    } cases[] = {
        {false, 0, microseconds(700), milliseconds(45)},
        {true, nanoseconds(8), milliseconds(3), milliseconds(400)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.late ? "late" : "typical");
        SpiFlash::Options options;
        options.late = c.late;
        FlashBench b(0, options);
        NetLog sck(b.master.sck, b.s);
        NetLog so(b.master.miso, b.s);
        EXPECT_EQ((Bytes{0xFF, 0xEF, 0x40, 0x14}), b.master.command({0x9F, 0, 0, 0}));
        // Mode 0 shifts on the falling edge; the line is let go after a
        // byte's last rising edge (kOutputHold), not counted here.
        const auto falls = sck.falling();
        unsigned edges = 0;
        for (const auto& [when, level] : so.edges()) {
            const auto before = std::upper_bound(falls.begin(), falls.end(), when);
            if (before == falls.begin() || when - *(before - 1) > nanoseconds(20)) continue;
            EXPECT_EQ(c.valid, when - *(before - 1));
            ++edges;
        }
        EXPECT_GE(edges, 6u);
        b.master.command({0x06});
        b.master.command({0x02, 0, 0, 0, 0x12});
        b.run_for(c.program - microseconds(5));
        EXPECT_TRUE(b.flash.busy()) << "program";
        b.run_for(microseconds(5));
        EXPECT_FALSE(b.flash.busy()) << "program";
        b.master.command({0x06});
        b.master.command({0x20, 0, 0, 0});
        b.run_for(c.erase - microseconds(5));
        EXPECT_TRUE(b.flash.busy()) << "erase";
        b.run_for(microseconds(5));
        EXPECT_FALSE(b.flash.busy()) << "erase";
    }
}

TEST(SpiFlash, DeepPowerDownIgnoresAllButRelease) {
    FlashBench b;
    b.master.command({0xB9});
    EXPECT_TRUE(b.flash.deep_power_down());
    EXPECT_EQ((Bytes{0xFF, 0xFF, 0xFF, 0xFF}), b.master.command({0x9F, 0, 0, 0}));
    EXPECT_EQ((Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x13}), b.master.command({0xAB, 0, 0, 0, 0})) << "device ID";
    EXPECT_FALSE(b.flash.deep_power_down());
    EXPECT_EQ(0xEF, b.master.command({0x9F, 0})[1]);
}

TEST(SpiFlash, ImageFileIsLoadedAndWrittenBack) {
    const auto path = std::filesystem::temp_directory_path() / ("spiflash_" + std::to_string(::getpid()) + ".bin");
    {
        std::ofstream out(path, std::ios::binary);
        out << "wirrow";
    }
    SpiFlash::Options options;
    options.size = 65536;
    options.image = path.string();
    {
        FlashBench b(0, options);
        ASSERT_TRUE(b.flash.image_ok()) << b.flash.image_error();
        const Bytes read = b.master.command({0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        EXPECT_EQ((Bytes{'w', 'i', 'r', 'r', 'o', 'w', 0xFF}), Bytes(read.begin() + 4, read.end()));
        b.master.command({0x06});
        b.master.command({0x02, 0, 0, 0, 'W'});
    }
    EXPECT_EQ(65536u, std::filesystem::file_size(path));
    {
        FlashBench b(0, options);
        EXPECT_EQ('W', b.flash.memory()[0]);
        EXPECT_EQ('i', b.flash.memory()[1]);
    }
    std::filesystem::remove(path);
}

TEST(SpiLoopback, MisoFollowsMosiInEveryMode) {
    for (unsigned mode = 0; mode < 4; ++mode) {
        Scheduler s;
        Master master(s, mode);
        SpiLoopback loop(master.mosi, master.miso);
        master.select();
        EXPECT_EQ((Bytes{0x9F, 0x01, 0x80, 0x5A}), master.transfer({0x9F, 0x01, 0x80, 0x5A})) << "mode " << mode;
    }
}

TEST(Spi3Wire, WritesAndReadsRegistersOnTheSharedLine) {
    Scheduler s;
    Master master(s, 3);
    Spi3Wire device(s, master.cs, master.sck, master.mosi);
    // Read the ID register.
    master.select();
    master.transfer({0x80});
    EXPECT_EQ((Bytes{Spi3Wire::kIdValue}), master.transfer({0}, true));
    master.deselect();
    // Write two registers, read them back in one select.
    master.command({0x10, 0xA5, 0x3C});
    EXPECT_EQ(0xA5, device.registers()[0x10]);
    EXPECT_EQ(0x3C, device.registers()[0x11]);
    master.select();
    master.transfer({0x90});
    EXPECT_EQ((Bytes{0xA5, 0x3C}), master.transfer({0, 0}, true));
    master.deselect();
    // Between the bytes the line is the master's: a write right after a
    // read byte meets no second driver.
    master.select();
    master.transfer({0x90});
    master.transfer({0}, true);
    EXPECT_TRUE(master.mosi.source_resistance() > 30.0 && master.mosi.source_resistance() < 50.0)
        << "only the master's output on the line: " << master.mosi.source_resistance();
    master.deselect();
}

}  // namespace
