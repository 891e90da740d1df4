#include "sim/mcu/usb.h"

#include <algorithm>
#include <array>
#include <optional>

namespace sim {

namespace {

// The peripheral needs USBCLK at 48 MHz (RM0008 7.2.5).
constexpr uint32_t kUsbClockHz = 48000000;

// EPnR (RM0008 23.5.2).
constexpr uint16_t kEpCtrRx = 1u << 15;
constexpr uint16_t kEpDtogRx = 1u << 14;
constexpr uint16_t kEpStatRx = 3u << 12;
constexpr uint16_t kEpSetup = 1u << 11;
constexpr uint16_t kEpType = 3u << 9;
constexpr uint16_t kEpKind = 1u << 8;
constexpr uint16_t kEpCtrTx = 1u << 7;
constexpr uint16_t kEpDtogTx = 1u << 6;
constexpr uint16_t kEpStatTx = 3u << 4;
constexpr uint16_t kEpEa = 0xFu;
constexpr unsigned kStatRxShift = 12, kStatTxShift = 4, kTypeShift = 9;
// Write behaviour of each bit: rc_w0, toggle, plain read/write.
constexpr uint16_t kEpWriteZeroClears = kEpCtrRx | kEpCtrTx;
constexpr uint16_t kEpToggles = kEpDtogRx | kEpStatRx | kEpDtogTx | kEpStatTx;
constexpr uint16_t kEpReadWrite = kEpType | kEpKind | kEpEa;

enum Stat : uint16_t { kDisabled = 0, kStall = 1, kNak = 2, kValid = 3 };
enum Type : uint16_t { kBulk = 0, kControl = 1, kIsochronous = 2, kInterrupt = 3 };

// CNTR (23.5.1).
constexpr uint16_t kCntrFres = 1u << 0;
constexpr uint16_t kCntrPdwn = 1u << 1;
constexpr uint16_t kCntrLpmode = 1u << 2;
constexpr uint16_t kCntrFsusp = 1u << 3;
constexpr uint16_t kCntrMask = 0xFF1F;  // bits 7:5 reserved
constexpr uint16_t kCntrCtrm = 1u << 15;
constexpr uint16_t kCntrReset = kCntrFres | kCntrPdwn;

// ISTR (23.5.1): the event flags sit at the same positions as their
// masks in CNTR.
constexpr uint16_t kIstrCtr = 1u << 15;
constexpr uint16_t kIstrWkup = 1u << 12;
constexpr uint16_t kIstrSusp = 1u << 11;
constexpr uint16_t kIstrReset = 1u << 10;
constexpr uint16_t kIstrSof = 1u << 9;
constexpr uint16_t kIstrEsof = 1u << 8;
constexpr uint16_t kIstrDir = 1u << 4;
constexpr uint16_t kIstrEvents = 0x7F00;  // PMAOVR .. ESOF, rc_w0

// FNR (23.5.1): read-only.
constexpr uint16_t kFnrFn = 0x7FF;
constexpr unsigned kFnrLsofShift = 11;
constexpr uint16_t kFnrLck = 1u << 13;
constexpr uint16_t kFnrRxdp = 1u << 15;

constexpr uint16_t kDaddrEf = 1u << 7;
constexpr uint16_t kDaddrAdd = 0x7F;
constexpr uint16_t kBtableMask = 0xFFF8;

// COUNTn_RX: the received count and the buffer's size.
constexpr uint16_t kCountMask = 0x3FF;
constexpr uint16_t kCountBlSize = 1u << 15;
constexpr unsigned kCountNumBlockShift = 10;

// Datasheet tSTARTUP: the transceiver works 1 us after PDWN is cleared.
constexpr Time kTransceiverStartup = microseconds(1);
// RM0008: SUSP after 3 ms without traffic.
constexpr Time kSuspendIdle = milliseconds(3);
// A frame is 1 ms +- 500 ns at full speed; an SOF later than this is missing.
constexpr Time kSofDeadline = milliseconds(1) + microseconds(2);

}  // namespace

struct UsbPeripheral::State {
    State(Scheduler& s, ChipPort& p) : scheduler(s), port(p) {}

