// The display on the simulated board, through a probe firmware that calls
// the controller driver and the drawing module: the initialisation message,
// the test flash, the frame and its early return, the absent display, and
// what the glass shows for titles and connector pictures; the fonts' shape
// constraints. And the real firmware's display after a frame cut short and
// after a brief bus fault, on both builds; the probe's cases on the host
// build only, for which the probe is built.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "oled_picture.h"
#include "scenario_support.h"
#include "sim/devices/i2c_bus_holder.h"
#include "sim/devices/i2c_target.h"

namespace {

using namespace sim;
using oled_picture::Fonts;
using oled_picture::Picture;

const std::string kProbe = scenario::kTestFirmwareDir + "/test_firmware_i2c_probe.so";
constexpr uint32_t kI2c1Ccr = 0x4000541C, kI2c1Cr1 = 0x40005400;
constexpr uint32_t kRccApb1Enr = 0x4002101C, kGpioBCrl = 0x40010C00;

const std::vector<uint8_t> kInitialisation = {0x00, 0xAE, 0xA8, 0x3F, 0xD3, 0x00, 0xA1, 0xC8, 0xDA, 0x12, 0x40, 0x81,
                                              0xFF, 0xA6, 0xD5, 0xF0, 0xD9, 0x22, 0xDB, 0x20, 0x8D, 0x14, 0x20, 0x00};

class Oled : public ::testing::Test {
protected:
    void SetUp() override { boot(true); }
    void TearDown() override {
        monitor_.reset();
        bench_.reset();
    }

    void boot(bool fitted) {
        monitor_.reset();
        Bench::Options options;
        options.firmware = kProbe;
        options.oled_fitted = fitted;
        bench_ = std::make_unique<Bench>(options);
        monitor_ = std::make_unique<I2cMonitor>(bench_->scheduler(), bench_->board().mcu().pin('B', 6),
                                                bench_->board().mcu().pin('B', 7));
        ASSERT_TRUE(bench_->run_until_console("probe ready\r\n", seconds(1)));
        bench_->take_console();
        ASSERT_TRUE(fonts_.read(*bench_)) << "the firmware exports its fonts";
    }

    std::string ask(const std::string& request, Time timeout = seconds(2)) {
        bench_->take_console();
        bench_->type(request + "\r");
        EXPECT_TRUE(bench_->run_until_typed(seconds(1))) << request;
        EXPECT_TRUE(bench_->run_until_console(".\r\n", timeout)) << request << ": no answer";
        std::string answer = bench_->take_console();
        const size_t end = answer.rfind(".\r\n");
        return end == std::string::npos ? answer : answer.substr(0, end);
    }

    Ssd1306& oled() { return *bench_->board().oled(); }

    // The image sent and shown: the glass compared with `expected`.
    void expect_shown(const Picture& expected, const std::string& what) {
        ask("update");
        EXPECT_EQ("", Picture::differences(bench_->display(), expected.glass())) << what;
    }

