/*
 * Simulates the host side of a full-speed USB link on an event scheduler: it notices a device by
 * its D+ level, resets and enumerates it, then runs control, interrupt and bulk transfers one
 * transaction at a time over the simulated wire. Requests wait in queues; a frame timer ticks
 * every millisecond, and step() picks a transaction, charges its bus time and schedules the next.
 * Enumeration and the serial port driver are chains of completion callbacks on top of these
 * queues. A disconnect raises a generation number, which makes the host's own older callbacks
 * return without acting.
 */
#include "sim/host/usb_host.h"

#include <deque>

#include "sim/host/usbmon_pcap.h"

namespace sim {

namespace {

// Bit 7 of an endpoint address is the direction, so 0x82 and 0x02 are two separate pipes that
// share the number 2. The serial port driver below uses these fixed addresses, while the pipes
// themselves come from the device's configuration descriptor.
constexpr uint8_t kDataInEndpoint = 0x82;
constexpr uint8_t kDataOutEndpoint = 0x02;
constexpr uint8_t kNotificationEndpoint = 0x81;
// Only the default of Pipe::max_packet; make_pipes() replaces it with the size from the endpoint
// descriptor.
constexpr uint16_t kDataPacket = 64;
constexpr uint16_t kNotificationPacket = 16;
// Missing handshakes a transfer survives, less one: the third fails it. An ACK sets the count back
// to zero; a NAK leaves it as it is.
constexpr unsigned kTries = 3;
// Compared with `attempts`, which restarts at zero after a debounce or a requested device reset.
constexpr unsigned kEnumerationAttempts = 3;
// Bus time is spent until shortly before the next SOF.
constexpr Time kFrameBudget = microseconds(900);

// Bits on the wire at full speed (12 Mbit/s), bit stuffing left out: SYNC,
// PID, payload, CRC, EOP; a turn-around between packets.
constexpr uint64_t kTokenBits = 8 + 8 + 11 + 5 + 3;
constexpr uint64_t kHandshakeBits = 8 + 8 + 3;
constexpr uint64_t kTurnaroundBits = 8;
// Only the payload varies: 64 bytes give 8 + 8 + 512 + 16 + 3 = 547 bits, an empty packet 35.
constexpr uint64_t data_bits(size_t bytes) { return 8 + 8 + 8 * bytes + 16 + 3; }
constexpr Time bus_time(uint64_t bits) { return cycles_to_time(bits, 12000000); }

// Token and handshake are charged every time, the data packet only if there was one. A NAKed IN
// costs 35 + 8 + 19 + 8 = 70 bits, about 5.8 us; an IN with 64 bytes adds 547 + 8 and comes to 625
// bits, about 52 us. A handshake that never came is charged too, so a silent device still uses up
// bus time and step() can't spin at one instant.
Time transaction_time(bool data_phase, size_t bytes) {
    uint64_t bits = kTokenBits + kTurnaroundBits + kHandshakeBits + kTurnaroundBits;
    if (data_phase) bits += data_bits(bytes) + kTurnaroundBits;
    return bus_time(bits);
}

}  // namespace

// The 16-bit fields go out low byte first, as USB requires. A request for the device descriptor
// with value 0x0100 and length 64 becomes 80 06 00 01 00 00 40 00.
std::array<uint8_t, 8> usb_setup_packet(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                                        uint16_t length) {
    return {type,
            request,
            static_cast<uint8_t>(value),
            static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(index),
            static_cast<uint8_t>(index >> 8),
            static_cast<uint8_t>(length),
            static_cast<uint8_t>(length >> 8)};
}

// The state and logic behind the public class. It keeps references to the scheduler, the wire and
// both nets, so these must outlive it, and scheduled lambdas capture its address, so it must not
// move.
struct UsbHost::Impl {
    Impl(Scheduler& s, UsbDeviceWire& w, Net& dp, Net& dm, Options o)
        : scheduler(s), wire(w), dplus(dp), dminus(dm), options(std::move(o)), dp_pulldown(dp), dm_pulldown(dm) {}

    Scheduler& scheduler;
    UsbDeviceWire& wire;
    Net& dplus;
    Net& dminus;
    Options options;
    NetSource dp_pulldown;
    NetSource dm_pulldown;
    size_t listener = 0;
    std::unique_ptr<UsbmonPcapWriter> capture;

    State state = State::detached;
    uint64_t generation = 0;  // bumped at each disconnect; stale continuations check it
    // Runs of begin_enumeration() so far, the current one included.
    unsigned attempts = 0;
    // Counts successful enumerations: raised on reaching `addressed` when the host isn't to
    // configure the device, otherwise on reaching `configured`.
    unsigned enumerations = 0;
    // A device that goes away while still being debounced isn't counted.
    unsigned disconnects = 0;
    uint8_t address = 0;
    uint8_t next_address = 1;
    // Packet size of endpoint 0. It decides which data packet is short and so ends the data stage;
    // 64 is assumed until the device descriptor tells the real size.
    uint16_t max_packet0 = 64;
    bool port_open = false;
    uint8_t configured_value = 0;

    // The descriptors survive a disconnect and can still be read afterwards; the next enumeration
    // overwrites them, the strings one index at a time.
    std::vector<uint8_t> device_descriptor;
    std::vector<uint8_t> configuration;
    std::map<uint8_t, std::vector<uint8_t>> strings;
    uint16_t language = 0x0409;

    // Frames and the transactions in them.
    bool port_enabled = false;
    // Eleven bits wide, as in the SOF token: 0x7FF is followed by 0.
    uint16_t frame_number = 0;
    Time frame_start = 0;
    Scheduler::EventId frame_event = 0;
    Scheduler::EventId step_event = 0;
    Scheduler::EventId timer_event = 0;  // debounce, reset, recovery
    // Starts at 1, since 0 means "no URB" in urb_id, write_urb and notification_urb.
    uint64_t next_urb = 1;

