#include "sim/mcu/stm32f103.h"

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/mcu/adc.h"
#include "sim/mcu/dac.h"
#include "sim/mcu/device_info.h"
#include "sim/mcu/flash_interface.h"
#include "sim/mcu/gpio.h"
#include "sim/mcu/scb.h"
#include "sim/mcu/systick.h"
#include "sim/mcu/timer.h"
#include "sim/mcu/usart.h"
#include "sim/mcu/usb.h"
#include "sim/mcu/i2c.h"

namespace sim {

namespace {

constexpr unsigned kPortCount = 7;  // A..G
constexpr uint32_t kUsart1Base = 0x40013800, kUsart2Base = 0x40004400, kUsart3Base = 0x40004800;
constexpr uint32_t kUsartSize = 0x400;
constexpr unsigned kUsart1Irq = 37;  // USART2 and USART3 follow

// Pins of the LQFP64 package.
bool bonded(char port, unsigned pin) {
    if (port >= 'A' && port <= 'C') return pin < 16;
    if (port == 'D') return pin < 3;
    return false;
}

struct PinRef {
    char port;
    unsigned pin;
};

// USART pins under the AFIO remap (RM0008 9.3.8, tables 54-56).
PinRef usart_pin(unsigned number, UsartSignal signal, const Afio& afio) {
    const auto index = static_cast<unsigned>(signal);  // tx, rx, ck, cts, rts
    switch (number) {
        case 1: {
            static constexpr PinRef kDefault[] = {{'A', 9}, {'A', 10}, {'A', 8}, {'A', 11}, {'A', 12}};
            static constexpr PinRef kRemap[] = {{'B', 6}, {'B', 7}, {'A', 8}, {'A', 11}, {'A', 12}};
            return afio.usart1_remap() ? kRemap[index] : kDefault[index];
        }
        case 2: {
            static constexpr PinRef kDefault[] = {{'A', 2}, {'A', 3}, {'A', 4}, {'A', 0}, {'A', 1}};
            static constexpr PinRef kRemap[] = {{'D', 5}, {'D', 6}, {'D', 7}, {'D', 3}, {'D', 4}};
            return afio.usart2_remap() ? kRemap[index] : kDefault[index];
        }
        default: {
            static constexpr PinRef kDefault[] = {{'B', 10}, {'B', 11}, {'B', 12}, {'B', 13}, {'B', 14}};
            static constexpr PinRef kPartial[] = {{'C', 10}, {'C', 11}, {'C', 12}, {'B', 13}, {'B', 14}};
            static constexpr PinRef kFull[] = {{'D', 8}, {'D', 9}, {'D', 10}, {'D', 11}, {'D', 12}};
            // The encoding 10 is "not used"; it is taken as no remap.
            switch (afio.usart3_remap()) {
                case 1: return kPartial[index];
                case 3: return kFull[index];
                default: return kDefault[index];
            }
        }
    }
}

}  // namespace

struct Stm32f103::Impl {
    // How one USART reaches pins, clock and interrupt controller.
    class UsartPort : public UsartWiring {
    public:
        UsartPort(Impl& chip, unsigned number) : chip_(chip), number_(number) {}

        void drive(UsartSignal signal, bool level) override {
            if (signal == UsartSignal::rx || signal == UsartSignal::cts) return;  // inputs
            const auto index = static_cast<unsigned>(signal);
            driven_[index] = true;
            levels_[index] = level;
            const PinRef pin = usart_pin(number_, signal, chip_.afio);
            routed_[index] = pin;
            chip_.port(pin.port).set_alternate_output(pin.pin, level, this);
        }
        Net& input(UsartSignal signal) override {
            const PinRef pin = usart_pin(number_, signal, chip_.afio);
            return *chip_.nets[pin.port - 'A'][pin.pin];
        }
        uint32_t kernel_clock_hz() const override {
            return number_ == 1 ? chip_.rcc.pclk2_hz() : chip_.rcc.pclk1_hz();
        }
        void set_interrupt(bool asserted) override {
            chip_.nvic.set_irq_line(kUsart1Irq + number_ - 1, asserted);
        }
        // Brings each output to the pin of the current remap, where it
        // moved: the pin left behind is released (unless another peripheral
        // has taken it since), and an output that stays put is not driven
        // again over a peripheral sharing its pin.
        void route_outputs() {
            for (unsigned index = 0; index < levels_.size(); ++index) {
                if (!driven_[index]) continue;
                const PinRef pin = usart_pin(number_, static_cast<UsartSignal>(index), chip_.afio);
                const auto& old = routed_[index];
                if (old && old->port == pin.port && old->pin == pin.pin) continue;
                if (old) chip_.port(old->port).release_alternate_output(old->pin, this);
                routed_[index] = pin;
                chip_.port(pin.port).set_alternate_output(pin.pin, levels_[index], this);
            }
        }

