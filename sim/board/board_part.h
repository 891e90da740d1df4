// A part soldered on the board that reacts to the nets at its pins: it
// listens to its inputs and recomputes what it drives whenever one changes.
// A change it causes while recomputing (its own output fed back through
// the board) is worked in by another pass.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "sim/kernel/net.h"

namespace sim {

class BoardPart {
public:
    BoardPart() = default;
    virtual ~BoardPart() { unwatch(); }
    BoardPart(const BoardPart&) = delete;
    BoardPart& operator=(const BoardPart&) = delete;

    // A dead part (a board fault) drives none of its outputs, whatever its
    // inputs say; its passive loads stay.
    void set_dead(bool dead) {
        dead_ = dead;
        settle();
    }
    bool dead() const { return dead_; }

protected:
    // What the part drives, from what its inputs show now.
    virtual void update() = 0;

    void watch(Net& net) {
        listeners_.emplace_back(&net, net.on_change([this](const Net&) { settle(); }));
    }
    // Derived parts call this at the end of their destructor's work, before
    // their sources go.
    void unwatch() {
        for (auto& [net, id] : listeners_) net->remove_listener(id);
        listeners_.clear();
    }
    void settle() {
        if (updating_) {
            again_ = true;
            return;
        }
        updating_ = true;
        for (unsigned pass = 0; pass < 8; ++pass) {
            again_ = false;
            update();
            if (!again_) break;
        }
        updating_ = false;
    }

private:
    std::vector<std::pair<Net*, size_t>> listeners_;
    bool dead_ = false;
    bool updating_ = false;
    bool again_ = false;
};

}  // namespace sim
