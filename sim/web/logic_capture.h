// A logic analyser on the board's lines for the web page: the level edges
// of the connector's signal pins, the console's lines and the display's
// bus, kept for the last seconds (and at most so many edges), readable
// from a point on and as a VCD file of what is kept.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "sim/kernel/time.h"

namespace sim {

class Bench;
class Net;

class LogicCapture {
public:
    struct Line {
        std::string name;  // "io5", "console.tx", "oled.sda"
        Net* net;
        size_t listener;
        bool level;  // the last level recorded
    };
    struct Edge {
        Time at;
        uint8_t line;
        bool level;
    };

    explicit LogicCapture(Bench& bench, Time keep = seconds(10), size_t max_edges = 1u << 20);
    ~LogicCapture();
    LogicCapture(const LogicCapture&) = delete;
    LogicCapture& operator=(const LogicCapture&) = delete;

    const std::vector<Line>& lines() const { return lines_; }
    // Edges are numbered from power-on; the kept ones are first_number()
    // up to end_number() (exclusive).
    uint64_t first_number() const { return dropped_; }
    uint64_t end_number() const { return dropped_ + edges_.size(); }
    const Edge& edge(uint64_t number) const { return edges_[number - dropped_]; }
    // Each line's level before the first kept edge.
    const std::vector<bool>& levels_before() const { return before_; }
    // What is kept, as a VCD file (1 ns timescale), ending at now.
    std::string vcd() const;

private:
    void changed(size_t line);
    void trim();

    Bench& bench_;
    Time keep_;
    size_t max_edges_;
    std::vector<Line> lines_;
    std::deque<Edge> edges_;
    std::vector<bool> before_;
    uint64_t dropped_ = 0;
};

}  // namespace sim