    private:
        Impl& chip_;
        const unsigned number_;
        // The outputs start idle: TX and RTS high; CK (low when idle) only
        // counts once the USART drives it, as it is shared with other
        // functions (PA8 for USART1).
        std::array<bool, 5> driven_{true, false, false, false, true};
        std::array<bool, 5> levels_{true, false, false, false, true};
        std::array<std::optional<PinRef>, 5> routed_{};
    };

    struct Region {
        uint32_t base;
        uint32_t size;
        Peripheral* model;
        std::optional<ClockGate> gate;
    };

    Impl(Scheduler& scheduler, const PinNets& pin_net, const Config& config)
        : rcc(scheduler, config.hse_hz, config.rcc_timing),
          scb(nvic),
          stir(nvic),
          systick(scheduler, nvic, [this] { return rcc.hclk_hz(); }),
          signature(config.flash_kib, config.unique_id) {
        for (unsigned p = 0; p < kPortCount; ++p) {
            const char port = static_cast<char>('A' + p);
            for (unsigned n = 0; n < 16; ++n) {
                if (bonded(port, n)) {
                    nets[p][n] = &pin_net(port, n);
                } else {
                    own_nets.push_back(std::make_unique<Net>(std::string("P") + port + std::to_string(n)));
                    nets[p][n] = own_nets.back().get();
                }
            }
            ports[p] = std::make_unique<GpioPort>(port, nets[p]);
        }
        for (unsigned n = 0; n < 3; ++n) usart_ports[n] = std::make_unique<UsartPort>(*this, n + 1);
        for (unsigned n = 0; n < 3; ++n) usarts[n] = std::make_unique<Usart>(scheduler, *usart_ports[n]);
        usb = std::make_unique<UsbPeripheral>(scheduler, usb_wiring());
        for (unsigned n = 0; n < 2; ++n) {
            i2c_ports[n] = std::make_unique<ChipI2cWiring>(n + 1, port('B'), afio, rcc, nvic);
            i2cs[n] = std::make_unique<I2c>(scheduler, *i2c_ports[n]);
        }

        // The analog blocks and TIM1 (RM0008 11, 12, 14).
        adc = std::make_unique<Adc>(
            scheduler, [this](unsigned channel) { return adc_input(channel); }, [this] { return rcc.adcclk_hz(); },
            [this](bool asserted) { nvic.set_irq_line(Adc::kIrq, asserted); });
        dac = std::make_unique<Dac>(*nets[0][4], *nets[0][5]);
        tim1_wiring = std::make_unique<Tim1Wiring>(*ports[0], nvic, rcc);
        tim1 = std::make_unique<Timer>(scheduler, *tim1_wiring, Timer::Kind::advanced);
        rcc.on_clock_change([this] { tim1->clock_changed(); });

        rcc.on_clock_change([this] { systick.clock_changed(); });
        rcc.on_interrupt([this](bool asserted) { nvic.set_irq_line(Rcc::kIrq, asserted); });
        rcc.on_peripheral_reset([this](Rcc::Bus bus, unsigned bit) { reset_line(bus, bit); });
        afio.on_remap([this] { remapped(); });
        remapped();

        using B = Rcc::Bus;
        // Addresses from RM0008 3.3 (memory map), checked against the SVD.
        add(Rcc::kBase, Rcc::kSize, rcc);
        add(FlashInterface::kBase, FlashInterface::kSize, flash);
        add(Afio::kBase, Afio::kSize, afio, ClockGate{B::apb2, Rcc::kApb2Afio});
        for (unsigned p = 0; p < kPortCount; ++p)
            add(GpioPort::kBaseA + p * GpioPort::kStride, GpioPort::kSize, *ports[p],
                ClockGate{B::apb2, Rcc::kApb2GpioA + p});
        add(kUsart1Base, kUsartSize, *usarts[0], ClockGate{B::apb2, Rcc::kApb2Usart1});
        add(kUsart2Base, kUsartSize, *usarts[1], ClockGate{B::apb1, Rcc::kApb1Usart2});
        add(kUsart3Base, kUsartSize, *usarts[2], ClockGate{B::apb1, Rcc::kApb1Usart3});
        add(UsbPeripheral::kBase, UsbPeripheral::kSize, *usb, ClockGate{B::apb1, Rcc::kApb1Usb});
        add(UsbPeripheral::kPacketMemoryBase, UsbPeripheral::kPacketMemorySize, usb->packet_memory(),
            ClockGate{B::apb1, Rcc::kApb1Usb});
        add(I2c::kI2c1Base, I2c::kSize, *i2cs[0], ClockGate{B::apb1, Rcc::kApb1I2c1});
        add(I2c::kI2c2Base, I2c::kSize, *i2cs[1], ClockGate{B::apb1, Rcc::kApb1I2c2});
        add(Adc::kBase, Adc::kSize, *adc, ClockGate{B::apb2, Rcc::kApb2Adc1});
        add(Dac::kBase, Dac::kSize, *dac, ClockGate{B::apb1, Rcc::kApb1Dac});
        add(Timer::kTim1Base, Timer::kSize, *tim1, ClockGate{B::apb2, Rcc::kApb2Tim1});
        add(CoreAuxiliary::kBase, CoreAuxiliary::kSize, aux);
        add(SysTick::kBase, SysTick::kSize, systick);
        add(Nvic::kBase, Nvic::kSize, nvic);
        add(Scb::kBase, Scb::kSize, scb);
        add(SoftwareTriggerInterrupt::kBase, SoftwareTriggerInterrupt::kSize, stir);
        add(Dbgmcu::kBase, Dbgmcu::kSize, dbgmcu);
        add(DeviceSignature::kBase, DeviceSignature::kSize, signature);
    }

