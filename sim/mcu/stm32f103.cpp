/*
 * Builds a chip from a table of rows and answers the bus on its behalf. Each row becomes a Block:
 * a copied row, a Port that ties the model to pins, interrupts and clocks, and the model itself.
 * An access goes through BusMap to the block at the address, then past the clock and reset gates
 * to the model. In the other direction a model acts through its Port, which picks the pin for the
 * current remap and sums interrupt lines per IRQ. Construction builds all blocks before any idle
 * output is driven, because an output of one block lands on the GPIO model of another.
 */
#include "sim/mcu/stm32f103.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/mcu/adc.h"
#include "sim/mcu/dac.h"
#include "sim/mcu/device_info.h"
#include "sim/mcu/dwt.h"
#include "sim/mcu/flash_interface.h"
#include "sim/mcu/gpio.h"
#include "sim/mcu/i2c.h"
#include "sim/mcu/scb.h"
#include "sim/mcu/systick.h"
#include "sim/mcu/timer.h"
#include "sim/mcu/usart.h"
#include "sim/mcu/usb.h"

namespace sim {

namespace {

constexpr unsigned kPortCount = 7;  // A..G

// Pins of the LQFP64 package.
bool bonded(char port, unsigned pin) {
    // A pin for which this is false still exists inside the chip: Impl's constructor gives it a
    // net of its own instead of asking the board for one.
    if (port >= 'A' && port <= 'C') return pin < 16;
    if (port == 'D') return pin < 3;
    return false;
}

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

}  // namespace

struct Stm32f103::Impl {
    class Port;

    // One row of the table, built: its model and the port it was built on.
    struct Block {
        // A copy, so the caller's rows need not outlive the constructor. The Port holds a
        // reference to this member, so a Block must stay at its address once built.
        ChipRow row;
        Peripheral* model = nullptr;
        std::unique_ptr<Port> port;
    };

    // The chip as one model sees it, set up from its row.
    class Port final : public ChipPort {
    public:
        // A port built before the AFIO model gets remap 0 here, as remap_value() has nothing to
        // read yet. The call of remapped() that ends Impl's constructor brings it up to date.
        Port(Impl& chip, const ChipRow& row)
            : chip_(chip), row_(row), signals_(row.signals.size()), lines_(row.interrupts.size()) {
            remap_ = remap_value();
        }

        // Level and pin are remembered even when the signal has no pin under the current remap, so
        // that route_outputs() can bring the output up at the right level once a remap gives it
        // one.
        void drive(unsigned signal, bool level) override {
            SignalState& state = signal_state(signal);
            state.driven = true;
            state.level = level;
            const PinId pin = route(signal);
            state.routed = pin;
            if (pin.port != 0) chip_.port(pin.port).set_alternate_output(pin.number, level, this);
        }

        // Lets go of the pin recorded when the output was driven, not of the one route() gives
        // now, so the release matches the earlier drive. Releasing a signal that was not driven
        // touches no pin, since its recorded port is 0.
        void release(unsigned signal) override {
            SignalState& state = signal_state(signal);
            state.driven = false;
            if (state.routed.port != 0) chip_.port(state.routed.port).release_alternate_output(state.routed.number, this);
            state.routed = PinId{};
        }

        void set_output_enabled(unsigned signal, bool enabled) override {
            // Called only for its range check: route() indexes the row's signals without one.
            signal_state(signal);
            const PinId pin = route(signal);
            if (pin.port != 0) chip_.port(pin.port).set_alternate_output_enabled(pin.number, enabled, this);
        }

        Net& net(unsigned signal) override {
            signal_state(signal);
            const PinId pin = route(signal);
            if (pin.port == 0) throw std::logic_error(std::string(row_.name) + ": signal without a pin");
            return chip_.net(pin);
        }

        void take_pins(bool taken) override {
            const auto function = taken ? GpioPort::DebugFunction::floating : GpioPort::DebugFunction::none;
            for (unsigned signal = 0; signal < signals_.size(); ++signal) {
                const PinId pin = route(signal);
                if (pin.port != 0) chip_.port(pin.port).set_debug_function(pin.number, function);
            }
        }

