// The jumper wire of the connector pins test: a short wire (50 mOhm)
// between two connector pins, or hanging free. A person keeps one end on
// io4 (the LV pin, which the board measures) and moves the other as the
// board asks; for the RS-232 loopbacks the wire joins two RS/CAN pins.
//
// Modelled: the wire is a resistor between the two nets; moving it takes it off one pin and puts it on the next at once.
// With `auto` the wire follows the board's console as a careful person
// would: at "connect one lead of jumper wire to I/O pin 4" it holds the
// one end on io4; at each "connect I/O pin 4 to I/O pin N", "... to RS/CAN
// pin N" or "connect RS/CAN pin A to RS/CAN pin B" it waits 300 ms and puts
// the wire there; with `wrong=PIN` it first touches PIN for 300 ms (unless
// PIN is the one asked for). It stops following at the test's last line.
// Not modelled: contact bounce, the wire's inductance.
//
// On the bench: kind "jumper", no pins of its own (it starts hanging free),
// keys auto and wrong; monitor verb `jumper PIN` (one end on io4, the other
// on PIN), `jumper PIN PIN`, `jumper none`.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "sim/devices/bench_device.h"
#include "sim/devices/resistor.h"
#include "sim/kernel/scheduler.h"

namespace sim {

class JumperWire : public BenchDevice {
public:
    static const DeviceKind kKind;
    static std::unique_ptr<BenchDevice> make(DeviceContext& context);

    using Connector = std::function<Net*(std::string_view pin)>;
    JumperWire(Scheduler& scheduler, Connector connector, ConsoleTap& console, bool automatic, std::string wrong);
    ~JumperWire() override;

    // Puts the wire between two connector pins ("io4", "rs3"); throws
    // DeviceError for pins it cannot join.
    void place(const std::string& a, const std::string& b);
    void take_off();
    // The pins the wire joins now ("" when it hangs free).
    const std::string& end_a() const { return end_a_; }
    const std::string& end_b() const { return end_b_; }

    std::string status() const override;
    std::string command(const std::string& verb, const std::vector<std::string>& words) override;
    bool busy() const override;

    static constexpr double kWireOhms = 0.05;
    static constexpr Time kHumanDelay = milliseconds(300);
    // A test that asks nothing new for this long is taken as held (halted
    // on an error, waiting for a key): following it is over.
    static constexpr Time kGivenUpAfter = seconds(5);

private:
    void console_byte(uint8_t value);
    void line(const std::string& text);
    void request(const std::string& a, const std::string& b);
    void cancel();

    Scheduler& scheduler_;
    Connector connector_;
    ConsoleTap& console_;
    bool automatic_;
    std::string wrong_;
    size_t listener_ = 0;
    std::string line_;
    bool in_escape_ = false;
    bool following_ = false;
    Time last_request_ = 0;
    Scheduler::EventId pending_ = 0;
    std::string end_a_, end_b_;
    std::unique_ptr<Resistor> wire_;
};

}  // namespace sim