    std::unique_ptr<Bench> bench_;
    std::unique_ptr<I2cMonitor> monitor_;
    Fonts fonts_;
};

// ---------------------------------------------------------------- controller

TEST_F(Oled, SetupSendsTheInitialisationAndLeavesThePanelOff) {
    EXPECT_EQ("present 1", ask("ssd-setup"));
    ASSERT_EQ(1u, oled().transfers().size());
    EXPECT_EQ(kInitialisation, oled().transfers()[0]);
    EXPECT_FALSE(oled().display_on());
    EXPECT_EQ(45u | (1u << 15), bench_->peek(kI2c1Ccr)) << "I2C1 at 400 kHz";
    EXPECT_EQ(0u, monitor_->text().find("S 78+ 00+ AE+ A8+ 3F+ D3+ 00+ A1+ C8+")) << monitor_->text();
}

TEST_F(Oled, NoDisplayModuleMeansFalseAndNothingSent) {
    boot(false);
    const uint32_t crl = bench_->peek(kGpioBCrl);
    EXPECT_EQ("present 0", ask("ssd-setup"));
    EXPECT_EQ("", monitor_->text());
    EXPECT_TRUE(monitor_->events().empty());
    EXPECT_EQ(0u, bench_->peek(kRccApb1Enr) & (1u << 21)) << "I2C1 not clocked: not set up";
    EXPECT_EQ(crl, bench_->peek(kGpioBCrl)) << "pins as before";
    // The drawing module keeps quiet as well.
    ask("oled-setup;left HiZ;update");
    EXPECT_TRUE(monitor_->events().empty());
}

TEST_F(Oled, AControllerAtAnotherAddressIsNoDisplay) {
    oled().set_address(0x3D);
    EXPECT_EQ("present 0", ask("ssd-setup"));
    EXPECT_EQ("S 78- P", monitor_->text());
}

TEST_F(Oled, TestFlashLightsEveryPixelFor200Milliseconds) {
    ask("ssd-setup");
    oled().clear_transfers();
    // Frames count the messages the controller has seen to their end.
    const unsigned first = oled().frames();
    bench_->type("ssd-test\r");
    auto run_until_frames = [&](unsigned n) {
        return bench_->run_until([&] { return oled().frames() >= first + n; }, milliseconds(500));
    };
    ASSERT_TRUE(run_until_frames(2));
    const Time on = bench_->now();
    bench_->run_for(milliseconds(100));
    unsigned lit = 0;
    for (const auto& row : bench_->display())
        for (bool p : row) lit += p ? 1 : 0;
    EXPECT_EQ(128u * 64u, lit);
    ASSERT_TRUE(run_until_frames(3));
    const double flash_ms = to_seconds(bench_->now() - on) * 1e3;
    EXPECT_NEAR(200.0, flash_ms, 1.0);
    ASSERT_TRUE(run_until_frames(4));
    const std::vector<std::vector<uint8_t>> expected = {{0x80, 0xA5}, {0x80, 0xAF}, {0x80, 0xAE}, {0x80, 0xA4}};
    EXPECT_EQ(expected, oled().transfers());
    EXPECT_FALSE(oled().display_on());
    EXPECT_FALSE(oled().entire_display_on());
}

TEST_F(Oled, AnEmptyFrameSendsNothing) {
    ask("ssd-setup");
    monitor_->clear();
    ask("ssd-empty");
    EXPECT_TRUE(monitor_->events().empty());
}

TEST_F(Oled, UpdateSendsOffFrameStartDataAndOn) {
    ask("oled-setup");
    oled().clear_transfers();
    ask("left AB;update");
    const auto& t = oled().transfers();
    ASSERT_EQ(4u, t.size());
    EXPECT_EQ((std::vector<uint8_t>{0x80, 0xAE}), t[0]);
    EXPECT_EQ((std::vector<uint8_t>{0x00, 0x21, 0x00, 0x7F, 0x22, 0x00, 0x07}), t[1]);
    ASSERT_EQ(1025u, t[2].size());
    EXPECT_EQ(0x40, t[2][0]);
    EXPECT_EQ((std::vector<uint8_t>{0x80, 0xAF}), t[3]);
    Picture expected(fonts_);
    expected.title_left("AB");
    EXPECT_EQ("", Picture::differences(bench_->display(), expected.glass()));
}

TEST_F(Oled, ARefusedUpdateLeavesTheBusToTheNextOne) {
    ask("oled-setup");
    oled().set_present(false);
    monitor_->clear();
    // wirrow_oled_update: off, frame start (refused, so no frame data, which
    // would land wherever the RAM pointer is), on.
    ask("update");
    EXPECT_EQ("S 78- P S 78- P S 78- P", monitor_->text());
    oled().set_present(true);
    monitor_->clear();
    ask("update");
    EXPECT_EQ(0u, monitor_->text().find("S 78+ 80+ AE+ P S 78+ 00+ 21+ 00+ 7F+ 22+ 00+ 07+ P S 78+ 40+"));
}

// ---------------------------------------------------------------- drawing

TEST_F(Oled, TitleLeftClipsAtTheLastColumn) {
    ask("oled-setup");
    struct Case {
        const char* text;
    } cases[] = {{"HiZ"}, {"ABCDEFGHIJKL"}, {"ABCDEFGHIJKLM"}, {"ABCDEFGHIJKLMNOPQ"}, {"a_b~c"}};
    for (const Case& c : cases) {
        ask(std::string("left ") + c.text);
        std::string text = c.text;
        for (char& ch : text)
            if (ch == '_') ch = ' ';
        Picture expected(fonts_);
        expected.title_left(text);
        expect_shown(expected, c.text);
    }
    // Thirteen characters: the 13th at x 121, 7 of its 9 columns.
    ask("left MMMMMMMMMMMMM");
    ask("update");
    const auto glass = bench_->display();
    bool last_column_lit = false;
    for (int y = 0; y < 16; ++y) last_column_lit = last_column_lit || glass[y][127];
    EXPECT_TRUE(last_column_lit) << "column 7 of the last M reaches column 127";
}

TEST_F(Oled, TitleRightAfterLeftOverwritesWhatItCovers) {
    ask("oled-setup");
    ask("left ABCDEFGHIJKLM;right pins_test");
    Picture expected(fonts_);
    expected.title_left("ABCDEFGHIJKLM");
    expected.title_right("pins test");
    expect_shown(expected, "left, then right");
    // Null texts: left only clears, right does nothing.
    ask("left HiZ;right");
    Picture left_only(fonts_);
    left_only.title_left("HiZ");
    expect_shown(left_only, "right with null");
    ask("left");
    expect_shown(Picture(fonts_), "left with null");
}

TEST_F(Oled, ConnectorPictures) {
    ask("oled-setup");
    struct Case {
        const char* name;
        const char* request;
        bool io;
        std::array<const char*, 10> labels;
    } cases[] = {
        {"I/O connector: every label length, a cross, an empty label", "pinout io A AB ABC ABCD ABCDEF ABCDEFGHIJ ~ - 5V LV",
         true, {"A", "AB", "ABC", "ABCD", "ABCDEF", "ABCDEFGHIJ", "", nullptr, "5V", "LV"}},
        {"I/O connector: all crosses", "pinout io", true,
         {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}},
        {"RS/CAN above the I/O row", "pinout rs HV GND A B TX RX CANH CANLOW - -", false,
         {"HV", "GND", "A", "B", "TX", "RX", "CANH", "CANLOW", nullptr, nullptr}},
        // 127 and 128 are blank in the 10-pixel font; beyond, and beyond 126
        // in the 8-pixel font, the space stands in.
        {"characters the fonts lack", "pinout io A\x7F \x80\x81" "B ~ AB\x7F" "C ~ ~ ~ ~ ~ ~", true,
         {"A\x7F", "\x80\x81" "B", "", "AB\x7F" "C", "", "", "", "", "", ""}},
    };
    for (const Case& c : cases) {
        ask(std::string("left T;") + c.request);
        Picture expected(fonts_);
        expected.title_left("T");
        expected.pinout(c.labels, c.io);
        expect_shown(expected, c.name);
    }
    // A null label list only clears the picture; the title stays.
    ask("pinout null");
    Picture title_only(fonts_);
    title_only.title_left("T");
    expect_shown(title_only, "null labels");
}

TEST_F(Oled, LabelPlacementByLength) {
    // Pin 1 (entry 0) in the right-most slot, x0 = 96: a 1-character label
    // starts at x0 + 12, 3 characters at x0 + 4; the 6-character label of
    // pin 5 shows its last two characters on the second line.
    ask("oled-setup");
    ask("pinout io I ~ ABC ~ ABCDEF ~ ~ ~ ~ ~;update");
    const auto glass = bench_->display();
    auto column_lit = [&](int x, int y0, int y1) {
        for (int y = y0; y <= y1; ++y)
            if (glass[y][x]) return true;
        return false;
    };
    EXPECT_FALSE(column_lit(96 + 11, 24, 33));
    EXPECT_TRUE(column_lit(96 + 12, 24, 33) || column_lit(96 + 13, 24, 33));
    EXPECT_TRUE(column_lit(72 + 4, 24, 33)) << "'A' starts with a full column";
    EXPECT_FALSE(column_lit(72 + 3, 24, 33));
    // "EF" on the second line (rows 30-37) from x0 + 4 = 52.
    EXPECT_TRUE(column_lit(52, 30, 37));
    EXPECT_FALSE(column_lit(52 + 12, 30, 37)) << "no third character on the second line";
}

// ---------------------------------------------------------------- fonts

TEST_F(Oled, FontsKeepToTheirRows) {
    const auto& f8 = fonts_.f8;
    const auto& f10 = fonts_.f10;
    const auto& f14 = fonts_.f14;
    EXPECT_EQ((std::array<uint8_t, 5>{0x7E, 0x09, 0x09, 0x09, 0x7E}), f8['A' - 32]);
    EXPECT_EQ((std::array<uint16_t, 6>{0x1FE, 0x011, 0x011, 0x011, 0x011, 0x1FE}), f10['A' - 32]);
    EXPECT_EQ((std::array<uint16_t, 9>{0x3FFC, 0x3FFE, 0x00C7, 0x00C3, 0x00C3, 0x00C3, 0x00C7, 0x3FFE, 0x3FFC}),
              f14['A' - 32]);
    for (unsigned g = 0; g < 95; ++g) {
        const char c = static_cast<char>(32 + g);
        unsigned any8 = 0, any10 = 0, any14 = 0;
        for (uint8_t col : f8[g]) any8 |= col;
        for (uint16_t col : f10[g]) any10 |= col;
        for (uint16_t col : f14[g]) any14 |= col;
        EXPECT_EQ(g == 0, any8 == 0) << "'" << c << "' 8px";
        EXPECT_EQ(g == 0, any10 == 0) << "'" << c << "' 10px";
        EXPECT_EQ(g == 0, any14 == 0) << "'" << c << "' 14px";
        EXPECT_EQ(0u, any10 & ~0x3FFu) << "'" << c << "' 10px beyond row 9";
        EXPECT_EQ(0u, any14 & ~0x3FFFu) << "'" << c << "' 14px beyond row 13";
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            EXPECT_EQ(0u, any8 & 0x80u) << "'" << c << "' capitals and digits in 7 rows";
    }
    for (unsigned g : {95u, 96u}) {
        for (uint16_t col : f10[g]) EXPECT_EQ(0u, col) << "10px entry " << g << " is blank";
    }
}

// ---------------------------------------------------------------- recovery

// The real firmware on the host build and on the board image: its display
// after what a real bus meets now and then.
class DisplayRecovery : public scenario::Scenario {
protected:
    void SetUp() override {
        bench_ = boot();
        bench_->run_until_quiet(scenario::kAnswered, seconds(2));
        hiz_ = bench_->display();
    }