    void add(uint32_t base, uint32_t size, Peripheral& model, std::optional<ClockGate> gate = std::nullopt) {
        auto next = regions.lower_bound(base);
        const bool overlaps_next = next != regions.end() && next->second.base < base + size;
        const bool overlaps_previous = next != regions.begin() && [&] {
            const Region& previous = std::prev(next)->second;
            return base < previous.base + previous.size;
        }();
        if (overlaps_next || overlaps_previous)
            throw std::logic_error("Stm32f103: register blocks overlap at " + std::to_string(base));
        regions.emplace(base, Region{base, size, &model, gate});
    }

    const Region* find(uint32_t address, unsigned size) const {
        auto it = regions.upper_bound(address);
        if (it == regions.begin()) return nullptr;
        const Region& region = std::prev(it)->second;
        if (address - region.base >= region.size || address - region.base + size > region.size) return nullptr;
        return &region;
    }

    GpioPort& port(char name) {
        if (name < 'A' || name >= static_cast<char>('A' + kPortCount))
            throw std::out_of_range(std::string("Stm32f103: no port ") + name);
        return *ports[name - 'A'];
    }

    // A clock-gated block sees the bus only while its RCC enable bit is set.
    bool clocked(const Region& region) const {
        return !region.gate || rcc.clock_enabled(region.gate->bus, region.gate->bit);
    }
    bool held(const Region& region) const {
        return region.gate && rcc.held_in_reset(region.gate->bus, region.gate->bit);
    }

    void reset_line(Rcc::Bus bus, unsigned bit) {
        for (auto& [base, region] : regions)
            if (region.gate && region.gate->bus == bus && region.gate->bit == bit) region.model->reset();
    }