    // A control transfer and how far it has got: setup, then data_in or data_out unless wLength is
    // 0, then a status stage against the direction of the data (IN if there was none). Only the
    // front of `controls` is on the bus; the others wait untouched.
    struct Control {
        std::array<uint8_t, 8> setup{};
        std::vector<uint8_t> out;
        std::vector<uint8_t> in;
        ControlDone done;
        // The id shown in the capture, handed out when the transfer starts. It isn't the one
        // submit() returned, so look up by urb_id.
        uint64_t urb = 0;
        uint64_t urb_id = 0;  // the id submit() gave, 0 for the host's own
        enum class Stage : uint8_t { setup, data_in, data_out, status_in, status_out } stage = Stage::setup;
        size_t offset = 0;
        // The data toggle of the next data packet, true for DATA1. Endpoint 0 starts its data
        // stage and its status stage with DATA1.
        bool toggle = false;
        unsigned errors = 0;
        bool started = false;
        uint16_t length() const { return static_cast<uint16_t>(setup[6] | (setup[7] << 8)); }
        bool device_to_host() const { return (setup[0] & 0x80) != 0; }
    };
    std::deque<Control> controls;

    // An URB in a pipe's queue.
    struct Urb {
        uint64_t id = 0;
        UsbUrb request;
        UrbDone done;
        std::vector<uint8_t> in;  // what an IN URB gathered
        size_t offset = 0;        // bytes of an OUT URB sent
        unsigned errors = 0;
    };
    // A non-control endpoint of the configuration, as the host controller
    // schedules it: its URBs one after the other, its data toggle.
    struct Pipe {
        uint8_t endpoint = 0;
        UsbmonTransfer type = UsbmonTransfer::bulk;
        uint16_t max_packet = kDataPacket;
        unsigned interval = 1;  // frames between polls (interrupt)
        // Counts down only in frames where the pipe has an URB waiting.
        unsigned frames_to_poll = 0;
        bool due = false;
        bool toggle = false;
        bool nak = false;  // NAKed in this pass
        std::deque<Urb> urbs;
        bool in() const { return (endpoint & 0x80) != 0; }
    };
    // Keyed by the full endpoint address, direction included. next_pipe() relies on the map's
    // ascending order for its turns.
    std::map<uint8_t, Pipe> pipes;
    // Which interface each endpoint belongs to (from the configuration).
    std::map<uint8_t, uint8_t> endpoint_interface;

    // The serial port driver on top, as Linux's cdc-acm runs it.
    bool reading = false;
    // Ids of the bulk reads in flight, kept so that stop_reading() can unlink them.
    std::vector<uint64_t> read_urbs;
    uint64_t notification_urb = 0;
    // Text not yet handed to an URB. A device reset keeps it, a disconnect throws it away.
    std::deque<std::string> writes;
    uint64_t write_urb = 0;

    std::string received;
    std::vector<ReceivedByte> received_bytes;
    std::function<void(uint8_t)> data_observer;
    std::vector<std::vector<uint8_t>> notifications;

    // The control pipe NAKed since the last pass over all of them.
    bool nak_control = false;

    // --- capture --------------------------------------------------------

    void record(uint64_t urb, bool submit, UsbmonTransfer transfer, uint8_t endpoint, const uint8_t* setup,
                int32_t status, uint32_t length, std::span<const uint8_t> data, int32_t interval = 0) {
        // Without a capture file this is the only cost. The record takes the current `address`, so
        // callers must record before they change it: disconnect() clears it last, and SET_ADDRESS
        // is logged under address 0.
        if (!capture) return;
        UsbmonRecord r;
        r.urb_id = urb;
        r.submit = submit;
        r.transfer = transfer;
        r.endpoint = endpoint;
        r.device = address;
        r.bus = options.bus;
        r.has_setup = setup != nullptr;
        if (setup != nullptr)
            for (size_t i = 0; i < 8; ++i) r.setup[i] = setup[i];
        r.time = scheduler.now();
        r.status = status;
        r.urb_length = length;
        r.data = data;
        r.interval = interval;
        r.start_frame = 0;
        capture->write(r);
    }

    // --- attach, reset, frames -----------------------------------------

    void line_changed() {
        // Runs on each change of D+. A full-speed device announces itself by pulling D+ high, and
        // losing that level means it is gone. The debounce continuation acts only if the level
        // held throughout: a drop in between calls disconnect(), which raises the generation it
        // compares.
        const bool high = dplus.level();
        if (high && state == State::detached) {
            state = State::debouncing;
            const uint64_t gen = generation;
            timer_event = scheduler.after(kDebounce, [this, gen] {
                if (gen != generation || !dplus.level()) return;
                attempts = 0;
                begin_enumeration();
            });
        } else if (!high && state != State::detached) {
            disconnect();
        }
    }

    // Raises the generation first, so that the host's own continuations called further down see
    // that they are stale. The queues are then failed with their owners' callbacks still being
    // told, and the capture records are written before the address goes back to 0.
    void disconnect() {
        const bool was_reset = state != State::debouncing;
        ++generation;
        scheduler.cancel(timer_event);
        scheduler.cancel(frame_event);
        scheduler.cancel(step_event);
        timer_event = frame_event = step_event = 0;
        port_enabled = false;
        port_open = false;
        // Everything in progress fails, as the kernel reports it.
        std::deque<Control> pending;
        // Moved to a local queue first: a callback may submit a new request, which then lands in
        // the emptied `controls` and isn't failed along with the old ones.
        pending.swap(controls);
        for (Control& c : pending) {
            // A transfer that never reached the bus has no submit record, so it gets no completion
            // record either.
            if (c.started)
                record(c.urb, false, UsbmonTransfer::control, c.device_to_host() ? 0x80 : 0x00, nullptr,
                       UsbmonPcapWriter::kShutdown, 0, {});
            if (c.done) c.done(UsbControlResult{UsbTransferStatus::disconnected, {}});
        }
        writes.clear();
        reading = false;
        resume_port = false;
        fail_pipes();
        address = 0;
        configured_value = 0;
        state = State::detached;
        if (was_reset) ++disconnects;
        if (capture) capture->flush();
    }

    template <typename F>
    void after(Time delay, F then) {
        // There is one timer for debounce, reset and recovery delays, so starting a delay cancels
        // the one before it. timer_event is cleared before `then` runs because `then` may start
        // the next delay and store its id there.
        const uint64_t gen = generation;
        scheduler.cancel(timer_event);
        timer_event = scheduler.after(delay, [this, gen, then] {
            timer_event = 0;
            if (gen == generation) then();
        });
    }

    // SE0 for the reset time, then frames again after the recovery time.
    template <typename F>
    void port_reset(F then) {
        // Frames and steps stop for the whole reset, so queued requests wait. Afterwards the
        // address is 0, and SOFs already run during the recovery time; `then` is called when that
        // has passed. If this is called from a completion inside step(), that step still schedules
        // another one, which returns at once because the port is disabled.
        port_enabled = false;
        scheduler.cancel(frame_event);
        scheduler.cancel(step_event);
        frame_event = step_event = 0;
        after(kResetTime, [this, then] {
            wire.bus_reset();
            address = 0;
            port_enabled = true;
            start_frame();
            after(kResetRecovery, then);
        });
    }

