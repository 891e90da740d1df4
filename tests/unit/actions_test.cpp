// The action-string interpreter and the `action` command sequence built on it.

#include "lib/wirrow_global.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "global.h"

#include "console_sink.h"

namespace {

// Bound once to the sink's own text, so the size read at any moment tells how much has been
// printed so far.
std::string& output = console_sink::text();
// The front is the next key. Code that changes it must also update fw::user_input_available, which
// is true exactly while this is not empty.
std::string typed;  // what waits in the input queue

struct call_t {
    std::string action;
    uint32_t repetition;
    bool perform;
    size_t output_before = 0;  // how much had been printed when the call came
    // output_before is left out, so the expected tables can omit it. Only the test of the
    // announcement's timing looks at it.
    bool operator==(const call_t& o) const {
        return action == o.action && repetition == o.repetition && perform == o.perform;
    }
};
std::ostream& operator<<(std::ostream& os, const call_t& c) {
    return os << "{\"" << c.action << "\", " << c.repetition << (c.perform ? ", perform}" : ", check}");
}

std::vector<call_t> calls;
// Refused the way every mode refuses them: no action of any vocabulary
// starts with a separator or a colon. "stop" stands for any refused word.
std::string refused_word = "stop";
// Makes the handler accept the check pass and fail the perform pass, a combination that no action
// string can produce by itself.
bool refuse_when_performing = false;

// The argument the command under test works on, and its text beforehand.
const char* watched_argument = nullptr;
// A separate copy, because the argument's own buffer is cut up once the perform pass runs.
std::string watched_original;

// Stands in every test as the mode's handler. It records the call before judging it, so a refused
// action still appears as the last entry in calls: ":3" gives {":3", 1} together with a false
// result.
bool recording_handler(const char* action, uint32_t repetition, bool perform) {
    calls.push_back({action, repetition, perform, output.size()});
    // The comparison includes the terminating zero. If the check pass cut "0x12,r:2" in place, the
    // perform pass would find a string ending after "0x12" and never reach "r:2".
    if (!perform && watched_argument != nullptr) {
        // The check pass must leave the argument itself whole.
        EXPECT_EQ(std::memcmp(watched_argument, watched_original.c_str(), watched_original.size() + 1), 0);
    }
    if (action[0] == ' ' || action[0] == ',' || action[0] == ':' || action == refused_word) {
        return false;
    }
    return !(perform && refuse_when_performing);
}

int help_printed = 0;
void print_actions() { ++help_printed; }

class ActionsTest : public ::testing::Test {
protected:
    // The state is global and outlives each test, so everything a test may change is put back
    // here. refused_word is not, as no test changes it.
    void SetUp() override {
        console_sink::clear();
        typed.clear();
        fw::user_input_available = false;
        calls.clear();
        refuse_when_performing = false;
        // A command test points this at a local string that is gone when the test ends. Left set,
        // it would make the next check pass read freed memory.
        watched_argument = nullptr;
        watched_original.clear();
        help_printed = 0;
    }
};

}  // namespace

namespace fw {

// The input side of the firmware, defined here on top of typed, so that tests decide which keys
// are waiting.
volatile bool user_input_available = false;

char user_input_get() {
    // On the board this would wait for a key; nothing may ask when none is there.
    EXPECT_FALSE(typed.empty()) << "user_input_get with an empty queue";
    // EXPECT_FALSE records the failure but carries on, and front() of an empty string is
    // undefined, hence the early return.
    if (typed.empty()) {
        return 0;
    }
    const char c = typed.front();
    typed.erase(0, 1);
    user_input_available = !typed.empty();
    return c;
}

// Removes the first c wherever it stands and leaves the other keys in order: taking 'b' from "abc"
// leaves "ac". When c is absent, neither the queue nor the flag changes.
bool user_input_take(char c) {
    const size_t at = typed.find(c);
    if (at == std::string::npos) return false;
    typed.erase(at, 1);
    user_input_available = !typed.empty();
    return true;
}

}  // namespace fw

