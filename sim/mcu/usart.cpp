#include "sim/mcu/usart.h"

#include <algorithm>
#include <array>
#include <bit>
#include <vector>

namespace sim {

namespace {

// USART_SR (RM0008 27.6.1)
constexpr uint32_t kSrPe = 1u << 0;
constexpr uint32_t kSrFe = 1u << 1;
constexpr uint32_t kSrNe = 1u << 2;
constexpr uint32_t kSrOre = 1u << 3;
constexpr uint32_t kSrIdle = 1u << 4;
constexpr uint32_t kSrRxne = 1u << 5;
constexpr uint32_t kSrTc = 1u << 6;
constexpr uint32_t kSrTxe = 1u << 7;
constexpr uint32_t kSrLbd = 1u << 8;
constexpr uint32_t kSrCts = 1u << 9;
constexpr uint32_t kSrReset = kSrTxe | kSrTc;
// Flags software may clear by writing 0 (rc_w0); the others are read-only.
constexpr uint32_t kSrWriteZeroClears = kSrCts | kSrLbd | kSrTc | kSrRxne;
// Flags cleared by a read of SR followed by a read of DR.
constexpr uint32_t kSrReadSequence = kSrOre | kSrNe | kSrFe | kSrPe | kSrIdle;

// USART_CR1 (27.6.4)
constexpr uint32_t kCr1Sbk = 1u << 0;
constexpr uint32_t kCr1Re = 1u << 2;
constexpr uint32_t kCr1Te = 1u << 3;
constexpr uint32_t kCr1Idleie = 1u << 4;
constexpr uint32_t kCr1Rxneie = 1u << 5;
constexpr uint32_t kCr1Tcie = 1u << 6;
constexpr uint32_t kCr1Txeie = 1u << 7;
constexpr uint32_t kCr1Peie = 1u << 8;
constexpr uint32_t kCr1Ps = 1u << 9;
constexpr uint32_t kCr1Pce = 1u << 10;
constexpr uint32_t kCr1M = 1u << 12;
constexpr uint32_t kCr1Ue = 1u << 13;
constexpr uint32_t kCr1Mask = 0x3FFF;

// USART_CR2 (27.6.5): bits 4 and 7 and 15 are reserved.
constexpr uint32_t kCr2Mask = 0x7F6F;
constexpr unsigned kCr2StopShift = 12;

// USART_CR3 (27.6.6)
constexpr uint32_t kCr3Eie = 1u << 0;
constexpr uint32_t kCr3Dmar = 1u << 6;
constexpr uint32_t kCr3Rtse = 1u << 8;
constexpr uint32_t kCr3Ctse = 1u << 9;
constexpr uint32_t kCr3Ctsie = 1u << 10;
constexpr uint32_t kCr3Mask = 0x07FF;

// The receiver and transmitter count in 1/16 bit: one bit is 16 cycles of
// the oversampling clock fck/USARTDIV (27.3.3, 27.3.4).
constexpr unsigned kTicksPerBit = 16;

// One baud-rate generator setting, taken when a frame starts. BRR holds
// USARTDIV in 12.4 fixed point, so a bit lasts exactly BRR kernel-clock
// cycles and one oversampling tick BRR/16 of them.
struct BaudClock {
    uint32_t brr = 0;
    uint32_t hz = 0;
    Time ticks(uint64_t count) const { return cycles_to_time(count * brr, uint64_t{kTicksPerBit} * hz); }
};

// Length of the stop bits in ticks for CR2 STOP (27.3.2): 00 = 1, 01 = 0.5,
// 10 = 2, 11 = 1.5.
constexpr unsigned stop_ticks(uint32_t cr2) {
    switch ((cr2 >> kCr2StopShift) & 3u) {
        case 1: return kTicksPerBit / 2;
        case 2: return 2 * kTicksPerBit;
        case 3: return 3 * kTicksPerBit / 2;
        default: return kTicksPerBit;
    }
}

}  // namespace

struct Usart::State {
    State(Scheduler& s, ChipPort& p) : scheduler(s), port(p) {}