    // The one-millisecond tick. It clears the NAK marks, decides which interrupt pipes are due and
    // starts step() again, which may have stopped at the frame budget or for want of work.
    void start_frame() {
        frame_event = 0;
        if (!port_enabled) return;
        frame_number = static_cast<uint16_t>((frame_number + 1) & 0x7FF);
        frame_start = scheduler.now();
        wire.start_of_frame(frame_number);
        nak_control = false;
        for (auto& [endpoint, pipe] : pipes) {
            pipe.nak = false;
            if (pipe.type != UsbmonTransfer::interrupt || pipe.urbs.empty()) continue;
            // With interval 4 the first frame sets due and leaves 3; the next three frames count
            // down to 0 and the one after is due again, so polls are four frames apart.
            if (pipe.frames_to_poll == 0) {
                pipe.due = true;
                pipe.frames_to_poll = pipe.interval;
            }
            --pipe.frames_to_poll;
        }
        frame_event = scheduler.after(milliseconds(1), [this] { start_frame(); });
        // The first transaction waits until the SOF token and its turn-around have passed: 43
        // bits, about 3.6 us.
        schedule_step(bus_time(kTokenBits + kTurnaroundBits));
    }

    void schedule_step(Time delay) {
        // At most one step is pending. A second one would put two transactions on the bus at once.
        if (step_event != 0 && scheduler.pending(step_event)) return;
        step_event = scheduler.after(delay, [this] {
            step_event = 0;
            step();
        });
    }
    // New work: the bus is used at once if it is idle. During a step the
    // step itself schedules the next one, after the bus time it took.
    void kick() {
        // While in_step is set, the running transaction's time isn't known yet. A step scheduled
        // here with delay 0 would win over the one step() schedules itself, and the next
        // transaction would start too early.
        if (port_enabled && !in_step) schedule_step(0);
    }
    bool in_step = false;

    // The next pipe to serve: an interrupt pipe that is due, else the bulk
    // pipes in turn, each until it NAKs in this pass.
    Pipe* next_pipe(bool periodic) {
        Pipe* found = nullptr;
        for (auto& [endpoint, pipe] : pipes) {
            if (pipe.urbs.empty()) continue;
            if (periodic ? pipe.type == UsbmonTransfer::interrupt && pipe.due
                         : pipe.type == UsbmonTransfer::bulk && !pipe.nak) {
                if (!periodic && endpoint <= last_bulk) {
                    if (found == nullptr) found = &pipe;  // wraps around
                    continue;
                }
                return &pipe;
            }
        }
        return found;
    }
    uint8_t last_bulk = 0;
    bool bulk_waiting() const {
        for (const auto& [endpoint, pipe] : pipes)
            if (pipe.type == UsbmonTransfer::bulk && !pipe.urbs.empty()) return true;
        return false;
    }

    // Runs one transaction by priority: a due interrupt pipe, the control transfer at the front,
    // then bulk. It schedules itself again after the bus time spent, so the chain lasts until the
    // frame budget is used up or there is nothing to do; start_frame() or kick() starts it anew.
    void step() {
        if (!port_enabled) return;
        // The budget is checked at the start of a transaction only. The longest one with 64 bytes
        // takes about 52 us, so one begun just before 900 us still ends ahead of the next SOF.
        if (scheduler.now() >= frame_start + kFrameBudget) return;  // the next frame goes on
        Time spent = 0;
        in_step = true;
        if (Pipe* periodic = next_pipe(true)) {
            // One transaction per poll: a NAK here waits for the next interval, not for the retry
            // gap.
            periodic->due = false;
            spent = pipe_transaction(*periodic);
        } else if (!controls.empty() && !nak_control) {
            spent = control_transaction();
        } else if (Pipe* bulk = next_pipe(false)) {
            last_bulk = bulk->endpoint;
            spent = pipe_transaction(*bulk);
        } else if (!controls.empty() || bulk_waiting()) {
            // Everyone NAKed: try them all again a little later.
            in_step = false;
            nak_control = false;
            for (auto& [endpoint, pipe] : pipes) pipe.nak = false;
            schedule_step(kNakRetryGap);
            return;
        } else {
            in_step = false;
            return;  // idle until new work arrives
        }
        in_step = false;
        schedule_step(spent);
    }

    // --- control transfers ---------------------------------------------

    void start_control(Control& c) {
        // Called with the first SETUP, not when the request is queued, so the capture shows when
        // the transfer reached the bus. Bytes for the device are logged at submission, bytes from
        // it at completion.
        c.started = true;
        c.urb = next_urb++;
        const uint8_t endpoint = c.device_to_host() ? 0x80 : 0x00;
        record(c.urb, true, UsbmonTransfer::control, endpoint, c.setup.data(), UsbmonPcapWriter::kInProgress,
               c.length(), c.device_to_host() ? std::span<const uint8_t>{} : std::span<const uint8_t>(c.out));
    }

    // Ends the transfer at the front of the queue. It is moved out and popped before its callback
    // runs, because that callback commonly queues the next request. References to the front, such
    // as `c` in control_transaction(), are dead after this call.
    void finish_control(UsbTransferStatus status, int32_t capture_status) {
        Control c = std::move(controls.front());
        controls.pop_front();
        const uint8_t endpoint = c.device_to_host() ? 0x80 : 0x00;
        const uint32_t actual = static_cast<uint32_t>(c.device_to_host() ? c.in.size() : c.offset);
        record(c.urb, false, UsbmonTransfer::control, endpoint, nullptr, capture_status,
               status == UsbTransferStatus::ok ? actual : 0,
               c.device_to_host() ? std::span<const uint8_t>(c.in) : std::span<const uint8_t>{});
        // The toggles are put right before the caller hears of the success, so transfers it
        // submits from the callback start with the right one.
        if (status == UsbTransferStatus::ok) after_standard_request(c);
        if (c.done) c.done(UsbControlResult{status, std::move(c.in), status == UsbTransferStatus::ok ? actual : 0});
        kick();
    }