namespace {

// ---------------------------------------------------------------- interpreter

struct split_case_t {
    const char* actions;
    bool result;
    // Includes an action the handler refused, since that one was handed over too. An action
    // malformed in itself does not appear.
    std::vector<std::pair<std::string, uint32_t>> handed;  // in order
};
std::ostream& operator<<(std::ostream& os, const split_case_t& c) { return os << '<' << c.actions << '>'; }

// The bool is the perform flag: every string runs once as a check and once as a perform, and both
// must split alike.
class ActionsSplitTest : public ActionsTest,
                         public ::testing::WithParamInterface<std::tuple<split_case_t, bool>> {};

TEST_P(ActionsSplitTest, HandsOverEachAction) {
    const auto& [c, perform] = GetParam();
    // A writable copy, because the interpreter puts zeros into the string it is given.
    std::string text = c.actions;

    EXPECT_EQ(fw::wirrow_global_actions(text.data(), perform, recording_handler), c.result);

    std::vector<call_t> expected;
    for (const auto& [action, repetition] : c.handed) {
        expected.push_back({action, repetition, perform, 0});
    }
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(output, "") << "the interpreter prints nothing";
}

// A repetition above 2147483647 is held at that value, not refused. In "::3" the first colon is
// the action and the second opens the suffix, giving ":" three times; the false result comes from
// the handler refusing a leading colon. One trailing separator is accepted, but a second one in a
// row becomes the start of the next action.
const split_case_t split_cases[] = {
    {"", true, {}},
    {"r", true, {{"r", 1}}},
    // repetition suffix
    {"r:0", true, {{"r", 0}}},
    {"r:007", true, {{"r", 7}}},
    {"r:12", true, {{"r", 12}}},
    {"r:2147483647", true, {{"r", 2147483647U}}},
    {"r:2147483648", true, {{"r", 2147483647U}}},
    {"r:99999999999", true, {{"r", 2147483647U}}},
    {"u:10,m:5", true, {{"u", 10}, {"m", 5}}},
    // the first character is never a terminator
    {":3", false, {{":3", 1}}},
    {"::3", false, {{":", 3}}},
    // separators: exactly one space or comma
    {"0x12,0x34", true, {{"0x12", 1}, {"0x34", 1}}},
    {"0x12 0x34", true, {{"0x12", 1}, {"0x34", 1}}},
    {"0x12, 0x34", false, {{"0x12", 1}, {" 0x34", 1}}},
    {"0x12  0x34", false, {{"0x12", 1}, {" 0x34", 1}}},
    {"r,,r", false, {{"r", 1}, {",r", 1}}},
    {"0x12 ", true, {{"0x12", 1}}},
    {"0x12,", true, {{"0x12", 1}}},
    {"[ 0x50w 0x00 0x12 ]", true, {{"[", 1}, {"0x50w", 1}, {"0x00", 1}, {"0x12", 1}, {"]", 1}}},
    // quoted text is one action, quotes kept
    {"\"a b,c\"", true, {{"\"a b,c\"", 1}}},
    {"'a,b':2", true, {{"'a,b'", 2}}},
    {"\"hi\":3 r", true, {{"\"hi\"", 3}, {"r", 1}}},
    {"\"it's\"", true, {{"\"it's\"", 1}}},
    {"'x:1'", true, {{"'x:1'", 1}}},
    {"\"\"", true, {{"\"\"", 1}}},
    // quotes count only as an action's first character
    {"a\"b c\"", true, {{"a\"b", 1}, {"c\"", 1}}},
    // malformed: nothing of the faulty action reaches the handler
    {"\"abc", false, {}},
    {"'abc\"", false, {}},
    {"\"", false, {}},
    {"\"ab\"x", false, {}},
    {"\"ab\"x 0x1", false, {}},
    {"\"ab\":", false, {}},
    {"r:", false, {}},
    {"r:4x", false, {}},
    {"r:-1", false, {}},
    {"r:2:3", false, {}},
    {"r: 5", false, {}},
    // actions before the fault have been handed over, none after it
    {"0x12 0x34 \"abc", false, {{"0x12", 1}, {"0x34", 1}}},
    {"0x1 r:4x 0x2", false, {{"0x1", 1}}},
    {"a stop c", false, {{"a", 1}, {"stop", 1}}},
};

INSTANTIATE_TEST_SUITE_P(Strings, ActionsSplitTest,
                         ::testing::Combine(::testing::ValuesIn(split_cases), ::testing::Bool()));

TEST_F(ActionsTest, CutsTheStringInPlace) {
    char text[] = "r:3,0x1 'a b' x";
    ASSERT_TRUE(fw::wirrow_global_actions(text, false, recording_handler));
    // The literal is split after each \0 because a digit directly behind it would join the octal
    // escape: "\03" is one character, not a zero and a '3'.
    const char expected[] = "r\0" "3\0" "0x1\0" "'a b'\0" "x";
    // The explicit lengths keep the comparison going past the embedded zeros. Both arrays have 16
    // bytes, as each separator or colon is overwritten by one zero.
    EXPECT_EQ(std::string(text, sizeof(text)), std::string(expected, sizeof(expected)));
}

// ---------------------------------------------------------------- action command

struct command_case_t {
    const char* argument;
    bool until_key;
    const char* typed;  // waiting in the input queue when the run ends
    const char* printed;
    // Both passes in order: the check calls for the whole argument first, then the perform calls.
    std::vector<call_t> calls;
    const char* typed_after;
};
std::ostream& operator<<(std::ostream& os, const command_case_t& c) {
    return os << '<' << c.argument << (c.until_key ? "> until key" : ">");
}

class ActionCommandTest : public ActionsTest, public ::testing::WithParamInterface<command_case_t> {};

TEST_P(ActionCommandTest, ChecksAllThenPerforms) {
    const command_case_t& c = GetParam();
    std::string argument = c.argument;
    // Points into the same buffer that the command receives below, so argument must not be
    // reassigned in between.
    watched_argument = argument.c_str();
    watched_original = argument;
    typed = c.typed;
    fw::user_input_available = !typed.empty();

    fw::wirrow_global_action_command(argument.data(), recording_handler, print_actions, c.until_key);

    EXPECT_EQ(output, c.printed);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(typed, c.typed_after);
    // The list of actions belongs to an empty argument only; a malformed one gets its message and
    // no help.
    EXPECT_EQ(help_printed, 0);
}

const char press[] = "press any key to exit\r\n";
const char malformed[] = "malformed action(s)\r\n";

// With until_key and an empty queue the command still returns after a single perform pass. A
// malformed argument prints its message alone, without the key announcement, even when until_key
// is set.
const command_case_t command_cases[] = {
    {"0x12,r:2", false, "", "",
     {{"0x12", 1, false}, {"r", 2, false}, {"0x12", 1, true}, {"r", 2, true}}, ""},
    // the key that stopped the run is taken out of the queue, one only
    {"0x12", true, "kx", press, {{"0x12", 1, false}, {"0x12", 1, true}}, "x"},
    {"0x12", true, "", press, {{"0x12", 1, false}, {"0x12", 1, true}}, ""},
    // without until_key a typed character stays
    {"0x12", false, "k", "", {{"0x12", 1, false}, {"0x12", 1, true}}, "k"},
    // malformed: checked only, nothing performed, no key taken
    {"0x12, 0x34", false, "", malformed, {{"0x12", 1, false}, {" 0x34", 1, false}}, ""},
    {"0x12 0x34 \"abc", true, "k", malformed, {{"0x12", 1, false}, {"0x34", 1, false}}, "k"},
    {"stop 0x12", false, "", malformed, {{"stop", 1, false}}, ""},
    {"r:", false, "", malformed, {}, ""},
};

INSTANTIATE_TEST_SUITE_P(Arguments, ActionCommandTest, ::testing::ValuesIn(command_cases));

TEST_F(ActionsTest, CommandAnnouncesTheKeyBeforePerforming) {
    char argument[] = "r r";
    fw::wirrow_global_action_command(argument, recording_handler, print_actions, true);
    // ASSERT, as the lines below index into calls. "r r" gives two check calls, 0 and 1, then two
    // perform calls, 2 and 3.
    ASSERT_EQ(calls.size(), 4U);
    EXPECT_EQ(calls[1].output_before, 0U) << "announced before the check was done";
    EXPECT_EQ(calls[2].output_before, std::strlen(press));
}

// The zeros left in the argument show that the perform pass worked on the caller's buffer and not
// on a copy.
TEST_F(ActionsTest, CommandPerformsOnTheArgumentItself) {
    char argument[] = "r:2 0x1";
    fw::wirrow_global_action_command(argument, recording_handler, print_actions, false);
    const char cut[] = "r\0" "2\0" "0x1";
    EXPECT_EQ(std::string(argument, sizeof(argument)), std::string(cut, sizeof(cut)));
}

// The perform pass stops at the refused "r", so "0x1" is checked but not performed. No malformed
// message follows, and the waiting key is still taken out.
TEST_F(ActionsTest, CommandIgnoresAFailedPerformPass) {
    refuse_when_performing = true;
    typed = "k";
    fw::user_input_available = true;
    char argument[] = "r 0x1";
    fw::wirrow_global_action_command(argument, recording_handler, print_actions, true);
    EXPECT_EQ(output, press);
    const std::vector<call_t> expected = {{"r", 1, false}, {"0x1", 1, false}, {"r", 1, true}};
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(typed, "");
}

// A null pointer and an empty string are treated alike: help once each, no handler call and,
// despite until_key, no announcement.
TEST_F(ActionsTest, CommandWithoutArgumentPrintsTheActions) {
    char empty[] = "";
    fw::wirrow_global_action_command(nullptr, recording_handler, print_actions, true);
    fw::wirrow_global_action_command(empty, recording_handler, print_actions, true);
    EXPECT_EQ(help_printed, 2);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(output, "");
}

}  // namespace

