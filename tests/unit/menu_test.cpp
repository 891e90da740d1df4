// Command lookup and help listing of the command-table engine.

#include "lib/menu.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <variant>

#include "console_sink.h"

namespace {

std::string& output = console_sink::text();

// The line copies the engine allocates: whether allocation fails, and how
// many are still held.
bool fail_allocation = false;
int live_copies = 0;

// What the last handler call received.
enum class row_t { none, mode, quit, signed_, unsigned_, float_, nameless, mirror, spaced };
using value_t = std::variant<std::monostate, int32_t, uint32_t, double, std::string>;
row_t called = row_t::none;
int calls = 0;
bool null_argument = false;
value_t value;

template <row_t row>
void record_row(void* argument) {
    called = row;
    ++calls;
    null_argument = (argument == nullptr);
    value = std::monostate{};
    if (argument == nullptr) {
        return;
    }
    if constexpr (row == row_t::mode) {
        value = std::string(static_cast<const char*>(argument));
    } else if constexpr (row == row_t::signed_) {
        value = *static_cast<int32_t*>(argument);
    } else if constexpr (row == row_t::unsigned_) {
        value = *static_cast<uint32_t*>(argument);
    } else if constexpr (row == row_t::float_) {
        value = *static_cast<double*>(argument);
    }
}

using fw::MENU_ARGUMENT_FLOAT;
using fw::MENU_ARGUMENT_NONE;
using fw::MENU_ARGUMENT_SIGNED;
using fw::MENU_ARGUMENT_STRING;
using fw::MENU_ARGUMENT_UNSIGNED;

// Rows chosen so that order matters: "m" is the shortcut of the first row and
// the name of none, "mirror" is reached only by name, and the nameless row
// only by its shortcut.
const fw::menu_command_t table[] = {
    {'m', "mode", "select mode", MENU_ARGUMENT_STRING, "[mode]", record_row<row_t::mode>},
    {'q', "quit", "quit current mode", MENU_ARGUMENT_NONE, nullptr, record_row<row_t::quit>},
    {'s', "signed", nullptr, MENU_ARGUMENT_SIGNED, "<n>", record_row<row_t::signed_>},
    {'u', "unsigned", nullptr, MENU_ARGUMENT_UNSIGNED, "<n>", record_row<row_t::unsigned_>},
    {'f', "float", nullptr, MENU_ARGUMENT_FLOAT, "<x>", record_row<row_t::float_>},
    {'x', nullptr, nullptr, MENU_ARGUMENT_NONE, nullptr, record_row<row_t::nameless>},
    {'m', "mirror", nullptr, MENU_ARGUMENT_NONE, nullptr, record_row<row_t::mirror>},
    {'w', "two words", nullptr, MENU_ARGUMENT_NONE, nullptr, record_row<row_t::spaced>},
};
constexpr size_t table_nb = sizeof(table) / sizeof(table[0]);

class MenuTest : public ::testing::Test {
protected:
    void SetUp() override {
        console_sink::clear();
        fail_allocation = false;
        live_copies = 0;
        called = row_t::none;
        calls = 0;
        null_argument = false;
        value = std::monostate{};
    }
    void TearDown() override { EXPECT_EQ(live_copies, 0) << "line copy not released"; }
};

}  // namespace

namespace fw {

char* menu_line_allocate(size_t size) {
    if (fail_allocation) {
        return nullptr;
    }
    ++live_copies;
    return static_cast<char*>(std::calloc(size, 1));
}

void menu_line_release(char* copy) {
    --live_copies;
    std::free(copy);
}

}  // namespace fw

