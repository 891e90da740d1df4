// The adapter's board around the micro-controller: its nets and what is
// soldered to them. The board keeps its state across firmware resets.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "sim/kernel/net.h"
#include "sim/kernel/scheduler.h"
#include "sim/mcu/stm32f103.h"

namespace sim {

enum class Flavour : uint8_t { full, light };

class WirrowBoard {
public:
    struct Options {
        Flavour flavour = Flavour::full;
        Stm32f103::Config mcu{};
    };

    WirrowBoard(Scheduler& scheduler, Options options);
    ~WirrowBoard();

    Stm32f103& mcu() { return *mcu_; }
    Flavour flavour() const { return options_.flavour; }

    static constexpr double kHvDividerOhms = 10000.0;

    // A board net by name: the micro-controller pins are "PA0".."PD2".
    Net& net(const std::string& name);
    bool has_net(const std::string& name) const;

    // The console's USART1 lines as the board routes them to its header.
    Net& console_tx() { return net("PA9"); }
    Net& console_rx() { return net("PA10"); }

private:
    Net& pin_net(char port, unsigned pin);

    Scheduler& scheduler_;
    Options options_;
    std::map<std::string, std::unique_ptr<Net>> nets_;
    // The full flavour's HV measurement divider on PC5 (HV rail off: its
    // resistors to ground as seen from the pin).
    std::unique_ptr<NetSource> hv_divider_;
    std::unique_ptr<Stm32f103> mcu_;
};

}  // namespace sim
