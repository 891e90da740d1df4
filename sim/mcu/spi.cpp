/*
 * Models the SPI master at the level of single clock edges. A DR write fills the Tx buffer;
 * start_frame_if_ready moves it into the shift register and schedules clock_edge, which
 * reschedules itself every half SCK period until finish_frame hands over the received word and
 * tries the next frame. Register writes, NSS changes and frame ends work on one shared State, and
 * each path finishes by recomputing the interrupt line from the flags. Frame format and speed are
 * latched at the start of a frame, so CR1 changes in between shape the next one.
 */
#include "sim/mcu/spi.h"

#include <algorithm>


namespace sim {

namespace {

// SPI_CR1 (RM0008 25.5.1)
constexpr uint16_t kCpha = 1u << 0;
constexpr uint16_t kCpol = 1u << 1;
constexpr uint16_t kMstr = 1u << 2;
constexpr unsigned kBrShift = 3;
// Applied after shifting down by kBrShift, unlike the other masks, which are bits in place.
constexpr uint16_t kBrMask = 0x7;
constexpr uint16_t kSpe = 1u << 6;
constexpr uint16_t kLsbFirst = 1u << 7;
constexpr uint16_t kSsi = 1u << 8;
constexpr uint16_t kSsm = 1u << 9;
constexpr uint16_t kRxOnly = 1u << 10;
constexpr uint16_t kDff = 1u << 11;
constexpr uint16_t kBidiOe = 1u << 14;
constexpr uint16_t kBidiMode = 1u << 15;

// SPI_CR2 (25.5.2)
constexpr uint16_t kSsoe = 1u << 2;
constexpr uint16_t kErrie = 1u << 5;
constexpr uint16_t kRxneie = 1u << 6;
constexpr uint16_t kTxeie = 1u << 7;
// Bits outside this mask are dropped on a write and so read back as 0; the I2S masks below work
// the same way.
constexpr uint16_t kCr2Mask = 0x00E7;

// SPI_SR (25.5.3)
constexpr uint16_t kRxne = 1u << 0;
constexpr uint16_t kTxe = 1u << 1;
constexpr uint16_t kCrcErr = 1u << 4;
constexpr uint16_t kModf = 1u << 5;
constexpr uint16_t kOvr = 1u << 6;
constexpr uint16_t kBsy = 1u << 7;

constexpr uint16_t kCrcprReset = 0x0007;
constexpr uint16_t kI2sprReset = 0x0002;
constexpr uint16_t kI2scfgrMask = 0x0FBF;
constexpr uint16_t kI2sprMask = 0x03FF;

}  // namespace

// Scheduled events and the NSS listener capture a pointer to this object, so it must stay at one
// address and both must be withdrawn before it dies.
struct Spi::State {
    State(Scheduler& s, ChipPort& p) : scheduler(s), port(p) {}

    Scheduler& scheduler;
    ChipPort& port;

    uint16_t cr1 = 0, cr2 = 0, crcpr = kCrcprReset, i2scfgr = 0, i2spr = kI2sprReset;
    // txe false means tx_buffer holds a frame that has not started yet; rxne true means rx_buffer
    // holds one software has not read.
    bool rxne = false, txe = true, modf = false, ovr = false, crcerr = false;
    uint16_t tx_buffer = 0, rx_buffer = 0;
    // The clearing sequences: an SR access seen while MODF was set, a DR
    // read seen while OVR was set.
    bool modf_sr_seen = false, ovr_dr_seen = false;

    // The frame in the shift register.
    bool active = false;
    bool receive_only_frame = false;
    // Set when SPE is cleared in the middle of a receive-only frame: the frame completes but no
    // other follows.
    bool stop_after_frame = false;
    unsigned bits = 8;
    bool lsb_first = false, cpol = false, cpha = false;
    Time half = 0;
    // Clock edges already produced in this frame; a full frame has 2 * bits of them, 16 for 8
    // bits.
    unsigned edge = 0;
    uint16_t tx_shift = 0, rx_shift = 0;
    // The pending clock_edge, or 0 when none is scheduled.
    Scheduler::EventId event = 0;

