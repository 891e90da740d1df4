// The line editor fed key by key, checked by what reaches the line consumer,
// what the terminal shows (the last redraw of the prompt line) and the exact
// bytes sent to the terminal.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib/print.h"
#include "lib/terminal.h"

#include "console_sink.h"

namespace {

std::string& output = console_sink::text();
std::vector<std::string> lines;
std::function<void(char*)> on_line;
// terminal_prefix points here, so a test changes the prompt just by writing into this array; a new
// text must fit in 32 bytes with its terminator.
char prefix[32];

void record_line(char* line)
{
    // Copies the text first, so the record stands whatever on_line does from inside the consumer.
    lines.emplace_back(line);
    if (on_line) {
        on_line(line);
    }
}

const std::string UP = "\x1b[A";
const std::string DOWN = "\x1b[B";
const std::string RIGHT = "\x1b[C";
const std::string LEFT = "\x1b[D";
const std::string INS = "\x1b[2~";
const std::string DEL = "\x1b[3~";
const std::string PGUP = "\x1b[5~";
const std::string PGDN = "\x1b[6~";
const std::string HOME = "\x1b[7~";
const std::string END = "\x1b[8~";
// Carriage return and erase to the end of the line: the start of each redraw, which displayed()
// searches for.
const std::string REDRAW = "\r\x1b[K";

}  // namespace

namespace {

void type(const std::string& keys)
{
    // Goes by the string's length, so a zero byte inside `keys` is sent too; the "0 only redraws"
    // case needs that.
    for (char c : keys) {
        fw::terminal_send(c);
    }
}

struct shown_t {
    std::string text;
    size_t column;
};

// The prompt line as the terminal shows it: the last redraw and whatever
// was echoed after it, played on a terminal that knows carriage return,
// erase to end of line and cursor left, and shows every other byte in one
// cell.
shown_t displayed()
{
    // The last redraw wiped what stood on the line before, so the model can start there with an
    // empty row.
    const size_t redraw = output.rfind(REDRAW);
    if (redraw == std::string::npos) {
        ADD_FAILURE() << "nothing drawn";
        return {};
    }
    std::string row;
    size_t column = 0;
    for (size_t i = redraw; i < output.size(); i++) {
        const char c = output[i];
        if (c == '\r') {
            column = 0;
        } else if (c == '\x1b') {
            EXPECT_LT(i + 1, output.size());
            EXPECT_EQ(output[i + 1], '[') << "only CSI sequences on the prompt line";
            size_t end = i + 2;
            // Bytes from 0x20 to 0x3F are collected as parameters, and the first one outside that
            // range is the final byte: "\x1b[12D" gives the parameters "12" and the final byte D.
            while (end < output.size() && output[end] >= 0x20 && output[end] <= 0x3F) {
                end++;
            }
            if (end == output.size()) {
                ADD_FAILURE() << "unfinished sequence";
                break;
            }
            const std::string parameters = output.substr(i + 2, end - i - 2);
            if (output[end] == 'K' && parameters.empty()) {
                // Erasing from a position behind the end of the string would throw; with min it
                // erases nothing there.
                row.erase(std::min(column, row.size()));
            } else if (output[end] == 'D') {
                const size_t n = parameters.empty() ? 1 : std::stoul(parameters);
                column = n > column ? 0 : column - n;
            } else {
                ADD_FAILURE() << "unexpected sequence " << output.substr(i + 1, end - i);
            }
            // Leaves i on the final byte, and the loop's own step moves past it.
            i = end;
        } else {
            EXPECT_NE(c, '\n') << "a line feed after the last redraw";
            if (column < row.size()) {
                row[column] = c;
            } else {
                row.append(column - row.size(), ' ');
                row.push_back(c);
            }
            column++;
        }
    }
    // Built from terminal_prefix at each call, so it follows a test that changes the prompt; a
    // null prefix leaves ": ".
    const std::string prompt = std::string(fw::terminal_prefix ? fw::terminal_prefix : "") + ": ";
    // A column inside the prompt would make the unsigned subtraction below wrap, so it counts as a
    // failure too.
    if (row.compare(0, prompt.size(), prompt) != 0 || column < prompt.size()) {
        ADD_FAILURE() << "no prompt in front of the line: " << row;
        return {};
    }
    return {row.substr(prompt.size()), column - prompt.size()};
}

// All lines of the buffer, oldest first, ending with the last line, read by
// browsing (which changes nothing). Two equal neighbours end the walk early,
// so cases are written without them.
std::vector<std::string> history()
{
    std::vector<std::string> result;
    // Starts at the oldest line and steps down. On the last line Down changes nothing, so the same
    // text twice marks the end; the 64 steps only bound the walk. The browsing moves the shown
    // line and adds to `output`, so callers check those first.
    type(PGUP);
    result.push_back(displayed().text);
    for (int i = 0; i < 64; i++) {
        type(DOWN);
        const std::string text = displayed().text;
        if (text == result.back()) {
            break;
        }
        result.push_back(text);
    }
    return result;
}

// A fresh editor in insert mode, with the prompt "WR" and the recording
// consumer. The insert mode and the last line end outlive terminal_setup, so
// both are brought to a known state by a probe line ended with CR LF.
void reset()
{
    std::strcpy(prefix, "WR");
    fw::terminal_prefix = prefix;
    fw::terminal_process = record_line;
    on_line = nullptr;
    fw::terminal_setup();
    lines.clear();
    // Insert mode turns these keys into "cab", overwrite mode into "cb". Ending with CR LF makes
    // LF the last line end, so an LF at the start of a case is not taken for the rest of a CR LF
    // pair.
    type("ab" + HOME + "c\r\n");
    if (lines.empty()) {
        ADD_FAILURE() << "probe line not delivered";
    } else if (lines.back() == "cb") {
        type(INS);
    }
    lines.clear();
    // Cleared before the second setup, which drops the probe line from the buffer and draws the
    // prompt. displayed() needs that redraw in the output even when the keys of a case are only
    // echoed.
    output.clear();
    // The terminal shows the prompt drawn here.
    fw::terminal_setup();
}

class TerminalTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
};