    // What a standard request changes on the host's side: the toggles.
    void after_standard_request(const Control& c) {
        // The device goes back to DATA0 on these requests. If the host kept its old toggle, it
        // would take the next IN packet for a repeat and drop it.
        const uint8_t type = c.setup[0], request = c.setup[1];
        const uint16_t value = static_cast<uint16_t>(c.setup[2] | (c.setup[3] << 8));
        const uint16_t index = static_cast<uint16_t>(c.setup[4] | (c.setup[5] << 8));
        if (type == 0x00 && request == 9) {  // SET_CONFIGURATION
            configured_value = static_cast<uint8_t>(value);
            for (auto& [endpoint, pipe] : pipes) pipe.toggle = false;
        } else if (type == 0x02 && request == 1 && value == 0) {  // CLEAR_FEATURE(ENDPOINT_HALT)
            if (auto p = pipes.find(static_cast<uint8_t>(index)); p != pipes.end()) p->second.toggle = false;
        } else if (type == 0x01 && request == 11) {  // SET_INTERFACE
            for (auto& [endpoint, pipe] : pipes)
                if (endpoint_interface.count(endpoint) && endpoint_interface.at(endpoint) == index) pipe.toggle = false;
        }
    }

    // No handshake: try again, up to three times in all.
    Time control_error(Time spent) {
        // The first two misses leave the stage unchanged and mark the control pipe as NAKed, so
        // others get the bus before the retry.
        Control& c = controls.front();
        if (++c.errors >= kTries) finish_control(UsbTransferStatus::no_response, UsbmonPcapWriter::kProtocolError);
        else nak_control = true;
        return spent;
    }

    // Performs one transaction for the front transfer and returns the bus time it took. A NAK
    // leaves the stage as it is, a STALL ends the transfer, and a missing handshake goes to
    // control_error(). After finish_control() only `spent` may be used, since `c` no longer
    // exists.
    Time control_transaction() {
        Control& c = controls.front();
        if (!c.started) start_control(c);
        using Stage = Control::Stage;
        switch (c.stage) {
            case Stage::setup: {
                const UsbHandshake h = wire.setup(address, 0, c.setup);
                const Time spent = transaction_time(true, 8);
                if (h != UsbHandshake::ack) return control_error(spent);
                c.errors = 0;
                // Both possible next stages begin with DATA1, whatever the last transfer left
                // behind.
                c.toggle = true;
                if (c.length() == 0) c.stage = Stage::status_in;
                else c.stage = c.device_to_host() ? Stage::data_in : Stage::data_out;
                return spent;
            }
            case Stage::data_in: {
                UsbInResponse r = wire.in(address, 0);
                const Time spent = transaction_time(r.handshake == UsbHandshake::ack, r.data.size());
                if (r.handshake == UsbHandshake::nak) {
                    nak_control = true;
                    return spent;
                }
                if (r.handshake == UsbHandshake::stall) {
                    finish_control(UsbTransferStatus::stalled, UsbmonPcapWriter::kStalled);
                    return spent;
                }
                if (r.handshake == UsbHandshake::none) return control_error(spent);
                c.errors = 0;
                if (r.data1 != c.toggle) return spent;  // a repeat of what we have
                c.toggle = !c.toggle;
                // Bytes beyond wLength are dropped. With wLength 18 and 8-byte packets, `in` grows
                // to 8, 16 and 18, and the third packet ends the stage on both counts: it is short
                // and the length is reached.
                const size_t room = c.length() - c.in.size();
                c.in.insert(c.in.end(), r.data.begin(), r.data.begin() + std::min(room, r.data.size()));
                if (r.data.size() < max_packet0 || c.in.size() >= c.length()) {
                    c.stage = Stage::status_out;
                    c.toggle = true;
                }
                return spent;
            }
            case Stage::data_out: {
                // `out` may hold less than wLength, but submit_control() has made sure it doesn't
                // hold more. If nothing is left while wLength isn't reached, n is 0 and a
                // zero-length packet goes out.
                const size_t left = c.out.size() - c.offset;
                const size_t n = std::min<size_t>(left, max_packet0);
                const std::span<const uint8_t> chunk(c.out.data() + c.offset, n);
                const UsbHandshake h = wire.out(address, 0, c.toggle, chunk);
                const Time spent = transaction_time(true, n);
                if (h == UsbHandshake::nak) {
                    nak_control = true;
                    return spent;
                }
                if (h == UsbHandshake::stall) {
                    finish_control(UsbTransferStatus::stalled, UsbmonPcapWriter::kStalled);
                    return spent;
                }
                if (h == UsbHandshake::none) return control_error(spent);
                c.errors = 0;
                c.toggle = !c.toggle;
                c.offset += n;
                // Done at wLength, or with a short packet (a zero-length one
                // when the data is a whole number of packets short of it).
                const bool complete = c.offset >= c.length() || n < max_packet0;
                if (complete) {
                    c.stage = Stage::status_in;
                    c.toggle = true;
                }
                return spent;
            }
            case Stage::status_in: {
                UsbInResponse r = wire.in(address, 0);
                const Time spent = transaction_time(r.handshake == UsbHandshake::ack, r.data.size());
                switch (r.handshake) {
                    case UsbHandshake::ack: finish_control(UsbTransferStatus::ok, 0); break;
                    case UsbHandshake::nak: nak_control = true; break;
                    case UsbHandshake::stall: finish_control(UsbTransferStatus::stalled, UsbmonPcapWriter::kStalled); break;
                    case UsbHandshake::none: return control_error(spent);
                }
                return spent;
            }
            case Stage::status_out: {
                // The status stage after an IN data stage: an empty DATA1 packet by which the host
                // confirms the data.
                const UsbHandshake h = wire.out(address, 0, true, {});
                const Time spent = transaction_time(true, 0);
                switch (h) {
                    case UsbHandshake::ack: finish_control(UsbTransferStatus::ok, 0); break;
                    case UsbHandshake::nak: nak_control = true; break;
                    case UsbHandshake::stall: finish_control(UsbTransferStatus::stalled, UsbmonPcapWriter::kStalled); break;
                    case UsbHandshake::none: return control_error(spent);
                }
                return spent;
            }
        }
        return 0;
    }

    // Queues a request behind those already waiting, the host's own and callers' alike. Data is
    // dropped for a device-to-host request and cut to wLength otherwise. If the port is disabled
    // the request stays queued, and the steps that follow the next SOF reach it.
    void submit_control(const std::array<uint8_t, 8>& setup, std::vector<uint8_t> out, ControlDone done,
                        uint64_t id = 0) {
        Control c;
        c.urb_id = id;
        c.setup = setup;
        c.out = std::move(out);
        if (c.device_to_host()) c.out.clear();
        if (c.out.size() > c.length()) c.out.resize(c.length());
        c.done = std::move(done);
        controls.push_back(std::move(c));
        kick();
    }