    Scheduler& scheduler;
    ChipPort& port;

    std::array<uint16_t, 8> epr{};
    uint16_t cntr = kCntrReset;
    uint16_t istr = 0;  // event flags only; CTR, DIR and EP_ID are worked out
    uint16_t fn = 0;
    unsigned lsof = 0;
    bool locked = false;
    unsigned sofs_since_reset = 0;
    uint16_t daddr = 0;
    uint16_t btable = 0;
    std::array<uint8_t, kPacketMemoryBytes> pma{};

    bool transceiver_on = false;
    Time transceiver_ready_at = 0;
    bool lp_line = false, hp_line = false;

    // Suspend detection: armed by a USB reset, fires once per idle spell.
    bool suspend_check = false;
    Time last_activity = 0;
    Scheduler::EventId idle_event = 0;
    Scheduler::EventId sof_event = 0;

    class PacketMemory : public Peripheral {
    public:
        explicit PacketMemory(State& s) : s_(s) {}
        uint32_t read(uint32_t offset, unsigned size) override {
            // Half-word n lives at offset 4n; the upper half of each 32-bit
            // slot is not backed.
            const uint32_t slot = offset / 4, lane = offset % 4;
            if (slot >= kPacketMemoryBytes / 2 || lane >= 2) return 0;
            const uint16_t word = static_cast<uint16_t>(s_.pma[2 * slot] | (s_.pma[2 * slot + 1] << 8));
            if (size == 1) return lane == 0 ? (word & 0xFFu) : (word >> 8);
            return word;
        }
        void write(uint32_t offset, uint32_t value, unsigned size) override {
            const uint32_t slot = offset / 4, lane = offset % 4;
            if (slot >= kPacketMemoryBytes / 2 || lane >= 2) return;
            if (size == 1) {
                s_.pma[2 * slot + lane] = static_cast<uint8_t>(value);
                return;
            }
            if (lane != 0) return;
            s_.pma[2 * slot] = static_cast<uint8_t>(value);
            s_.pma[2 * slot + 1] = static_cast<uint8_t>(value >> 8);
        }
        uint32_t peek(uint32_t offset, unsigned size) override { return read(offset, size); }
        // SRAM: a reset leaves its contents.
        void reset() override {}

    private:
        State& s_;
    };
    PacketMemory packet_memory{*this};

    uint16_t pma16(uint32_t byte_offset) const {
        byte_offset &= kPacketMemoryBytes - 2;
        return static_cast<uint16_t>(pma[byte_offset] | (pma[byte_offset + 1] << 8));
    }
    void set_pma16(uint32_t byte_offset, uint16_t value) {
        byte_offset &= kPacketMemoryBytes - 2;
        pma[byte_offset] = static_cast<uint8_t>(value);
        pma[byte_offset + 1] = static_cast<uint8_t>(value >> 8);
    }
    // Buffer descriptor table entries of endpoint register n (23.5.3).
    uint32_t descriptor(unsigned n, unsigned word) const { return btable + 8u * n + 2u * word; }
    uint16_t addr_tx(unsigned n) const { return pma16(descriptor(n, 0)) & 0xFFFE; }
    uint16_t count_tx(unsigned n) const { return pma16(descriptor(n, 1)) & kCountMask; }
    uint16_t addr_rx(unsigned n) const { return pma16(descriptor(n, 2)) & 0xFFFE; }
    unsigned rx_capacity(unsigned n) const {
        const uint16_t count = pma16(descriptor(n, 3));
        const unsigned blocks = (count >> kCountNumBlockShift) & 0x1F;
        return (count & kCountBlSize) ? 32u * (blocks + 1) : 2u * blocks;
    }
    void set_count_rx(unsigned n, unsigned received) {
        const uint16_t old = pma16(descriptor(n, 3));
        set_pma16(descriptor(n, 3), static_cast<uint16_t>((old & ~kCountMask) | (received & kCountMask)));
    }

