#include "sim/mcu/i2c.h"

#include <algorithm>
#include <memory>


namespace sim {

namespace {

// I2C_CR1 (RM0008 26.6.1)
constexpr uint16_t kCr1Pe = 1u << 0;
constexpr uint16_t kCr1Start = 1u << 8;
constexpr uint16_t kCr1Stop = 1u << 9;
constexpr uint16_t kCr1Ack = 1u << 10;
constexpr uint16_t kCr1Pos = 1u << 11;
constexpr uint16_t kCr1Swrst = 1u << 15;
constexpr uint16_t kCr1Mask = 0xBFFB;  // bits 2 and 14 are reserved

// I2C_CR2 (26.6.2)
constexpr uint16_t kCr2FreqMask = 0x3F;
constexpr uint16_t kCr2Iterren = 1u << 8;
constexpr uint16_t kCr2Itevten = 1u << 9;
constexpr uint16_t kCr2Itbufen = 1u << 10;
constexpr uint16_t kCr2Mask = 0x1F3F;

// I2C_SR1 (26.6.6)
constexpr uint16_t kSb = 1u << 0;
constexpr uint16_t kAddr = 1u << 1;
constexpr uint16_t kBtf = 1u << 2;
constexpr uint16_t kAdd10 = 1u << 3;
constexpr uint16_t kStopf = 1u << 4;
constexpr uint16_t kRxne = 1u << 6;
constexpr uint16_t kTxe = 1u << 7;
constexpr uint16_t kBerr = 1u << 8;
constexpr uint16_t kArlo = 1u << 9;
constexpr uint16_t kAf = 1u << 10;
constexpr uint16_t kOvr = 1u << 11;
constexpr uint16_t kPecerr = 1u << 12;
constexpr uint16_t kTimeout = 1u << 14;
constexpr uint16_t kSmbalert = 1u << 15;
// Flags software clears by writing 0 (rc_w0); the others are read-only.
constexpr uint16_t kSr1WriteZeroClears = kSmbalert | kTimeout | kPecerr | kOvr | kAf | kArlo | kBerr;
constexpr uint16_t kSr1Errors = kSr1WriteZeroClears;
// Flags whose clearing sequence starts with a read of SR1.
constexpr uint16_t kSr1Sequenced = kSb | kAddr | kAdd10 | kBtf | kStopf;

// I2C_SR2 (26.6.7)
constexpr uint16_t kMsl = 1u << 0;
constexpr uint16_t kBusy = 1u << 1;
constexpr uint16_t kTra = 1u << 2;

// I2C_CCR (26.6.8)
constexpr uint16_t kCcrMask = 0x0FFF;
constexpr uint16_t kCcrDuty = 1u << 14;
constexpr uint16_t kCcrFs = 1u << 15;
constexpr uint16_t kCcrWritable = kCcrFs | kCcrDuty | kCcrMask;

constexpr uint16_t kTriseMask = 0x3F;
constexpr uint16_t kTriseReset = 0x0002;

constexpr unsigned kScl = static_cast<unsigned>(I2cLine::scl), kSda = static_cast<unsigned>(I2cLine::sda);

// A 10-bit address header sent for writing: 11110xx0.
constexpr bool is_ten_bit_write_header(uint8_t byte) { return (byte & 0xF9) == 0xF0; }

}  // namespace

struct I2c::State {
    State(Scheduler& s, ChipPort& p) : scheduler(s), port(p) {}

    Scheduler& scheduler;
    ChipPort& port;

    // Registers.
    uint16_t cr1 = 0, cr2 = 0, oar1 = 0, oar2 = 0, ccr = 0, trise = kTriseReset;
    uint16_t sr1 = 0;
    bool msl = false, busy = false, tra = false;
    uint8_t dr_rx = 0;         // what DR reads
    uint8_t dr_tx = 0;         // written, not yet in the shift register
    bool dr_full = false;
    // Flags seen set by the last SR1 read, for the clearing sequences.
    uint16_t seen = 0;

