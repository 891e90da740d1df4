#include "sim/host/usb_host.h"

#include <deque>

#include "sim/host/usbmon_pcap.h"

namespace sim {

namespace {

constexpr uint8_t kDataInEndpoint = 0x82;
constexpr uint8_t kDataOutEndpoint = 0x02;
constexpr uint8_t kNotificationEndpoint = 0x81;
constexpr uint16_t kDataPacket = 64;
constexpr uint16_t kNotificationPacket = 16;
constexpr unsigned kTries = 3;
constexpr unsigned kEnumerationAttempts = 3;
// Bus time is spent until shortly before the next SOF.
constexpr Time kFrameBudget = microseconds(900);

// Bits on the wire at full speed (12 Mbit/s), bit stuffing left out: SYNC,
// PID, payload, CRC, EOP; a turn-around between packets.
constexpr uint64_t kTokenBits = 8 + 8 + 11 + 5 + 3;
constexpr uint64_t kHandshakeBits = 8 + 8 + 3;
constexpr uint64_t kTurnaroundBits = 8;
constexpr uint64_t data_bits(size_t bytes) { return 8 + 8 + 8 * bytes + 16 + 3; }
constexpr Time bus_time(uint64_t bits) { return cycles_to_time(bits, 12000000); }

Time transaction_time(bool data_phase, size_t bytes) {
    uint64_t bits = kTokenBits + kTurnaroundBits + kHandshakeBits + kTurnaroundBits;
    if (data_phase) bits += data_bits(bytes) + kTurnaroundBits;
    return bus_time(bits);
}

}  // namespace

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
    unsigned attempts = 0;
    unsigned enumerations = 0;
    unsigned disconnects = 0;
    uint8_t address = 0;
    uint8_t next_address = 1;
    uint16_t max_packet0 = 64;
    bool port_open = false;

    std::vector<uint8_t> device_descriptor;
    std::vector<uint8_t> configuration;
    std::map<uint8_t, std::vector<uint8_t>> strings;
    uint16_t language = 0x0409;

    // Frames and the transactions in them.
    bool port_enabled = false;
    uint16_t frame_number = 0;
    Time frame_start = 0;
    Scheduler::EventId frame_event = 0;
    Scheduler::EventId step_event = 0;
    Scheduler::EventId timer_event = 0;  // debounce, reset, recovery
    uint64_t next_urb = 1;

    struct Control {
        std::array<uint8_t, 8> setup{};
        std::vector<uint8_t> out;
        std::vector<uint8_t> in;
        ControlDone done;
        uint64_t urb = 0;
        enum class Stage : uint8_t { setup, data_in, data_out, status_in, status_out } stage = Stage::setup;
        size_t offset = 0;
        bool toggle = false;
        unsigned errors = 0;
        bool started = false;
        uint16_t length() const { return static_cast<uint16_t>(setup[6] | (setup[7] << 8)); }
        bool device_to_host() const { return (setup[0] & 0x80) != 0; }
    };
    std::deque<Control> controls;

    struct Stream {
        bool active = false;     // an URB is submitted
        uint64_t urb = 0;
        bool toggle = false;
        unsigned errors = 0;
        std::vector<uint8_t> buffer;
    };
    Stream interrupt_in, bulk_in, bulk_out;
    bool reading = false;
    unsigned frames_to_interrupt_poll = 0;
    bool interrupt_due = false;
    std::deque<std::string> writes;

    std::string received;
    std::vector<ReceivedByte> received_bytes;
    std::function<void(uint8_t)> data_observer;
    std::vector<std::vector<uint8_t>> notifications;

    // Which pipes NAKed since the last pass over all of them.
    bool nak_control = false, nak_bulk_in = false, nak_bulk_out = false;

    // --- capture --------------------------------------------------------

