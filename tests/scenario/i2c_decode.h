// sigrok-cli's i2c decoder as the judge of a VCD trace whose channels are
// SCL and SDA: the decoded conditions, addresses and data in order, in the
// form the bus monitor uses ("S 50w+ 00+ Sr 50r+ 12- P").
#pragma once

#include <algorithm>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/run_command.h"

namespace scenario {

struct I2cDecoded {
    int status = 0;
    std::string output;    // everything sigrok-cli printed
    std::string sequence;  // the i2c decoder's conditions and bytes
    // Annotations of a decoder stacked on i2c, in order.
    std::vector<std::string> stacked;
};

// `stack` is added to the decoder chain (",eeprom24xx:chip=generic"),
// `annotations` to -A (",eeprom24xx=ops").
inline I2cDecoded sigrok_i2c(const std::string& vcd_path, const std::string& stack = "",
                             const std::string& annotations = "") {
    I2cDecoded d;
    d.output = test_support::run_command(
        "sigrok-cli -i " + vcd_path + " -I vcd:downsample=50 -P i2c:scl=SCL:sda=SDA" + stack +
            " -A i2c=start:repeat-start:stop:ack:nack:address-read:address-write:data-read:data-write" +
            annotations + " --protocol-decoder-samplenum",
        d.status);
    struct Item {
        long at;
        std::string decoder;
        std::string text;
    };
    std::vector<Item> items;
    const std::regex line_re(R"((\d+)-\d+ ([a-z0-9]+)-1: (.*))");
    for (std::sregex_iterator it(d.output.begin(), d.output.end(), line_re), end; it != end; ++it)
        items.push_back({std::stol((*it)[1]), (*it)[2], (*it)[3]});
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.at < b.at; });
    auto add = [&](const std::string& token) {
        if (!d.sequence.empty()) d.sequence += ' ';
        d.sequence += token;
    };
    for (const Item& item : items) {
        const std::string& t = item.text;
        if (item.decoder != "i2c") {
            d.stacked.push_back(t);
        } else if (t == "Start") {
            add("S");
        } else if (t == "Start repeat") {
            add("Sr");
        } else if (t == "Stop") {
            add("P");
        } else if (t == "ACK" || t == "NACK") {
            if (!d.sequence.empty()) d.sequence += t == "ACK" ? '+' : '-';
        } else if (t.rfind("Address write: ", 0) == 0) {
            add(t.substr(15) + "w");
        } else if (t.rfind("Address read: ", 0) == 0) {
            add(t.substr(14) + "r");
        } else if (t.rfind("Data write: ", 0) == 0) {
            add(t.substr(12));
        } else if (t.rfind("Data read: ", 0) == 0) {
            add(t.substr(11));
        }
    }
    return d;
}

}  // namespace scenario