    // AFIO MAPR changed: the debug port's pins and the USART routes.
    void remapped() {
        using D = GpioPort::DebugFunction;
        const Afio::Swj swj = afio.swj();
        const bool jtag = swj == Afio::Swj::full || swj == Afio::Swj::no_njtrst;
        const bool sw = jtag || swj == Afio::Swj::sw_only;
        // After reset the SWJ-DP owns its pins, with the internal pull-ups
        // on JTMS/SWDIO, JTDI and NJTRST and the pull-down on JTCK/SWCLK;
        // JTDO is not driven while the TAP is idle (RM0008 9.1.4, 9.3.5).
        port('A').set_debug_function(13, sw ? D::pull_up : D::none);
        port('A').set_debug_function(14, sw ? D::pull_down : D::none);
        port('A').set_debug_function(15, jtag ? D::pull_up : D::none);
        port('B').set_debug_function(3, jtag ? D::floating : D::none);
        port('B').set_debug_function(4, swj == Afio::Swj::full ? D::pull_up : D::none);
        for (auto& usart_port : usart_ports)
            if (usart_port) usart_port->route_outputs();
        // I2C1's lines move with its remap bit.
        if (i2c_ports[0] && i2c_ports[0]->route()) i2cs[0]->rewire();
    }

    // Every model except the RCC (which takes the cause) and DBGMCU_CR
    // (power-on only) back to its reset values.
    void system_reset() {
        afio.reset();
        for (auto& p : ports) p->reset();
        flash.reset();
        for (auto& usart : usarts) usart->reset();
        usb->reset();
        adc->reset();
        dac->reset();
        tim1->reset();
        for (auto& i2c : i2cs) i2c->reset();
        for (Peripheral* model : external_models) model->reset();
        core_reset();
    }

    void core_reset() {
        scb.reset();
        aux.reset();
        systick.reset();
        nvic.reset();  // last: lines still asserted pend again
    }

