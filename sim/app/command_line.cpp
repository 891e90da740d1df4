/*
 * Turns argv into a list of options by running getopt_long over tables built from the caller's
 * names, and turns its failures into UsageError texts that quote the argument as typed. Each
 * name's index passes through getopt_long as its return code and comes back in Given::option, so
 * the caller can index its own table with it. An argument that matches nothing is compared with
 * the names by edit distance for a suggestion. getopt_long keeps its place in globals, so two
 * parses must not overlap.
 */
#include "command_line.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace cli {
namespace {

// getopt_long reports a long option by this plus its index, clear of the
// short options' letters.
constexpr int kLongBase = 0x100;

// Edit distance with a swap of neighbours counting as one typo.
size_t typos(const std::string& a, const std::string& b) {
    // d[i][j] is the distance between the first i characters of a and the first j of b, so row and
    // column 0 are pure deletions and insertions.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            // "--lnik" against "--link" costs 1 here, where two substitutions would cost 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    // Three names read "--a, --b or --c", two "--a or --b".
    for (size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    return text;
}

// "--name" of an argument as typed: its value cut off, one dash made two.
std::string long_form(const std::string& argument) {
    std::string name = argument.substr(0, argument.find('='));
    while (!name.empty() && name[0] == '-') name.erase(0, 1);
    return "--" + name;
}

// getopt_long reports unknown and ambiguous names alike, so the prefixes are counted again here:
// "--us" begins "--usb-capture", "--usbip" and "--usbip-bind", hence ambiguous.
[[noreturn]] void unknown(const std::string& argument, const std::vector<OptionName>& names) {
    const std::string name = long_form(argument);
    std::vector<std::string> starting;
    for (const OptionName& option : names)
        if (option.name.rfind(name, 0) == 0) starting.push_back(option.name);
    if (starting.size() > 1 && argument.rfind("--", 0) == 0)
        throw UsageError(argument + ": ambiguous option (" + joined(starting) + ")");
    const std::vector<std::string> near = near_names(argument, names);
    throw UsageError(argument + ": unknown option" + (near.empty() ? "" : "; did you mean " + joined(near) + "?"));
}

}  // namespace

std::vector<std::string> near_names(const std::string& given, const std::vector<OptionName>& names) {
    // long_form puts two dashes in front even of an empty name, so size() - 2 below cannot wrap.
    const std::string name = long_form(given);
    // A typo or two, fewer for short names: "--lnk" is "--link", "--pt" no "--pty".
    const size_t allowed = std::max<size_t>(1, std::min<size_t>(2, (name.size() - 2) / 3));
    size_t best = allowed + 1;
    std::vector<std::string> nearest;
    for (const OptionName& option : names) {
        const size_t n = typos(name, option.name);
        // The names kept share one distance, in table order; a strictly nearer one discards those
        // gathered before it.
        if (n < best) {
            best = n;
            nearest.clear();
        }
        if (n == best) nearest.push_back(option.name);
    }
    return nearest;
}

std::vector<Given> parse(int argc, char** argv, const std::vector<OptionName>& names,
                         const std::vector<std::pair<char, std::string>>& short_aliases) {
    std::vector<option> longs;
    for (size_t i = 0; i < names.size(); ++i) {
        const int has_arg = names[i].takes == Takes::nothing ? no_argument
                            : names[i].takes == Takes::value ? required_argument
                                                             : optional_argument;
        // getopt_long wants names without dashes. The pointers reach into names, which must stay
        // unchanged until the loop ends.
        longs.push_back({names[i].name.c_str() + 2, has_arg, nullptr, kLongBase + static_cast<int>(i)});
    }
    longs.push_back({nullptr, 0, nullptr, 0});
    // '+': no reordering (there are no operands); ':': a missing value is told apart.
    std::string letters = "+:";
    for (const auto& [letter, name] : short_aliases) letters += letter;

    // Every short alias has to name an entry of names, since the result is used as an index
    // unchecked.
    auto index_of = [&](const std::string& name) {
        return static_cast<size_t>(
            std::find_if(names.begin(), names.end(), [&](const OptionName& o) { return o.name == name; }) -
            names.begin());
    };
    auto spelled = [&](int from, int to) {
        std::string text;
        for (int i = from; i < to; ++i) text += (i == from ? "" : " ") + std::string(argv[i]);
        return text;
    };

    std::vector<Given> given;
    opterr = 0;
    optind = 0;  // glibc: start afresh
    for (;;) {
        const int start = std::max(optind, 1);
        const int c = getopt_long(argc, argv, letters.c_str(), longs.data(), nullptr);
        if (c == -1) break;
        // Within a cluster such as "-hh" optind has not moved on after the first letter, so at
        // least one argument is quoted.
        const std::string argument = spelled(start, std::min(std::max(optind, start + 1), argc));
        if (c == '?') {
            // optopt holds the option's code only when a value was attached to one that takes
            // none; for unknown names it is 0 or the short letter.
            if (optopt >= kLongBase) throw UsageError(argument + ": takes no value");
            unknown(argument, names);
        }
        if (c == ':') throw UsageError(argument + ": needs a value");
        Given option{0, std::nullopt, argument};
        if (c >= kLongBase) {
            option.option = static_cast<size_t>(c - kLongBase);
        } else {
            const auto alias = std::find_if(short_aliases.begin(), short_aliases.end(),
                                            [c](const auto& a) { return a.first == c; });
            option.option = index_of(alias->second);
        }
        if (optarg != nullptr) option.value = optarg;
        else if (names[option.option].takes == Takes::optional_value && optind < argc && argv[optind][0] != '-') {
            option.value = argv[optind++];
            option.spelled = spelled(start, optind);
        }
        given.push_back(option);
    }
    if (optind < argc) throw UsageError(std::string(argv[optind]) + ": unexpected argument (only options are taken)");
    return given;
}

std::optional<unsigned long long> parse_unsigned(const std::string& text, unsigned long long max) {
    // strtoull would accept leading spaces and a sign, wrapping "-1" to a huge number.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    errno = 0;
    const unsigned long long n = std::strtoull(text.c_str(), nullptr, 10);
    // On overflow strtoull returns the largest value, which n > max would miss if max were that
    // value too.
    if (errno == ERANGE || n > max) return std::nullopt;
    return n;
}

}  // namespace cli
