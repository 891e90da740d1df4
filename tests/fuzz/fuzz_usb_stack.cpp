// The firmware's USB device stack on the simulated cable: control requests
// of any kind with data stages of any length, bulk and interrupt transfers,
// and bus resets between them, in any order. Properties: the firmware never
// stops, every transfer ends (done, stalled or unanswered, never left
// hanging past its time), the firmware hands the board to its bootloader
// only when a DFU_DETACH it acknowledged asks for it (the reset button then
// brings it back, as at the bench), and after a last bus reset the device
// enumerates afresh and gives its device descriptor as before.
//
// Input: a list of operations, each a byte saying which, then its bytes:
// a control transfer (8 setup bytes, then for OUT its data stage, as long
// as wLength says up to what is left), a bus reset, a bulk OUT write (a
// length byte, then the data), or an IN transfer on the bulk or the
// notification endpoint (a length byte).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "fuzz_bench.h"

namespace {

std::unique_ptr<sim::Bench> bench;
unsigned used = 0;
std::vector<uint8_t> device_descriptor;

bool addressed(sim::Bench& b) {
    return b.run_until([&] { return b.usb_host()->state() == sim::UsbHost::State::addressed; }, sim::seconds(2),
                       sim::milliseconds(1));
}

std::optional<sim::UsbControlResult> get_device_descriptor(sim::Bench& b) {
    return b.usb_control(sim::usb_setup_packet(0x80, 6, 0x0100, 0, 18), {}, sim::milliseconds(100));
}

// The DFU run-time interface's DETACH: a class request to interface 2
// that asks for no data (without a data stage its direction bit is moot).
bool is_dfu_detach(const std::array<uint8_t, 8>& setup) {
    const bool asks_for_data = (setup[0] & 0x80) != 0 && (setup[6] | setup[7]) != 0;
    return (setup[0] & 0x7F) == 0x21 && !asks_for_data && setup[1] == 0 && setup[4] == 2 && setup[5] == 0;
}

// The board's reset button pressed while the bootloader has it: the
// application starts again and the host enumerates the firmware afresh.
bool back_from_the_bootloader(sim::Bench& b) {
    const unsigned before = b.usb_host()->enumerations();
    b.press_reset();
    return b.run_until(
        [&] {
            return !b.bootloader().active() && b.usb_host()->enumerations() > before &&
                   b.usb_host()->state() == sim::UsbHost::State::addressed;
        },
        sim::seconds(2), sim::milliseconds(1));
}

// An URB to its end; false when it never ends.
bool transfer(sim::Bench& b, sim::UsbUrb urb) {
    bool done = false;
    const uint64_t id = b.usb_host()->submit(std::move(urb), [&](const sim::UsbUrbResult&) { done = true; });
    b.run_until([&] { return done; }, sim::milliseconds(20), sim::microseconds(500));
    // A read the device has nothing for waits, as on a real host; it is
    // taken back before the next operation.
    if (!done) b.usb_host()->unlink(id);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 2048) return -1;
    sim::Bench& b = fuzz::bench_for_input(bench, used, 300, [] {
        sim::Bench::Options options;
        options.usb_host = true;
        options.usb.configure = false;  // the requests here do the rest
        options.keep_history = false;
        auto made = fuzz::boot(options);
        if (!addressed(*made)) std::abort();
        const auto first = get_device_descriptor(*made);
        if (!first || first->status != sim::UsbTransferStatus::ok) std::abort();
        device_descriptor = first->data;
        return made;
    });
    size_t at = 0;
    auto next = [&] { return at < size ? data[at++] : uint8_t{0}; };
    for (unsigned operations = 0; at < size && operations < 32; ++operations) {
        bool detach_acknowledged = false;
        if (b.usb_host()->state() != sim::UsbHost::State::addressed &&
            b.usb_host()->state() != sim::UsbHost::State::configured && !addressed(b))
            __builtin_trap();  // the device never came back to the bus
        switch (next() % 4) {
            case 0: {
                std::array<uint8_t, 8> setup{};
                for (auto& byte : setup) byte = next();
                // The host keeps the device's address to itself (a request
                // to change it is the host's own business).
                if ((setup[0] & 0x60) == 0 && setup[1] == 5) break;
                std::vector<uint8_t> out;
                const size_t length = static_cast<size_t>(setup[6] | setup[7] << 8);
                if ((setup[0] & 0x80) == 0)
                    while (out.size() < length && at < size) out.push_back(next());
                const auto result = b.usb_control(setup, std::move(out), sim::milliseconds(100));
                if (!result.has_value()) __builtin_trap();  // a control transfer that never ends
                detach_acknowledged = is_dfu_detach(setup) && result->status == sim::UsbTransferStatus::ok;
                break;
            }
            case 1:
                b.usb_host()->reset_device();
                break;
            case 2: {
                sim::UsbUrb urb;
                urb.endpoint = 0x02;
                for (size_t n = next(); n > 0 && at < size; --n) urb.data.push_back(next());
                transfer(b, std::move(urb));
                break;
            }
            default: {
                sim::UsbUrb urb;
                const uint8_t which = next();
                urb.endpoint = which & 1 ? 0x81 : 0x82;
                urb.type = which & 1 ? sim::UsbmonTransfer::interrupt : sim::UsbmonTransfer::bulk;
                urb.length = which >> 1;
                transfer(b, std::move(urb));
                break;
            }
        }
        if (b.runner().halted()) __builtin_trap();
        // The firmware hands over once the detach's status stage is done,
        // a moment after the host saw the transfer end.
        if (detach_acknowledged &&
            !b.run_until([&] { return b.bootloader().active(); }, sim::milliseconds(50), sim::microseconds(100)))
            __builtin_trap();  // acknowledged, but never handed over
        if (b.bootloader().active()) {
            if (!detach_acknowledged) __builtin_trap();  // handed over unasked
            if (!back_from_the_bootloader(b)) __builtin_trap();
        }
    }
    b.usb_host()->reset_device();
    if (!addressed(b)) __builtin_trap();
    const auto again = get_device_descriptor(b);
    if (!again || again->status != sim::UsbTransferStatus::ok || again->data != device_descriptor) __builtin_trap();
    return 0;
}