    Scheduler& scheduler;
    ChipPort& port;

    // Registers.
    uint32_t sr = kSrReset;
    uint16_t tdr = 0;
    uint16_t rdr = 0;
    uint32_t brr = 0;
    uint32_t cr1 = 0;
    uint32_t cr2 = 0;
    uint32_t cr3 = 0;
    uint32_t gtpr = 0;

    // Flags seen set by SR reads, for the two clearing sequences: SR read
    // then DR read (errors, IDLE), SR read then DR write (TC).
    uint32_t seen_before_dr_read = 0;
    uint32_t seen_before_dr_write = 0;

    // Levels last handed to the port; they start idle, as the pins do.
    bool tx_out = true;
    bool rts_out = true;
    bool irq_out = false;

    // Transmitter.
    enum class Frame : uint8_t { none, data, idle, brk };
    struct Segment {
        unsigned tick;
        bool level;
    };
    Frame tx_frame = Frame::none;
    bool idle_pending = false;  // TE went 0 -> 1: an idle preamble goes first
    BaudClock tx_clock;
    // Times of whole ticks of tx_table_clock, by count: worked out once per
    // setting instead of with a division at every edge.
    std::vector<Time> tx_table;
    BaudClock tx_table_clock;
    Time tx_start = 0;
    std::array<Segment, 12> tx_segments{};
    unsigned tx_segment_count = 0;
    unsigned tx_segment_next = 0;
    unsigned tx_end_tick = 0;
    Scheduler::EventId tx_event = 0;

    // Receiver.
    Net* rx_net = nullptr;
    size_t rx_listener = 0;
    bool rx_level = true;
    bool rx_busy = false;
    Time rx_start = 0;
    BaudClock rx_clock;
    unsigned rx_word_bits = 8;
    bool rx_parity = false;
    bool rx_odd = false;
    unsigned rx_stop_ticks = kTicksPerBit;
    bool rx_start_noise = false;
    // Level changes of RX since the start edge (the edge itself first).
    std::vector<std::pair<Time, bool>> rx_history;
    Scheduler::EventId rx_event = 0;
    // Idle-line detection, armed by each received frame (27.6.1 IDLE).
    bool idle_armed = false;
    Time idle_from = 0;
    BaudClock idle_clock;
    unsigned idle_ticks = 0;
    Scheduler::EventId idle_event = 0;

    // CTS input.
    Net* cts_net = nullptr;
    size_t cts_listener = 0;
    bool cts_level = false;

    bool enabled() const { return (cr1 & kCr1Ue) != 0; }
    bool receiving() const { return enabled() && (cr1 & kCr1Re) != 0; }
    unsigned word_bits(uint32_t cr) const { return (cr & kCr1M) ? 9 : 8; }
    BaudClock clock() const { return BaudClock{brr, port.clock_hz()}; }
    // USARTDIV below 1 (an empty mantissa) or a stopped kernel clock gives
    // no baud clock at all: nothing is sent or received.
    static bool valid(const BaudClock& c) { return c.brr >= kTicksPerBit && c.hz != 0; }

    void cancel(Scheduler::EventId& id) {
        if (id != 0) scheduler.cancel(id);
        id = 0;
    }

    void set_tx(bool level) {
        if (level == tx_out) return;
        tx_out = level;
        port.drive(static_cast<unsigned>(UsartSignal::tx), level);
    }

    // nRTS is asserted (low) while the receiver can take a frame, and
    // released when one completes into a full RDR (27.3.14).
    void update_rts() {
        const bool asserted = (cr3 & kCr3Rtse) && receiving() && !(sr & kSrRxne);
        const bool level = !asserted;
        if (level == rts_out) return;
        rts_out = level;
        port.drive(static_cast<unsigned>(UsartSignal::rts), level);
    }