    static uint16_t stat_rx(uint16_t r) { return (r & kEpStatRx) >> kStatRxShift; }
    static uint16_t stat_tx(uint16_t r) { return (r & kEpStatTx) >> kStatTxShift; }
    static uint16_t type(uint16_t r) { return (r & kEpType) >> kTypeShift; }
    static uint16_t with_stat_rx(uint16_t r, uint16_t s) {
        return static_cast<uint16_t>((r & ~kEpStatRx) | (s << kStatRxShift));
    }
    static uint16_t with_stat_tx(uint16_t r, uint16_t s) {
        return static_cast<uint16_t>((r & ~kEpStatTx) | (s << kStatTxShift));
    }

    bool clocked() const { return port.clocked() && port.clock_hz() == kUsbClockHz; }
    bool powered() const { return (cntr & kCntrPdwn) == 0; }
    // The cable side sees anything at all.
    bool listening() const {
        return clocked() && powered() && scheduler.now() >= transceiver_ready_at && (cntr & kCntrFres) == 0;
    }
    bool addressed(uint8_t address) const {
        return listening() && (daddr & kDaddrEf) && (daddr & kDaddrAdd) == (address & kDaddrAdd);
    }
    // The endpoint register whose EA is `endpoint`; the lowest wins.
    std::optional<unsigned> endpoint_register(uint8_t endpoint) const {
        for (unsigned n = 0; n < epr.size(); ++n)
            if ((epr[n] & kEpEa) == (endpoint & 0xF)) return n;
        return std::nullopt;
    }

    uint16_t istr_value() const {
        uint16_t value = istr;
        for (unsigned n = 0; n < epr.size(); ++n) {
            const bool rx = epr[n] & kEpCtrRx, tx = epr[n] & kEpCtrTx;
            if (!rx && !tx) continue;
            // The lowest-numbered endpoint with a pending transfer is reported;
            // DIR = 1 when its reception (maybe with a transmission) is pending.
            value |= kIstrCtr | static_cast<uint16_t>(n);
            if (rx) value |= kIstrDir;
            break;
        }
        return value;
    }

    void update_lines() {
        const uint16_t pending = istr_value() & 0xFF00;
        const bool lp = (pending & cntr & 0xFF00) != 0;
        bool hp = false;
        if (cntr & kCntrCtrm) {
            for (uint16_t r : epr) {
                const bool ctr = r & (kEpCtrRx | kEpCtrTx);
                const bool fast = type(r) == kIsochronous || (type(r) == kBulk && (r & kEpKind));
                hp = hp || (ctr && fast);
            }
        }
        if (lp != lp_line) {
            lp_line = lp;
            port.set_interrupt(low_priority_interrupt, lp);
        }
        if (hp != hp_line) {
            hp_line = hp;
            port.set_interrupt(high_priority_interrupt, hp);
        }
    }

    void set_transceiver(bool on) {
        if (on == transceiver_on) return;
        transceiver_on = on;
        if (on) transceiver_ready_at = scheduler.now() + kTransceiverStartup;
        port.take_pins(on);
    }

    // A USB reset, from the bus or forced: endpoints disabled, address 0
    // with the function disabled (23.4.2).
    void usb_reset() {
        epr.fill(0);
        daddr = 0;
        istr |= kIstrReset;
        locked = false;
        sofs_since_reset = 0;
        lsof = 0;
        scheduler.cancel(sof_event);
        suspend_check = true;
        arm_idle_check();
    }