    void record(uint64_t urb, bool submit, UsbmonTransfer transfer, uint8_t endpoint, const uint8_t* setup,
                int32_t status, uint32_t length, std::span<const uint8_t> data, int32_t interval = 0) {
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
        pending.swap(controls);
        for (Control& c : pending) {
            if (c.started)
                record(c.urb, false, UsbmonTransfer::control, c.device_to_host() ? 0x80 : 0x00, nullptr,
                       UsbmonPcapWriter::kShutdown, 0, {});
            if (c.done) c.done(UsbControlResult{UsbTransferStatus::disconnected, {}});
        }
        end_stream(interrupt_in, UsbmonTransfer::interrupt, kNotificationEndpoint, UsbmonPcapWriter::kShutdown);
        end_stream(bulk_in, UsbmonTransfer::bulk, kDataInEndpoint, UsbmonPcapWriter::kShutdown);
        end_stream(bulk_out, UsbmonTransfer::bulk, kDataOutEndpoint, UsbmonPcapWriter::kShutdown);
        writes.clear();
        reading = false;
        address = 0;
        state = State::detached;
        if (was_reset) ++disconnects;
        if (capture) capture->flush();
    }

    void end_stream(Stream& s, UsbmonTransfer transfer, uint8_t endpoint, int32_t status) {
        if (s.active) record(s.urb, false, transfer, endpoint, nullptr, status, 0, {});
        s = Stream{};
    }

