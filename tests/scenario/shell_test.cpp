// The shell on the simulated board, typed at as a user would: banner,
// prompt, help, the mode list and lookup rules, Ctrl-D, history, reset.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "scenario_support.h"

namespace {

using namespace sim;
using scenario::enter;

using scenario::kBannerFull;
using scenario::kBannerLight;
using scenario::kNotRecognized;
using scenario::kPrompt;

class Shell : public scenario::Scenario {
protected:
    std::unique_ptr<Bench> boot(Flavour flavour = Flavour::full,
                                Bench::Options::CoreTiming timing = Bench::Options::CoreTiming::cycles) {
        Bench::Options options;
        options.flavour = flavour;
        options.core_timing = timing;
        auto bench = Scenario::boot(options);
        bench->run_until_quiet(scenario::kAnswered, seconds(2));
        return bench;
    }
    // With the USB port open every echoed character also goes to the host,
    // and the host's own pastes come as fast as the board takes them:
    // neither link's paste may lose a character to the other's work.
    std::unique_ptr<Bench> boot_with_usb_open(Bench::Options::Link link) {
        Bench::Options options;
        options.link = link;
        options.usb_host = true;
        options.pacing = Bench::Options::Pacing::wire;
        auto bench = Scenario::boot(options);
        EXPECT_TRUE(bench->run_until_usb_open(seconds(1)));
        bench->run_until_quiet(scenario::kAnswered, seconds(2));
        return bench;
    }
};

// What follows the echo of a line: the output of the command and the fresh
// prompt.
std::string answer(const std::string& shown) {
    const size_t end = shown.find("\r\n");
    return end == std::string::npos ? std::string() : shown.substr(end + 2);
}

TEST_P(Shell, BootsWithTheBannerAndTheHizPrompt) {
    auto full = boot(Flavour::full);
    EXPECT_EQ(full->console(), kBannerFull + "\r\x1b[KWR: " + kPrompt);
    auto light = boot(Flavour::light);
    EXPECT_EQ(light->console(), kBannerLight + "\r\x1b[KWR: " + kPrompt);
}

TEST_P(Shell, HelpListsTheShellRowsThenTheBoardRows) {
    const std::string shell_and_board =
        "available commands:\r\n"
        "m|mode [mode]\tselect mode\r\n"
        "q|quit\t\tquit current mode\r\n"
        "R|reset\t\treset board\r\n"
        "h|help\t\tdisplay help\r\n"
        "p|pinout\t\tshow connector pinout\r\n"
        "P|power [on|off]\tswitch 3V3 and 5V power rails on/off, or read internal voltages\r\n"
        "L|LV [voltage]\tset voltage on low voltage power rail (0, 0.3-4.8, 5V), or read voltage on pin\r\n";
    const std::string full_board =
        "H|HV [voltage]\tset voltage on high voltage power rail (0, 3.3-24V), or read voltage on pin\r\n";
    // The current mode's rows come last; the listing ends with the prompt.
    auto listing_starts_with = [](const std::string& listing, const std::string& rows) {
        return listing.compare(0, rows.size(), rows) == 0 && listing.size() >= kPrompt.size() &&
               listing.compare(listing.size() - kPrompt.size(), kPrompt.size(), kPrompt) == 0;
    };
    auto bench = boot();
    const std::string listing = answer(enter(*bench, "help\r"));
    EXPECT_TRUE(listing_starts_with(listing, shell_and_board + full_board)) << listing;
    EXPECT_EQ(answer(enter(*bench, "h\r")), listing);
    EXPECT_EQ(answer(enter(*bench, "help me\r")), listing) << "the word after help is ignored";
    // The light flavour has no HV row.
    auto light = boot(Flavour::light);
    const std::string light_listing = answer(enter(*light, "help\r"));
    EXPECT_TRUE(listing_starts_with(light_listing, shell_and_board)) << light_listing;
    EXPECT_EQ(std::string::npos, light_listing.find("HV")) << light_listing;
}

TEST_P(Shell, ModeListsTheModesThatExist) {
    auto bench = boot();
    const std::string list = "available modes:\r\nhiz\tHigh Impedance (Z)\r\n"
                             "uart\tUniversal Asynchronous Receiver-Transmitter\r\n"
                             "i2c\tInter-Integrated Circuit\r\n"
                             "spi\tSerial Peripheral Interface\r\n"
                             "1-wire\t1-Wire\r\n"
                             "rs232\tRecommended Standard 232\r\n"
                             "rs485\tRecommended Standard 485/422\r\n" +
                             kPrompt;
    EXPECT_EQ(answer(enter(*bench, "mode\r")), list);
    EXPECT_EQ(answer(enter(*bench, "m\r")), list);
}

TEST_P(Shell, LookupIsExactAndSpacesOnlySeparate) {
    auto bench = boot();
    struct Case {
        std::string line;
        std::string answer;
    };
    const Case cases[] = {
        // The mode row is reached however many spaces separate the words,
        // and the argument runs from its first character to the end.
        // Re-entering HiZ draws its prompt once.
        {"m hiz\r", kPrompt},
        {"m   hiz\r", kPrompt},
        {"mode   nosuch\r", "unknown mode: nosuch\r\n" + kPrompt},
        {"mode nosuch extra\r", "unknown mode: nosuch extra\r\n" + kPrompt},
        {"mode hiz \r", "unknown mode: hiz \r\n" + kPrompt},
        {"MODE hiz\r", kNotRecognized + kPrompt},
        {"Mode hiz\r", kNotRecognized + kPrompt},
        {"mo hiz\r", kNotRecognized + kPrompt},
        {"m\thiz\r", kNotRecognized + kPrompt},
        {"   \r", kNotRecognized + kPrompt},
        {"\r", kPrompt},
    };
    for (const Case& c : cases) EXPECT_EQ(answer(enter(*bench, c.line)), c.answer) << "line: " << c.line;
}

TEST_P(Shell, CtrlDLeavesForHizAndKeepsTheHalfTypedLine) {
    auto bench = boot();
    enter(*bench, "mod");
    EXPECT_EQ(enter(*bench, "\x04"), "quit\r\n" + kPrompt + "mod");
    // The line is still there to finish.
    EXPECT_EQ(answer(enter(*bench, "e nosuch\r")), "unknown mode: nosuch\r\n" + kPrompt);
}

TEST_P(Shell, UpArrowRecallsALineToEditAndEnter) {
    auto bench = boot();
    enter(*bench, "mode nosuch\r");
    const std::string recalled = enter(*bench, "\x1b[A");
    EXPECT_EQ(recalled, kPrompt + "mode nosuch");
    EXPECT_EQ(answer(enter(*bench, "\x7fx\r")), "unknown mode: nosucx\r\n" + kPrompt);
}

TEST_P(Shell, ResetRestartsTheFirmwareAndForgetsTheHistory) {
    auto bench = boot();
    enter(*bench, "mode nosuch\r");
    bench->take_console();
    bench->type("reset\r");
    EXPECT_TRUE(bench->run_until_console("reset\r\n" + kBannerFull + "\r\x1b[KWR: " + kPrompt, seconds(2)))
        << bench->take_console();
    bench->run_until_quiet(scenario::kAnswered, seconds(2));
    EXPECT_EQ(bench->runner().reset_count(), 1u);
    EXPECT_EQ(enter(*bench, "\x1b[A"), kPrompt) << "nothing to recall after a reset";
}

// A text pasted into the terminal arrives back to back at the line's rate.
std::string pasted(Bench& bench, const std::string& text) {
    bench.take_console();
    bench.send_raw(text);
    bench.run_until_quiet(scenario::kAnswered, seconds(5));
    return bench.take_console();
}

// A name of `length` characters in which a lost or doubled one shows.
std::string numbered_name(size_t length) {
    std::string name;
    for (size_t i = 0; name.size() < length; ++i) name += std::to_string(i) + "-";
    return name.substr(0, length);
}

TEST_P(Shell, APastedLineOfTheEditorsLengthArrivesWhole) {
    // At 921600 baud a character lasts 781 core cycles: under the emulated
    // core's cycle model the echo on both links must fit in them.
    auto bench = boot();
    const std::string name = numbered_name(1023 - 5);
    const std::string shown = pasted(*bench, "mode " + name + "\r");
    // Typed at the end of the line, each character comes back as it is.
    EXPECT_EQ(shown, "mode " + name + "\r\nunknown mode: " + name + "\r\n" + kPrompt);
}

TEST_P(Shell, APasteOfLinesWithShortAnswersLosesNothing) {
    auto bench = boot();
    const std::string first = numbered_name(40), second = "x" + numbered_name(39);
    const std::string shown = pasted(*bench, "mode " + first + "\rmode " + second + "\r");
    EXPECT_EQ(shown, "mode " + first + "\r\nunknown mode: " + first + "\r\n" + kPrompt + "mode " + second +
                         "\r\nunknown mode: " + second + "\r\n" + kPrompt);
}

TEST_P(Shell, EachQuestionOfADialogueIsDrawnOnceOnEitherLinkTypedOrPasted) {
    // Each line's echo, then the prompt it leads to, drawn once: the
    // entered line never shows behind the new prompt.
    const std::string redraw = "\r\x1b[K";
    const std::string i2c_pull_ups =
        "1) open-drain, with embedded pull-up resistors (2kO)\r\n2) open-drain, with external pull-up resistors\r\n";
    const struct Dialogue {
        const char* keys;
        std::string shown;
    } dialogues[] = {
        {"m i2c\r\r\r\r", "m i2c\r\n" + redraw + "speed in kHz (1-400) [100]: \r\n" + redraw +
                               "address size in bits (7,10) [7]: \r\n" + i2c_pull_ups + redraw +
                               "drive mode (1,2) [1]: \r\nuse LV to set pull-up voltage\r\n" + redraw + "I2C: "},
        // A rejected answer asks again, once.
        {"m i2c\r0\r400\r10\r2\r", "m i2c\r\n" + redraw + "speed in kHz (1-400) [100]: 0\r\n" + redraw +
                                       "speed in kHz (1-400) [100]: 400\r\n" + redraw +
                                       "address size in bits (7,10) [7]: 10\r\n" + i2c_pull_ups + redraw +
                                       "drive mode (1,2) [1]: 2\r\n" + redraw + "I2C: "},
        {"m uart\r9600\r7\r\x04",
         "m uart\r\n" + redraw + "baud rate in bps (1200-2000000) [115200]: 9600\r\n" + redraw +
             "data bits (5-8) [8]: 7\r\n1) none\r\n2) even\r\n3) odd\r\n4) mark\r\n5) space\r\n" + redraw +
             "parity (1,2,3,4,5) [1]: quit\r\n" + kPrompt},
        {"m hiz\r", "m hiz\r\n" + kPrompt},
    };
    using Link = Bench::Options::Link;
    using Pacing = Bench::Options::Pacing;
    const struct Way {
        const char* name;
        Link link;
        Pacing pacing;
    } ways[] = {
        {"typed on USART1", Link::uart, Pacing::typed},
        {"typed over USB", Link::usb, Pacing::typed},
        {"pasted on USART1", Link::uart, Pacing::wire},
        {"pasted over USB", Link::usb, Pacing::wire},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        Bench::Options options;
        options.link = way.link;
        options.pacing = way.pacing;
        auto bench = Scenario::boot(options);
        bench->run_until_quiet(scenario::kAnswered, seconds(2));
        bench->take_console();
        for (const Dialogue& d : dialogues) EXPECT_EQ(enter(*bench, d.keys), d.shown) << "keys: " << d.keys;
    }
}

TEST_P(Shell, APasteOnEitherLinkArrivesWholeOnBothWhileTheUsbPortIsOpen) {
    using Link = Bench::Options::Link;
    const std::string name = numbered_name(1023 - 5);
    const std::string shown = "mode " + name + "\r\nunknown mode: " + name + "\r\n" + kPrompt;
    for (const Link link : {Link::uart, Link::usb}) {
        SCOPED_TRACE(link == Link::uart ? "pasted on USART1" : "pasted over USB");
        auto bench = boot_with_usb_open(link);
        UsbHost& host = *bench->usb_host();
        const size_t uart_from = bench->uart_console().size(), usb_from = host.received().size();
        bench->type("mode " + name + "\r");
        ASSERT_TRUE(bench->run_until_typed(seconds(1)));
        bench->run_until_quiet(scenario::kAnswered, seconds(5));
        EXPECT_EQ(bench->uart_console().substr(uart_from), shown);
        EXPECT_EQ(host.received().substr(usb_from), shown);
    }
}

TEST_P(Shell, PastesOnBothLinksAtOnceLoseNothingAndKeepEachLinksOrder) {
    auto bench = boot_with_usb_open(Bench::Options::Link::uart);
    UsbHost& host = *bench->usb_host();
    bench->type("mode ");
    ASSERT_TRUE(bench->run_until_typed(seconds(1)));
    bench->run_until_quiet(milliseconds(5), seconds(1));
    // Digits and dashes on USART1, their letters over USB: the line editor
    // gets both interleaved, and each link's share shows apart.
    const std::string uart_text = numbered_name(500);
    std::string usb_text = uart_text;
    for (char& c : usb_text) c = c == '-' ? '_' : static_cast<char>('a' + (c - '0'));
    bench->send_raw(uart_text);
    host.write(usb_text);
    ASSERT_TRUE(bench->run_until([&] { return !host.write_pending(); }, seconds(1)));
    bench->run_until_quiet(milliseconds(20), seconds(1));
    bench->take_console();
    bench->type("\r");
    ASSERT_TRUE(bench->run_until_typed(seconds(1)));
    bench->run_until_quiet(scenario::kAnswered, seconds(5));
    const std::string answer = bench->take_console();
    const std::string lead = "\r\nunknown mode: ";
    ASSERT_EQ(answer.rfind(lead, 0), 0u) << answer;
    const std::string line = answer.substr(lead.size(), answer.find('\r', lead.size()) - lead.size());
    std::string from_uart, from_usb;
    for (char c : line) ((c >= '0' && c <= '9') || c == '-' ? from_uart : from_usb) += c;
    EXPECT_EQ(from_uart, uart_text);
    EXPECT_EQ(from_usb, usb_text);
}

WIRROW_SCENARIO_ON_BOTH_BUILDS(Shell);

}  // namespace