    // What the outputs show.
    bool sck_level = false, mosi_level = false;
    // These cache what the port was last told, so that it is called only on a change; drive_all
    // and reset() bypass them.
    bool mosi_enabled = true;
    bool nss_driven = false;
    bool irq = false;

    Net* nss_net = nullptr;
    size_t nss_listener = 0;

    bool enabled() const { return cr1 & kSpe; }
    bool master() const { return cr1 & kMstr; }
    bool bidirectional() const { return cr1 & kBidiMode; }
    // The master clocks by itself, frame after frame, while enabled.
    bool receive_only() const { return bidirectional() ? !(cr1 & kBidiOe) : (cr1 & kRxOnly) != 0; }
    // BSY also covers a frame still waiting in the Tx buffer, so it does not drop while a master
    // has data left to send.
    bool busy() const { return active || (enabled() && master() && !txe); }

    // SCK is the peripheral clock divided by 2^(BR+1), so half a period is 2^BR cycles: BR = 2 at
    // 8 MHz gives 4 cycles, 500 ns, and a 1 MHz SCK. The floor of 1 Hz keeps a stopped clock,
    // reported as 0, out of the conversion.
    Time half_period() const {
        const unsigned br = (cr1 >> kBrShift) & kBrMask;
        const uint32_t hz = std::max<uint32_t>(port.clock_hz(), 1);
        return cycles_to_time(uint64_t{1} << br, hz);
    }

    uint16_t sr() const {
        return static_cast<uint16_t>((rxne ? kRxne : 0) | (txe ? kTxe : 0) | (crcerr ? kCrcErr : 0) |
                                     (modf ? kModf : 0) | (ovr ? kOvr : 0) | (busy() ? kBsy : 0));
    }

    // Call after any change of a flag or of an enable bit in CR2. The line is a level, and the
    // port hears only its transitions.
    void update_irq() {
        const bool line = ((cr2 & kTxeie) && txe) || ((cr2 & kRxneie) && rxne) ||
                          ((cr2 & kErrie) && (ovr || modf || crcerr));
        if (line == irq) return;
        irq = line;
        port.set_interrupt(kInterrupt, line);
    }

    // --- outputs -------------------------------------------------------------

    void set_sck(bool level) {
        if (level == sck_level) return;
        sck_level = level;
        port.drive(kSck, level);
    }
    void set_mosi(bool level) {
        if (level == mosi_level) return;
        mosi_level = level;
        port.drive(kMosi, level);
    }
    // In bidirectional mode BIDIOE switches the data wire's output stage; a
    // master otherwise always drives MOSI.
    void update_outputs() {
        const bool mosi_on = !bidirectional() || (cr1 & kBidiOe);
        if (mosi_on != mosi_enabled) {
            mosi_enabled = mosi_on;
            port.set_output_enabled(kMosi, mosi_on);
        }
        // The idle level follows CPOL at once, but a running frame keeps its latched polarity.
        if (!active) set_sck(cr1 & kCpol);
        // NSS is held low for as long as the master is enabled, not frame by frame.
        const bool nss_low = (cr2 & kSsoe) && master() && enabled();
        if (nss_low != nss_driven) {
            nss_driven = nss_low;
            // NSS is the pin's alternate function only while SSOE drives it.
            if (nss_low) port.drive(kNss, false);
            else port.release(kNss);
        }
    }

    // Sends the cached state unconditionally. After a reset the setters would skip levels that
    // already equal the cache, though the port may never have been told them.
    void drive_all() {
        port.drive(kSck, sck_level);
        port.drive(kMosi, mosi_level);
        port.set_output_enabled(kMosi, mosi_enabled);
    }

    // --- mode fault ----------------------------------------------------------