namespace {

// ---------------------------------------------------------------- lookup

struct lookup_case_t {
    const char* line;
    bool matched;
    row_t row;
    value_t value;  // monostate: the handler must receive null
};

std::ostream& operator<<(std::ostream& os, const lookup_case_t& c) { return os << '"' << c.line << '"'; }

class MenuLookupTest : public MenuTest, public ::testing::WithParamInterface<lookup_case_t> {};

TEST_P(MenuLookupTest, FindsRowAndConvertsArgument) {
    const lookup_case_t& c = GetParam();
    const std::string before = c.line;

    EXPECT_EQ(fw::menu_handle_command(c.line, table, table_nb), c.matched);

    EXPECT_EQ(std::string(c.line), before) << "caller's line modified";
    if (!c.matched) {
        EXPECT_EQ(calls, 0);
        return;
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(called, c.row);
    EXPECT_EQ(null_argument, std::holds_alternative<std::monostate>(c.value));
    EXPECT_EQ(value, c.value);
}

const lookup_case_t lookup_cases[] = {
    // shortcuts and names, exact and case-sensitive
    {"m uart", true, row_t::mode, std::string("uart")},
    {"mode uart", true, row_t::mode, std::string("uart")},
    {"m   uart", true, row_t::mode, std::string("uart")},
    {"   mode uart", true, row_t::mode, std::string("uart")},
    {"MODE uart", false, row_t::none, {}},
    {"Mode uart", false, row_t::none, {}},
    {"mo uart", false, row_t::none, {}},
    {"modes", false, row_t::none, {}},
    {"q", true, row_t::quit, {}},
    {"quit", true, row_t::quit, {}},
    {"Q", false, row_t::none, {}},
    {"qq", false, row_t::none, {}},
    // first matching row wins; a later row is still found by its name
    {"m", true, row_t::mode, {}},
    {"mirror", true, row_t::mirror, {}},
    // a row without name is reached by its shortcut alone
    {"x", true, row_t::nameless, {}},
    // a name with a space is unreachable by name
    {"two words", false, row_t::none, {}},
    {"w", true, row_t::spaced, {}},
    // only the space separates
    {"mode\tuart", false, row_t::none, {}},
    {"m \tuart", true, row_t::mode, std::string("\tuart")},
    // nothing to look up
    {"", false, row_t::none, {}},
    {"   ", false, row_t::none, {}},
    // no argument kind: the rest is ignored
    {"quit now please", true, row_t::quit, {}},
    // string: from the argument's first character to the end, as typed
    {"mode uart extra", true, row_t::mode, std::string("uart extra")},
    {"m  a  b   c  ", true, row_t::mode, std::string("a  b   c  ")},
    {"m x ", true, row_t::mode, std::string("x ")},
    {"mode", true, row_t::mode, {}},
    {"mode    ", true, row_t::mode, {}},
    // signed: atoi, saturating at the 32-bit range
    {"s 42", true, row_t::signed_, int32_t{42}},
    {"s -17", true, row_t::signed_, int32_t{-17}},
    {"s +5", true, row_t::signed_, int32_t{5}},
    {"s 12abc", true, row_t::signed_, int32_t{12}},
    {"s abc", true, row_t::signed_, int32_t{0}},
    {"s -", true, row_t::signed_, int32_t{0}},
    {"s 0x10", true, row_t::signed_, int32_t{0}},
    {"s 5 6", true, row_t::signed_, int32_t{5}},
    {"s \t9", true, row_t::signed_, int32_t{9}},
    {"s 2147483647", true, row_t::signed_, int32_t{2147483647}},
    {"s 2147483648", true, row_t::signed_, int32_t{2147483647}},
    {"s 99999999999", true, row_t::signed_, int32_t{2147483647}},
    {"s 99999999999999999999999", true, row_t::signed_, int32_t{2147483647}},
    {"s -2147483648", true, row_t::signed_, int32_t{INT32_MIN}},
    {"s -2147483649", true, row_t::signed_, int32_t{INT32_MIN}},
    {"s -99999999999", true, row_t::signed_, int32_t{INT32_MIN}},
    {"s", true, row_t::signed_, {}},
    // unsigned: the same conversion, so saturation at 2^31-1 and negative wrap
    {"u 7", true, row_t::unsigned_, uint32_t{7}},
    {"u 4294967295", true, row_t::unsigned_, uint32_t{2147483647}},
    {"u -1", true, row_t::unsigned_, uint32_t{4294967295U}},
    {"unsigned", true, row_t::unsigned_, {}},
    // float: atof
    {"f 3.3", true, row_t::float_, 3.3},
    {"f -1e3", true, row_t::float_, -1000.0},
    {"f 2.5V", true, row_t::float_, 2.5},
    {"f volts", true, row_t::float_, 0.0},
    {"f", true, row_t::float_, {}},
};

INSTANTIATE_TEST_SUITE_P(Lines, MenuLookupTest, ::testing::ValuesIn(lookup_cases));

TEST_F(MenuTest, NothingMatchesWithoutLineOrTable) {
    EXPECT_FALSE(fw::menu_handle_command(nullptr, table, table_nb));
    EXPECT_FALSE(fw::menu_handle_command("quit", nullptr, table_nb));
    EXPECT_FALSE(fw::menu_handle_command("quit", table, 0));
    EXPECT_EQ(calls, 0);
}

TEST_F(MenuTest, RowCountLimitsTheSearch) {
    EXPECT_TRUE(fw::menu_handle_command("quit", table, 2));
    EXPECT_FALSE(fw::menu_handle_command("signed 1", table, 2));
    EXPECT_EQ(calls, 1);
}

TEST_F(MenuTest, NoCopyMeansNoMatch) {
    fail_allocation = true;
    EXPECT_FALSE(fw::menu_handle_command("quit", table, table_nb));
    EXPECT_FALSE(fw::menu_handle_command("mode uart", table, table_nb));
    EXPECT_EQ(calls, 0);
}

TEST_F(MenuTest, LookupPrintsNothing) {
    EXPECT_TRUE(fw::menu_handle_command("s junk", table, table_nb));
    EXPECT_FALSE(fw::menu_handle_command("junk", table, table_nb));
    EXPECT_EQ(output, "");
}

// A handler may look up another line (the help and mode commands do); the
// outer argument must not be disturbed by it.
std::string outer_argument;
void nested_handler(void* argument) {
    EXPECT_TRUE(fw::menu_handle_command("s 12", table, table_nb));
    outer_argument = static_cast<const char*>(argument);
}

TEST_F(MenuTest, HandlerMayLookUpAnotherLine) {
    const fw::menu_command_t outer[] = {{'n', "nest", nullptr, MENU_ARGUMENT_STRING, nullptr, nested_handler}};
    EXPECT_TRUE(fw::menu_handle_command("nest a b", outer, 1));
    EXPECT_EQ(outer_argument, "a b");
    EXPECT_EQ(called, row_t::signed_);
    EXPECT_EQ(value, value_t{int32_t{12}});
}

// ---------------------------------------------------------------- help

TEST_F(MenuTest, HelpLinesFollowTheTabRules) {
    const fw::menu_command_t rows[] = {
        {'m', "mode", "select mode", MENU_ARGUMENT_STRING, "[mode]", nullptr},
        {'q', "quit", "quit current mode", MENU_ARGUMENT_NONE, nullptr, nullptr},
        // an argument description is shown only for a row that takes one
        {'p', "power", "switch power", MENU_ARGUMENT_NONE, "[on|off]", nullptr},
        // an argument without description gets the tab
        {'L', "LV", "set LV", MENU_ARGUMENT_FLOAT, nullptr, nullptr},
        {0, "pinout", "show pinout", MENU_ARGUMENT_NONE, nullptr, nullptr},
        {'z', nullptr, "hidden", MENU_ARGUMENT_NONE, nullptr, nullptr},
        {'a', "action", nullptr, MENU_ARGUMENT_STRING, "<actions>", nullptr},
        {0, "bare", nullptr, MENU_ARGUMENT_NONE, nullptr, nullptr},
    };
    fw::menu_print_commands(rows, sizeof(rows) / sizeof(rows[0]));
    EXPECT_EQ(output,
              "m|mode [mode]\tselect mode\r\n"
              "q|quit\t\tquit current mode\r\n"
              "p|power\t\tswitch power\r\n"
              "L|LV\t\tset LV\r\n"
              "pinout\t\tshow pinout\r\n"
              "a|action <actions>\r\n"
              "bare\t\r\n");
}

TEST_F(MenuTest, HelpOfEmptyTablePrintsNothing) {
    fw::menu_print_commands(table, 0);
    fw::menu_print_commands(nullptr, 3);
    EXPECT_EQ(output, "");
}

}  // namespace
