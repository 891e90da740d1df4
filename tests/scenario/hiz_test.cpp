// The HiZ mode of the firmware on the simulated board: the screen it draws
// (compared pixel for pixel with the layout rules), its commands `version`
// and `bootloader`, the board without a display module, and wirrow-sim's
// picture of the display.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include "oled_picture.h"
#include "scenario_support.h"
#include "sim/devices/i2c_target.h"
#include "sim/host/png_image.h"
#include "tests/support/temp_file.h"

namespace {

using namespace sim;
using oled_picture::Fonts;
using oled_picture::Picture;
using scenario::enter;

using scenario::kPrompt;
constexpr uint32_t kRccCsr = 0x40021024;
constexpr uint32_t kResetFlags = 0xFC000000;

// Every case on both builds; wirrow-sim, too, boots the build of the case.
class Hiz : public scenario::Scenario {
protected:
    std::unique_ptr<Bench> boot(Flavour flavour = Flavour::full, char version = '0', bool oled = true,
                                const std::string& picture = {}) {
        Bench::Options options;
        options.flavour = flavour;
        options.version = version;
        options.oled_fitted = oled;
        options.oled_path = picture;
        return Scenario::boot(options);
    }
    std::string simulator() const {
        return scenario::kSimulator + (firmware() == scenario::kBoardImage ? " --image " + firmware() : "");
    }
};

// HiZ's screen as the layout rules place it.
Picture hiz_screen(const Fonts& fonts) {
    Picture picture(fonts);
    picture.title_left("HiZ");
    picture.pinout({"GND", "5V", "3V3", "LV", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, true);
    return picture;
}

TEST_P(Hiz, TheScreenAfterStartUp) {
    for (Flavour flavour : {Flavour::full, Flavour::light}) {
        auto bench = boot(flavour);
        Fonts fonts;
        ASSERT_TRUE(fonts.read(*bench));
        const Picture expected = hiz_screen(fonts);
        EXPECT_EQ("", Picture::differences(bench->display(), expected.glass()))
            << (flavour == Flavour::full ? "full" : "light");
        // Some landmarks of the layout, whatever the glyphs look like.
        const auto glass = bench->display();
        for (int x = 52; x <= 75; ++x) EXPECT_FALSE(glass[16][x]) << "notch at x " << x;
        EXPECT_TRUE(glass[16][51] && glass[17][76] && glass[63][0] && glass[63][127]);
        // Pin 5's cross in the middle slot: rows 19-38 from x 54.
        EXPECT_TRUE(glass[19][54] && glass[38][54] && glass[19][73] && glass[38][73]);
        EXPECT_FALSE(glass[0][0]) << "title rows 1-14";
    }
}

TEST_P(Hiz, TheScreenIsRedrawnOnReturningToHiz) {
    auto bench = boot();
    Fonts fonts;
    ASSERT_TRUE(fonts.read(*bench));
    Ssd1306& oled = *bench->board().oled();
    oled.clear_transfers();
    enter(*bench, "mode hiz\r");
    bench->run_for(milliseconds(100));
    // The switch clears and updates, HiZ draws and updates: two frames.
    unsigned frames = 0;
    for (const auto& t : oled.transfers())
        if (t.size() == 1025 && t[0] == 0x40) ++frames;
    EXPECT_EQ(2u, frames);
    EXPECT_EQ("", Picture::differences(bench->display(), hiz_screen(fonts).glass()));
}

TEST_P(Hiz, VersionPrintsTheFourLines) {
    struct Case {
        Flavour flavour;
        char version;
        const char* flavour_text;
    } cases[] = {{Flavour::full, '0', "full"}, {Flavour::light, '0', "light"}, {Flavour::full, 'A', "full"}};
    for (const Case& c : cases) {
        auto bench = boot(c.flavour, c.version);
        for (const char* line : {"v\r", "version\r"}) {
            const std::string shown = enter(*bench, line);
            const std::regex lines(
                "\r\nWirrow flavor: ([a-z]+)\r\nhardware version: (.)\r\n"
                "firmware date: ([0-9]{4})-([0-9]{2})-([0-9]{2})\r\ndevice ID: ([0-9a-f]{24})\r\n");
            std::smatch m;
            ASSERT_TRUE(std::regex_search(shown, m, lines)) << shown;
            EXPECT_EQ(c.flavour_text, m[1].str());
            EXPECT_EQ(std::string(1, c.version), m[2].str()) << "a floating version pin is version 0";
            // The three unique-ID words in address order.
            EXPECT_EQ("0668ff485056754b87193617", m[6].str());
            // The date the build wrote for the firmware (from the commit).
            std::ifstream header(WIRROW_FIRMWARE_DATE_HEADER);
            const std::string text((std::istreambuf_iterator<char>(header)), std::istreambuf_iterator<char>());
            std::smatch date;
            ASSERT_TRUE(std::regex_search(text, date, std::regex("YEAR (\\d+)\n.*MONTH (\\d+)\n.*DAY (\\d+)"))) << text;
            EXPECT_EQ(std::stoi(date[1].str()), std::stoi(m[3].str())) << m[0];
            EXPECT_EQ(std::stoi(date[2].str()), std::stoi(m[4].str())) << m[0];
            EXPECT_EQ(std::stoi(date[3].str()), std::stoi(m[5].str())) << m[0];
        }
    }
}

TEST_P(Hiz, HelpListsTheModesCommands) {
    auto bench = boot();
    const std::string shown = enter(*bench, "help\r");
    EXPECT_NE(std::string::npos, shown.find("v|version\t\tshow hardware and firmware version\r\n")) << shown;
    EXPECT_NE(std::string::npos, shown.find("b|bootloader\t\treboot into DFU bootloader\r\n")) << shown;
}

TEST_P(Hiz, BootloaderClearsTheResetFlagsAndResetsTheCore) {
    auto bench = boot();
    ASSERT_NE(0u, bench->peek(kRccCsr) & kResetFlags) << "power-on left its flag";
    std::vector<ResetKind> resets;
    bench->runner().on_reset([&](ResetKind kind) {
        resets.push_back(kind);
        // Seen right at the reset, before anything ran again.
        EXPECT_EQ(0u, bench->peek(kRccCsr) & kResetFlags);
    });
    enter(*bench, "b\r");
    ASSERT_EQ(1u, resets.size());
    EXPECT_EQ(ResetKind::core, resets[0]);
    EXPECT_EQ(0u, bench->peek(kRccCsr) & kResetFlags) << "a core reset sets no flag";
    EXPECT_NE(std::string::npos, bench->console().find("b\r\n")) << "the echo got out before the reset";
    // The board's DFU bootloader keeps the core: the firmware does not start again.
    bench->take_console();
    EXPECT_FALSE(bench->run_until_console(kPrompt, milliseconds(500)));
    EXPECT_TRUE(bench->bootloader().active());
}

TEST_P(Hiz, WithoutADisplayTheBoardStillStarts) {
    auto bench = boot(Flavour::full, '0', false);
    I2cMonitor monitor(bench->scheduler(), bench->board().mcu().pin('B', 6), bench->board().mcu().pin('B', 7));
    enter(*bench, "mode hiz\r");
    const std::string shown = enter(*bench, "v\r");
    EXPECT_NE(std::string::npos, shown.find("Wirrow flavor: full"));
    EXPECT_TRUE(monitor.events().empty()) << "no display, no I2C traffic";
}

TEST_P(Hiz, WirrowSimLeavesAPictureOfTheDisplay) {
    const test_support::TempFile file(std::string("hiz_") + (firmware() == scenario::kBoardImage ? "image" : "host") +
                                      ".png");
    const std::string& path = file.path();
    int status = 0;
    const std::string out =
        scenario::run_command("printf 'v\\r' | " + simulator() + " --oled " + path + " --linger 100", status);
    ASSERT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("Wirrow flavor: full\r\nhardware version: 0\r\nfirmware date: ")) << out;
    EXPECT_NE(std::string::npos, out.find("device ID: 0668ff485056754b87193617\r\n")) << out;
    RgbImage image;
    std::string error;
    ASSERT_TRUE(read_png(path, image, &error)) << error;
    ASSERT_EQ(0u, image.width % 128);
    const unsigned scale = image.width / 128;
    ASSERT_EQ(64u * scale, image.height);
    // The same screen as in the simulation, read back from the file.
    auto bench = boot();
    Fonts fonts;
    ASSERT_TRUE(fonts.read(*bench));
    const Picture expected = hiz_screen(fonts);
    Ssd1306::Glass seen{};
    for (unsigned y = 0; y < 64; ++y)
        for (unsigned x = 0; x < 128; ++x) seen[y][x] = glass_pixel_lit(image.at(x * scale + scale / 2, y * scale + scale / 2));
    EXPECT_EQ("", Picture::differences(seen, expected.glass()));
}

WIRROW_SCENARIO_ON_BOTH_BUILDS(Hiz);

}  // namespace