    template <typename F>
    void after(Time delay, F then) {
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

    void start_frame() {
        frame_event = 0;
        if (!port_enabled) return;
        frame_number = static_cast<uint16_t>((frame_number + 1) & 0x7FF);
        frame_start = scheduler.now();
        wire.start_of_frame(frame_number);
        nak_control = nak_bulk_in = nak_bulk_out = false;
        if (interrupt_in.active) {
            if (frames_to_interrupt_poll == 0) {
                interrupt_due = true;
                frames_to_interrupt_poll = kNotificationInterval;
            }
            --frames_to_interrupt_poll;
        }
        frame_event = scheduler.after(milliseconds(1), [this] { start_frame(); });
        schedule_step(bus_time(kTokenBits + kTurnaroundBits));
    }

    void schedule_step(Time delay) {
        if (step_event != 0 && scheduler.pending(step_event)) return;
        step_event = scheduler.after(delay, [this] {
            step_event = 0;
            step();
        });
    }
    // New work: the bus is used at once if it is idle. During a step the
    // step itself schedules the next one, after the bus time it took.
    void kick() {
        if (port_enabled && !in_step) schedule_step(0);
    }
    bool in_step = false;

    bool has_bulk_in_work() const { return reading && bulk_in.active; }
    bool has_bulk_out_work() const { return !writes.empty() || bulk_out.active; }

    void step() {
        if (!port_enabled) return;
        if (scheduler.now() >= frame_start + kFrameBudget) return;  // the next frame goes on
        Time spent = 0;
        in_step = true;
        if (interrupt_due) {
            interrupt_due = false;
            spent = interrupt_transaction();
        } else if (!controls.empty() && !nak_control) {
            spent = control_transaction();
        } else if (has_bulk_out_work() && !nak_bulk_out) {
            spent = bulk_out_transaction();
        } else if (has_bulk_in_work() && !nak_bulk_in) {
            spent = bulk_in_transaction();
        } else if (!controls.empty() || has_bulk_out_work() || has_bulk_in_work()) {
            // Everyone NAKed: try them all again a little later.
            in_step = false;
            nak_control = nak_bulk_in = nak_bulk_out = false;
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
        c.started = true;
        c.urb = next_urb++;
        const uint8_t endpoint = c.device_to_host() ? 0x80 : 0x00;
        record(c.urb, true, UsbmonTransfer::control, endpoint, c.setup.data(), UsbmonPcapWriter::kInProgress,
               c.length(), c.device_to_host() ? std::span<const uint8_t>{} : std::span<const uint8_t>(c.out));
    }

    void finish_control(UsbTransferStatus status, int32_t capture_status) {
        Control c = std::move(controls.front());
        controls.pop_front();
        const uint8_t endpoint = c.device_to_host() ? 0x80 : 0x00;
        const uint32_t actual = static_cast<uint32_t>(c.device_to_host() ? c.in.size() : c.offset);
        record(c.urb, false, UsbmonTransfer::control, endpoint, nullptr, capture_status,
               status == UsbTransferStatus::ok ? actual : 0,
               c.device_to_host() ? std::span<const uint8_t>(c.in) : std::span<const uint8_t>{});
        if (status == UsbTransferStatus::ok) after_standard_request(c);
        if (c.done) c.done(UsbControlResult{status, std::move(c.in)});
        kick();
    }

    // What a standard request changes on the host's side: the toggles.
    void after_standard_request(const Control& c) {
        const uint8_t type = c.setup[0], request = c.setup[1];
        const uint16_t value = static_cast<uint16_t>(c.setup[2] | (c.setup[3] << 8));
        const uint16_t index = static_cast<uint16_t>(c.setup[4] | (c.setup[5] << 8));
        if (type == 0x00 && request == 9) {  // SET_CONFIGURATION
            interrupt_in.toggle = bulk_in.toggle = bulk_out.toggle = false;
        } else if (type == 0x02 && request == 1 && value == 0) {  // CLEAR_FEATURE(ENDPOINT_HALT)
            if (index == kDataInEndpoint) bulk_in.toggle = false;
            if (index == kDataOutEndpoint) bulk_out.toggle = false;
            if (index == kNotificationEndpoint) interrupt_in.toggle = false;
        } else if (type == 0x01 && request == 11) {  // SET_INTERFACE
            if (index == 0) interrupt_in.toggle = false;
            if (index == 1) bulk_in.toggle = bulk_out.toggle = false;
        }
    }

    // No handshake: try again, up to three times in all.
    Time control_error(Time spent) {
        Control& c = controls.front();
        if (++c.errors >= kTries) finish_control(UsbTransferStatus::no_response, UsbmonPcapWriter::kProtocolError);
        else nak_control = true;
        return spent;
    }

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
                const size_t room = c.length() - c.in.size();
                c.in.insert(c.in.end(), r.data.begin(), r.data.begin() + std::min(room, r.data.size()));
                if (r.data.size() < max_packet0 || c.in.size() >= c.length()) {
                    c.stage = Stage::status_out;
                    c.toggle = true;
                }
                return spent;
            }
            case Stage::data_out: {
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

    void submit_control(const std::array<uint8_t, 8>& setup, std::vector<uint8_t> out, ControlDone done) {
        Control c;
        c.setup = setup;
        c.out = std::move(out);
        if (c.device_to_host()) c.out.clear();
        if (c.out.size() > c.length()) c.out.resize(c.length());
        c.done = std::move(done);
        controls.push_back(std::move(c));
        kick();
    }

    // --- interrupt and bulk --------------------------------------------

    void submit_stream(Stream& s, UsbmonTransfer transfer, uint8_t endpoint, uint32_t length,
                       std::span<const uint8_t> data = {}) {
        s.active = true;
        s.urb = next_urb++;
        s.errors = 0;
        s.buffer.assign(data.begin(), data.end());
        record(s.urb, true, transfer, endpoint, nullptr, UsbmonPcapWriter::kInProgress, length, data,
               transfer == UsbmonTransfer::interrupt ? static_cast<int32_t>(kNotificationInterval) : 0);
    }

    Time interrupt_transaction() {
        UsbInResponse r = wire.in(address, kNotificationEndpoint & 0x7F);
        const Time spent = transaction_time(r.handshake == UsbHandshake::ack, r.data.size());
        if (r.handshake == UsbHandshake::ack && r.data1 == interrupt_in.toggle) {
            interrupt_in.toggle = !interrupt_in.toggle;
            notifications.push_back(r.data);
            record(interrupt_in.urb, false, UsbmonTransfer::interrupt, kNotificationEndpoint, nullptr, 0,
                   static_cast<uint32_t>(r.data.size()), r.data, static_cast<int32_t>(kNotificationInterval));
            submit_stream(interrupt_in, UsbmonTransfer::interrupt, kNotificationEndpoint, kNotificationPacket);
        } else if (r.handshake == UsbHandshake::stall) {
            end_stream(interrupt_in, UsbmonTransfer::interrupt, kNotificationEndpoint, UsbmonPcapWriter::kStalled);
        }
        return spent;
    }

    void start_reading() {
        if (reading && port_open && !bulk_in.active)
            submit_stream(bulk_in, UsbmonTransfer::bulk, kDataInEndpoint, kDataPacket);
        kick();
    }

    Time bulk_in_transaction() {
        UsbInResponse r = wire.in(address, kDataInEndpoint & 0x7F);
        const Time spent = transaction_time(r.handshake == UsbHandshake::ack, r.data.size());
        switch (r.handshake) {
            case UsbHandshake::nak: nak_bulk_in = true; return spent;
            case UsbHandshake::stall:
                end_stream(bulk_in, UsbmonTransfer::bulk, kDataInEndpoint, UsbmonPcapWriter::kStalled);
                reading = false;
                return spent;
            case UsbHandshake::none:
                if (++bulk_in.errors >= kTries) {
                    // The URB fails; a fresh one goes in at the next frame.
                    end_stream(bulk_in, UsbmonTransfer::bulk, kDataInEndpoint, UsbmonPcapWriter::kProtocolError);
                    const uint64_t gen = generation;
                    scheduler.after(milliseconds(1), [this, gen] {
                        if (gen == generation) start_reading();
                    });
                }
                nak_bulk_in = true;
                return spent;
            case UsbHandshake::ack: break;
        }
        bulk_in.errors = 0;
        if (r.data1 != bulk_in.toggle) return spent;  // a repeat
        bulk_in.toggle = !bulk_in.toggle;
        bulk_in.buffer.insert(bulk_in.buffer.end(), r.data.begin(), r.data.end());
        if (r.data.size() < kDataPacket || bulk_in.buffer.size() >= kDataPacket) {
            std::vector<uint8_t> data;
            data.swap(bulk_in.buffer);
            record(bulk_in.urb, false, UsbmonTransfer::bulk, kDataInEndpoint, nullptr, 0,
                   static_cast<uint32_t>(data.size()), data);
            bulk_in.active = false;
            for (uint8_t byte : data) {
                received.push_back(static_cast<char>(byte));
                received_bytes.push_back(ReceivedByte{scheduler.now(), byte});
                if (data_observer) data_observer(byte);
            }
            start_reading();
        }
        return spent;
    }

    Time bulk_out_transaction() {
        if (!bulk_out.active) {
            std::string& next = writes.front();
            const size_t n = std::min<size_t>(next.size(), kDataPacket);
            const std::vector<uint8_t> chunk(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(n));
            next.erase(0, n);
            if (next.empty()) writes.pop_front();
            submit_stream(bulk_out, UsbmonTransfer::bulk, kDataOutEndpoint, static_cast<uint32_t>(chunk.size()),
                          chunk);
        }
        const UsbHandshake h = wire.out(address, kDataOutEndpoint, bulk_out.toggle, bulk_out.buffer);
        const Time spent = transaction_time(true, bulk_out.buffer.size());
        switch (h) {
            case UsbHandshake::nak: nak_bulk_out = true; return spent;
            case UsbHandshake::stall:
                end_stream(bulk_out, UsbmonTransfer::bulk, kDataOutEndpoint, UsbmonPcapWriter::kStalled);
                return spent;
            case UsbHandshake::none:
                if (++bulk_out.errors >= kTries)
                    end_stream(bulk_out, UsbmonTransfer::bulk, kDataOutEndpoint, UsbmonPcapWriter::kProtocolError);
                nak_bulk_out = true;
                return spent;
            case UsbHandshake::ack: break;
        }
        bulk_out.toggle = !bulk_out.toggle;
        record(bulk_out.urb, false, UsbmonTransfer::bulk, kDataOutEndpoint, nullptr, 0,
               static_cast<uint32_t>(bulk_out.buffer.size()), {});
        bulk_out = Stream{false, 0, bulk_out.toggle, 0, {}};
        return spent;
    }

    // --- enumeration ---------------------------------------------------

    using Step = std::function<void(const UsbControlResult&)>;

    // A request of the enumeration: on anything but success, it starts over.
    void request(uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint16_t length,
                 std::vector<uint8_t> out, Step next) {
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
        if (state != State::enumerating && state != State::resetting) return;
        if (attempts >= kEnumerationAttempts) {
            state = State::failed;
            port_enabled = false;
            return;
        }
        after(kRetryAfterFailure, [this] { begin_enumeration(); });
    }

    void begin_enumeration() {
        ++attempts;
        state = State::resetting;
        address = 0;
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
        next_address = static_cast<uint8_t>(next_address % 127 + 1);
        request(0x00, 5, assigned, 0, 0, {}, [this, assigned](const UsbControlResult&) {
            address = assigned;
            after(kSetAddressRecovery, [this] { read_descriptors(); });
        });
    }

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
                    read_strings();
                });
            });
        });
    }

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
        const uint8_t value = configuration.size() >= 6 ? configuration[5] : 1;
        request(0x00, 9, value, 0, 0, {}, [this](const UsbControlResult&) {
            state = State::configured;
            ++enumerations;
            // Interface strings, as a look at the device (lsusb) fetches them.
            read_string_list(interface_strings(), [this] {
                if (options.open_port) open(options.control_lines);
            });
        });
    }

    std::vector<uint8_t> interface_strings() const {
        std::vector<uint8_t> indexes;
        for (size_t at = 0; at + 1 < configuration.size() && configuration[at] != 0; at += configuration[at])
            if (configuration[at + 1] == 4 && at + 8 < configuration.size() && configuration[at + 8] != 0)
                indexes.push_back(configuration[at + 8]);
        return indexes;
    }

    void open(uint16_t control_lines) {
        const uint32_t baud = options.baud;
        std::vector<uint8_t> coding = {static_cast<uint8_t>(baud), static_cast<uint8_t>(baud >> 8),
                                       static_cast<uint8_t>(baud >> 16), static_cast<uint8_t>(baud >> 24), 0, 0, 8};
        const uint64_t gen = generation;
        submit_control(usb_setup_packet(0x21, 0x20, 0, 0, 7), coding, [this, gen, control_lines](const UsbControlResult&) {
            if (gen != generation) return;
            submit_control(usb_setup_packet(0x21, 0x22, control_lines, 0, 0), {},
                           [this, gen](const UsbControlResult& r) {
                               if (gen != generation || r.status != UsbTransferStatus::ok) return;
                               port_open = true;
                               if (!interrupt_in.active) {
                                   submit_stream(interrupt_in, UsbmonTransfer::interrupt, kNotificationEndpoint,
                                                 kNotificationPacket);
                                   frames_to_interrupt_poll = 0;
                               }
                               reading = options.read_data;
                               start_reading();
                           });
        });
    }
};

