// General-purpose I/O ports and the alternate-function I/O block (RM0008
// chapter 9). Each pin drives and senses its board net through one
// NetSource: push-pull outputs are strong to VDD or ground, open-drain
// outputs only pull low, inputs with pull have the ~40 kOhm resistor that
// ODR selects, floating and analog inputs leave the net alone. IDR reads
// the net's logic level, except in analog mode, where the Schmitt trigger
// is off and the bit reads 0. Alternate-function outputs take their level
// from the peripheral (set_alternate_output).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "sim/kernel/net.h"
#include "sim/mcu/chip_port.h"
#include "sim/mcu/peripheral.h"

namespace sim {

class GpioPort : public Peripheral {
public:
    static constexpr uint32_t kCrl = 0x00, kCrh = 0x04, kIdr = 0x08, kOdr = 0x0C, kBsrr = 0x10, kBrr = 0x14,
                              kLckr = 0x18;
    static constexpr double kVdd = 3.3;

    // Decoded CNF/MODE of a pin (the output speed is not modelled).
    enum class Mode : uint8_t {
        input_analog,
        input_floating,
        input_pull,  // pull-up when the ODR bit is 1, pull-down when 0
        output_push_pull,
        output_open_drain,
        alternate_push_pull,
        alternate_open_drain,
    };
    // A pin taken over by the serial-wire/JTAG debug port (RM0008 9.3.5):
    // its GPIO configuration has no effect while this is not `none`.
    enum class DebugFunction : uint8_t { none, pull_up, pull_down, floating };

    // Port signal n is pin n: the port drives and senses its net.
    GpioPort(char name, ChipPort& port);
    ~GpioPort() override;
    GpioPort(const GpioPort&) = delete;
    GpioPort& operator=(const GpioPort&) = delete;

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    uint32_t peek(uint32_t offset, unsigned size) override;
    void reset() override;
    // IDR follows the pins' nets: their levels move at events and writes,
    // except on a net still settling.
    bool reads_change_only_at_events() const override;

    // The output of the peripheral connected to this pin; reaches the net
    // while the pin is configured as an alternate-function output. The last
    // peripheral to set it owns the pin's alternate function; `owner` names
    // it (any stable address) so that it can let go after a remap.
    void set_alternate_output(unsigned pin, bool level, const void* owner = nullptr);
    // A peripheral no longer routed to this pin: if it still owns it, the
    // pin's alternate-function output falls back to low (nothing connected).
    void release_alternate_output(unsigned pin, const void* owner);
    // A peripheral with a bidirectional line (the SPI's single data wire)
    // switches its output stage off and on: while off, the alternate-function
    // pin leaves the net alone as a floating input does.
    void set_alternate_output_enabled(unsigned pin, bool enabled, const void* owner = nullptr);
    // The pin now drives and senses `net` (see Stm32f103::repin).
    void repin(unsigned pin, Net& net);
    bool alternate_output(unsigned pin) const { return (af_levels_ >> pin) & 1U; }
    void set_debug_function(unsigned pin, DebugFunction function);

    char name() const { return name_; }
    Mode mode(unsigned pin) const;
    uint16_t odr() const { return odr_; }
    uint16_t idr() const;
    bool config_locked(unsigned pin) const { return locked_ && ((lckr_ >> pin) & 1U); }
    Net& net(unsigned pin) const { return *nets_[pin]; }

private:
    uint32_t read_register(uint32_t offset);
    void write_register(uint32_t offset, uint32_t value, uint32_t lanes);
    void write_config(unsigned first_pin, uint32_t value);
    void write_lckr(uint32_t value);
    void update_pin(unsigned pin);
    void update_pins(uint16_t pins);

    const char name_;
    std::array<Net*, 16> nets_;
    std::array<std::unique_ptr<NetSource>, 16> sources_;
    std::array<uint8_t, 16> config_{};  // CNF[1:0] MODE[1:0] per pin
    std::array<DebugFunction, 16> debug_{};
    uint16_t odr_ = 0;
    uint16_t af_levels_ = 0;
    uint16_t af_disabled_ = 0;
    std::array<const void*, 16> af_owner_{};
    uint16_t lckr_ = 0;
    bool locked_ = false;
    // LCKR key sequence: write 1, write 0, write 1 (same LCK bits), read 0
    // (the lock takes effect), read 1.
    uint8_t lock_step_ = 0;
};

class Afio : public Peripheral {
public:
    static constexpr uint32_t kEvcr = 0x00, kMapr = 0x04, kExticr1 = 0x08, kMapr2 = 0x1C;

    // SWJ_CFG values that change the debug port (RM0008 9.4.2); the others
    // have no effect.
    enum class Swj : uint8_t { full = 0, no_njtrst = 1, sw_only = 2, disabled = 4 };

    Afio() { reset(); }

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    uint32_t peek(uint32_t offset, unsigned size) override { return read(offset, size); }
    void reset() override;

    // The remap bits as MAPR reads them (SWJ_CFG is write-only).
    uint32_t mapr() const { return mapr_; }
    Swj swj() const { return swj_; }
    unsigned usart1_remap() const { return (mapr_ >> 2) & 1U; }
    unsigned usart2_remap() const { return (mapr_ >> 3) & 1U; }
    unsigned usart3_remap() const { return (mapr_ >> 4) & 3U; }
    unsigned i2c1_remap() const { return (mapr_ >> 1) & 1U; }
    // The port (0 = A .. 6 = G) selected as source of EXTI line `line`.
    unsigned exti_source(unsigned line) const { return (exticr_[line / 4] >> (4 * (line % 4))) & 0xFU; }

    // Called after a write to MAPR (remaps or debug port changed) and after reset.
    void on_remap(std::function<void()> listener) { remap_listener_ = std::move(listener); }

private:
    uint32_t read_register(uint32_t offset) const;
    void write_register(uint32_t offset, uint32_t value, uint32_t lanes);

    uint32_t evcr_ = 0, mapr_ = 0, mapr2_ = 0;
    std::array<uint32_t, 4> exticr_{};
    Swj swj_ = Swj::full;
    std::function<void()> remap_listener_;
};

}  // namespace sim