    // A master sees its NSS input low: another master took the bus.
    void check_mode_fault() {
        // While MODF is set a further low NSS changes nothing, so an acknowledgement already begun
        // by an SR access is not undone.
        if (!master() || modf) return;
        bool nss_low;
        if (cr1 & kSsm) nss_low = !(cr1 & kSsi);
        else if (cr2 & kSsoe) nss_low = false;  // our own output drives the pin
        else nss_low = nss_net != nullptr && !nss_net->level();
        if (!nss_low) return;
        modf = true;
        modf_sr_seen = false;
        // Clearing both bits comes before update_outputs, which then releases NSS. For example CR1
        // = 0x0244 (SSM, SPE, MSTR, with SSI 0) faults within its own write and reads back as
        // 0x0200.
        cr1 = static_cast<uint16_t>(cr1 & ~(kSpe | kMstr));
        stop_frame();
        update_outputs();
        update_irq();
    }

    // --- frames --------------------------------------------------------------

    void output_bit(unsigned index) {
        const unsigned position = lsb_first ? index : bits - 1 - index;
        set_mosi((tx_shift >> position) & 1U);
    }

    void sample_bit(unsigned index) {
        // With a single data wire, a master receives on MOSI.
        const Net& line = port.net(bidirectional() ? kMosi : kMiso);
        const unsigned position = lsb_first ? index : bits - 1 - index;
        // Only ones are stored, which relies on rx_shift being zeroed at the start of the frame.
        if (line.level()) rx_shift = static_cast<uint16_t>(rx_shift | (1U << position));
    }

    // May be called at any time: it does nothing unless an enabled, fault-free master is idle and
    // has a frame to send or is in receive-only mode, where no data is needed.
    void start_frame_if_ready() {
        if (active || !enabled() || !master() || modf) return;
        const bool rx_only = receive_only();
        if (!rx_only && txe) return;
        active = true;
        receive_only_frame = rx_only;
        stop_after_frame = false;
        bits = (cr1 & kDff) ? 16 : 8;
        lsb_first = cr1 & kLsbFirst;
        cpol = cr1 & kCpol;
        cpha = cr1 & kCpha;
        half = half_period();
        edge = 0;
        rx_shift = 0;
        if (!rx_only) {
            // The Tx buffer moves into the shift register: room for the next.
            tx_shift = tx_buffer;
            txe = true;
        }
        // With CPHA 0 the first edge already samples, so bit 0 must be on the wire half a period
        // earlier.
        if (!cpha && !rx_only) output_bit(0);
        update_irq();
        event = scheduler.after(half, [this] { clock_edge(); });
    }

    void clock_edge() {
        // This event has run; a later stop_frame must not cancel its stale id.
        event = 0;
        ++edge;
        const bool leading = edge % 2 == 1;
        set_sck(leading ? !cpol : cpol);
        // Edges 1 and 2 belong to bit 0, edges 15 and 16 to bit 7. With CPHA 0, edge 1 samples bit
        // 0 and edge 2 puts out bit 1; on edge 16 the next index is 8, so nothing is put out.
        const unsigned bit = (edge - 1) / 2;
        const bool sampling = leading != cpha;  // CPHA 0 samples on the leading edge
        if (sampling) {
            sample_bit(bit);
        } else if (!receive_only_frame) {
            // The shifting edge: CPHA 1 puts bit n out on leading edge n,
            // CPHA 0 puts out the next bit on the trailing edge.
            const unsigned next = cpha ? bit : bit + 1;
            if (next < bits) output_bit(next);
        }
        if (edge < 2 * bits) {
            event = scheduler.after(half, [this] { clock_edge(); });
            return;
        }
        finish_frame();
    }

    void finish_frame() {
        // Must precede the restart below, which returns early while a frame is active. The
        // received word is also stored first, because a new frame zeroes rx_shift.
        active = false;
        if (rxne) {
            // Overrun: the buffer keeps the unread frame, the new one is lost.
            ovr = true;
            // A fresh overrun restarts the clearing sequence, so a DR read made before it no
            // longer counts.
            ovr_dr_seen = false;
        } else {
            rx_buffer = rx_shift;
            rxne = true;
        }
        if (stop_after_frame) stop_after_frame = false;
        else start_frame_if_ready();
        update_irq();
    }