    // The nets and what they showed last.
    Net* scl_net = nullptr;
    Net* sda_net = nullptr;
    size_t scl_listener = 0, sda_listener = 0;
    bool scl = true, sda = true;
    // Our own outputs (true = released).
    bool out_scl = true, out_sda = true;
    bool irq_event = false, irq_error = false;

    // The master's state machine. In every phase but idle and start_hold the
    // master holds SCL low between its clock pulses.
    enum class Phase : uint8_t { idle, start_hold, stall, byte, stop, restart };
    enum class Stall : uint8_t { sb, add10, addr, tx_empty, rx_full, nacked, condition };
    enum class Kind : uint8_t { address, address2, tx, rx };
    Phase phase = Phase::idle;
    Stall stall_reason = Stall::sb;
    Kind kind = Kind::tx;
    uint8_t shift = 0;
    unsigned bit = 0;
    // With POS set, ACK as it was when the previous byte (or the address)
    // ended: it answers the byte now in the shift register.
    bool pos_ack = false;
    bool rx_hold = false;          // a received byte waits in the shift register
    uint8_t rx_shift = 0;
    Scheduler::EventId event = 0;
    // The clock pulse in progress: what it is for, the data bit it sends,
    // the ACK it answers (a receiver's acknowledge clock).
    enum class Pulse : uint8_t { bit, ack, stop, restart };
    Pulse pulse_kind = Pulse::bit;
    bool pulse_value = false;
    bool pulse_ack = false;
    // The master released SCL and waits to see it high (stretching).
    bool waiting_scl_high = false;
    Time bus_free_at = 0;
    bool generating_sda = false;  // inside our own change of SDA

    // --- helpers -----------------------------------------------------------

    bool enabled() const { return (cr1 & kCr1Pe) && !(cr1 & kCr1Swrst); }

    uint64_t high_cycles() const {
        const uint64_t n = ccr & kCcrMask;
        if (!(ccr & kCcrFs)) return n;
        return (ccr & kCcrDuty) ? 9 * n : n;
    }
    uint64_t low_cycles() const {
        const uint64_t n = ccr & kCcrMask;
        if (!(ccr & kCcrFs)) return n;
        return (ccr & kCcrDuty) ? 16 * n : 2 * n;
    }
    Time high_time() const { return timing().high; }
    Time low_time() const { return timing().low; }
    // The SCL times, worked out again only when CCR or the clock changed
    // (every half pulse asks for one).
    struct Timing {
        uint16_t ccr = 0;
        uint32_t hz = 0;
        Time high = 0, low = 0;
    };
    mutable Timing timing_memo;
    const Timing& timing() const {
        const uint32_t hz = std::max<uint32_t>(port.clock_hz(), 1);
        if (timing_memo.hz != hz || timing_memo.ccr != ccr) {
            timing_memo.ccr = ccr;
            timing_memo.hz = hz;
            timing_memo.high = cycles_to_time(high_cycles(), hz);
            timing_memo.low = cycles_to_time(low_cycles(), hz);
        }
        return timing_memo;
    }
    // Without a clock divider or with a peripheral clock outside 2..36 MHz
    // (CR2 FREQ) the master has no SCL timing and generates nothing.
    bool timing_valid() const {
        const unsigned freq = cr2 & kCr2FreqMask;
        return port.clock_hz() != 0 && (ccr & kCcrMask) != 0 && freq >= 2 && freq <= 36;
    }

    void cancel_event() {
        if (event != 0) scheduler.cancel(event);
        event = 0;
        waiting_scl_high = false;
    }
    template <typename Action>
    void at(Time delay, Action action) {
        event = scheduler.after(delay, [this, action]() mutable {
            event = 0;
            action();
        });
    }