        // Several blocks, or several lines of one block, may share an IRQ, so the NVIC sees the OR
        // of them, kept as a count. With two lines asserted the count is 2; when one drops it is 1
        // and the IRQ stays asserted; only at 0 does it fall.
        void set_interrupt(unsigned line, bool asserted) override {
            if (line >= lines_.size())
                throw std::logic_error(std::string(row_.name) + ": no interrupt line " + std::to_string(line));
            const unsigned exception = row_.interrupts[line].exception;
            // These return before lines_ is touched, so each call with asserted set pends the
            // exception again, and a call with it clear does nothing.
            if (exception < Nvic::kFirstIrqException) {
                // A system exception has no line: it pends on the event.
                if (asserted) chip_.nvic->pend_exception(exception);
                return;
            }
            // Only a change of level moves the count. A model may repeat the same level freely;
            // without this test a repeated assert would count twice and the IRQ would stay high
            // after the release.
            if (lines_[line] != asserted) {
                lines_[line] = asserted;
                chip_.irq_votes[exception - Nvic::kFirstIrqException] += asserted ? 1 : -1;
            }
            const unsigned irq = exception - Nvic::kFirstIrqException;
            chip_.nvic->set_irq_line(irq, chip_.irq_votes[irq] > 0);
        }

        uint32_t clock_hz() const override {
            const Rcc& rcc = *chip_.rcc;
            switch (row_.clock) {
                case ClockSource::none: return 0;
                case ClockSource::hclk: return rcc.hclk_hz();
                case ClockSource::pclk1: return rcc.pclk1_hz();
                case ClockSource::pclk2: return rcc.pclk2_hz();
                case ClockSource::timer_apb1: return rcc.timer_clock_apb1_hz();
                case ClockSource::timer_apb2: return rcc.timer_clock_apb2_hz();
                case ClockSource::adcclk: return rcc.adcclk_hz();
                case ClockSource::usbclk: return rcc.usbclk_hz();
            }
            return 0;
        }

        // Stricter than Impl::clocked(): a model counts as clocked only when its enable bit is set
        // and its reset bit is not. A row without an enable bit passes the first test, one without
        // a reset bit the second.
        bool clocked() const override {
            const Rcc& rcc = *chip_.rcc;
            if (row_.clock_enable && !rcc.clock_enabled(row_.clock_enable->bus, row_.clock_enable->bit)) return false;
            return !(row_.reset_bit && rcc.held_in_reset(row_.reset_bit->bus, row_.reset_bit->bit));
        }

        // Power-on: the outputs with an idle level are driven.
        void start() {
            for (unsigned signal = 0; signal < signals_.size(); ++signal)
                if (row_.signals[signal].idle) drive(signal, *row_.signals[signal].idle);
        }

        // After a write to AFIO_MAPR: each driven output moves to the pin of
        // the current remap, where it moved. The pin left behind is let go
        // (unless another peripheral has taken it since), and an output that
        // stays put is not driven again over a peripheral sharing its pin.
        // True when this block's routing changed.
        bool route_outputs() {
            // remap_ changes nowhere else after construction, so until this runs route() keeps
            // answering with the old pins, even if MAPR already holds a new value.
            const unsigned value = remap_value();
            if (value == remap_) return false;
            remap_ = value;
            for (unsigned signal = 0; signal < signals_.size(); ++signal) {
                SignalState& state = signals_[signal];
                if (!state.driven) continue;
                const PinId pin = route(signal);
                if (pin == state.routed) continue;
                // The release comes before the new drive and uses the old pin, so state.routed
                // must not be overwritten until it is done.
                if (state.routed.port != 0)
                    chip_.port(state.routed.port).release_alternate_output(state.routed.number, this);
                state.routed = pin;
                if (pin.port != 0) chip_.port(pin.port).set_alternate_output(pin.number, state.level, this);
            }
            return true;
        }

    private:
        // `routed` is the pin the output was last put on, which during a remap differs from what
        // route() returns. Its port is 0 while the signal is on no pin.
        struct SignalState {
            bool driven = false;
            bool level = false;
            PinId routed{};
        };

        SignalState& signal_state(unsigned signal) {
            if (signal >= signals_.size())
                throw std::logic_error(std::string(row_.name) + ": no signal " + std::to_string(signal));
            return signals_[signal];
        }