    void arm_idle_check() {
        if (idle_event != 0 && scheduler.pending(idle_event)) return;
        idle_event = scheduler.at(last_activity + kSuspendIdle, [this] { idle_check(); });
    }
    void idle_check() {
        idle_event = 0;
        if (!suspend_check || !listening() || (cntr & kCntrFsusp)) return;
        const Time due = last_activity + kSuspendIdle;
        if (scheduler.now() < due) {
            idle_event = scheduler.at(due, [this] { idle_check(); });
            return;
        }
        istr |= kIstrSusp;
        suspend_check = false;  // again only after traffic
        locked = false;
        update_lines();
    }

    // Traffic on the bus: restarts the idle timer and wakes a suspended
    // peripheral.
    void activity() {
        last_activity = scheduler.now();
        if (cntr & kCntrFsusp) {
            istr |= kIstrWkup;
            cntr &= static_cast<uint16_t>(~kCntrLpmode);
        }
        if (!suspend_check) suspend_check = true;
        arm_idle_check();
    }

    void sof_missing() {
        sof_event = 0;
        if (!listening() || !locked) return;
        istr |= kIstrEsof;
        if (lsof < 3) ++lsof;
        sof_event = scheduler.after(milliseconds(1), [this] { sof_missing(); });
        update_lines();
    }

    void write_epr(unsigned n, uint16_t value) {
        const uint16_t old = epr[n];
        uint16_t next = static_cast<uint16_t>(old & ~(kEpWriteZeroClears | kEpToggles | kEpReadWrite));
        next |= old & value & kEpWriteZeroClears;
        next |= (old ^ value) & kEpToggles;
        next |= value & kEpReadWrite;
        epr[n] = next;
    }

    void write_cntr(uint16_t value) {
        const uint16_t old = cntr;
        cntr = value & kCntrMask;
        set_transceiver(powered());
        if ((cntr & kCntrFres) && !(old & kCntrFres)) usb_reset();
        if (!(cntr & kCntrFres) && (old & kCntrFres)) {
            // The end of a forced reset is where the idle timer starts.
            suspend_check = true;
            last_activity = scheduler.now();
            arm_idle_check();
        }
    }