    // The interrupt mapping of 27.4 (figure "USART interrupt mapping
    // diagram"): the error flags FE, NE and ORE reach the line through EIE
    // only in multi-buffer (DMA reception) mode.
    void update_irq() {
        bool line = false;
        line |= (cr1 & kCr1Txeie) && (sr & kSrTxe);
        line |= (cr1 & kCr1Tcie) && (sr & kSrTc);
        line |= (cr1 & kCr1Rxneie) && (sr & (kSrRxne | kSrOre));
        line |= (cr1 & kCr1Peie) && (sr & kSrPe);
        line |= (cr1 & kCr1Idleie) && (sr & kSrIdle);
        line |= (cr3 & kCr3Ctsie) && (sr & kSrCts);
        line |= (cr3 & kCr3Eie) && (cr3 & kCr3Dmar) && (sr & (kSrFe | kSrNe | kSrOre));
        if (line == irq_out) return;
        irq_out = line;
        port.set_interrupt(0, line);
    }

    // --- transmitter -------------------------------------------------------

    void add_segment(unsigned tick, bool level) {
        if (tx_segment_count > 0 && tx_segments[tx_segment_count - 1].level == level) return;
        tx_segments[tx_segment_count++] = Segment{tick, level};
    }

    void start_frame(Frame kind, uint16_t word) {
        tx_clock = clock();
        tx_start = scheduler.now();
        tx_frame = kind;
        tx_segment_count = 0;
        tx_segment_next = 0;
        const unsigned bits = word_bits(cr1);
        const unsigned stop = stop_ticks(cr2);
        switch (kind) {
            case Frame::data:
                add_segment(0, false);
                for (unsigned i = 0; i < bits; ++i) add_segment(kTicksPerBit * (1 + i), (word >> i) & 1u);
                add_segment(kTicksPerBit * (1 + bits), true);
                tx_end_tick = kTicksPerBit * (1 + bits) + stop;
                break;
            case Frame::idle:
                // A whole frame of 1s, stop bits included (27.3.2).
                add_segment(0, true);
                tx_end_tick = kTicksPerBit * (1 + bits) + stop;
                break;
            case Frame::brk:
                // 0s for a frame, the stop-bit position included, then the
                // stop bits (27.3.2 "Break characters").
                add_segment(0, false);
                add_segment(kTicksPerBit * (2 + bits), true);
                tx_end_tick = kTicksPerBit * (2 + bits) + stop;
                break;
            case Frame::none:
                return;
        }
        tx_step();
    }

    void tx_step() {
        tx_event = 0;
        if (tx_segment_next < tx_segment_count) {
            const Segment& segment = tx_segments[tx_segment_next++];
            set_tx(segment.level);
            // SBK is reset by hardware during the stop bit of the break.
            if (tx_frame == Frame::brk && segment.level) {
                cr1 &= ~kCr1Sbk;
            }
            const unsigned next =
                tx_segment_next < tx_segment_count ? tx_segments[tx_segment_next].tick : tx_end_tick;
            tx_event = scheduler.at(tx_start + tx_ticks(next), [this] { tx_step(); });
            return;
        }
        const Frame done = tx_frame;
        tx_frame = Frame::none;
        // TC: a frame containing data is complete and TXE is set.
        if (done == Frame::data && (sr & kSrTxe)) sr |= kSrTc;
        tx_kick();
        update_irq();
    }

    Time tx_ticks(unsigned count) {
        if (tx_table_clock.brr != tx_clock.brr || tx_table_clock.hz != tx_clock.hz) {
            tx_table.clear();
            tx_table_clock = tx_clock;
        }
        while (tx_table.size() <= count) tx_table.push_back(tx_clock.ticks(tx_table.size()));
        return tx_table[count];
    }