        // Cuts the row's field out of MAPR. With width 2 and shift 4, a MAPR of 0x30 gives (0x30
        // >> 4) & 3 = 3. A row with width 0 has a fixed routing and stays at 0.
        unsigned remap_value() const {
            if (row_.remap.width == 0 || chip_.afio == nullptr) return 0;
            return (chip_.afio->mapr() >> row_.remap.shift) & ((1U << row_.remap.width) - 1);
        }

        // `pins` is indexed by the remap value. A value past the end falls back to the first pin:
        // with two pins listed, value 1 takes the second and value 3 the first. An empty list
        // gives port 0, which callers must test before using the pin.
        PinId route(unsigned signal) const {
            const std::vector<PinId>& pins = row_.signals[signal].pins;
            if (pins.empty()) return PinId{};
            return remap_ < pins.size() ? pins[remap_] : pins[0];
        }

        Impl& chip_;
        const ChipRow& row_;
        std::vector<SignalState> signals_;
        std::vector<bool> lines_;
        // The remap value the routing follows now, kept so that route() need not read MAPR and
        // route_outputs() can tell whether it changed.
        unsigned remap_ = 0;
    };

    // The bus map: a two-level page table over the 4 GiB address space,
    // 1 MiB chunks of 256-byte pages, each page naming the one block that
    // covers it (or, shared by several small blocks, "look it up").
    class BusMap {
    public:
        // Blocks are stored by pointer, so they must outlive the map and not move. An empty
        // extent, one that wraps past the top of the address space, or an overlap throws; a block
        // may still end exactly at 0xFFFFFFFF, which is why the test uses size - 1.
        void add(Block& block) {
            const uint32_t base = block.row.base, size = block.row.size;
            if (size == 0 || base + (size - 1) < base)
                throw std::logic_error(std::string("Stm32f103: ") + block.row.name + " has no valid extent");
            for (Block* other : sorted_)
                if (base < other->row.base + other->row.size && other->row.base < base + size)
                    throw std::logic_error(std::string("Stm32f103: register blocks ") + other->row.name + " and " +
                                           block.row.name + " overlap at " + hex(base));
            sorted_.insert(std::upper_bound(sorted_.begin(), sorted_.end(), &block,
                                            [](const Block* a, const Block* b) { return a->row.base < b->row.base; }),
                           &block);
            blocks_.push_back(&block);
            // The index plus one, taken after the push, so that 0 is left to mean a page with no
            // block.
            const auto entry = static_cast<uint16_t>(blocks_.size());
            // Marks each page the block touches, even in part. A block at 0x40003800 of size 0x400
            // takes pages 0x400038 to 0x40003B, all in chunk 0x400.
            for (uint64_t page = base >> kPageBits; page <= (uint64_t{base} + size - 1) >> kPageBits; ++page) {
                auto& chunk = chunks_[page >> (kChunkBits - kPageBits)];
                if (!chunk) chunk = std::make_unique<Chunk>();
                uint16_t& slot = (*chunk)[page & (kPagesPerChunk - 1)];
                // The second block on a page turns the slot into kShared, and further ones leave
                // it so; lookup() then searches by base address.
                slot = slot == 0 ? entry : kShared;
            }
        }

        // The block holding all `size` bytes at `address`, or null. A poll
        // reads one register and the cycle counter by turns: the last two
        // blocks found are tried first.
        Block* find(uint32_t address, unsigned size) const {
            // Both shortcuts give the same block lookup() would, because blocks do not overlap. A
            // miss leaves the pair as it was, so probing an unmapped address does not push out a
            // useful block.
            if (holds(last_[0], address, size)) return last_[0];
            if (holds(last_[1], address, size)) {
                std::swap(last_[0], last_[1]);
                return last_[0];
            }
            Block* block = lookup(address, size);
            if (block != nullptr) {
                last_[1] = last_[0];
                last_[0] = block;
            }
            return block;
        }

    private:
        static bool holds(const Block* block, uint32_t address, unsigned size) {
            if (block == nullptr) return false;
            // An address below the base wraps to a huge offset and fails the first comparison, so
            // one unsigned test covers both ends. The size is compared with the bytes left, so an
            // access that starts inside the block but runs past its end is refused.
            const uint32_t offset = address - block->row.base;
            return offset < block->row.size && size <= block->row.size - offset;
        }

