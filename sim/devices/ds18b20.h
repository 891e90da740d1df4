// A DS18B20 digital thermometer on the 1-Wire bus (family code 0x28), after
// its data sheet: the ROM layer with the alarm search; CONVERT T (0x44) at
// 9 to 12 bits in 93.75, 187.5, 375 or 750 ms, with busy/done read slots;
// WRITE SCRATCHPAD (0x4E: TH, TL, configuration), READ SCRATCHPAD (0xBE: 9
// bytes with their CRC), COPY SCRATCHPAD (0x48, 10 ms, into the EEPROM),
// RECALL E2 (0xB8), READ POWER SUPPLY (0xB4). The alarm flag is set by a
// conversion whose whole degrees (bits 11-4) are at or above TH or at or
// below TL.
//
// Parasite power: the part then lives on the data line and draws its
// conversion current from it (1.5 mA, modelled as a load on the line while
// it converts or copies). The master must put a strong pull-up on the line
// within 10 us after the command's last slot (once the master lets go of
// the line) and keep it there until the part is done: should the line be
// below 3.0 V meanwhile, the part browns out and starts again
// from its power-on state (temperature register +85 C, TH, TL and
// configuration from the EEPROM), as the real part does.
//
// On the bench: kind "ds18b20" on io6 (connector pin 6, the 1-Wire mode's
// line), keys rom= and crc= (see onewire_slave.h), temp= (C), th=, tl=,
// resolution= (9-12), power=external|parasite; monitor verbs `poke N temp
// C`, `fault N crc`, `release N crc`.
//
// Not modelled: the EEPROM's wear, the temperature's own noise, the
// undefined low bits at lower resolutions (read as 0).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/devices/onewire_slave.h"

namespace sim {

class Ds18b20 : public OneWireSlave, public BenchDevice {
public:
    static constexpr uint8_t kFamily = 0x28;
    static const DeviceKind kKind;
    static std::unique_ptr<BenchDevice> make(DeviceContext& context);
    std::string status() const override;
    std::string command(const std::string& verb, const std::vector<std::string>& words) override;

    static constexpr Time kCopyTime = milliseconds(10);
    static constexpr Time kStrongPullupWithin = microseconds(10);
    static constexpr double kParasiteMinimumVolts = 3.0;
    static constexpr double kConversionAmps = 1.5e-3;
    // Above this the master no longer holds the line at ground.
    static constexpr double kReleasedAboveVolts = 0.5;

    struct Config {
        uint64_t rom = make_rom(kFamily, 1);
        double temperature = 25.0;  // what the sensor sees, in C
        int8_t th = 125;            // alarm thresholds, as in its EEPROM
        int8_t tl = -55;
        unsigned resolution = 12;  // 9..12 bits
        bool parasite = false;     // powered from the data line (VDD grounded)
    };

    Ds18b20(Scheduler& scheduler, Net& line, const Config& config);
    ~Ds18b20() override;

    void set_temperature(double celsius) { temperature_ = celsius; }
    double temperature() const { return temperature_; }
    bool converting() const { return busy_ && operation_ == Operation::convert; }
    bool alarm() const { return alarm_; }
    // The 9 bytes READ SCRATCHPAD sends (the CRC byte as sent: spoiled while
    // the bad-CRC fault is on).
    std::array<uint8_t, 9> scratchpad() const;
    unsigned conversions() const { return conversions_; }
    unsigned brown_outs() const { return brown_outs_; }
    static Time conversion_time(unsigned resolution);
    // The temperature register's value for `celsius` at `resolution`.
    static int16_t temperature_register(double celsius, unsigned resolution);

protected:
    void function_byte(uint8_t byte) override;
    std::optional<bool> idle_bit() override;
    bool in_alarm() const override { return alarm_; }
    void reset_seen() override;

private:
    enum class Operation : uint8_t { none, convert, copy };
    enum class Answer : uint8_t { receive, busy, power, ones };

    void power_on();
    unsigned resolution() const { return 9u + ((config_byte_ >> 5) & 3u); }
    void start(Operation operation, Time duration);
    void finish();
    void line_changed();
    void check_supply();

    double temperature_;
    const bool parasite_;
    std::array<uint8_t, 3> eeprom_;  // TH, TL, configuration
    int16_t temperature_register_ = 0x0550;
    uint8_t th_ = 0, tl_ = 0, config_byte_ = 0;
    bool alarm_ = false;

    Answer answer_ = Answer::receive;
    unsigned scratchpad_writes_ = 3;  // bytes of WRITE SCRATCHPAD still to come

    Operation operation_ = Operation::none;
    bool busy_ = false;
    Scheduler::EventId done_event_ = 0;
    NetSource load_;
    // Parasite supply check: armed once the command's last slot has ended
    // and the strong pull-up's grace time has passed.
    bool awaiting_release_ = false;
    bool supply_checked_ = false;
    bool browned_out_ = false;
    Scheduler::EventId arm_event_ = 0;
    size_t listener_ = 0;

    unsigned conversions_ = 0;
    unsigned brown_outs_ = 0;
};

}  // namespace sim
