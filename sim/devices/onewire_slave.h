// What every 1-Wire device on the simulated bench is built on: a slave that
// follows the data line as the real parts do, timing itself from the
// master's falling edges in simulated time, and speaks the ROM layer.
//
// Line timing (standard speed, the figures of the DS18B20 and DS2401 data
// sheets): a low of at least 480 us is a reset, answered after the line
// rises by a presence pulse; in a write slot the slave samples the line a
// while after the falling edge; in a read slot it answers a 0 by holding the
// line low from the falling edge, a 1 by leaving it. Where in the data
// sheets' windows (OneWireTiming):
//                        typical   early   late    window
//   presence delay        30 us    15 us   60 us   15-60 us
//   presence length      120 us    60 us  240 us   60-240 us
//   write-slot sample     30 us    15 us   60 us   15-60 us
//   read-slot hold of 0   25 us    15 us   60 us   15-60 us
// Early is hard on a master that is slow: a write-1 low longer than 15 us
// reads as 0, a read sampled after 15 us misses the 0, a presence sampled
// after 75 us is missed. Late is hard on one that is quick: a write-0 slot
// shorter than 60 us reads as 1, a read slot or a reset's high time shorter
// than the slave's hold runs into it. The slave's reaction to an edge takes
// kReaction.
//
// ROM layer: READ ROM (0x33), MATCH ROM (0x55), SKIP ROM (0xCC), SEARCH ROM
// (0xF0) and, for parts that have an alarm, ALARM SEARCH (0xEC); any other
// command leaves the slave deaf until the next reset. A selected slave
// hands every further byte to its function layer.
//
// ROM codes are held as the master reads them: byte 0 (family code) in the
// least significant bits, the CRC byte in the most significant ones, as
// the firmware's search prints them.
//
// On the bench every 1-Wire kind takes `timing=typical|early|late`, `rom=`
// (the 64-bit code, whose CRC byte is checked, or its low 56 bits, whose CRC
// is computed; `auto`, the default, numbers the devices on one line 1, 2,
// 3...) and `crc=bad`, the fault of a device that answers with a spoiled CRC
// byte (also `fault N crc` and `release N crc` in the monitor).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "sim/devices/bench_device.h"
#include "sim/kernel/net.h"
#include "sim/kernel/scheduler.h"

namespace sim {

struct OneWireTiming {
    Time presence_wait, presence_low, write_sample, read_hold;
    static OneWireTiming of(DeviceTiming timing);
};

class OneWireSlave {
public:
    OneWireSlave(Scheduler& scheduler, Net& line, uint64_t rom);
    virtual ~OneWireSlave();
    OneWireSlave(const OneWireSlave&) = delete;
    OneWireSlave& operator=(const OneWireSlave&) = delete;

    uint64_t rom() const { return rom_; }
    // The code sent on the wire: the ROM, with its CRC byte spoiled while
    // the bad-CRC fault is on.
    uint64_t rom_on_the_wire() const;
    void set_bad_crc(bool bad) { bad_crc_ = bad; }
    bool bad_crc() const { return bad_crc_; }
    // Resets seen and answered with a presence pulse.
    unsigned presence_pulses() const { return presence_pulses_; }

    // Typical from the start.
    void set_timing(const OneWireTiming& timing) { timing_ = timing; }
    const OneWireTiming& timing() const { return timing_; }

    static constexpr Time kResetMinimum = microseconds(480);
    static constexpr Time kReaction = nanoseconds(200);
    static constexpr double kOutputOhms = 50.0;

    // The Maxim/Dallas CRC-8 of the 1-Wire bus.
    static uint8_t crc8(const uint8_t* data, size_t length);
    // A ROM code from family code and 48-bit serial, its CRC computed.
    static uint64_t make_rom(uint8_t family, uint64_t serial);
    // True when the CRC byte of `rom` is that of its other 7 bytes.
    static bool rom_crc_ok(uint64_t rom);
    // The code a `rom=` setting asks for (throws DeviceError for a bad one).
    static uint64_t rom_setting(const DeviceSettings& settings, uint8_t family, const Net& line);
    // The `fault crc` and `release crc` monitor verbs; false for other verbs.
    bool crc_command(const std::string& verb, const std::vector<std::string>& words);

protected:
    Scheduler& scheduler() { return scheduler_; }
    Net& line() { return line_; }
    // The slave is selected and the master wrote a byte.
    virtual void function_byte(uint8_t byte) = 0;
    // What a read slot gets when no bytes are queued: a bit the part
    // answers with (busy/done polling), or nothing while the part expects
    // to be written to.
    virtual std::optional<bool> idle_bit() { return std::nullopt; }
    // Taking part in an alarm search (0xEC).
    virtual bool in_alarm() const { return false; }
    // A reset ended whatever the function layer was doing.
    virtual void reset_seen() {}

    // Queues bytes (least significant bit first) or single bits for the
    // master's next read slots.
    void send(const std::vector<uint8_t>& bytes);
    void send_bit(bool bit);
    // The last slot has ended: the line is high again after the edge of the
    // byte just handed over (for commands that must see the line powered
    // from then on).
    Time last_rise() const { return last_rise_; }

private:
    enum class Phase : uint8_t { idle, rom_command, match_rom, search, function };

    void line_changed(const Net& net);
    void falling_edge();
    void rising_edge();
    void write_slot_sample();
    void bit_received(bool bit);
    void rom_command(uint8_t command);
    void pull_low(Time after, Time duration);
    void cancel_events();
    // The bit this slave answers the current read slot with, or nothing
    // when it expects a write slot.
    std::optional<bool> bit_to_send();

    Scheduler& scheduler_;
    Net& line_;
    NetSource out_;
    size_t listener_ = 0;
    const uint64_t rom_;
    bool bad_crc_ = false;
    OneWireTiming timing_ = OneWireTiming::of(DeviceTiming::typical);

    bool level_ = true;
    bool seen_fall_ = false;
    Time fell_at_ = 0;
    Time last_rise_ = 0;
    bool driving_ = false;
    // Falling edges before this time are the slaves' own presence pulses.
    Time deaf_until_ = 0;
    Scheduler::EventId drive_event_ = 0;
    Scheduler::EventId release_event_ = 0;
    Scheduler::EventId sample_event_ = 0;
    unsigned presence_pulses_ = 0;

    Phase phase_ = Phase::idle;
    uint8_t shift_ = 0;
    unsigned bits_ = 0;
    std::deque<bool> tx_;
    // ROM search: bit position and which of its three slots comes next.
    unsigned search_bit_ = 0;
    unsigned search_step_ = 0;
    uint64_t match_ = 0;
    unsigned match_bits_ = 0;
};

}  // namespace sim