UsbHost::UsbHost(Scheduler& scheduler, UsbDeviceWire& wire, Net& dplus, Net& dminus, Options options)
    : impl_(std::make_unique<Impl>(scheduler, wire, dplus, dminus, std::move(options))) {
    Impl& s = *impl_;
    if (!s.options.capture_path.empty()) s.capture = std::make_unique<UsbmonPcapWriter>(s.options.capture_path);
    s.dp_pulldown.drive(0.0, kPulldownOhms);
    s.dm_pulldown.drive(0.0, kPulldownOhms);
    s.listener = dplus.on_change([&s](const Net&) { s.line_changed(); });
    s.line_changed();
}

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

void UsbHost::set_reading(bool reading) {
    impl_->reading = reading;
    if (reading) impl_->start_reading();
}

void UsbHost::write(std::string_view bytes) {
    if (bytes.empty()) return;
    impl_->writes.emplace_back(bytes);
    impl_->kick();
}

bool UsbHost::write_pending() const { return impl_->has_bulk_out_work(); }
const std::string& UsbHost::received() const { return impl_->received; }
const std::vector<UsbHost::ReceivedByte>& UsbHost::received_bytes() const { return impl_->received_bytes; }
void UsbHost::on_data(std::function<void(uint8_t)> observer) { impl_->data_observer = std::move(observer); }
const std::vector<std::vector<uint8_t>>& UsbHost::notifications() const { return impl_->notifications; }

}  // namespace sim