    void set_scl(bool released) {
        if (out_scl == released) return;
        out_scl = released;
        port.drive(kScl, released);
    }
    void set_sda(bool released) {
        if (out_sda == released) return;
        out_sda = released;
        generating_sda = true;
        port.drive(kSda, released);
        generating_sda = false;
    }

    void update_irq() {
        bool event_line = false;
        if (cr2 & kCr2Itevten) {
            event_line = (sr1 & (kSb | kAddr | kAdd10 | kStopf | kBtf)) != 0;
            if (cr2 & kCr2Itbufen) event_line = event_line || (sr1 & (kTxe | kRxne)) != 0;
        }
        const bool error_line = (cr2 & kCr2Iterren) && (sr1 & kSr1Errors);
        if (event_line != irq_event) {
            irq_event = event_line;
            port.set_interrupt(event_interrupt, event_line);
        }
        if (error_line != irq_error) {
            irq_error = error_line;
            port.set_interrupt(error_interrupt, error_line);
        }
    }

    // --- nets --------------------------------------------------------------

    void detach() {
        if (scl_net) scl_net->remove_listener(scl_listener);
        if (sda_net) sda_net->remove_listener(sda_listener);
        scl_net = sda_net = nullptr;
    }

    void attach() {
        detach();
        scl_net = &port.net(kScl);
        sda_net = &port.net(kSda);
        scl = scl_net->level();
        sda = sda_net->level();
        scl_listener = scl_net->on_change([this](const Net& n) { scl_changed(n.level()); });
        sda_listener = sda_net->on_change([this](const Net& n) { sda_changed(n.level()); });
    }

    void scl_changed(bool level) {
        if (level == scl) return;
        scl = level;
        if (!level) {
            busy = true;  // set on detection of SCL or SDA low
            return;
        }
        if (waiting_scl_high && out_scl) {
            waiting_scl_high = false;
            pulse_high();
        }
    }

    void sda_changed(bool level) {
        if (level == sda) return;
        sda = level;
        if (!level) busy = true;
        if (!scl) return;  // data changes while SCL is low are no condition
        if (!level) {
            // A start condition.
            if (phase == Phase::start_hold || (phase == Phase::restart && generating_sda)) return;
            if (msl) flag_error(kBerr);
            return;
        }
        // A stop condition ends every transfer on the bus.
        busy = false;
        if (phase == Phase::stop) {
            stop_done();
            return;
        }
        if (msl) {
            flag_error(kBerr);
            return;
        }
        update_irq();
        try_start();
    }

    void flag_error(uint16_t flag) {
        sr1 |= flag;
        update_irq();
    }

    // --- clock pulses ------------------------------------------------------

    // One SCL pulse from the moment SCL went low: its middle half-way
    // through the low period (data changes there), then SCL released; its
    // high part when SCL is seen high (after any stretching); its end when
    // the high period is over. What each does depends on the pulse's kind.
    void pulse(Pulse kind_of_pulse, bool value = false) {
        pulse_kind = kind_of_pulse;
        pulse_value = value;
        pulse_ack = false;
        const Time low = low_time();
        const auto release = [this] {
            set_scl(true);
            if (scl) pulse_high();
            else waiting_scl_high = true;
        };
        // A data bit that leaves SDA as it is changes nothing at the middle:
        // straight on to the release (most bits of a run of equal ones).
        if (kind_of_pulse == Pulse::bit && out_sda == (transmitting() ? value : true)) {
            at(low, release);
            return;
        }
        at(low / 2, [this, low, release] {
            pulse_middle();
            at(low - low / 2, release);
        });
    }

    void pulse_middle() {
        switch (pulse_kind) {
            case Pulse::bit: set_sda(transmitting() ? pulse_value : true); return;
            case Pulse::ack:
                // A receiver answers with ACK as it stands when it drives SDA
                // for the ninth bit (with POS: as it stood when the previous
                // byte ended).
                if (transmitting()) {
                    set_sda(true);
                    return;
                }
                pulse_ack = (cr1 & kCr1Pos) ? pos_ack : (cr1 & kCr1Ack) != 0;
                set_sda(!pulse_ack);
                return;
            case Pulse::stop: set_sda(false); return;
            case Pulse::restart: set_sda(true); return;
        }
    }

