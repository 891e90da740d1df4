// What every I2C device on the simulated board's buses is built on: a
// target that follows SCL and SDA on their nets, answers to its 7- or 10-bit
// address, acknowledges, receives and sends bytes, and may stretch the clock.
//
// Conventions of the simulated bus (the peripheral model keeps them too):
// lines are open-drain nets with pull-ups somewhere else; a target samples
// SDA on the rising edge of SCL and changes it a while after the falling
// edge; a start or stop is an SDA edge while SCL is high.
//
// Where in the I2C bus specification's fast-mode windows (every part here
// is a 400 kHz part) a target answers, I2cTargetTiming:
//                          typical   early   late
//   data out after SCL     100 ns    0       0.9 us (tHD;DAT min, tVD;DAT max)
//   clock stretching       none      none    after the acknowledge clock of
//                                            the address and of every byte
// On the bench the I2C kinds take `timing=typical|early|late` and
// `stretch=US`, the length of each stretch (auto: 100 us with late, none
// otherwise; given, it stretches with any timing).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/devices/bench_device.h"
#include "sim/kernel/net.h"
#include "sim/kernel/recent_log.h"
#include "sim/kernel/scheduler.h"

namespace sim {

struct I2cTargetTiming {
    Time data_out = nanoseconds(100);
    Time stretch = 0;
    // From a kind's `timing` and `stretch` keys.
    static I2cTargetTiming from(const DeviceSettings& settings);
};
inline constexpr DeviceKey kStretchKey{"stretch", "auto", "US (0-1000000), auto: 100 with timing=late, else 0"};

class I2cTarget {
public:
    I2cTarget(Scheduler& scheduler, Net& scl, Net& sda, uint16_t address, bool ten_bit = false);
    virtual ~I2cTarget();
    I2cTarget(const I2cTarget&) = delete;
    I2cTarget& operator=(const I2cTarget&) = delete;

    uint16_t address() const { return address_; }
    bool ten_bit() const { return ten_bit_; }
    void set_address(uint16_t address, bool ten_bit = false);
    // Holds SCL low for `duration` after the acknowledge clock of the
    // address and of every byte (0: no stretching).
    void set_clock_stretch(Time duration) { stretch_ = duration; }
    // The data-out delay and the stretching (typical from the start).
    void set_timing(const I2cTargetTiming& timing) {
        data_out_ = timing.data_out;
        stretch_ = timing.stretch;
    }
    // A target that is not present lets go of both lines and ignores the bus.
    void set_present(bool present);
    bool present() const { return present_; }

    static constexpr double kOutputOhms = 50.0;

protected:
    Scheduler& scheduler() { return scheduler_; }
    // The master addressed this target; false refuses (NAK).
    virtual bool address_matched(bool read) {
        (void)read;
        return true;
    }
    // A byte the master wrote; false refuses it (NAK).
    virtual bool byte_written(uint8_t byte) = 0;
    // The next byte to send to the master.
    virtual uint8_t byte_requested() = 0;
    // The master's answer to a byte it read.
    virtual void byte_read(bool acknowledged) { (void)acknowledged; }
    // A stop condition, or a repeated start, ended a transfer addressed to
    // this target.
    virtual void stopped() {}
    virtual void restarted() {}

private:
    enum class Phase : uint8_t { idle, address, address2, ack_out, receive, transmit, read_ack, ignore };

    void scl_changed(bool level);
    void sda_changed(bool level);
    void on_rising();
    void on_falling();
    void end_of_byte_received();
    void drive_sda_later(bool released);
    void set_sda(bool released);
    void stretch();
    void end_transfer(bool stop);

    Scheduler& scheduler_;
    Net& scl_net_;
    Net& sda_net_;
    NetSource scl_out_;
    NetSource sda_out_;
    size_t scl_listener_ = 0, sda_listener_ = 0;
    bool scl_ = true, sda_ = true;

    uint16_t address_;
    bool ten_bit_;
    Time stretch_ = 0;
    Time data_out_ = I2cTargetTiming{}.data_out;
    bool present_ = true;

    Phase phase_ = Phase::idle;
    Phase after_ack_ = Phase::idle;
    bool addressed_ = false;         // took part in the current transfer
    bool ten_bit_selected_ = false;  // header and low byte matched since the last stop
    bool reading_ = false;
    uint8_t shift_ = 0;
    unsigned bits_ = 0;
    bool master_acked_ = false;
    Scheduler::EventId sda_event_ = 0;
    Scheduler::EventId stretch_event_ = 0;
};

// Listens to a bus and notes what went over it: starts, stops, and every
// byte with the acknowledge bit that followed; since it was made or cleared,
// at least the newest kKeptEvents of them (a long session drops the oldest).
// Transfers count from the oldest event kept.
class I2cMonitor {
public:
    struct Event {
        enum class Kind : uint8_t { start, stop, byte };
        Kind kind;
        Time at;
        uint8_t value = 0;  // byte only
        bool ack = false;   // byte only: the receiver pulled SDA low on the 9th clock
    };

    I2cMonitor(const Scheduler& scheduler, Net& scl, Net& sda);
    ~I2cMonitor();
    I2cMonitor(const I2cMonitor&) = delete;
    I2cMonitor& operator=(const I2cMonitor&) = delete;

    static constexpr size_t kKeptEvents = 64 * 1024;
    const std::vector<Event>& events() const { return events_.items(); }
    void clear() { events_.clear(); }
    // The traffic as text: "S" start, "Sr" repeated start, "P" stop, and each
    // byte in two hexadecimal digits followed by "+" (acknowledged) or "-":
    // "S 78+ 00+ AE+ P".
    std::string text() const;
    // Bytes (without their acknowledge) between the n-th start and the stop
    // or start that follows it.
    std::vector<uint8_t> bytes_of_transfer(size_t n) const;
    size_t byte_count() const;

private:
    const Scheduler& scheduler_;
    Net& scl_net_;
    Net& sda_net_;
    size_t scl_listener_ = 0, sda_listener_ = 0;
    bool scl_ = true, sda_ = true;
    bool in_transfer_ = false;
    unsigned bits_ = 0;
    uint16_t shift_ = 0;
    RecentLog<Event> events_{kKeptEvents};
};

}  // namespace sim