    // --- interrupt and bulk --------------------------------------------

    // Every URB in the pipes ends as the device has gone; the pipes too.
    void fail_pipes() {
        // The pipes are swapped out before the callbacks run. A callback that submits again, such
        // as the write driver's, then finds no pipe and doesn't add to the queue being emptied.
        std::map<uint8_t, Pipe> gone;
        gone.swap(pipes);
        read_urbs.clear();
        notification_urb = write_urb = 0;
        for (auto& [endpoint, pipe] : gone)
            while (!pipe.urbs.empty()) {
                Urb u = std::move(pipe.urbs.front());
                pipe.urbs.pop_front();
                record(u.id, false, pipe.type, endpoint, nullptr, UsbmonPcapWriter::kShutdown, 0, {});
                if (u.done) u.done(UsbUrbResult{UsbTransferStatus::disconnected, {}, 0});
            }
    }

    // As usb_reset_device(): a port reset and the enumeration again; an open
    // port carries on afterwards without being opened anew, as cdc-acm's
    // reset-resume does.
    void reset_device() {
        // Does nothing in the middle of an enumeration or without a device.
        if (state != State::configured && state != State::addressed) return;
        // Must be read before port_open is cleared; set_configuration() uses it to go on with the
        // open port. The generation stays the same, and unsent `writes` and the `reading` wish are
        // kept for that moment.
        resume_port = port_open;
        port_open = false;
        fail_pipes();
        attempts = 0;
        begin_enumeration();
    }
    bool resume_port = false;

    // The pipes of the configuration, from its endpoint descriptors.
    void make_pipes() {
        // Walks the descriptors by their length bytes and makes a pipe for each interrupt or bulk
        // endpoint. A zero length ends the walk, which would otherwise never advance, and
        // descriptors too short for their fields are passed over. Old pipes fail first. If an
        // endpoint address occurs twice, the later descriptor replaces the earlier.
        fail_pipes();
        endpoint_interface.clear();
        uint8_t interface = 0;
        for (size_t at = 0; at + 1 < configuration.size() && configuration[at] != 0; at += configuration[at]) {
            const uint8_t length = configuration[at], kind = configuration[at + 1];
            // Endpoint descriptors follow the interface they belong to, so the last number seen
            // applies to them.
            if (kind == 4 && length >= 9 && at + 2 < configuration.size()) interface = configuration[at + 2];
            if (kind != 5 || length < 7 || at + 6 >= configuration.size()) continue;
            Pipe p;
            p.endpoint = configuration[at + 2];
            const uint8_t attributes = configuration[at + 3] & 3;
            if (attributes == 0 || attributes == 1) continue;  // isochronous: not served
            p.type = attributes == 3 ? UsbmonTransfer::interrupt : UsbmonTransfer::bulk;
            p.max_packet = static_cast<uint16_t>((configuration[at + 4] | (configuration[at + 5] << 8)) & 0x7FF);
            // A full-speed interval in frames, rounded down to a power of two.
            unsigned interval = 1;
            while (interval * 2 <= configuration[at + 6]) interval *= 2;
            p.interval = p.type == UsbmonTransfer::interrupt ? interval : 1;
            endpoint_interface[p.endpoint] = interface;
            pipes[p.endpoint] = std::move(p);
        }
    }

    // Queues a transfer and returns its id. For an endpoint without a pipe, `done` is called
    // before this returns, so a callback can't count on the caller having stored the id yet.
    // Unlike control transfers, pipe URBs are captured as submitted right here, when queued.
    uint64_t submit_urb(UsbUrb request, UrbDone done) {
        const uint64_t id = next_urb++;
        if (request.type == UsbmonTransfer::control) {
            submit_control(request.setup, std::move(request.data),
                           [done](const UsbControlResult& r) {
                               if (done) done(UsbUrbResult{r.status, r.data, r.actual});
                           },
                           id);
            return id;
        }
        auto p = pipes.find(request.endpoint);
        if (p == pipes.end() || state == State::detached) {
            if (done) done(UsbUrbResult{UsbTransferStatus::disconnected, {}, 0});
            return id;
        }
        Pipe& pipe = p->second;
        const bool in = pipe.in();
        // An IN request is described by `length` alone; for OUT the length follows from the data,
        // whatever the caller put there.
        if (in) request.data.clear();
        else request.length = static_cast<uint32_t>(request.data.size());
        record(id, true, pipe.type, pipe.endpoint, nullptr, UsbmonPcapWriter::kInProgress, request.length,
               in ? std::span<const uint8_t>{} : std::span<const uint8_t>(request.data),
               pipe.type == UsbmonTransfer::interrupt ? static_cast<int32_t>(pipe.interval) : 0);
        Urb u;
        u.id = id;
        u.request = std::move(request);
        u.done = std::move(done);
        pipe.urbs.push_back(std::move(u));
        kick();
        return id;
    }

    // Takes a queued transfer out without calling its `done`: the caller learns the outcome from
    // the return value. False means the id is unknown or already finished. An unlinked control
    // transfer may be in mid-stage; the next one begins with its own SETUP.
    bool unlink_urb(uint64_t id) {
        for (auto c = controls.begin(); c != controls.end(); ++c) {
            if (c->urb_id != id) continue;
            if (c->started)
                record(c->urb, false, UsbmonTransfer::control, c->device_to_host() ? 0x80 : 0x00, nullptr,
                       UsbmonPcapWriter::kUnlinked, 0, {});
            controls.erase(c);
            kick();
            return true;
        }
        for (auto& [endpoint, pipe] : pipes)
            for (auto u = pipe.urbs.begin(); u != pipe.urbs.end(); ++u) {
                if (u->id != id) continue;
                record(id, false, pipe.type, endpoint, nullptr, UsbmonPcapWriter::kUnlinked, 0, {});
                pipe.urbs.erase(u);
                return true;
            }
        return false;
    }