    // Starts the next frame when the line is free. A frame in flight always
    // completes; TE or UE cleared stop the transmitter after it.
    void tx_kick() {
        if (tx_frame != Frame::none) return;
        if (!enabled() || !(cr1 & kCr1Te)) return;
        if (!valid(clock())) return;
        if (cr1 & kCr1Sbk) {
            start_frame(Frame::brk, 0);
            return;
        }
        if (idle_pending) {
            idle_pending = false;
            start_frame(Frame::idle, 0);
            return;
        }
        if (sr & kSrTxe) return;
        // With CTSE the next data frame waits for nCTS low (27.3.14).
        if ((cr3 & kCr3Ctse) && cts_level) return;
        const unsigned bits = word_bits(cr1);
        uint16_t word = tdr & ((1u << bits) - 1);
        if (cr1 & kCr1Pce) {
            // The parity bit replaces the word's MSB (27.3.10).
            const uint16_t data_mask = (1u << (bits - 1)) - 1;
            const unsigned ones = static_cast<unsigned>(std::popcount(static_cast<unsigned>(word & data_mask)));
            const unsigned parity = (ones & 1u) ^ ((cr1 & kCr1Ps) ? 1u : 0u);
            word = static_cast<uint16_t>((word & data_mask) | (parity << (bits - 1)));
        }
        sr |= kSrTxe;
        start_frame(Frame::data, word);
    }

    // --- CTS -----------------------------------------------------------------

    void cts_detach() {
        if (cts_net != nullptr) cts_net->remove_listener(cts_listener);
        cts_net = nullptr;
    }

    void cts_attach() {
        cts_detach();
        cts_net = &port.net(static_cast<unsigned>(UsartSignal::cts));
        cts_level = cts_net->level();
        cts_listener = cts_net->on_change([this](const Net& net) { cts_changed(net.level()); });
    }

    void cts_changed(bool level) {
        if (level == cts_level) return;
        cts_level = level;
        // CTS flag: nCTS toggled while CTSE is set (27.6.1).
        sr |= kSrCts;
        tx_kick();
        update_irq();
    }

    void update_cts_input() {
        const bool want = enabled() && (cr3 & kCr3Ctse);
        if (want && cts_net == nullptr) cts_attach();
        if (!want) cts_detach();
    }

    // --- receiver ------------------------------------------------------------

    void rx_detach() {
        if (rx_net != nullptr) rx_net->remove_listener(rx_listener);
        rx_net = nullptr;
        rx_abort();
        cancel(idle_event);
        idle_armed = false;
    }

    // The pin routing may have changed (AFIO remap) since the last enable.
    void rx_attach() {
        rx_detach();
        rx_net = &port.net(static_cast<unsigned>(UsartSignal::rx));
        rx_level = rx_net->level();
        rx_listener = rx_net->on_change([this](const Net& net) { rx_changed(net.level()); });
    }

    void rx_abort() {
        cancel(rx_event);
        rx_busy = false;
        rx_history.clear();
    }

    void rx_changed(bool level) {
        if (level == rx_level) return;
        rx_level = level;
        const Time now = scheduler.now();
        if (rx_busy) {
            rx_history.emplace_back(now, level);
            return;
        }
        if (level) {
            if (idle_armed) schedule_idle(std::max(now, idle_from));
            return;
        }
        // A falling edge on an idle line: a start bit candidate.
        cancel(idle_event);
        const BaudClock c = clock();
        if (!valid(c)) return;
        rx_busy = true;
        rx_start = now;
        rx_clock = c;
        rx_word_bits = word_bits(cr1);
        rx_parity = (cr1 & kCr1Pce) != 0;
        rx_odd = (cr1 & kCr1Ps) != 0;
        rx_stop_ticks = stop_ticks(cr2);
        rx_history.assign(1, {now, false});
        rx_event = scheduler.at(now + rx_clock.ticks(sample_tick(0, 10)), [this] { rx_check_start(); });
    }

    // Sample n (1..16) of bit k of the frame, counted from the start edge;
    // sample 9 falls on the bit's centre.
    static unsigned sample_tick(unsigned bit, unsigned n) { return kTicksPerBit * bit + n - 1; }