struct edit_case_t {
    const char* name;
    std::string keys;
    std::vector<std::string> lines;
    std::string text;
    size_t column;
};

TEST_F(TerminalTest, EditingKeys)
{
    // The count -1 is taken as 65535, so the cursor goes to the start and x lands in front. Six
    // parameter bytes still count: 000002 moves two to the left and gives "abcdxef", while with
    // seven the sequence is dropped and x goes to the end. An LF is ignored when the last line end
    // was a CR, even with text typed since. Literals such as "\x1b" "ab" are split because the
    // hexadecimal escape would otherwise take in the a and b as digits.
    const std::vector<edit_case_t> cases = {
        {"text is inserted", "abc", {}, "abc", 3},
        {"CR ends a line", "abc\r", {"abc"}, "", 0},
        {"LF ends a line", "abc\n", {"abc"}, "", 0},
        {"CR LF is one line end", "abc\r\n", {"abc"}, "", 0},
        {"LF after CR is ignored with text between", "a\rb\n", {"a"}, "b", 1},
        {"LF then CR are two line ends", "a\n\r", {"a", ""}, "", 0},
        {"CR CR are two line ends", "a\r\r", {"a", ""}, "", 0},
        {"Enter in mid-line delivers the whole line", "abc" + LEFT + LEFT + "\r", {"abc"}, "", 0},
        {"left", "abc" + LEFT + "x", {}, "abxc", 3},
        {"left with a count", "abc\x1b[2Dx", {}, "axbc", 2},
        {"left stops at the start", "abc\x1b[9Dx", {}, "xabc", 1},
        {"right", "abc\x1b[3D" + RIGHT + "x", {}, "axbc", 2},
        {"right stops at the end", "ab" + LEFT + "\x1b[5Cx", {}, "abx", 3},
        {"count 0 does nothing", "abc\x1b[2D\x1b[0C\x1b[0Dx", {}, "axbc", 2},
        {"count stops at the first non-digit", "abc\x1b[1;5Dx", {}, "abxc", 3},
        {"count taken modulo 65536", "abc\x1b[-1Dx", {}, "xabc", 1},
        {"count after leading spaces", "abc\x1b[ 2Dx", {}, "axbc", 2},
        {"six parameter bytes are read", "abcdef\x1b[000002Dx", {}, "abcdxef", 5},
        {"seven parameter bytes void the sequence", "abcdef\x1b[0000002Dx", {}, "abcdefx", 7},
        {"an over-long sequence is read to its end and ignored", "abcdef\x1b[123456789012Dx", {}, "abcdefx", 7},
        {"Home and End", "abc" + HOME + "x" + END + "y", {}, "xabcy", 5},
        {"Home and End as xterm sends them", "abc\x1b[Hx\x1b[Fy", {}, "xabcy", 5},
        {"Home and End as the VT220 and PuTTY send them", "abc\x1b[1~x\x1b[4~y", {}, "xabcy", 5},
        {"keys without effect", "abc" + LEFT + "\x1b[9~\x1b[1;5H\x1b[2F\x1bOH\x1b[0~x", {}, "abxc", 3},
        {"tilde keys need exactly one parameter byte", "ab" + LEFT + "\x1b[08~\x1b[22~x", {}, "axb", 2},
        {"ESC and a letter from 0x60 insert the letter", "\x1b" "ab", {}, "ab", 2},
        {"ESC and a parameter byte insert the byte", "a\x1b(", {}, "a(", 2},
        {"ESC ESC restarts the sequence", "ab\x1b\x1b[Dx", {}, "axb", 2},
        {"a control character ends a sequence and acts", "ab\x1b[\rD", {"ab"}, "D", 1},
        {"a byte from 0x80 ends a sequence and is text", "a\x1b[1\xe9", {}, "a\xe9", 2},
        {"0x7F as a final byte ends a sequence unread", "ab\x1b[\x7f", {}, "ab", 2},
        {"backspace at the end", "abc\x7f", {}, "ab", 2},
        {"backspace in mid-line", "abc" + LEFT + "\x7f", {}, "ac", 1},
        {"backspace at the start", "abc" + HOME + "\x7f", {}, "abc", 0},
        {"delete under the cursor", "abc" + HOME + DEL, {}, "bc", 0},
        {"delete at the end", "abc" + DEL, {}, "abc", 3},
        {"Ctrl-H and tab are text", "a\x08" "b\tc", {}, "a\x08" "b\tc", 5},
        {"overwrite", INS + "abc" + HOME + "xy", {}, "xyc", 2},
        {"overwrite extends at the end", INS + "ab" + LEFT + "xyz", {}, "axyz", 4},
        {"Insert twice is insert again", INS + INS + "ab" + HOME + "c", {}, "cab", 1},
        {"Ctrl-C abandons the line", "abc\x03", {}, "", 0},
        {"cursor keys on an empty line", LEFT + RIGHT + HOME + END + DEL + "\x7f", {}, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Some cases leave overwrite mode on or text in the buffer, so each one starts from a
        // fresh editor.
        reset();
        type(c.keys);
        EXPECT_EQ(lines, c.lines);
        const shown_t shown = displayed();
        EXPECT_EQ(shown.text, c.text);
        EXPECT_EQ(shown.column, c.column);
    }
}

struct history_case_t {
    const char* name;
    std::string keys;
    std::vector<std::string> lines;
    std::string text;
    size_t column;
    std::vector<std::string> history;
};

TEST_F(TerminalTest, History)
{
    // Editing a recalled line first puts a copy at the end, and the former last line stays behind
    // it. With "abcdef" entered and "12345" typed, three to the left puts the cursor in column 2;
    // Up keeps the column, Z makes "abZcdef", and the buffer ends as "abcdef", "12345", "abZcdef"
    // and a new empty line. An empty last line stays behind too, hence the "" in the middle of
    // some rows. Enter on an empty last line delivers "" but adds nothing to the buffer.
    const std::vector<history_case_t> cases = {
        {"up shows the previous line, cursor at its end", "one\rtwo\r" + UP, {"one", "two"}, "two", 3,
         {"one", "two", ""}},
        {"up twice", "one\rtwo\r" + UP + UP, {"one", "two"}, "one", 3, {"one", "two", ""}},
        {"up with a count beyond the oldest", "one\rtwo\r\x1b[3A", {"one", "two"}, "one", 3, {"one", "two", ""}},
        {"up with count 1;5", "one\rtwo\r\x1b[1;5A", {"one", "two"}, "two", 3, {"one", "two", ""}},
        {"up on the oldest line stays", "one\r" + UP + UP + UP, {"one"}, "one", 3, {"one", ""}},
        {"down on the last line stays", "one\r" + DOWN, {"one"}, "", 0, {"one", ""}},
        {"down with a count", "a\rb\rc\r" + PGUP + "\x1b[2B", {"a", "b", "c"}, "c", 1, {"a", "b", "c", ""}},
        {"Page Up shows the oldest", "a\rb\rc\r" + PGUP, {"a", "b", "c"}, "a", 1, {"a", "b", "c", ""}},
        {"Page Down shows the last", "a\rb\rc\rx" + PGUP + PGDN, {"a", "b", "c"}, "x", 1, {"a", "b", "c", "x"}},
        {"ESC O A is not up", "one\r\x1bOA\x1bO5A", {"one"}, "", 0, {"one", ""}},
        {"the column is kept", "abcdef\r12345\x1b[3D" + UP, {"abcdef"}, "abcdef", 2, {"abcdef", "12345"}},
        {"the column is cut back", "ab\r12345" + LEFT + UP, {"ab"}, "ab", 2, {"ab", "12345"}},
        {"a cursor at the end goes to the end", "abcdef\rxy" + UP, {"abcdef"}, "abcdef", 6, {"abcdef", "xy"}},
        {"editing a recalled line edits a copy", "abcdef\r12345\x1b[3D" + UP + "Z\r", {"abcdef", "abZcdef"}, "", 0,
         {"abcdef", "12345", "abZcdef", ""}},
        {"a recalled and changed line", "abc\r" + UP + "\x7f" + "d\r", {"abc", "abd"}, "", 0,
         {"abc", "", "abd", ""}},
        {"Enter on a recalled line", "abc\r" + UP + "\r", {"abc", "abc"}, "", 0, {"abc", "", "abc", ""}},
        {"Delete on a recalled line edits a copy", "abc\r" + UP + HOME + DEL + "\r", {"abc", "bc"}, "", 0,
         {"abc", "", "bc", ""}},
        {"browsing copies nothing", "one\r" + UP + LEFT + HOME + INS + INS + DOWN, {"one"}, "", 0, {"one", ""}},
        {"Ctrl-C keeps the abandoned line", "abc\x03" + UP, {}, "abc", 3, {"abc", ""}},
        {"Ctrl-C on an empty line adds nothing", "one\r\x03" + UP, {"one"}, "one", 3, {"one", ""}},
        {"Ctrl-C while browsing returns to the last line", "one\rtwo" + UP + "\x03", {"one"}, "", 0,
         {"one", "two", ""}},
        {"Ctrl-C while browsing over an empty last line", "one\r" + UP + "\x03", {"one"}, "", 0, {"one", ""}},
        {"empty lines leave the buffer unchanged", "one\r\r\r" + UP, {"one", "", ""}, "one", 3, {"one", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        type(c.keys);
        EXPECT_EQ(lines, c.lines);
        const shown_t shown = displayed();
        EXPECT_EQ(shown.text, c.text);
        EXPECT_EQ(shown.column, c.column);
        // Comes last because history() browses and so changes what displayed() would return.
        EXPECT_EQ(history(), c.history);
    }
}

struct output_case_t {
    const char* name;
    std::string keys;
    std::string output;
};

TEST_F(TerminalTest, TerminalOutput)
{
    // 1023 characters and the terminator fill the 1024-byte buffer, so the b is dropped and
    // answered with a redraw instead of an echo. After a redraw the cursor is moved back by the
    // number of characters behind it, 12 after Home in a line of 12, and no such sequence is sent
    // when it stands at the end.
    const std::vector<output_case_t> cases = {
        {"a character typed at the end is echoed alone", "ab", "ab"},
        {"the cursor is moved back over the text after it", "abcdefghijkl" + HOME,
         "abcdefghijkl" + REDRAW + "WR: abcdefghijkl\x1b[12D"},
        {"a character typed inside the line redraws it", "ab" + LEFT + "x", "ab" + REDRAW + "WR: ab\x1b[1D" + REDRAW +
                                                                              "WR: axb\x1b[1D"},
        {"overwriting inside the line redraws it", INS + "ab" + LEFT + "x" + INS,
         REDRAW + "WR: ab" + REDRAW + "WR: ab\x1b[1D" + REDRAW + "WR: ax" + REDRAW + "WR: ax"},
        {"overwriting at the end is echoed alone", INS + "ab" + INS, REDRAW + "WR: ab" + REDRAW + "WR: ab"},
        {"a control character redraws", "a\t", "a" + REDRAW + "WR: a\t"},
        {"a dropped character redraws", std::string(1023, 'a') + "b",
         std::string(1023, 'a') + REDRAW + "WR: " + std::string(1023, 'a')},
        {"an edited history line shows its copy", "x\r" + UP + "y",
         "x\r\n" + REDRAW + "WR: " + REDRAW + "WR: x" + "y"},
        {"an unfinished sequence draws nothing", "\x1b[12", ""},
        {"a finished sequence redraws", "\x1b[12D", REDRAW + "WR: "},
        {"Enter", "x\r", "x\r\n" + REDRAW + "WR: "},
        {"the LF of CR LF only redraws", "\r\n", "\r\n" + REDRAW + "WR: " + REDRAW + "WR: "},
        {"Ctrl-C", "ab\x03", "ab\r\n" + REDRAW + "WR: "},
        {"0 only redraws", std::string("ab") + LEFT + '\0', "ab" + REDRAW + "WR: ab\x1b[1D" + REDRAW + "WR: ab\x1b[1D"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        // reset() leaves the drawn prompt in the output, and only the bytes caused by the keys are
        // to be compared.
        output.clear();
        type(c.keys);
        EXPECT_EQ(output, c.output);
    }
}

TEST_F(TerminalTest, PrefixIsReadAtEveryRedraw)
{
    type("ab");
    std::strcpy(prefix, "100%s");
    output.clear();
    fw::terminal_send(0);
    // The %s comes out as it stands, so the prefix is not used as a format string.
    EXPECT_EQ(output, REDRAW + "100%s: ab");

    fw::terminal_prefix = nullptr;
    output.clear();
    fw::terminal_send(0);
    EXPECT_EQ(output, REDRAW + ": ab");
}

TEST_F(TerminalTest, SetupStartsEmptyAndDraws)
{
    type("one\rtwo");
    output.clear();
    fw::terminal_setup();
    EXPECT_EQ(output, REDRAW + "WR: ");
    EXPECT_EQ(history(), std::vector<std::string>{""});
}

TEST_F(TerminalTest, ConsumerRedrawsOnceAfterItReturns)
{
    // As a mode switch does: a new prompt, then a redraw, from inside the
    // consumer. The prompt is drawn once, after the consumer, with the fresh
    // line: drawn from inside it would show the entered line behind the new
    // prompt first.
    std::string seen;
    on_line = [&seen](char* line) {
        seen = line;
        fw::printf("partial");
        std::strcpy(prefix, "next");
        output.clear();
        fw::terminal_send(0);
        // Anything else sent from inside is ignored too.
        fw::terminal_send('z');
        fw::terminal_send('\r');
        fw::terminal_send('\x1b');
        EXPECT_STREQ(line, "abc");
        EXPECT_EQ(output, "");
    };
    type("abc\r");
    EXPECT_EQ(seen, "abc");
    EXPECT_EQ(lines, std::vector<std::string>{"abc"});
    EXPECT_EQ(output, REDRAW + "next: ");
    on_line = nullptr;
    type("[D");  // the ESC sent from inside started no sequence
    EXPECT_EQ(displayed().text, "[D");
    EXPECT_EQ(history(), (std::vector<std::string>{"abc", "[D"}));
}

TEST_F(TerminalTest, ConsumerOutputWithoutLineFeedIsWiped)
{
    on_line = [](char*) { fw::printf("partial"); };
    output.clear();
    type("abc\r");
    // The redraw starts with carriage return and erase, so on a terminal "partial" vanishes,
    // though its bytes stay in `output`. A consumer has to end its output with a line feed to keep
    // it visible.
    EXPECT_EQ(output, "abc\r\npartial" + REDRAW + "WR: ");
}

TEST_F(TerminalTest, LinesAreKeptWithoutConsumer)
{
    fw::terminal_process = nullptr;
    type("abc\r");
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(history(), (std::vector<std::string>{"abc", ""}));
}

// The buffer holds 1024 bytes: every line with its terminator.
class TerminalFullTest : public TerminalTest {
protected:
    static std::string run(char c, size_t n) { return std::string(n, c); }
};

TEST_F(TerminalFullTest, LineFillingTheBuffer)
{
    const std::string full = run('a', 1023);
    type(full);
    EXPECT_EQ(displayed().text, full);
    type("b");  // insert: no room and nothing older
    EXPECT_EQ(displayed().text, full);
    type(INS + "b");  // overwrite at the end: no room either
    EXPECT_EQ(displayed().text, full);
    type(HOME + "b" + INS);  // overwrite inside the line still works
    EXPECT_EQ(displayed().text, "b" + run('a', 1022));
    EXPECT_EQ(displayed().column, 1u);

    // The next empty line would need a terminator at index 1024, and there is no older line to
    // give up, so the delivered line itself goes.
    type("\r");
    EXPECT_EQ(lines, std::vector<std::string>{"b" + run('a', 1022)});
    // The buffer starts over with one empty line.
    EXPECT_EQ(displayed().text, "");
    type(UP);
    EXPECT_EQ(displayed().text, "");
    type("z\r");
    EXPECT_EQ(history(), (std::vector<std::string>{"z", ""}));
}

TEST_F(TerminalFullTest, TypingGivesUpTheOldestLine)
{
    // With its terminator a takes 501 bytes, b another 501 and c 22, which makes 1024.
    const std::string a = run('a', 500), b = run('b', 500), c = run('c', 21);
    type(a + "\r" + b + "\r" + c);  // the last line's terminator is at index 1023
    EXPECT_EQ(history(), (std::vector<std::string>{a, b, c}));
    // One more byte is needed, and lines are given up whole, so all 501 bytes of a go.
    type("d");
    EXPECT_EQ(history(), (std::vector<std::string>{b, c + "d"}));
}

TEST_F(TerminalFullTest, OverwriteAtTheEndGivesUpTheOldestLine)
{
    const std::string a = run('a', 500), x = run('x', 522);
    // 501 bytes for a and 523 for x fill the buffer. The y then needs a new byte although
    // overwrite mode is on, since at the end there is no character to replace.
    type(a + "\r" + INS + x);
    EXPECT_EQ(history(), (std::vector<std::string>{a, x}));
    type("y");
    EXPECT_EQ(history(), (std::vector<std::string>{x + "y"}));
    type(INS);
}

TEST_F(TerminalFullTest, EnterOnAFullBufferGivesUpTheOldestLine)
{
    const std::string a = run('a', 500), x = run('x', 522);
    // The buffer is full after x, and Enter needs one more byte for the terminator of the new
    // empty line, so a goes from the history although it was delivered before.
    type(a + "\r" + x + "\r");
    EXPECT_EQ(lines, (std::vector<std::string>{a, x}));
    EXPECT_EQ(history(), (std::vector<std::string>{x, ""}));
}

TEST_F(TerminalFullTest, CopyGivesUpOlderLines)
{
    const std::string a = run('a', 400), b = run('b', 400);
    // Two lines of 401 bytes and the empty one take 803; a copy of b needs 401 more, 1204 in all.
    // Giving up a brings that back to 803, so b, the source of the copy, can stay.
    type(a + "\r" + b + "\r" + UP + "Z\r");
    EXPECT_EQ(lines, (std::vector<std::string>{a, b, b + "Z"}));
    EXPECT_EQ(history(), (std::vector<std::string>{b, "", b + "Z", ""}));
}

TEST_F(TerminalFullTest, CopyNeedsRoomForTheLineAndItsTerminator)
{
    // The browsed line b goes behind the empty last line; its terminator
    // then lands on index 1023 (420) or would land on 1024 (421).
    const std::string b = run('b', 300);
    // With 420 the bytes are 421 + 301 + 1 + 301 = 1024; with 421 there is one too many and a is
    // given up. The copy needs room for all 300 characters, although Delete then takes one away.
    for (size_t older : {420u, 421u}) {
        SCOPED_TRACE(older);
        reset();
        const std::string a = run('a', older);
        type(a + "\r" + b + "\r" + UP + HOME + DEL);
        EXPECT_EQ(displayed().text, b.substr(1));
        const std::vector<std::string> kept =
            older == 420 ? std::vector<std::string>{a, b, "", b.substr(1)} : std::vector<std::string>{b, "", b.substr(1)};
        EXPECT_EQ(history(), kept);
    }
}

TEST_F(TerminalFullTest, OldestLineWithoutRoomForACopyMovesToTheEnd)
{
    const std::string a = run('a', 600), b = run('b', 400);
    // 601 + 401 + 1 bytes leave 21 free, too few for a copy of a. The oldest line, which would
    // have to make room, is a itself, so it is moved to the end and no longer appears in front of
    // b.
    type(a + "\r" + b + "\r" + PGUP + HOME + "Z");
    EXPECT_EQ(displayed().text, "Z" + a);
    EXPECT_EQ(displayed().column, 1u);
    type("\r");
    EXPECT_EQ(lines.back(), "Z" + a);
    EXPECT_EQ(history(), (std::vector<std::string>{b, "", "Z" + a, ""}));
}

TEST_F(TerminalFullTest, MovedLineThenGivesUpOlderLines)
{
    // After the move the buffer is still full, so the insert gives up the
    // line that came second before.
    const std::string a = run('a', 600), b = run('b', 421);
    // 601 + 422 + 1 bytes fill the buffer, and moving a frees nothing. Z needs one byte more, so
    // b, by then the oldest, goes. The cursor stood at the end of the empty last line, so Page Up
    // puts it at the end of a and Z is appended.
    type(a + "\r" + b + "\r" + PGUP + "Z\r");
    EXPECT_EQ(lines, (std::vector<std::string>{a, b, a + "Z"}));
    EXPECT_EQ(history(), (std::vector<std::string>{"", a + "Z", ""}));
}

}  // namespace