    void pulse_high() {
        // Sending a 1 and seeing a 0: another master won.
        if (pulse_kind == Pulse::bit && transmitting() && pulse_value && !sda) arbitration_lost();
        if (phase == Phase::idle) return;  // arbitration lost on the way
        at(high_time(), [this] { pulse_end(); });
    }

    void pulse_end() {
        switch (pulse_kind) {
            case Pulse::bit:
                if (!transmitting()) shift = static_cast<uint8_t>((shift << 1) | (sda ? 1 : 0));
                ++bit;
                set_scl(false);
                next_bit();
                return;
            case Pulse::ack: {
                const bool acked = transmitting() ? !sda : pulse_ack;
                set_scl(false);
                byte_done(acked);
                return;
            }
            case Pulse::stop:
                // tSU;STO is over: SDA rises while SCL is high. If a target
                // still holds SDA, the stop happens when it lets go.
                set_sda(true);
                return;
            case Pulse::restart:
                // tSU;STA is over: the start condition, then tHD;STA.
                set_sda(false);
                at(high_time(), [this] {
                    set_scl(false);
                    start_sent();
                });
                return;
        }
    }

    void begin_byte(Kind byte_kind, uint8_t value) {
        phase = Phase::byte;
        kind = byte_kind;
        // Sending the address, the master is the transmitter; the direction
        // bit decides once the address is acknowledged.
        if (byte_kind == Kind::address) {
            tra = true;
            rx_hold = false;  // the shift register carries the address now
        }
        shift = value;
        bit = 0;
        next_bit();
    }

    bool transmitting() const { return kind != Kind::rx; }

    void next_bit() {
        if (bit < 8) {
            pulse(Pulse::bit, (shift >> (7 - bit)) & 1u);
            return;
        }
        pulse(Pulse::ack);  // the acknowledge clock
    }

    void arbitration_lost() {
        cancel_event();
        set_scl(true);
        set_sda(true);
        phase = Phase::idle;
        msl = false;
        tra = false;
        dr_full = false;
        flag_error(kArlo);
    }

    void stall(Stall reason) {
        phase = Phase::stall;
        stall_reason = reason;
        update_irq();
        if (cr1 & kCr1Stop) begin_stop();
        else if (cr1 & kCr1Start) begin_restart();
    }

    void byte_done(bool acked) {
        switch (kind) {
            case Kind::address:
                if (!acked) {
                    sr1 |= kAf;
                    stall(Stall::nacked);
                } else if (is_ten_bit_write_header(shift)) {
                    sr1 |= kAdd10;
                    tra = true;
                    stall(Stall::add10);
                } else {
                    sr1 |= kAddr;
                    tra = (shift & 1u) == 0;
                    pos_ack = (cr1 & kCr1Ack) != 0;
                    stall(Stall::addr);
                }
                return;
            case Kind::address2:
                if (!acked) {
                    sr1 |= kAf;
                    stall(Stall::nacked);
                } else {
                    sr1 |= kAddr;
                    tra = true;
                    stall(Stall::addr);
                }
                return;
            case Kind::tx:
                if (!acked) {
                    sr1 |= kAf;
                    stall(Stall::nacked);
                    return;
                }
                if (dr_full && !(cr1 & (kCr1Stop | kCr1Start))) {
                    load_next_tx();
                    return;
                }
                sr1 |= kBtf;
                stall(Stall::tx_empty);
                return;
            case Kind::rx:
                // The receiver goes on clocking, acknowledged or not, until a
                // stop or start is asked for; it waits (BTF) only when DR and
                // the shift register are both full.
                (void)acked;
                pos_ack = (cr1 & kCr1Ack) != 0;
                if (!(sr1 & kRxne)) {
                    dr_rx = shift;
                    sr1 |= kRxne;
                } else {
                    rx_hold = true;
                    rx_shift = shift;
                    sr1 |= kBtf;
                }
                if (cr1 & (kCr1Stop | kCr1Start)) {
                    stall(Stall::condition);
                } else if (rx_hold) {
                    stall(Stall::rx_full);
                } else {
                    update_irq();
                    begin_byte(Kind::rx, 0);
                }
                return;
        }
    }