        Block* lookup(uint32_t address, unsigned size) const {
            const auto& chunk = chunks_[address >> kChunkBits];
            if (!chunk) return nullptr;
            const uint16_t slot = (*chunk)[(address >> kPageBits) & (kPagesPerChunk - 1)];
            if (slot == 0) return nullptr;
            Block* block = slot == kShared ? search(address) : blocks_[slot - 1];
            if (block == nullptr) return nullptr;
            // The page only says which block to try. A block smaller than its page leaves
            // addresses there that are not its own, and search() may return a block that ends
            // before the address, so the extent is checked in either case.
            const uint32_t offset = address - block->row.base;
            if (offset >= block->row.size || offset + size > block->row.size) return nullptr;
            return block;
        }

        // Address 0x40003804 splits into chunk 0x400 and page 0x38 within it. A chunk holds 4096
        // slots and is allocated only when a block lands in it, so the large empty ranges cost one
        // null pointer each.
        static constexpr unsigned kPageBits = 8, kChunkBits = 20;
        static constexpr unsigned kPagesPerChunk = 1U << (kChunkBits - kPageBits);
        static constexpr uint16_t kShared = 0xFFFF;
        using Chunk = std::array<uint16_t, kPagesPerChunk>;

        // Finds the block with the highest base not above the address, or null when the address
        // lies below them all. It does not check where that block ends.
        Block* search(uint32_t address) const {
            auto it = std::upper_bound(sorted_.begin(), sorted_.end(), address,
                                       [](uint32_t a, const Block* b) { return a < b->row.base; });
            return it == sorted_.begin() ? nullptr : *std::prev(it);
        }

        std::array<std::unique_ptr<Chunk>, 1U << (32 - kChunkBits)> chunks_;
        std::vector<Block*> blocks_;  // by page entry - 1
        std::vector<Block*> sorted_;  // by base
        // Mutable because find() is const yet reorders the pair. Stale pointers cannot arise, as
        // blocks are added during construction and not removed.
        mutable std::array<Block*, 2> last_{};  // the most recent first
    };

    Impl(Scheduler& sched, const PinNets& pin_net, const Config& cfg, std::span<const ChipRow> more_rows,
         uint32_t& hclk_hz)
        : scheduler(sched), config(cfg), hclk(hclk_hz) {
        // The nets come first, so that they are in place when the models are built and ask for
        // their pins.
        for (unsigned p = 0; p < kPortCount; ++p) {
            const char port_name = static_cast<char>('A' + p);
            for (unsigned n = 0; n < 16; ++n) {
                if (bonded(port_name, n)) {
                    nets[p][n] = &pin_net(port_name, n);
                } else {
                    own_nets.push_back(std::make_unique<Net>(std::string("P") + port_name + std::to_string(n)));
                    nets[p][n] = own_nets.back().get();
                }
            }
        }
        const auto& table = stm32f103_table();
        for (const ChipRow& row : table) build(row);
        for (const ChipRow& row : more_rows) build(row);
        // These pointers are used without a null test from here on, so a table without one of them
        // must fail now.
        if (!nvic || !rcc || !afio || !scb || !flash)
            throw std::logic_error("Stm32f103: the table lacks the NVIC, RCC, AFIO, SCB or FLASH");
        for (Block& block : blocks) map.add(block);

        // This reference is the chip's own hclk_, so the assignment is what gives the chip its
        // first core clock; its constructor computes the bus cycles from it afterwards.
        hclk = rcc->hclk_hz();
        rcc->on_clock_change([this] {
            // The new frequency is stored before the models are told, so none of them finds the
            // old one.
            hclk = rcc->hclk_hz();
            for (Block& block : blocks) block.model->clock_changed();
        });
        rcc->on_peripheral_reset([this](Rcc::Bus bus, unsigned bit) { reset_line(RccBit{bus, bit}); });
        afio->on_remap([this] { remapped(); });
        // Needs all blocks built, as driving an idle level looks up a GPIO port that may stand
        // anywhere in the table.
        for (Block& block : blocks) block.port->start();
        remapped();
    }