    // Abandons the frame: bits received so far are lost, RXNE is not set, and a word already taken
    // from the Tx buffer is not sent again.
    void stop_frame() {
        if (event != 0) scheduler.cancel(event);
        event = 0;
        active = false;
        stop_after_frame = false;
        set_sck(cr1 & kCpol);
    }

    // --- registers -----------------------------------------------------------

    void write_cr1(uint16_t value) {
        const bool was_enabled = enabled();
        if (modf) {
            if (modf_sr_seen) {
                // The write that acknowledges the fault may set SPE and MSTR again in the same
                // value.
                modf = false;
                modf_sr_seen = false;
            } else {
                // SPE and MSTR stay clear until the fault is acknowledged.
                value = static_cast<uint16_t>(value & ~(kSpe | kMstr));
            }
        }
        cr1 = value;
        if (was_enabled && !enabled() && active) {
            // Receive-only: a frame whose first clock edge has gone out
            // completes, then the clock stops; one still waiting for that
            // edge never starts (none at all when SPE is cleared too soon
            // after it was set, which is why the manual waits one SPI clock
            // cycle first). Transmitting: cut short.
            if (receive_only_frame && edge > 0) stop_after_frame = true;
            else stop_frame();
        } else if (enabled() && active && receive_only_frame) {
            // SPE was set again before the last frame ended, so reception simply continues.
            stop_after_frame = false;
        }
        update_outputs();
        // Checked before starting, so that a master enabled with NSS low never produces a clock
        // edge.
        check_mode_fault();
        start_frame_if_ready();
        update_irq();
    }

    // Being const, it cannot clear RXNE or advance the MODF and OVR sequences as read_register
    // does.
    uint32_t peek_register(uint32_t offset) const {
        switch (offset) {
            case kSr: return sr();
            case kDr: return rx_buffer;
            case kCrcpr: return crcpr;
            case kI2scfgr: return i2scfgr;
            case kI2spr: return i2spr;
            case kCr1: return cr1;
            case kCr2: return cr2;
            default: return 0;
        }
    }

    uint32_t read_register(uint32_t offset) {
        switch (offset) {
            case kCr1: return cr1;
            case kCr2: return cr2;
            case kSr: {
                // Taken before the flags change: the SR read that completes the overrun sequence
                // (DR, then SR) still returns OVR set.
                const uint16_t value = sr();
                if (modf) modf_sr_seen = true;
                if (ovr && ovr_dr_seen) {
                    ovr = false;
                    ovr_dr_seen = false;
                    update_irq();
                }
                return value;
            }
            case kDr: {
                const uint16_t value = rx_buffer;
                rxne = false;
                if (ovr) ovr_dr_seen = true;
                update_irq();
                return value;
            }
            case kCrcpr: return crcpr;
            case kRxcrcr:
            case kTxcrcr: return 0;
            case kI2scfgr: return i2scfgr;
            case kI2spr: return i2spr;
            default: return 0;
        }
    }

    void write_register(uint32_t offset, uint16_t value) {
        switch (offset) {
            case kCr1: write_cr1(value); break;
            case kCr2:
                cr2 = value & kCr2Mask;
                // Clearing SSOE releases the pin first, so the check then reads NSS without this
                // model's own drive on it.
                update_outputs();
                check_mode_fault();
                update_irq();
                break;
            case kSr:
                if (modf) modf_sr_seen = true;
                if (!(value & kCrcErr)) crcerr = false;  // rc_w0; the other flags are read-only
                update_irq();
                break;
            case kDr:
                // A second write while TXE is 0 replaces the waiting frame. In 8-bit mode the
                // upper byte is dropped.
                tx_buffer = (cr1 & kDff) ? value : static_cast<uint16_t>(value & 0xFF);
                txe = false;
                // An idle master takes the word at once and TXE is 1 again before the interrupt is
                // evaluated, so a TXE interrupt line does not dip. While disabled the word waits,
                // and the CR1 write that sets SPE starts it.
                start_frame_if_ready();
                update_irq();
                break;
            case kCrcpr: crcpr = value; break;
            case kI2scfgr: i2scfgr = value & kI2scfgrMask; break;
            case kI2spr: i2spr = value & kI2sprMask; break;
            default: break;
        }
    }