    // DR to the shift register: DR is empty again (TxE).
    void load_next_tx() {
        dr_full = false;
        sr1 |= kTxe;
        sr1 &= ~kBtf;
        seen &= ~kBtf;
        update_irq();
        begin_byte(Kind::tx, dr_tx);
    }

    void begin_stop() {
        phase = Phase::stop;
        pulse(Pulse::stop);
    }

    void stop_done() {
        cancel_event();
        // A received byte still waiting in the shift register when the stop
        // is on the bus (DR(N-1) not read in time) takes one clock too many:
        // it moves one bit to the left, the line's level (high after a stop)
        // coming in at the bottom.
        if (!tra && rx_hold) rx_shift = static_cast<uint8_t>((rx_shift << 1) | (sda ? 1 : 0));
        phase = Phase::idle;
        cr1 &= ~kCr1Stop;
        // BTF of a receiver stays: the bytes in DR and the shift register
        // are still to be read.
        if (tra) sr1 &= ~kBtf;
        sr1 &= ~kTxe;
        msl = false;
        tra = false;
        dr_full = false;
        bus_free_at = scheduler.now() + high_time();
        update_irq();
        try_start();
    }

    void begin_restart() {
        phase = Phase::restart;
        pulse(Pulse::restart);
    }

    void start_sent() {
        cr1 &= ~kCr1Start;
        msl = true;
        sr1 |= kSb;
        if (tra) sr1 &= ~kBtf;
        sr1 &= ~kTxe;
        dr_full = false;
        stall(Stall::sb);
    }

    // A start from the idle state: only on a free bus.
    void try_start() {
        if (!(cr1 & kCr1Start) || !enabled() || msl || phase != Phase::idle || busy || !timing_valid()) return;
        if (event != 0) return;
        const Time now = scheduler.now();
        const Time when = std::max(now, bus_free_at);
        at(when - now, [this] {
            if (!(cr1 & kCr1Start) || !enabled() || busy || !scl || !sda || phase != Phase::idle) return;
            phase = Phase::start_hold;
            set_sda(false);
            at(high_time(), [this] {
                if (phase != Phase::start_hold) return;
                set_scl(false);
                start_sent();
            });
        });
    }

    // --- register side -----------------------------------------------------

    void abort_master() {
        cancel_event();
        set_scl(true);
        set_sda(true);
        phase = Phase::idle;
        msl = false;
        tra = false;
        dr_full = false;
        rx_hold = false;
    }

    // PE cleared: the lines are let go and the flags the manual lists
    // return to 0.
    void disable() {
        abort_master();
        sr1 &= ~(kSb | kAddr | kAdd10 | kBtf | kTxe | kRxne | kAf | kArlo | kBerr);
        seen = 0;
        cr1 &= ~(kCr1Start | kCr1Ack);
        update_irq();
    }

    void reset_registers() {
        abort_master();
        cr1 = cr2 = oar1 = oar2 = ccr = 0;
        trise = kTriseReset;
        sr1 = 0;
        seen = 0;
        dr_rx = dr_tx = 0;
        bus_free_at = 0;
        // Bus busy follows the lines from here on; a line held low counts.
        busy = !(scl && sda);
        update_irq();
    }

