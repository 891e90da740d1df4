#include "sim/web/logic_capture.h"

#include <algorithm>

#include "sim/bench/bench.h"

namespace sim {

namespace {

// The lines offered, by their names on the page and the board nets they are.
struct LineName {
    const char* name;
    const char* net;
};
constexpr LineName kLines[] = {
    {"io5", "IO1"},        {"io6", "IO2"},         {"io7", "IO3"},         {"io8", "IO4"},
    {"io9", "IO5"},        {"io10", "IO6"},        {"rs2", "RS2"},         {"rs3", "RS3"},
    {"rs4", "RS4"},        {"rs5", "RS5"},         {"console.tx", "PA9"},  {"console.rx", "PA10"},
    {"oled.scl", "PB6"},   {"oled.sda", "PB7"},
};

}  // namespace

LogicCapture::LogicCapture(Bench& bench, Time keep, size_t max_edges)
    : bench_(bench), keep_(keep), max_edges_(max_edges) {
    for (const LineName& line : kLines) {
        if (!bench.board().has_net(line.net)) continue;
        Net& net = bench.board().net(line.net);
        lines_.push_back({line.name, &net, 0, net.level()});
    }
    // Listeners after the vector is complete: they find their line by index.
    for (size_t i = 0; i < lines_.size(); ++i) {
        lines_[i].listener = lines_[i].net->on_change([this, i](const Net&) { changed(i); });
        before_.push_back(lines_[i].level);
    }
}

LogicCapture::~LogicCapture() {
    for (Line& line : lines_) line.net->remove_listener(line.listener);
}

void LogicCapture::changed(size_t index) {
    Line& line = lines_[index];
    const bool level = line.net->level();
    if (level == line.level) return;
    line.level = level;
    edges_.push_back({bench_.now(), static_cast<uint8_t>(index), level});
    trim();
}

void LogicCapture::trim() {
    const Time now = bench_.now();
    while (!edges_.empty() && (edges_.size() > max_edges_ || edges_.front().at + keep_ < now)) {
        before_[edges_.front().line] = edges_.front().level;
        edges_.pop_front();
        ++dropped_;
    }
}

std::string LogicCapture::vcd() const {
    std::string text = "$timescale 1 ns $end\n$scope module wirrow $end\n";
    auto code = [](size_t i) { return std::string(1, static_cast<char>('!' + i)); };
    for (size_t i = 0; i < lines_.size(); ++i) text += "$var wire 1 " + code(i) + " " + lines_[i].name + " $end\n";
    text += "$upscope $end\n$enddefinitions $end\n";
    // Times are the board's since power-on; the file starts where the
    // kept window does.
    const Time now = bench_.now();
    Time start = now > keep_ ? now - keep_ : 0;
    if (!edges_.empty()) start = std::min(start, edges_.front().at);
    auto stamp = [&](Time at) { text += "#" + std::to_string(at / 1000) + "\n"; };
    stamp(start);
    text += "$dumpvars\n";
    for (size_t i = 0; i < lines_.size(); ++i) text += (before_[i] ? "1" : "0") + code(i) + "\n";
    text += "$end\n";
    Time last = start;
    for (const Edge& edge : edges_) {
        if (edge.at / 1000 != last / 1000) stamp(edge.at);
        last = edge.at;
        text += (edge.level ? "1" : "0") + code(edge.line) + "\n";
    }
    // A little after the last edge, so that the last bit is complete.
    stamp(std::max(now, last + microseconds(100)));
    return text;
}

}  // namespace sim