    // Ends the URB at the front of the pipe. It is popped before `done` runs, since a callback may
    // queue its successor on the same pipe. `actual` counts the bytes moved even when the status
    // is an error, whereas a failed control transfer reports 0.
    void complete_urb(Pipe& pipe, UsbTransferStatus status, int32_t capture_status) {
        Urb u = std::move(pipe.urbs.front());
        pipe.urbs.pop_front();
        const bool in = pipe.in();
        const uint32_t actual = static_cast<uint32_t>(in ? u.in.size() : u.offset);
        record(u.id, false, pipe.type, pipe.endpoint, nullptr, capture_status, actual,
               in ? std::span<const uint8_t>(u.in) : std::span<const uint8_t>{},
               pipe.type == UsbmonTransfer::interrupt ? static_cast<int32_t>(pipe.interval) : 0);
        if (u.done) u.done(UsbUrbResult{status, std::move(u.in), actual});
    }

    // One transaction for the URB at the head of `pipe`. An IN URB ends, as
    // on a real host controller, when its buffer is full or a packet comes
    // short (a zero-length one included); an OUT URB when all of it has
    // gone, with a closing zero-length packet if it asked for one.
    Time pipe_transaction(Pipe& pipe) {
        // Refers into the queue, so it is invalid once complete_urb() has run; after that the code
        // only returns `spent`.
        Urb& u = pipe.urbs.front();
        const uint8_t number = pipe.endpoint & 0x7F;
        if (pipe.in()) {
            UsbInResponse r = wire.in(address, number);
            const Time spent = transaction_time(r.handshake == UsbHandshake::ack, r.data.size());
            switch (r.handshake) {
                case UsbHandshake::nak: pipe.nak = true; return spent;
                case UsbHandshake::stall:
                    complete_urb(pipe, UsbTransferStatus::stalled, UsbmonPcapWriter::kStalled);
                    return spent;
                case UsbHandshake::none:
                    if (++u.errors >= kTries) complete_urb(pipe, UsbTransferStatus::no_response, UsbmonPcapWriter::kProtocolError);
                    else pipe.nak = true;
                    return spent;
                case UsbHandshake::ack: break;
            }
            u.errors = 0;
            // The device repeats a packet when it missed the host's ACK. Its bytes are already in
            // `u.in`, so neither they nor the toggle may be taken again.
            if (r.data1 != pipe.toggle) return spent;  // a repeat
            pipe.toggle = !pipe.toggle;
            // A packet larger than the remaining buffer is cut to fit, and the URB then completes
            // as full.
            const size_t room = u.request.length - u.in.size();
            u.in.insert(u.in.end(), r.data.begin(), r.data.begin() + static_cast<std::ptrdiff_t>(std::min(room, r.data.size())));
            if (r.data.size() < pipe.max_packet || u.in.size() >= u.request.length)
                complete_urb(pipe, UsbTransferStatus::ok, 0);
            return spent;
        }
        const size_t left = u.request.data.size() - u.offset;
        const size_t n = std::min<size_t>(left, pipe.max_packet);
        const std::span<const uint8_t> chunk(u.request.data.data() + u.offset, n);
        const UsbHandshake h = wire.out(address, number, pipe.toggle, chunk);
        const Time spent = transaction_time(true, n);
        switch (h) {
            case UsbHandshake::nak: pipe.nak = true; return spent;
            case UsbHandshake::stall: complete_urb(pipe, UsbTransferStatus::stalled, UsbmonPcapWriter::kStalled); return spent;
            case UsbHandshake::none:
                if (++u.errors >= kTries) complete_urb(pipe, UsbTransferStatus::no_response, UsbmonPcapWriter::kProtocolError);
                else pipe.nak = true;
                return spent;
            case UsbHandshake::ack: break;
        }
        u.errors = 0;
        pipe.toggle = !pipe.toggle;
        u.offset += n;
        const bool whole = u.offset >= u.request.data.size();
        // With 128 bytes, 64-byte packets and zero_packet set, the second packet finishes the data
        // but is full, so the URB stays queued. The next turn sends n = 0, which isn't a full
        // packet, and completes it. 100 bytes end with a 36-byte packet and need no extra one.
        const bool zlp_due = u.request.zero_packet && n == pipe.max_packet;
        if (whole && !zlp_due) complete_urb(pipe, UsbTransferStatus::ok, 0);
        return spent;
    }

    // --- the serial port, as cdc-acm drives it ---------------------------

    void submit_notification_read() {
        UsbUrb r;
        r.endpoint = kNotificationEndpoint;
        r.type = UsbmonTransfer::interrupt;
        r.length = kNotificationPacket;
        const uint64_t gen = generation;
        notification_urb = submit_urb(std::move(r), [this, gen](const UsbUrbResult& result) {
            if (gen != generation) return;
            notification_urb = 0;
            if (result.status != UsbTransferStatus::ok) return;
            notifications.push_back(result.data);
            submit_notification_read();
        });
    }

    void start_reading() {
        // Tops the reads up to kReadUrbs, so calling it while some are in flight adds only those
        // that are short.
        if (!reading || !port_open) return;
        while (read_urbs.size() < kReadUrbs) submit_read();
    }

    void submit_read() {
        UsbUrb r;
        r.endpoint = kDataInEndpoint;
        r.type = UsbmonTransfer::bulk;
        r.length = kReadSize;
        const uint64_t gen = generation;
        // The callback has to know its own id, which submit_urb() returns only after the callback
        // has been made. The shared slot is filled in afterwards and read when the transfer ends.
        auto slot = std::make_shared<uint64_t>(0);
        *slot = submit_urb(std::move(r), [this, gen, slot](const UsbUrbResult& result) {
            if (gen != generation) return;
            // Removed before anything else, so that stop_reading() below unlinks just the other
            // reads.
            std::erase(read_urbs, *slot);
            if (result.status != UsbTransferStatus::ok) {
                // A halted endpoint stops the reading until it is restarted.
                if (result.status == UsbTransferStatus::stalled) stop_reading();
                return;
            }
            for (uint8_t byte : result.data) {
                if (options.keep_received) {
                    received.push_back(static_cast<char>(byte));
                    received_bytes.push_back(ReceivedByte{scheduler.now(), byte});
                }
                if (data_observer) data_observer(byte);
            }
            // `reading` is looked at after the bytes are delivered, because the observer may have
            // switched it off.
            if (reading) submit_read();
        });
        read_urbs.push_back(*slot);
    }

    // `reading` goes false first so that no callback submits a new read. Unlinked reads don't call
    // back, hence the list is emptied here.
    void stop_reading() {
        reading = false;
        std::vector<uint64_t> pending;
        pending.swap(read_urbs);
        for (uint64_t id : pending) unlink_urb(id);
    }