    void write_cr1(uint16_t value) {
        value &= kCr1Mask;
        if (value & kCr1Swrst) {
            reset_registers();
            cr1 = kCr1Swrst;
            return;
        }
        if (cr1 & kCr1Swrst) {
            // Leaving software reset: registers start from their reset values.
            reset_registers();
            cr1 = 0;
        }
        const bool was_enabled = (cr1 & kCr1Pe) != 0;
        cr1 = value;
        if (!(cr1 & kCr1Pe)) {
            if (was_enabled) disable();
            cr1 &= ~(kCr1Start | kCr1Ack);
            return;
        }
        if (!was_enabled) {
            // Enabled, the peripheral's outputs reach its pins (released);
            // with both lines high the bus counts as free.
            port.drive(kScl, out_scl);
            port.drive(kSda, out_sda);
            if (scl && sda) busy = false;
        }
        if (cr1 & kCr1Stop) {
            if (!msl) {
                cr1 &= ~kCr1Stop;  // nothing to stop: the lines are released already
            } else if (phase == Phase::stall) {
                begin_stop();
                return;
            }
        }
        if ((cr1 & kCr1Start) && msl && phase == Phase::stall) {
            begin_restart();
            return;
        }
        try_start();
    }

    void write_dr(uint8_t value) {
        const bool sequence_sb = (sr1 & kSb) && (seen & kSb);
        const bool sequence_add10 = (sr1 & kAdd10) && (seen & kAdd10);
        if (msl && phase == Phase::stall && stall_reason == Stall::sb && sequence_sb) {
            sr1 &= ~kSb;
            seen &= ~kSb;
            dr_full = false;
            update_irq();
            begin_byte(Kind::address, value);
            return;
        }
        if (msl && phase == Phase::stall && stall_reason == Stall::add10 && sequence_add10) {
            sr1 &= ~kAdd10;
            seen &= ~kAdd10;
            dr_full = false;
            update_irq();
            begin_byte(Kind::address2, value);
            return;
        }
        if (seen & kBtf) {
            sr1 &= ~kBtf;
            seen &= ~kBtf;
        }
        dr_tx = value;
        dr_full = true;
        sr1 &= ~kTxe;
        if (msl && tra && phase == Phase::stall && stall_reason == Stall::tx_empty && !(sr1 & kAddr)) {
            load_next_tx();
            return;
        }
        update_irq();
    }

    uint8_t read_dr() {
        const uint8_t value = dr_rx;
        if (seen & kBtf) {
            sr1 &= ~kBtf;
            seen &= ~kBtf;
        }
        if (rx_hold) {
            // The byte waiting in the shift register moves up; RxNE stays set.
            dr_rx = rx_shift;
            rx_hold = false;
            sr1 &= ~kBtf;
            if (phase == Phase::stall && stall_reason == Stall::rx_full) {
                // The shift register is free: the next byte comes in.
                update_irq();
                begin_byte(Kind::rx, 0);
                return value;
            }
        } else {
            sr1 &= ~kRxne;
        }
        update_irq();
        return value;
    }

    uint16_t read_sr1() {
        seen = sr1 & kSr1Sequenced;
        return sr1;
    }

    uint16_t sr2() const { return static_cast<uint16_t>((msl ? kMsl : 0) | (busy ? kBusy : 0) | (tra ? kTra : 0)); }

    uint16_t read_sr2() {
        const uint16_t value = sr2();
        if ((sr1 & kAddr) && (seen & kAddr)) {
            sr1 &= ~kAddr;
            seen &= ~kAddr;
            if (msl && phase == Phase::stall && stall_reason == Stall::addr) {
                if (tra) {
                    sr1 |= kTxe;
                    if (dr_full) {
                        load_next_tx();
                    } else {
                        stall_reason = Stall::tx_empty;
                        update_irq();
                    }
                } else {
                    update_irq();
                    begin_byte(Kind::rx, 0);
                }
            } else {
                update_irq();
            }
        }
        return value;
    }