    bool level_at(unsigned bit, unsigned n) const {
        const Time t = rx_start + rx_clock.ticks(sample_tick(bit, n));
        bool level = false;
        for (const auto& [when, value] : rx_history) {
            if (when > t) break;
            level = value;
        }
        return level;
    }

    // Majority of samples 8, 9 and 10; `noise` when they differ (27.3.5).
    bool sample_bit(unsigned bit, bool& noise) const {
        const int ones = level_at(bit, 8) + level_at(bit, 9) + level_at(bit, 10);
        if (ones == 1 || ones == 2) noise = true;
        return ones >= 2;
    }

    // Start bit validation (27.3.3): samples 3, 5, 7 and 8, 9, 10 must each
    // hold at least two 0s; anything short of six 0s sets NE.
    void rx_check_start() {
        rx_event = 0;
        const int zeros_a = !level_at(0, 3) + !level_at(0, 5) + !level_at(0, 7);
        const int zeros_b = !level_at(0, 8) + !level_at(0, 9) + !level_at(0, 10);
        if (zeros_a < 2 || zeros_b < 2) {
            rx_abort();
            if (idle_armed && rx_level) schedule_idle(std::max(scheduler.now(), idle_from));
            return;
        }
        rx_start_noise = zeros_a < 3 || zeros_b < 3;
        // With 0.5 stop bit nothing is sampled after the data (27.3.3).
        const unsigned done = rx_stop_ticks == kTicksPerBit / 2 ? sample_tick(rx_word_bits, 10)
                                                                : sample_tick(rx_word_bits + 1, 10);
        rx_event = scheduler.at(rx_start + rx_clock.ticks(done), [this] { rx_complete(); });
    }

    void rx_complete() {
        rx_event = 0;
        bool noise = rx_start_noise;
        uint16_t word = 0;
        for (unsigned i = 0; i < rx_word_bits; ++i)
            if (sample_bit(1 + i, noise)) word |= static_cast<uint16_t>(1u << i);
        // Only the first stop bit is checked (27.3.3).
        bool framing = false;
        if (rx_stop_ticks != kTicksPerBit / 2) framing = !sample_bit(rx_word_bits + 1, noise);
        bool parity = false;
        if (rx_parity) parity = ((std::popcount(static_cast<unsigned>(word)) & 1) != 0) != rx_odd;

        const unsigned frame_ticks = kTicksPerBit * (1 + rx_word_bits) + rx_stop_ticks;
        idle_clock = rx_clock;
        idle_ticks = frame_ticks;
        idle_from = rx_start + rx_clock.ticks(frame_ticks);
        rx_busy = false;
        rx_history.clear();

        if (sr & kSrRxne) {
            // Overrun: RDR keeps its word, the new one is lost.
            sr |= kSrOre;
        } else {
            rdr = word;
            sr |= kSrRxne;
            if (parity) sr |= kSrPe;
            if (framing) sr |= kSrFe;
            if (noise) sr |= kSrNe;
        }
        // IDLE is detected once per received frame.
        idle_armed = true;
        if (rx_level) schedule_idle(idle_from);
        update_rts();
        update_irq();
    }

    // IDLE: a whole frame's time of 1s from `from` on.
    void schedule_idle(Time from) {
        cancel(idle_event);
        idle_event = scheduler.at(from + idle_clock.ticks(idle_ticks), [this] {
            idle_event = 0;
            if (!idle_armed) return;
            idle_armed = false;
            sr |= kSrIdle;
            update_irq();
        });
    }

    // Listens to RX only while UE and RE are set; each enable asks the
    // port for the net afresh.
    void update_rx_input() {
        if (!receiving()) {
            if (rx_net != nullptr) rx_detach();
            return;
        }
        if (rx_net == nullptr) rx_attach();
    }

    // --- registers -----------------------------------------------------------