    // Sends queued text with one URB in flight at a time; its completion calls this again. One URB
    // carries at most kWriteSize bytes from one queued string, and separate strings aren't joined.
    // While the pipe doesn't exist the text simply stays queued.
    void next_write() {
        if (write_urb != 0 || writes.empty() || !pipes.count(kDataOutEndpoint)) return;
        UsbUrb w;
        w.endpoint = kDataOutEndpoint;
        w.type = UsbmonTransfer::bulk;
        std::string& next = writes.front();
        const size_t n = std::min<size_t>(next.size(), kWriteSize);
        w.data.assign(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(n));
        // The bytes leave the queue on submission and the callback ignores the status, so a failed
        // write isn't repeated and the next piece follows.
        next.erase(0, n);
        if (next.empty()) writes.pop_front();
        const uint64_t gen = generation;
        write_urb = submit_urb(std::move(w), [this, gen](const UsbUrbResult&) {
            if (gen != generation) return;
            write_urb = 0;
            next_write();
        });
    }

    // --- enumeration ---------------------------------------------------

    using Step = std::function<void(const UsbControlResult&)>;

    // A request of the enumeration: on anything but success, it starts over.
    void request(uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint16_t length,
                 std::vector<uint8_t> out, Step next) {
        // `next` is called only for a success from the same attachment, so the steps below needn't
        // check status or generation themselves.
        const uint64_t gen = generation;
        submit_control(usb_setup_packet(type, req, value, index, length), std::move(out),
                       [this, gen, next](const UsbControlResult& r) {
                           if (gen != generation) return;
                           if (r.status != UsbTransferStatus::ok) {
                               enumeration_failed();
                               return;
                           }
                           next(r);
                       });
    }

    void enumeration_failed() {
        // Only a failure before `configured` or `addressed` starts over. After the third attempt
        // the port stays disabled, and it takes a disconnect or a new attachment to leave
        // `failed`.
        if (state != State::enumerating && state != State::resetting) return;
        if (attempts >= kEnumerationAttempts) {
            state = State::failed;
            port_enabled = false;
            return;
        }
        after(kRetryAfterFailure, [this] { begin_enumeration(); });
    }

    // One attempt, from reset to finished device. The first request asks for 64 bytes but needs
    // only eight: byte 7 is the packet size of endpoint 0. A device with 8-byte packets sends 8,
    // which counts as short against the assumed 64 and ends the stage. A second reset then puts
    // the device back to a known state before it gets its address.
    void begin_enumeration() {
        ++attempts;
        state = State::resetting;
        address = 0;
        configured_value = 0;  // a bus reset unconfigures the device
        max_packet0 = 64;
        port_reset([this] {
            state = State::enumerating;
            request(0x80, 6, 0x0100, 0, 64, {}, [this](const UsbControlResult& r) {
                if (r.data.size() >= 8 && r.data[7] != 0) max_packet0 = r.data[7];
                port_reset([this] { set_address(); });
            });
        });
    }

    void set_address() {
        const uint8_t assigned = next_address;
        // Addresses run from 1 to 127: 126 % 127 + 1 is 127, and 127 % 127 + 1 is 1 again. Address
        // 0 belongs to devices that have none yet.
        next_address = static_cast<uint8_t>(next_address % 127 + 1);
        request(0x00, 5, assigned, 0, 0, {}, [this, assigned](const UsbControlResult&) {
            // Changed only after the whole transfer, because the device still answers the status
            // stage at address 0. The recovery delay gives it time to switch.
            address = assigned;
            after(kSetAddressRecovery, [this] { read_descriptors(); });
        });
    }

    // Fetches the 18-byte device descriptor, then the configuration twice: the 9-byte head for its
    // total length, then everything. Head bytes 2 and 3 of 43 00 mean 67 bytes in all.
    void read_descriptors() {
        request(0x80, 6, 0x0100, 0, 18, {}, [this](const UsbControlResult& r) {
            device_descriptor = r.data;
            request(0x80, 6, 0x0200, 0, 9, {}, [this](const UsbControlResult& head) {
                if (head.data.size() < 4) {
                    enumeration_failed();
                    return;
                }
                const uint16_t total = static_cast<uint16_t>(head.data[2] | (head.data[3] << 8));
                request(0x80, 6, 0x0200, 0, total, {}, [this](const UsbControlResult& whole) {
                    configuration = whole.data;
                    make_pipes();
                    if (!options.configure) {
                        // Left addressed for a driver elsewhere to take on.
                        state = State::addressed;
                        ++enumerations;
                        return;
                    }
                    read_strings();
                });
            });
        });
    }

    // String 0 lists the supported languages, and the first one is used for the other strings. If
    // the answer is too short to hold one, `language` keeps the value it had.
    void read_strings() {
        request(0x80, 6, 0x0300, 0, 255, {}, [this](const UsbControlResult& r) {
            strings[0] = r.data;
            if (r.data.size() >= 4) language = static_cast<uint16_t>(r.data[2] | (r.data[3] << 8));
            // Product, manufacturer, serial number: the kernel's order.
            std::vector<uint8_t> indexes;
            if (device_descriptor.size() >= 18)
                for (size_t at : {size_t{15}, size_t{14}, size_t{16}})
                    if (device_descriptor[at] != 0) indexes.push_back(device_descriptor[at]);
            read_string_list(std::move(indexes), [this] { set_configuration(); });
        });
    }

    // Fetches the strings one after another, each reply starting the next request with the
    // shortened list, and calls `then` when the list is empty. An empty list calls it at once.
    void read_string_list(std::vector<uint8_t> indexes, std::function<void()> then) {
        if (indexes.empty()) {
            then();
            return;
        }
        const uint8_t index = indexes.front();
        indexes.erase(indexes.begin());
        request(0x80, 6, static_cast<uint16_t>(0x0300 | index), language, 255, {},
                [this, index, indexes, then](const UsbControlResult& r) {
                    strings[index] = r.data;
                    read_string_list(indexes, then);
                });
    }

    void set_configuration() {
        // Byte 5 is the value by which the device knows this configuration; 1 is used if the
        // descriptor is too short to contain it.
        const uint8_t value = configuration.size() >= 6 ? configuration[5] : 1;
        request(0x00, 9, value, 0, 0, {}, [this](const UsbControlResult&) {
            state = State::configured;
            ++enumerations;
            // Taking up an open port after a reset: notifications, reads and waiting writes go on,
            // and neither the line coding nor the control lines are sent again.
            if (resume_port) {
                resume_port = false;
                port_open = true;
                submit_notification_read();
                start_reading();
                next_write();
                return;
            }
            next_write();
            // Interface strings, as a look at the device (lsusb) fetches them.
            read_string_list(interface_strings(), [this] {
                if (options.open_port) open(options.control_lines);
            });
        });
    }