    void reset_registers() {
        epr.fill(0);
        cntr = kCntrReset;
        istr = 0;
        fn = 0;
        lsof = 0;
        locked = false;
        sofs_since_reset = 0;
        daddr = 0;
        btable = 0;
        suspend_check = false;
        scheduler.cancel(idle_event);
        scheduler.cancel(sof_event);
        idle_event = sof_event = 0;
        set_transceiver(false);
        update_lines();
    }
};

UsbPeripheral::UsbPeripheral(Scheduler& scheduler, ChipPort& port)
    : state_(std::make_unique<State>(scheduler, port)) {}

UsbPeripheral::~UsbPeripheral() {
    state_->scheduler.cancel(state_->idle_event);
    state_->scheduler.cancel(state_->sof_event);
}

uint32_t UsbPeripheral::read(uint32_t offset, unsigned size) {
    State& s = *state_;
    const uint32_t reg = offset & ~3u;
    uint32_t value = 0;
    if (reg < 0x20) {
        value = s.epr[reg / 4];
    } else {
        switch (reg) {
            case kCntr: value = s.cntr; break;
            case kIstr: value = s.istr_value(); break;
            case kFnr:
                value = s.fn | (s.lsof << kFnrLsofShift) | (s.locked ? kFnrLck : 0u) |
                        (s.listening() ? kFnrRxdp : 0u);  // idle bus (J): D+ high, D- low
                break;
            case kDaddr: value = s.daddr; break;
            case kBtable: value = s.btable; break;
            default: value = 0;
        }
    }
    const unsigned shift = 8 * (offset & 3u);
    value >>= shift;
    if (size == 1) value &= 0xFF;
    if (size == 2) value &= 0xFFFF;
    return value;
}

// No register changes because it is read.
uint32_t UsbPeripheral::peek(uint32_t offset, unsigned size) { return read(offset, size); }

void UsbPeripheral::write(uint32_t offset, uint32_t value, unsigned size) {
    State& s = *state_;
    const uint32_t reg = offset & ~3u;
    const unsigned shift = 8 * (offset & 3u);
    if (shift >= 16) return;  // registers are 16 bits wide
    // A byte write touches its lane only: the other lane is written with the
    // pattern that changes nothing (1 for rc_w0 bits, 0 for toggles, the
    // current value for plain bits).
    auto merge = [&](uint16_t neutral) -> uint16_t {
        if (size != 1) return static_cast<uint16_t>(value);
        const uint16_t lane = static_cast<uint16_t>(0xFFu << shift);
        return static_cast<uint16_t>(((value << shift) & lane) | (neutral & ~lane));
    };
    if (reg < 0x20) {
        const unsigned n = reg / 4;
        const uint16_t neutral =
            static_cast<uint16_t>(kEpWriteZeroClears | (s.epr[n] & kEpReadWrite));
        s.write_epr(n, merge(neutral));
    } else {
        switch (reg) {
            case kCntr: s.write_cntr(merge(s.cntr)); break;
            case kIstr: {
                const uint16_t v = merge(0xFFFF);
                s.istr &= static_cast<uint16_t>(v | ~kIstrEvents);
                break;
            }
            case kDaddr: s.daddr = merge(s.daddr) & (kDaddrEf | kDaddrAdd); break;
            case kBtable: s.btable = merge(s.btable) & kBtableMask; break;
            default: break;  // FNR is read-only
        }
    }
    s.update_lines();
}

void UsbPeripheral::reset() { state_->reset_registers(); }

Peripheral& UsbPeripheral::packet_memory() { return state_->packet_memory; }

std::span<const uint8_t> UsbPeripheral::packet_memory_bytes() const { return state_->pma; }

bool UsbPeripheral::transceiver_powered() const { return state_->transceiver_on; }

void UsbPeripheral::bus_reset() {
    State& s = *state_;
    if (!s.clocked() || !s.powered() || s.scheduler.now() < s.transceiver_ready_at) return;
    s.activity();
    if (s.cntr & kCntrFres) return;  // already held in reset
    s.usb_reset();
    s.update_lines();
}

void UsbPeripheral::start_of_frame(uint16_t frame_number) {
    State& s = *state_;
    if (!s.listening()) return;
    s.activity();
    s.istr |= kIstrSof;
    s.fn = frame_number & kFnrFn;
    s.lsof = 0;
    if (++s.sofs_since_reset >= 2) s.locked = true;
    s.scheduler.cancel(s.sof_event);
    s.sof_event = s.scheduler.after(kSofDeadline, [&s] { s.sof_missing(); });
    s.update_lines();
}

void UsbPeripheral::resume() {
    State& s = *state_;
    if (!s.listening()) return;
    s.activity();
    s.locked = false;
    s.sofs_since_reset = 0;
    s.update_lines();
}

UsbHandshake UsbPeripheral::setup(uint8_t address, uint8_t endpoint, std::span<const uint8_t> data) {
    State& s = *state_;
    if (!s.listening()) return UsbHandshake::none;
    s.activity();
    s.update_lines();
    if (!s.addressed(address)) return UsbHandshake::none;
    const auto n = s.endpoint_register(endpoint);
    if (!n) return UsbHandshake::none;
    uint16_t r = s.epr[*n];
    // Only control endpoints take SETUP; they take it whatever STAT_RX says,
    // short of disabled (USB 2.0 8.5.3: a SETUP cannot be NAKed or stalled).
    if (State::type(r) != kControl || State::stat_rx(r) == kDisabled) return UsbHandshake::none;
    if (data.size() > s.rx_capacity(*n)) {
        s.update_lines();
        return UsbHandshake::none;  // buffer overrun: no handshake
    }
    const uint16_t base = s.addr_rx(*n);
    for (size_t i = 0; i < data.size(); ++i) s.pma[(base + i) % kPacketMemoryBytes] = data[i];
    s.set_count_rx(*n, static_cast<unsigned>(data.size()));
    // SETUP is frozen while CTR_RX is set (23.5.2).
    if (!(r & kEpCtrRx)) r |= kEpSetup;
    // Both stages that follow start with DATA1; the endpoint NAKs until the
    // software has looked at the request.
    r |= kEpCtrRx | kEpDtogRx | kEpDtogTx;
    r = State::with_stat_rx(r, kNak);
    r = State::with_stat_tx(r, kNak);
    s.epr[*n] = r;
    s.update_lines();
    return UsbHandshake::ack;
}

UsbHandshake UsbPeripheral::out(uint8_t address, uint8_t endpoint, bool data1, std::span<const uint8_t> data) {
    State& s = *state_;
    if (!s.listening()) return UsbHandshake::none;
    s.activity();
    s.update_lines();
    if (!s.addressed(address)) return UsbHandshake::none;
    const auto n = s.endpoint_register(endpoint);
    if (!n) return UsbHandshake::none;
    uint16_t r = s.epr[*n];
    const bool iso = State::type(r) == kIsochronous;
    switch (State::stat_rx(r)) {
        case kDisabled: return UsbHandshake::none;
        case kStall: return iso ? UsbHandshake::none : UsbHandshake::stall;
        case kNak: return iso ? UsbHandshake::none : UsbHandshake::nak;
        default: break;
    }
    // A packet with the toggle already seen is a retry after a lost ACK:
    // acknowledged again and dropped.
    if (!iso && data1 != ((r & kEpDtogRx) != 0)) return UsbHandshake::ack;
    if (State::type(r) == kControl && (r & kEpKind) && !data.empty()) return UsbHandshake::stall;  // STATUS_OUT
    if (data.size() > s.rx_capacity(*n)) return UsbHandshake::none;  // overrun: no handshake
    const uint16_t base = s.addr_rx(*n);
    for (size_t i = 0; i < data.size(); ++i) s.pma[(base + i) % kPacketMemoryBytes] = data[i];
    s.set_count_rx(*n, static_cast<unsigned>(data.size()));
    if (State::type(r) == kControl && !(r & kEpCtrRx)) r &= static_cast<uint16_t>(~kEpSetup);
    r ^= kEpDtogRx;
    r |= kEpCtrRx;
    if (!iso) r = State::with_stat_rx(r, kNak);
    s.epr[*n] = r;
    s.update_lines();
    return iso ? UsbHandshake::none : UsbHandshake::ack;
}

UsbInResponse UsbPeripheral::in(uint8_t address, uint8_t endpoint) {
    State& s = *state_;
    UsbInResponse response;
    if (!s.listening()) return response;
    s.activity();
    s.update_lines();
    if (!s.addressed(address)) return response;
    const auto n = s.endpoint_register(endpoint);
    if (!n) return response;
    uint16_t r = s.epr[*n];
    switch (State::stat_tx(r)) {
        case kDisabled: return response;
        case kStall: response.handshake = UsbHandshake::stall; return response;
        case kNak: response.handshake = UsbHandshake::nak; return response;
        default: break;
    }
    const uint16_t base = s.addr_tx(*n);
    const uint16_t count = s.count_tx(*n);
    response.data.resize(count);
    for (size_t i = 0; i < count; ++i) response.data[i] = s.pma[(base + i) % kPacketMemoryBytes];
    response.data1 = (r & kEpDtogTx) != 0;
    response.handshake = UsbHandshake::ack;
    // The host's ACK: the toggle advances, the endpoint NAKs until the
    // software fills it again.
    r ^= kEpDtogTx;
    r |= kEpCtrTx;
    if (State::type(r) != kIsochronous) r = State::with_stat_tx(r, kNak);
    s.epr[*n] = r;
    s.update_lines();
    return response;
}

}  // namespace sim