    std::array<std::array<Net*, 16>, kPortCount> nets{};
    std::vector<std::unique_ptr<Net>> own_nets;
    Nvic nvic;
    Rcc rcc;
    FlashInterface flash;
    Afio afio;
    std::array<std::unique_ptr<GpioPort>, kPortCount> ports;
    Scb scb;
    CoreAuxiliary aux;
    SoftwareTriggerInterrupt stir;
    SysTick systick;
    DeviceSignature signature;
    Dbgmcu dbgmcu;
    std::array<std::unique_ptr<UsartPort>, 3> usart_ports;
    std::array<std::unique_ptr<Usart>, 3> usarts;
    std::unique_ptr<UsbPeripheral> usb;
    // USB: the low-priority line is IRQ 20, the high-priority one 19. While
    // its transceiver is powered it owns DM and DP (PA11, PA12), whatever
    // their GPIO configuration says (RM0008 9.1.11, the USB pins).
    UsbWiring usb_wiring() {
        UsbWiring w;
        w.low_priority_interrupt = [this](bool asserted) { nvic.set_irq_line(20, asserted); };
        w.high_priority_interrupt = [this](bool asserted) { nvic.set_irq_line(19, asserted); };
        w.transceiver = [this](bool owns_pins) {
            const auto function = owns_pins ? GpioPort::DebugFunction::floating : GpioPort::DebugFunction::none;
            port('A').set_debug_function(11, function);
            port('A').set_debug_function(12, function);
        };
        w.clocked = [this] {
            return rcc.clock_enabled(Rcc::Bus::apb1, Rcc::kApb1Usb) && !rcc.held_in_reset(Rcc::Bus::apb1, Rcc::kApb1Usb) &&
                   rcc.usbclk_hz() == 48000000;
        };
        return w;
    }
    std::array<std::unique_ptr<ChipI2cWiring>, 2> i2c_ports;
    std::array<std::unique_ptr<I2c>, 2> i2cs;
    std::unique_ptr<Adc> adc;
    std::unique_ptr<Dac> dac;
    std::unique_ptr<Tim1Wiring> tim1_wiring;
    std::unique_ptr<Timer> tim1;
    // ADC channels 0..15 are the pins PA0-PA7, PB0-PB1, PC0-PC5 (the
    // datasheet's pin definitions).
    double adc_input(unsigned channel) const {
        if (channel < 8) return nets[0][channel]->voltage();
        if (channel < 10) return nets[1][channel - 8]->voltage();
        if (channel < 16) return nets[2][channel - 10]->voltage();
        return 0.0;
    }
    std::map<uint32_t, Region> regions;
    std::vector<Peripheral*> external_models;  // mapped through Stm32f103::map
};

Stm32f103::Stm32f103(Scheduler& scheduler, PinNets pin_net, Config config)
    : scheduler_(scheduler), impl_(std::make_unique<Impl>(scheduler, pin_net, config)) {}

Stm32f103::~Stm32f103() = default;

bool Stm32f103::read(uint32_t address, unsigned size, uint32_t& value) {
    const Impl::Region* region = impl_->find(address, size);
    if (!region) return false;
    // RM0008 only says that a peripheral's clock must be enabled before its
    // registers are used; here a block without clock reads 0 and ignores
    // writes, without a bus fault.
    value = impl_->clocked(*region) ? region->model->read(address - region->base, size) : 0;
    return true;
}

bool Stm32f103::write(uint32_t address, uint32_t value, unsigned size) {
    const Impl::Region* region = impl_->find(address, size);
    if (!region) return false;
    // A block held in reset through APBxRSTR keeps its reset values.
    if (impl_->clocked(*region) && !impl_->held(*region)) region->model->write(address - region->base, value, size);
    return true;
}

Nvic& Stm32f103::nvic() { return impl_->nvic; }
uint32_t Stm32f103::hclk_hz() const { return impl_->rcc.hclk_hz(); }

void Stm32f103::on_reset_request(std::function<void(ResetKind)> handler) {
    impl_->scb.on_reset_request(std::move(handler));
}

void Stm32f103::apply_reset(ResetKind kind) {
    switch (kind) {
        case ResetKind::power_on: apply_reset(Rcc::ResetCause::power_on); break;
        case ResetKind::system: apply_reset(Rcc::ResetCause::software); break;
        case ResetKind::core: impl_->core_reset(); break;
    }
}

void Stm32f103::apply_reset(Rcc::ResetCause cause) {
    impl_->rcc.apply_reset(cause);
    if (cause == Rcc::ResetCause::power_on) impl_->dbgmcu.power_on_reset();
    impl_->system_reset();
}

void Stm32f103::map(uint32_t base, uint32_t size, Peripheral& model, std::optional<ClockGate> gate) {
    impl_->add(base, size, model, gate);
    impl_->external_models.push_back(&model);
}

Rcc& Stm32f103::rcc() { return impl_->rcc; }
GpioPort& Stm32f103::gpio(char port) { return impl_->port(port); }
Afio& Stm32f103::afio() { return impl_->afio; }

Usart& Stm32f103::usart(unsigned number) {
    if (number < 1 || number > 3) throw std::out_of_range("Stm32f103: no USART" + std::to_string(number));
    return *impl_->usarts[number - 1];
}

I2c& Stm32f103::i2c(unsigned number) {
    if (number < 1 || number > 2) throw std::out_of_range("Stm32f103: no I2C" + std::to_string(number));
    return *impl_->i2cs[number - 1];
}

Adc& Stm32f103::adc() { return *impl_->adc; }
Dac& Stm32f103::dac() { return *impl_->dac; }
Timer& Stm32f103::tim1() { return *impl_->tim1; }

UsbPeripheral& Stm32f103::usb() { return *impl_->usb; }

SysTick& Stm32f103::systick() { return impl_->systick; }
Scb& Stm32f103::scb() { return impl_->scb; }

Net& Stm32f103::pin(char port, unsigned pin) {
    if (port < 'A' || port >= static_cast<char>('A' + kPortCount) || pin >= 16)
        throw std::out_of_range("Stm32f103: no pin P" + std::string(1, port) + std::to_string(pin));
    return *impl_->nets[port - 'A'][pin];
}

FlashInterface& Stm32f103::flash() { return impl_->flash; }
Dbgmcu& Stm32f103::dbgmcu() { return impl_->dbgmcu; }

bool Stm32f103::flash_wait_states_ok() const {
    return impl_->flash.wait_states_sufficient(impl_->rcc.sysclk_hz());
}

}  // namespace sim
