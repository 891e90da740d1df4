// The devices clipped onto the board's connectors, attached from text
// descriptions (see sim/devices/bench_device.h for the grammar and for what
// a device kind provides):
//
//     eeprom24c02                     a 24C02 at 0x50 on its default pins
//     eeprom24c02@io7,io8:addr=0x51   on other pins, at another address
//     short@io5                       I/O signal 1 shorted to GND
//
// Pins are named by connector: io1..io10 are the I/O connector's pins
// (io1 GND, io2 5V, io3 3V3, io4 LV, io5..io10 the I/O signals 1..6),
// rs1..rs5 the RS/CAN connector's (rs1 HV); oled.scl and oled.sda are the
// display module's I2C lines, for faults on the display's bus. Devices are
// numbered from 1 in the order they are attached; a number is not used
// again after its device is detached.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/devices/bench_device.h"

namespace sim {

class WirrowBoard;

class BenchDevices : public ConsoleTap {
public:
    struct Attached {
        unsigned number;
        const DeviceKind* kind;
        std::vector<std::string> pins;  // one per pin role
        std::string settings;           // "addr=0x50,..." with every key
        std::unique_ptr<BenchDevice> device;
    };

    // `keep_history`: given to each device attached (BenchDevice::keep_history).
    BenchDevices(Scheduler& scheduler, WirrowBoard& board, bool keep_history = true);
    ~BenchDevices();
    BenchDevices(const BenchDevices&) = delete;
    BenchDevices& operator=(const BenchDevices&) = delete;

    // Attaches the device a description names; throws DeviceError with one
    // line naming the problem and the valid choices, attaching nothing.
    Attached& attach(std::string_view description);
    // Throws DeviceError when there is no device N.
    void detach(unsigned number);
    Attached& find(unsigned number);
    const std::vector<std::unique_ptr<Attached>>& attached() const { return attached_; }
    void detach_all();

    // A byte the board printed on its console, for the devices that follow it.
    void console_byte(uint8_t value);
    size_t listen(Listener listener) override;
    void unlisten(size_t id) override;
    // Some device is busy on its own (BenchDevice::busy).
    bool busy() const;

    // The net on a connector pin (io1's is the board's ground through the
    // pin's contact). Throws DeviceError for a name that is no pin or a pin
    // this board does not wire.
    Net* connector_net(std::string_view pin) const;

    // One line per device: "1 eeprom24c02@io5,io6:addr=0x50  at 0x50".
    static std::string describe(const Attached& attached);
    // Every kind with its pins, keys, defaults and monitor verbs, and the
    // connector pins: what `--attach help` prints.
    static std::string help();

private:
    Scheduler& scheduler_;
    WirrowBoard& board_;
    bool keep_history_;
    std::vector<std::unique_ptr<Attached>> attached_;
    unsigned next_number_ = 1;
    std::vector<std::pair<size_t, Listener>> console_listeners_;
    size_t next_listener_ = 1;
};

}  // namespace sim