    // Supplies the untouched byte for narrow writes. Using read_register instead would let a write
    // to SR advance the clearing sequences.
    uint16_t current(uint32_t offset) {
        switch (offset) {
            case kCr1: return cr1;
            case kCr2: return cr2;
            case kCrcpr: return crcpr;
            case kI2scfgr: return i2scfgr;
            case kI2spr: return i2spr;
            default: return 0;
        }
    }

    // Runs again after a remap, when NSS may be another net; the old net's listener has to go
    // first, or it would keep raising mode faults.
    void listen_nss() {
        if (nss_net) nss_net->remove_listener(nss_listener);
        nss_net = &port.net(kNss);
        nss_listener = nss_net->on_change([this](const Net&) { check_mode_fault(); });
    }
};

Spi::Spi(Scheduler& scheduler, ChipPort& port) : state_(std::make_unique<State>(scheduler, port)) {
    state_->listen_nss();
    // Puts the initial levels on the pins, which the member initialisers alone do not do.
    reset();
}

Spi::~Spi() {
    if (state_->nss_net) state_->nss_net->remove_listener(state_->nss_listener);
    if (state_->event != 0) state_->scheduler.cancel(state_->event);
}

void Spi::reset() {
    State& s = *state_;
    // Without this a clock edge scheduled before the reset would still run afterwards and toggle
    // SCK.
    if (s.event != 0) s.scheduler.cancel(s.event);
    s.event = 0;
    s.cr1 = s.cr2 = 0;
    s.crcpr = kCrcprReset;
    s.i2scfgr = 0;
    s.i2spr = kI2sprReset;
    s.rxne = s.modf = s.ovr = s.crcerr = false;
    s.txe = true;
    s.tx_buffer = s.rx_buffer = 0;
    s.modf_sr_seen = s.ovr_dr_seen = false;
    s.active = s.stop_after_frame = false;
    s.sck_level = s.mosi_level = false;
    s.mosi_enabled = true;
    s.drive_all();
    if (s.nss_driven) s.port.release(kNss);
    s.nss_driven = false;
    s.irq = false;
    // Sent directly, since update_irq would see no change once irq is already false.
    s.port.set_interrupt(kInterrupt, false);
}

uint32_t Spi::read(uint32_t offset, unsigned size) {
    const uint32_t value = state_->read_register(offset & ~3U) << lane_shift(offset);
    return (value & lane_mask(offset, size)) >> lane_shift(offset);
}

void Spi::write(uint32_t offset, uint32_t value, unsigned size) {
    // 16-bit registers: the upper half of each word reaches nothing.
    if ((offset & 3U) >= 2) return;
    const uint32_t word = offset & ~3U;
    // Example: writing the byte 0x03 at offset 1 of CR1 = 0x0044 gives lanes 0xFF00 and stores
    // 0x0344, setting SSM and SSI while SPE and MSTR stay.
    const uint32_t lanes = lane_mask(offset, size) & 0xFFFF;
    uint32_t v = (value << lane_shift(offset)) & lanes;
    // A byte write to DR is a whole frame in 8-bit mode; elsewhere a narrow
    // write keeps the other byte.
    if (word != kDr) v |= state_->current(word) & ~lanes & 0xFFFF;
    state_->write_register(word, static_cast<uint16_t>(v));
}

uint32_t Spi::peek(uint32_t offset, unsigned size) {
    const uint32_t value = state_->peek_register(offset & ~3U) << lane_shift(offset);
    return (value & lane_mask(offset, size)) >> lane_shift(offset);
}

void Spi::remapped() { state_->listen_nss(); }

// Narrower than BSY: a frame waiting in the Tx buffer does not count.
bool Spi::shifting() const { return state_->active; }
// Computed from the present BR and clock; a frame under way may still run at the speed it started
// with.
Time Spi::sck_period() const { return 2 * state_->half_period(); }

}  // namespace sim