    uint32_t read_register(uint32_t reg) {
        switch (reg) {
            case kSr:
                seen_before_dr_read |= sr;
                seen_before_dr_write |= sr;
                return sr;
            case kDr: {
                const uint32_t value = rdr;
                sr &= ~(seen_before_dr_read & kSrReadSequence);
                sr &= ~kSrRxne;
                seen_before_dr_read = 0;
                update_rts();
                update_irq();
                return value;
            }
            case kBrr: return brr;
            case kCr1: return cr1;
            case kCr2: return cr2;
            case kCr3: return cr3;
            case kGtpr: return gtpr;
            default: return 0;
        }
    }

    uint32_t peek(uint32_t reg) const {
        switch (reg) {
            case kSr: return sr;
            case kDr: return rdr;
            case kBrr: return brr;
            case kCr1: return cr1;
            case kCr2: return cr2;
            case kCr3: return cr3;
            case kGtpr: return gtpr;
            default: return 0;
        }
    }

    void write_register(uint32_t reg, uint32_t value) {
        switch (reg) {
            case kSr:
                sr &= ~(kSrWriteZeroClears & ~value);
                break;
            case kDr:
                tdr = static_cast<uint16_t>(value & 0x1FF);
                if (seen_before_dr_write & kSrTc) sr &= ~kSrTc;
                seen_before_dr_write = 0;
                sr &= ~kSrTxe;
                break;
            case kBrr: brr = value & 0xFFFF; break;
            case kCr1: {
                const uint32_t old = cr1;
                cr1 = value & kCr1Mask;
                const uint32_t rose = cr1 & ~old;
                if (rose & kCr1Te) idle_pending = true;
                update_rx_input();
                update_cts_input();
                break;
            }
            case kCr2: cr2 = value & kCr2Mask; break;
            case kCr3:
                cr3 = value & kCr3Mask;
                update_cts_input();
                break;
            case kGtpr: gtpr = value & 0xFFFF; break;
            default: return;
        }
        tx_kick();
        update_rts();
        update_irq();
    }

    void reset() {
        cancel(tx_event);
        cancel(idle_event);
        rx_detach();
        cts_detach();
        sr = kSrReset;
        tdr = rdr = 0;
        brr = cr1 = cr2 = cr3 = gtpr = 0;
        seen_before_dr_read = seen_before_dr_write = 0;
        tx_frame = Frame::none;
        idle_pending = false;
        set_tx(true);
        update_rts();
        update_irq();
    }
};

Usart::Usart(Scheduler& scheduler, ChipPort& port) : state_(std::make_unique<State>(scheduler, port)) {}

Usart::~Usart() {
    State& s = *state_;
    s.cancel(s.tx_event);
    s.cancel(s.idle_event);
    s.rx_detach();
    s.cts_detach();
}

// The registers are 16 bits wide in 32-bit slots; a narrower access reaches
// the byte lanes it covers.
uint32_t Usart::read(uint32_t offset, unsigned size) {
    const uint32_t reg = offset & ~3u;
    return (state_->read_register(reg) & lane_mask(offset, size)) >> lane_shift(offset);
}

void Usart::write(uint32_t offset, uint32_t value, unsigned size) {
    const uint32_t reg = offset & ~3u;
    const unsigned shift = lane_shift(offset);
    if (size >= 4 && shift == 0) {
        state_->write_register(reg, value);
        return;
    }
    const uint32_t lanes = lane_mask(offset, size);
    value = (value << shift) & lanes;
    // Bytes outside the access keep their value; for SR that means writing
    // 1s, which clear nothing; DR takes the bytes written.
    uint32_t rest = state_->peek(reg);
    if (reg == kSr) rest = 0xFFFFFFFFu;
    if (reg == kDr) rest = 0;
    state_->write_register(reg, value | (rest & ~lanes));
}

uint32_t Usart::peek(uint32_t offset, unsigned size) {
    return (state_->peek(offset & ~3u) & lane_mask(offset, size)) >> lane_shift(offset);
}

void Usart::reset() { state_->reset(); }

}  // namespace sim