namespace {

using namespace fw;

// The lexical forms every mode's handler shares.
TEST(ActionForms, ParseTheSharedForms) {
    struct Row {
        const char* action;
        wirrow_global_action_kind_t kind;
        uint32_t value;       // for values
        const char* text;     // for text: what lies between the quotes
    };
    constexpr auto V = WIRROW_GLOBAL_ACTION_VALUE;
    constexpr auto T = WIRROW_GLOBAL_ACTION_TEXT;
    constexpr auto X = WIRROW_GLOBAL_ACTION_OTHER;
    // Values are held at 2147483647 as repetitions are: "xFFFFFFFFF" has 36 bits and ends there.
    // Prefixes are lower case and need at least one digit, so "x", "0x" and "X1" are no values.
    // Leading zeros do not mean octal. A text must close with the quote that opened it.
    const Row rows[] = {
        {"0", V, 0, nullptr},
        {"00", V, 0, nullptr},
        {"007", V, 7, nullptr},
        {"0x1F", V, 0x1F, nullptr},
        {"x1f", V, 0x1F, nullptr},
        {"0b101", V, 5, nullptr},
        {"b101", V, 5, nullptr},
        {"321", V, 321, nullptr},
        {"99999999999", V, 2147483647, nullptr},
        {"xFFFFFFFFF", V, 2147483647, nullptr},
        {"0a", X, 0, nullptr},
        {"0x", X, 0, nullptr},
        {"x", X, 0, nullptr},
        {"b", X, 0, nullptr},
        {"b102", X, 0, nullptr},
        {"12a", X, 0, nullptr},
        {"X1", X, 0, nullptr},
        {"\"hi\"", T, 0, "hi"},
        {"'a b'", T, 0, "a b"},
        {"''", T, 0, ""},
        {"\"a'", X, 0, nullptr},
        {"\"", X, 0, nullptr},
        {"r", WIRROW_GLOBAL_ACTION_READ, 0, nullptr},
        {"u", WIRROW_GLOBAL_ACTION_WAIT_US, 0, nullptr},
        {"m", WIRROW_GLOBAL_ACTION_WAIT_MS, 0, nullptr},
        {"rr", X, 0, nullptr},
        {"[", X, 0, nullptr},
        {":3", X, 0, nullptr},
        {" 0x12", X, 0, nullptr},
    };
    for (const Row& row : rows) {
        const wirrow_global_action_t parsed = wirrow_global_action_parse(row.action);
        EXPECT_EQ(parsed.kind, row.kind) << row.action;
        // The value is compared for value rows only; the 0 in the other rows is filler and
        // promises nothing.
        if (row.kind == V) EXPECT_EQ(parsed.value, row.value) << row.action;
        // Built from pointer and length because the text lies inside the action, with the closing
        // quote right after it: for 'a b' the length is 3.
        if (row.kind == T) EXPECT_EQ(std::string(parsed.text, parsed.length), row.text) << row.action;
    }
}

}  // namespace
