#include "sim/board/wirrow_board.h"

#include <stdexcept>

namespace sim {

WirrowBoard::WirrowBoard(Scheduler& scheduler, Options options) : scheduler_(scheduler), options_(options) {
    // LQFP64: ports A to C complete, port D only 0 to 2.
    for (char port : {'A', 'B', 'C', 'D'}) {
        const unsigned count = port == 'D' ? 3 : 16;
        for (unsigned pin = 0; pin < count; ++pin) {
            const std::string name = std::string("P") + port + std::to_string(pin);
            nets_.emplace(name, std::make_unique<Net>(name));
        }
    }
    if (options_.flavour == Flavour::full) {
        hv_divider_ = std::make_unique<NetSource>(net("PC5"));
        hv_divider_->drive(0.0, kHvDividerOhms);
    }
    mcu_ = std::make_unique<Stm32f103>(
        scheduler_, [this](char port, unsigned pin) -> Net& { return pin_net(port, pin); }, options_.mcu);
}

WirrowBoard::~WirrowBoard() {
    // Sources hang on the nets: they go first.
    mcu_.reset();
    hv_divider_.reset();
}

Net& WirrowBoard::pin_net(char port, unsigned pin) {
    const std::string name = std::string("P") + port + std::to_string(pin);
    auto it = nets_.find(name);
    if (it != nets_.end()) return *it->second;
    // Pins the package does not bond out still need a net to sit on.
    return *nets_.emplace(name, std::make_unique<Net>(name)).first->second;
}

Net& WirrowBoard::net(const std::string& name) {
    auto it = nets_.find(name);
    if (it == nets_.end()) throw std::out_of_range("no board net " + name);
    return *it->second;
}

bool WirrowBoard::has_net(const std::string& name) const { return nets_.count(name) != 0; }

}  // namespace sim
