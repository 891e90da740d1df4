// What the SPI devices on the simulated board's connector are built on: a
// slave that follows its chip select (active low), SCK and its data input on
// their nets, and shifts bytes out on its data output, most significant bit
// first, as 25-series memories and sensors do.
//
// Conventions of the simulated bus (the peripheral model keeps them too):
// the slave samples on the sampling edge of its SPI mode and changes its
// output on the other edge; with clock phase 0 the first bit of a byte is
// out before the byte's first edge (at select, or at the last edge of the
// byte before); the output is let go from a byte's last sampling edge to
// the next shifting edge (after a short hold). A device in mode 0 or 3 (the 25-series parts) tells which
// from the clock's level when it is selected; both sample on the rising edge.
#pragma once

#include <cstdint>
#include <optional>

#include "sim/kernel/net.h"
#include "sim/kernel/scheduler.h"

namespace sim {

class SpiTarget {
public:
    // `data_out` may be `data_in` (one bidirectional wire). `mode` is 0..3,
    // or nullopt for a mode 0/3 part.
    SpiTarget(Scheduler& scheduler, Net& cs, Net& sck, Net& data_in, Net& data_out, std::optional<unsigned> mode = {});
    virtual ~SpiTarget();
    SpiTarget(const SpiTarget&) = delete;
    SpiTarget& operator=(const SpiTarget&) = delete;

    bool selected() const { return selected_; }
    // Bits clocked in since the select that did not make a whole byte.
    unsigned partial_bits() const { return bits_; }

    static constexpr double kOutputOhms = 50.0;
    // How long the output holds its last bit after the sampling edge.
    static constexpr Time kOutputHold = nanoseconds(5);
    // How long after the shifting edge a new bit is on the output (the
    // data sheets' output valid time); until then the last one stays.
    void set_output_valid(Time delay) { output_valid_ = delay; }

protected:
    Scheduler& scheduler() { return scheduler_; }
    // Chip select went low.
    virtual void on_select() {}
    // The byte to shift out next; nullopt leaves the output released.
    virtual std::optional<uint8_t> next_out() = 0;
    // The byte under way, asked again at each bit it shifts out: a register
    // that changes while it is sent (a status read) shows its live bits.
    virtual std::optional<uint8_t> refresh_out(std::optional<uint8_t> latched) { return latched; }
    // A whole byte came in (and the one from next_out went out).
    virtual void byte_in(uint8_t byte) = 0;
    // Chip select went high; `whole_bytes` is false when the clock stopped
    // inside a byte.
    virtual void on_deselect(bool whole_bytes) { (void)whole_bytes; }

private:
    void cs_changed(bool level);
    void sck_changed(bool level);
    void put_bit();
    void release_later();
    void cancel_pending_output();
    void drive_bit(bool bit);

    Scheduler& scheduler_;
    Net& cs_;
    Net& sck_;
    Net& in_;
    NetSource out_;
    size_t cs_listener_ = 0, sck_listener_ = 0;
    const std::optional<unsigned> fixed_mode_;
    bool cpol_ = false, cpha_ = false;
    bool cs_level_ = true, sck_level_ = false;
    bool selected_ = false;
    unsigned bits_ = 0;
    uint8_t shift_in_ = 0;
    std::optional<uint8_t> out_byte_;
    Scheduler::EventId release_event_ = 0;
    Time output_valid_ = 0;
    Scheduler::EventId bit_event_ = 0;
};

}  // namespace sim