    Ssd1306& oled() { return *bench_->board().oled(); }

    // `quit` in HiZ switches to HiZ again: a blank frame, then HiZ's, then
    // the prompt. A bus fault may make it wait for the bus for a while.
    void start_mode_switch() {
        bench_->take_console();
        bench_->type("quit\r");
        ASSERT_TRUE(bench_->run_until_typed(seconds(1)));
    }
    void mode_switch() {
        start_mode_switch();
        ASSERT_TRUE(bench_->run_until_console(scenario::kPrompt, seconds(3)));
        bench_->run_until_quiet(scenario::kAnswered, seconds(2));
    }

    std::unique_ptr<Bench> bench_;
    Ssd1306::Glass hiz_{};  // the screen after start-up
};

TEST_P(DisplayRecovery, AFrameCutShortIsFollowedByAWholeFrame) {
    I2cMonitor monitor(bench_->scheduler(), bench_->board().mcu().pin('B', 6), bench_->board().mcu().pin('B', 7));
    oled().clear_transfers();
    start_mode_switch();
    // The panel lets go in the middle of the blank frame's data, as a loose
    // contact does, keeping power (and its RAM pointer), and is back as soon
    // as the firmware has met the refused byte.
    auto run_until = [&](const std::function<bool()>& done) { return bench_->run_until(done, seconds(1), microseconds(5)); };
    ASSERT_TRUE(run_until([&] { return oled().transfers().size() == 3; })) << "off, frame start, data begun";
    bench_->run_for(milliseconds(5));
    oled().set_present(false);
    ASSERT_TRUE(run_until([&] {
        const auto& events = monitor.events();
        return !events.empty() && events.back().kind == I2cMonitor::Event::Kind::byte && !events.back().ack;
    }));
    oled().set_present(true);
    bench_->run_until_quiet(scenario::kAnswered, seconds(2));

    size_t cut = 0, whole = 0;
    for (const auto& transfer : oled().transfers()) {
        if (transfer.empty() || transfer[0] != 0x40) continue;
        (transfer.size() == 1025 ? whole : cut)++;
    }
    EXPECT_EQ(1u, cut) << "the blank frame";
    EXPECT_EQ(1u, whole) << "HiZ's frame";
    EXPECT_TRUE(oled().display_on());
    EXPECT_EQ("", oled_picture::Picture::differences(bench_->display(), hiz_));
}

TEST_P(DisplayRecovery, ABriefFaultLeavesTheNextFramesWhole) {
    I2cBusHolder other_master(bench_->scheduler(), bench_->board().mcu().pin('B', 6),
                              bench_->board().mcu().pin('B', 7));
    // 0x78 starts 0, 1: another master's 0 in the second bit (after the
    // start's falling edge and the first bit's) wins the bus from the
    // panel-off message that opens the blank frame's update.
    other_master.pull_sda_for_clock(2);
    oled().clear_transfers();
    mode_switch();
    other_master.release();
    EXPECT_EQ(7u, oled().transfers().size()) << "all but the lost panel-off message";

    oled().clear_transfers();
    mode_switch();
    const auto& transfers = oled().transfers();
    ASSERT_EQ(8u, transfers.size()) << "two updates: off, frame start, data, on";
    EXPECT_EQ(1025u, transfers[2].size());
    EXPECT_EQ(1025u, transfers[6].size());
    EXPECT_TRUE(oled().display_on());
    EXPECT_EQ("", oled_picture::Picture::differences(bench_->display(), hiz_));
}

WIRROW_SCENARIO_ON_BOTH_BUILDS(DisplayRecovery);

}  // namespace