    // What the registers show, without the reads' clearing sequences.
    uint16_t peek_register(uint32_t offset) {
        switch (offset) {
            case kDr: return dr_rx;
            case kSr1: return sr1;
            case kSr2: return sr2();
            default: return read_register(offset);  // the others read without side effects
        }
    }

    uint16_t read_register(uint32_t offset) {
        switch (offset) {
            case kCr1: return cr1;
            case kCr2: return cr2;
            case kOar1: return oar1;
            case kOar2: return oar2;
            case kDr: return read_dr();
            case kSr1: return read_sr1();
            case kSr2: return read_sr2();
            case kCcr: return ccr;
            case kTrise: return trise;
            default: return 0;
        }
    }

    void write_register(uint32_t offset, uint16_t value) {
        if ((cr1 & kCr1Swrst) && offset != kCr1) return;  // held in reset
        switch (offset) {
            case kCr1: write_cr1(value); break;
            case kCr2:
                cr2 = value & kCr2Mask;
                update_irq();
                try_start();
                break;
            case kOar1: oar1 = value & 0x83FF; break;
            case kOar2: oar2 = value & 0x00FF; break;
            case kDr: write_dr(static_cast<uint8_t>(value)); break;
            case kSr1:
                sr1 &= static_cast<uint16_t>(value | ~kSr1WriteZeroClears);
                update_irq();
                break;
            case kCcr:
                // The manual allows CCR and TRISE to change only while PE is 0.
                if (!(cr1 & kCr1Pe)) ccr = value & kCcrWritable;
                break;
            case kTrise:
                if (!(cr1 & kCr1Pe)) trise = value & kTriseMask;
                break;
            default: break;  // SR2 is read-only
        }
    }
};

I2c::I2c(Scheduler& scheduler, ChipPort& port) : state_(std::make_unique<State>(scheduler, port)) {
    state_->attach();
    state_->reset_registers();
}

I2c::~I2c() {
    state_->cancel_event();
    state_->detach();
}

void I2c::reset() {
    state_->reset_registers();
    state_->cr1 = 0;
}

void I2c::remapped() {
    // The lines seen so far belong to the old pins; the master lets go.
    state_->abort_master();
    state_->attach();
    state_->busy = !(state_->scl && state_->sda);
    state_->update_irq();
}

uint32_t I2c::read(uint32_t offset, unsigned size) {
    uint32_t value = state_->read_register(offset & ~3U);
    value >>= (offset & 3U) * 8;
    if (size < 4) value &= (1U << (size * 8)) - 1;
    return value;
}

uint32_t I2c::peek(uint32_t offset, unsigned size) {
    uint32_t value = state_->peek_register(offset & ~3U);
    value >>= (offset & 3U) * 8;
    if (size < 4) value &= (1U << (size * 8)) - 1;
    return value;
}

void I2c::write(uint32_t offset, uint32_t value, unsigned size) {
    // The registers are 16 bits wide; a byte write to the low half of DR is
    // the usual way to send, a write to the upper half reaches nothing.
    if ((offset & 3U) >= 2) return;
    uint32_t v = value << ((offset & 3U) * 8);
    if (size == 1 && (offset & 3U) == 0 && (offset & ~3U) != kDr) {
        // A byte write keeps the other byte of the register.
        const uint32_t word = offset & ~3U;
        uint16_t current = 0;
        switch (word) {
            case kCr1: current = state_->cr1; break;
            case kCr2: current = state_->cr2; break;
            case kCcr: current = state_->ccr; break;
            default: current = 0; break;
        }
        v = (current & 0xFF00u) | (v & 0xFFu);
    }
    state_->write_register(offset & ~3U, static_cast<uint16_t>(v));
}

bool I2c::master() const { return state_->msl; }
Time I2c::scl_high_time() const { return state_->high_time(); }
Time I2c::scl_low_time() const { return state_->low_time(); }

}  // namespace sim