    // Byte 8 of an interface descriptor is its string index, and 0 means it has none. An index
    // shared by two interfaces is listed, and so fetched, twice.
    std::vector<uint8_t> interface_strings() const {
        std::vector<uint8_t> indexes;
        for (size_t at = 0; at + 1 < configuration.size() && configuration[at] != 0; at += configuration[at])
            if (configuration[at + 1] == 4 && at + 8 < configuration.size() && configuration[at + 8] != 0)
                indexes.push_back(configuration[at + 8]);
        return indexes;
    }

    // Sets the line coding, then the control lines, and counts the port as open only when the
    // second request succeeds. The result of the first isn't looked at.
    void open(uint16_t control_lines) {
        const uint32_t baud = options.baud;
        // The rate goes low byte first, followed by 1 stop bit (coded 0), no parity and 8 data
        // bits. 115200 is 0x1C200 and gives 00 C2 01 00 00 00 08.
        std::vector<uint8_t> coding = {static_cast<uint8_t>(baud), static_cast<uint8_t>(baud >> 8),
                                       static_cast<uint8_t>(baud >> 16), static_cast<uint8_t>(baud >> 24), 0, 0, 8};
        const uint64_t gen = generation;
        submit_control(usb_setup_packet(0x21, 0x20, 0, 0, 7), coding, [this, gen, control_lines](const UsbControlResult&) {
            if (gen != generation) return;
            submit_control(usb_setup_packet(0x21, 0x22, control_lines, 0, 0), {},
                           [this, gen](const UsbControlResult& r) {
                               if (gen != generation || r.status != UsbTransferStatus::ok) return;
                               port_open = true;
                               // Opening an already open port must not queue a second notification
                               // read.
                               if (notification_urb == 0) submit_notification_read();
                               reading = options.read_data;
                               start_reading();
                               next_write();
                           });
        });
    }
};

UsbHost::UsbHost(Scheduler& scheduler, UsbDeviceWire& wire, Net& dplus, Net& dminus, Options options)
    : impl_(std::make_unique<Impl>(scheduler, wire, dplus, dminus, std::move(options))) {
    Impl& s = *impl_;
    if (!s.options.capture_path.empty()) s.capture = std::make_unique<UsbmonPcapWriter>(s.options.capture_path);
    // The host's pull-downs hold both lines low while nothing is attached, so a high D+ can be
    // taken for a device.
    s.dp_pulldown.drive(0.0, kPulldownOhms);
    s.dm_pulldown.drive(0.0, kPulldownOhms);
    s.listener = dplus.on_change([&s](const Net&) { s.line_changed(); });
    // A device may already be pulling D+ high, and then no change would ever be reported for it.
    s.line_changed();
}

// Takes away the listener and the three events, as their lambdas point into Impl. Transfers still
// queued are dropped without their callbacks being called.
UsbHost::~UsbHost() {
    Impl& s = *impl_;
    s.dplus.remove_listener(s.listener);
    s.scheduler.cancel(s.timer_event);
    s.scheduler.cancel(s.frame_event);
    s.scheduler.cancel(s.step_event);
    ++s.generation;
    if (s.capture) s.capture->flush();
}

UsbHost::State UsbHost::state() const { return impl_->state; }
bool UsbHost::port_open() const { return impl_->port_open; }
uint8_t UsbHost::address() const { return impl_->address; }
unsigned UsbHost::enumerations() const { return impl_->enumerations; }
unsigned UsbHost::disconnects() const { return impl_->disconnects; }
const std::vector<uint8_t>& UsbHost::device_descriptor() const { return impl_->device_descriptor; }
const std::vector<uint8_t>& UsbHost::configuration_descriptor() const { return impl_->configuration; }
const std::map<uint8_t, std::vector<uint8_t>>& UsbHost::string_descriptors() const { return impl_->strings; }

// Skips the two header bytes and keeps the low byte of each UTF-16 unit, which is enough for
// ASCII: 06 03 41 00 42 00 gives "AB". A lone last byte is ignored, and a descriptor without text
// gives an empty string.
std::string UsbHost::string_text(const std::vector<uint8_t>& descriptor) {
    std::string text;
    for (size_t i = 2; i + 1 < descriptor.size(); i += 2) text.push_back(static_cast<char>(descriptor[i]));
    return text;
}

void UsbHost::control(const std::array<uint8_t, 8>& setup, std::vector<uint8_t> data_out, ControlDone done) {
    impl_->submit_control(setup, std::move(data_out), std::move(done));
}

bool UsbHost::control_busy() const { return !impl_->controls.empty(); }

void UsbHost::open_port(uint16_t control_lines) { impl_->open(control_lines); }

// Switching on before the port is open only notes the wish, and open() then sets it anew from the
// options. Switching off unlinks the reads in flight.
void UsbHost::set_reading(bool reading) {
    if (!reading) {
        impl_->stop_reading();
        return;
    }
    impl_->reading = true;
    impl_->start_reading();
}

// An empty write is ignored, as it would otherwise go out as a zero-length packet. Text may be
// written at any time; it waits until the OUT pipe exists.
void UsbHost::write(std::string_view bytes) {
    if (bytes.empty()) return;
    impl_->writes.emplace_back(bytes);
    impl_->next_write();
}

// True until the last URB has ended, not just until the queue is empty.
bool UsbHost::write_pending() const { return impl_->write_urb != 0 || !impl_->writes.empty(); }

void UsbHost::reset_device() { impl_->reset_device(); }

uint64_t UsbHost::submit(UsbUrb urb, UrbDone done) { return impl_->submit_urb(std::move(urb), std::move(done)); }
bool UsbHost::unlink(uint64_t id) { return impl_->unlink_urb(id); }
uint8_t UsbHost::configuration_value() const { return impl_->configured_value; }
const std::string& UsbHost::received() const { return impl_->received; }
const std::vector<UsbHost::ReceivedByte>& UsbHost::received_bytes() const { return impl_->received_bytes; }
void UsbHost::on_data(std::function<void(uint8_t)> observer) { impl_->data_observer = std::move(observer); }
const std::vector<std::vector<uint8_t>>& UsbHost::notifications() const { return impl_->notifications; }

}  // namespace sim
