// Long options read as GNU tools read them (getopt_long): `--name=value` and
// `--name value`, unambiguous abbreviations, a value that may be left out
// taken only when it is attached or the next argument is no option. Errors
// name the argument as the user wrote it and suggest the nearest option.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace cli {

enum class Takes { nothing, value, optional_value };

struct OptionName {
    std::string name;  // with its dashes: "--trace"
    Takes takes;
};

// One option as given: which (index into the names), its value, and the
// argument(s) it came from as typed ("--trace=t.vcd", "--linger 10").
struct Given {
    size_t option;
    std::optional<std::string> value;
    std::string spelled;
};

// An argument that names no option, lacks its value or has one it should not.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// `short_aliases` maps single letters to options ({'h', "--help"}).
std::vector<Given> parse(int argc, char** argv, const std::vector<OptionName>& names,
                         const std::vector<std::pair<char, std::string>>& short_aliases);

// The nearest names to a misspelt one (edit distance, a typo or two), best first.
std::vector<std::string> near_names(const std::string& given, const std::vector<OptionName>& names);

// A decimal number up to `max`, or nothing (no digits, a sign, text after
// it, or too large).
std::optional<unsigned long long> parse_unsigned(const std::string& text, unsigned long long max);

}  // namespace cli