    // The order matters: the row is copied first, the Port refers to that copy, and the model is
    // made last with both. While `make` runs the block's own model is still null, so a lookup by
    // name made then finds only rows built earlier.
    void build(const ChipRow& row) {
        if (row.make == nullptr) throw std::logic_error(std::string("Stm32f103: row ") + row.name + " has no model");
        Block& block = blocks.emplace_back();
        block.row = row;
        block.port = std::make_unique<Port>(*this, block.row);
        ModelContext context{scheduler, *block.port, block.row, config, owned, &Impl::lookup, this};
        block.model = &row.make(context);
        // The models the chip itself works with.
        if (auto* m = dynamic_cast<Nvic*>(block.model); m && !nvic) nvic = m;
        // The first model of a type wins here, so an extra row of the same type gets its place on
        // the bus but does not replace the chip's own.
        if (auto* m = dynamic_cast<Rcc*>(block.model); m && !rcc) rcc = m;
        if (auto* m = dynamic_cast<Afio*>(block.model); m && !afio) afio = m;
        if (auto* m = dynamic_cast<Scb*>(block.model); m && !scb) scb = m;
        if (auto* m = dynamic_cast<FlashInterface*>(block.model); m && !flash) flash = m;
        if (auto* m = dynamic_cast<GpioPort*>(block.model)) {
            const unsigned index = static_cast<unsigned>(m->name() - 'A');
            if (index < kPortCount && !ports[index]) ports[index] = m;
        }
    }

    // Has a plain function's shape so that ModelContext can carry it with an untyped pointer to
    // this object.
    static Peripheral& lookup(void* self, std::string_view name) {
        return *static_cast<Impl*>(self)->find_block(name).model;
    }

    // With duplicate names the first row wins, so extra rows, built after the table, cannot hide
    // one of the table's.
    Block& find_block(std::string_view name) {
        for (Block& block : blocks)
            if (name == block.row.name && block.model != nullptr) return block;
        throw std::out_of_range("Stm32f103: no row " + std::string(name));
    }

    GpioPort& port(char name) {
        // A letter below 'A' would wrap to a large index, so the index test alone also refuses it.
        // A port that is in range but has no model throws as well.
        const unsigned index = static_cast<unsigned>(name - 'A');
        if (name < 'A' || index >= kPortCount || ports[index] == nullptr)
            throw std::out_of_range(std::string("Stm32f103: no port ") + name);
        return *ports[index];
    }

    // No range check: callers must have ruled out port 0, as Port::net() does.
    Net& net(PinId pin) { return *nets[static_cast<unsigned>(pin.port - 'A')][pin.number]; }

    // A clock-gated block sees the bus only while its RCC enable bit is set.
    bool clocked(const Block& block) const {
        const auto& gate = block.row.clock_enable;
        return !gate || rcc->clock_enabled(gate->bus, gate->bit);
    }
    bool held(const Block& block) const {
        const auto& bit = block.row.reset_bit;
        return bit && rcc->held_in_reset(bit->bus, bit->bit);
    }

    // Blocks that share a reset bit are all reset. A row without one never matches, since an empty
    // optional does not equal a value.
    void reset_line(RccBit bit) {
        for (Block& block : blocks)
            if (block.row.reset_bit == bit) block.model->reset();
    }

    // AFIO MAPR changed: the debug port's pins and the remapped routes.
    void remapped() {
        using D = GpioPort::DebugFunction;
        const Afio::Swj swj = afio->swj();
        // Without NJTRST the other JTAG pins still belong to the debug port and only PB4 is freed.
        // With sw_only just PA13 and PA14 stay taken, and PA15, PB3 and PB4 go back to their GPIO
        // ports.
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
        // The outputs move first and the model is told second, so a model that asks for its nets
        // in remapped() gets the new pins. Models whose routing did not change are not disturbed.
        for (Block& block : blocks)
            if (block.row.remap.width != 0 && block.port->route_outputs()) block.model->remapped();
    }

    // Every model of the domains `kinds` back to its reset values, in the
    // table's order; the NVIC last, so that lines still asserted pend again.
    void reset_domains(std::initializer_list<ResetDomain> kinds) {
        // The NVIC is skipped here whatever its row's domain and is reset on every call, after the
        // loop.
        for (Block& block : blocks) {
            if (block.model == nvic) continue;
            if (std::find(kinds.begin(), kinds.end(), block.row.reset) != kinds.end()) block.model->reset();
        }
        nvic->reset();
    }

    Scheduler& scheduler;
    const Config config;
    std::array<std::array<Net*, 16>, kPortCount> nets{};
    std::vector<std::unique_ptr<Net>> own_nets;
    std::vector<std::unique_ptr<Peripheral>> owned;
    // A deque because emplace_back leaves the existing elements in place, and ports, the map and
    // the cached lookups all point into it.
    std::deque<Block> blocks;  // stable: ports keep their row by reference
    BusMap map;
    // The core clock as of the clock tree's last change (the chip's, read
    // inline: the runners ask for it at every register access).
    uint32_t& hclk;
    // A reset does not clear these: they change only in Port::set_interrupt(), so a model must
    // lower its own lines or its vote stays.
    std::array<int, Nvic::kIrqCount> irq_votes{};  // asserted lines per IRQ

    Nvic* nvic = nullptr;
    Rcc* rcc = nullptr;
    Afio* afio = nullptr;
    Scb* scb = nullptr;
    FlashInterface* flash = nullptr;
    std::array<GpioPort*, kPortCount> ports{};
};

Stm32f103::Stm32f103(Scheduler& scheduler, PinNets pin_net, Config config, std::span<const ChipRow> more_rows)
    : scheduler_(scheduler), impl_(std::make_unique<Impl>(scheduler, pin_net, config, more_rows, hclk_)) {
    update_bus_cycles();
    impl_->rcc->on_clock_change([this] { update_bus_cycles(); });
}

// With HCLK at 72 MHz and PCLK1 at 36 MHz, two PCLK cycles are 4 HCLK cycles, so 3 are added; with
// PCLK2 at 72 MHz it is 2, so 1 is added. A stopped clock counts as 1, which also avoids dividing
// by zero.
void Stm32f103::update_bus_cycles() {
    // Two PCLK cycles in HCLK cycles (rounded up), less the core's one.
    auto beyond_the_core = [&](uint32_t pclk) {
        if (pclk == 0 || hclk_ == 0) return 1U;
        return static_cast<uint32_t>((2ULL * hclk_ + pclk - 1) / pclk) - 1;
    };
    apb1_cycles_ = beyond_the_core(impl_->rcc->pclk1_hz());
    apb2_cycles_ = beyond_the_core(impl_->rcc->pclk2_hz());
}

Stm32f103::~Stm32f103() = default;

// False means that no single block holds the whole access, and `value` is then left untouched. The
// access is counted even so.
bool Stm32f103::read(uint32_t address, unsigned size, uint32_t& value) {
    ++accesses_;
    const Impl::Block* block = impl_->map.find(address, size);
    if (block == nullptr) return false;
    // RM0008 only says that a peripheral's clock must be enabled before its
    // registers are used; here a block without clock reads 0 and ignores
    // writes, without a bus fault.
    value = impl_->clocked(*block) ? block->model->read(address - block->row.base, size) : 0;
    return true;
}

bool Stm32f103::write(uint32_t address, uint32_t value, unsigned size) {
    ++accesses_;
    const Impl::Block* block = impl_->map.find(address, size);
    if (block == nullptr) return false;
    // A block held in reset through APBxRSTR keeps its reset values.
    if (impl_->clocked(*block) && !impl_->held(*block)) block->model->write(address - block->row.base, value, size);
    return true;
}

// Goes the same way as read() but calls the model's peek() and does not count the access.
bool Stm32f103::peek(uint32_t address, unsigned size, uint32_t& value) {
    const Impl::Block* block = impl_->map.find(address, size);
    if (block == nullptr) return false;
    value = impl_->clocked(*block) ? block->model->peek(address - block->row.base, size) : 0;
    return true;
}

// An address outside the blocks gives false, so a caller cannot take it for a steady register.
bool Stm32f103::reads_change_only_at_events(uint32_t address, unsigned size) {
    const Impl::Block* block = impl_->map.find(address, size);
    // Without its clock a block reads 0 until the RCC is written.
    return block != nullptr && (!impl_->clocked(*block) || block->model->reads_change_only_at_events());
}

Nvic& Stm32f103::nvic() { return *impl_->nvic; }

void Stm32f103::on_reset_request(std::function<void(ResetKind)> handler) {
    impl_->scb->on_reset_request(std::move(handler));
}

// Only passes the request to the SCB; the models go back to their reset values when apply_reset()
// is called.
void Stm32f103::pull_reset_pin() { impl_->scb->request_reset(ResetKind::pin); }

void Stm32f103::apply_reset(ResetKind kind) {
    switch (kind) {
        case ResetKind::power_on: apply_reset(Rcc::ResetCause::power_on); break;
        case ResetKind::system: apply_reset(Rcc::ResetCause::software); break;
        // Leaves the RCC's reset cause and the other two domains alone, so peripherals outside the
        // core domain keep their state.
        case ResetKind::core: impl_->reset_domains({ResetDomain::core}); break;
        case ResetKind::pin: apply_reset(Rcc::ResetCause::pin); break;
    }
}

void Stm32f103::apply_reset(Rcc::ResetCause cause) {
    // The RCC is told separately because Peripheral::reset() takes no argument and could not pass
    // the cause on.
    impl_->rcc->apply_reset(cause);
    if (cause == Rcc::ResetCause::power_on)
        impl_->reset_domains({ResetDomain::power_on, ResetDomain::system, ResetDomain::core});
    else
        impl_->reset_domains({ResetDomain::system, ResetDomain::core});
}

Peripheral& Stm32f103::model(std::string_view name) { return *impl_->find_block(name).model; }

Rcc& Stm32f103::rcc() { return *impl_->rcc; }
GpioPort& Stm32f103::gpio(char port) { return impl_->port(port); }
Afio& Stm32f103::afio() { return *impl_->afio; }

Usart& Stm32f103::usart(unsigned number) {
    if (number < 1 || number > 3) throw std::out_of_range("Stm32f103: no USART" + std::to_string(number));
    return model<Usart>("USART" + std::to_string(number));
}

I2c& Stm32f103::i2c(unsigned number) {
    if (number < 1 || number > 2) throw std::out_of_range("Stm32f103: no I2C" + std::to_string(number));
    return model<I2c>("I2C" + std::to_string(number));
}

Adc& Stm32f103::adc() { return model<Adc>("ADC1"); }
Dac& Stm32f103::dac() { return model<Dac>("DAC"); }
Timer& Stm32f103::tim1() { return model<Timer>("TIM1"); }
Timer& Stm32f103::tim2() { return model<Timer>("TIM2"); }
UsbPeripheral& Stm32f103::usb() { return model<UsbPeripheral>("USB"); }
SysTick& Stm32f103::systick() { return model<SysTick>("STK"); }
Scb& Stm32f103::scb() { return *impl_->scb; }

Net& Stm32f103::pin(char port, unsigned pin) {
    if (port < 'A' || port >= static_cast<char>('A' + kPortCount) || pin >= 16)
        throw std::out_of_range("Stm32f103: no pin P" + std::string(1, port) + std::to_string(pin));
    return *impl_->nets[port - 'A'][pin];
}

FlashInterface& Stm32f103::flash() { return *impl_->flash; }
Dbgmcu& Stm32f103::dbgmcu() { return model<Dbgmcu>("DBG"); }
DeviceSignature& Stm32f103::signature() { return model<DeviceSignature>("DESIG"); }
Dwt& Stm32f103::dwt() { return model<Dwt>("DWT"); }

void Stm32f103::repin(char port, unsigned pin, Net& net) {
    (void)this->pin(port, pin);  // range check
    // The chip's table changes before anyone is told, so a model that asks its Port for the net
    // during remapped() already gets the new one. The chip keeps only a pointer, so the net must
    // outlive its use here.
    impl_->nets[port - 'A'][pin] = &net;
    impl_->port(port).repin(pin, net);
    const PinId moved = sim::pin(port, pin);
    // Looks at the pins of all remap values, not just the current one, so a model may be told
    // although its signal is on another pin now. Each affected model is told once, however many of
    // its signals list the pin.
    for (auto& block : impl_->blocks) {
        bool routed = false;
        for (const SignalRow& signal : block.row.signals)
            routed = routed || std::find(signal.pins.begin(), signal.pins.end(), moved) != signal.pins.end();
        if (routed) block.model->remapped();
    }
}

bool Stm32f103::flash_wait_states_ok() const {
    // Checked against SYSCLK, before the AHB prescaler, not against the HCLK value that the bus
    // cycles use.
    return impl_->flash->wait_states_sufficient(impl_->rcc->sysclk_hz());
}

}  // namespace sim
