// The adapter's board around the micro-controller: its nets and what is
// soldered to them. The board keeps its state across firmware resets.
//
// Power: the 5V rail from USB, the 3V3 rail from its regulator (also the
// micro-controller's VDDA, so the ADC's and DAC's reference); the switch of
// the 5V and 3V3 outputs on the I/O connector (PB3 low = on); the adjustable
// LV regulator (3.2 V by default, enabled by PA6 high, steered by the DAC
// voltage on PA4 through its feedback network: V = 3.2 - 3 x (Vdac - 0.8));
// the switch that feeds the 5V rail into LV (PB4 low = on); on the full
// flavour the HV regulator (13.75 V by default, enabled by PA7 low, steered
// by PA5: V = 13.75 - 10 x (Vdac - 1.25)). The connector's LV pin ("LV_PIN")
// reaches the rail through its contact (10 mOhm), so a bench supply can
// feed it; its GND pin ("GND") reaches the ground plane the same way. Measurement dividers: 5V,
// LV and 3V3 halved onto PB1, PC1 and PC2; HV x 3/23 onto PC5 (which also
// tells the flavour: the divider pulls PC5 low on the full flavour).
//
// Signals: each of the six I/O signals is one net, wired to two or three
// micro-controller pins; the embedded 2 kOhm pull-ups connect them to LV
// while PA15 is low. The control lines that are active low have pull-ups to
// 3V3, the active-high ones pull-downs, so that they are off while the pins
// float (reset, JTAG). The version pin PB0 floats on version "0" and sits
// at 3.0 V on version "A". The two pins read through weak pulls (PC5 and
// PB0) carry their pin's and trace's capacitance, so that they take a few
// hundred nanoseconds to follow a pull (the other nets change at once). The blue and red LEDs hang on PA8: blue lights
// while PA8 is driven high, red while it is driven low, neither while the
// pin floats or only pulls.
//
// The full flavour's RS/CAN connector: pin 1 HV, pin 2 RS-232 RX, pin 3
// RS-232 TX, RS-485/422 A and CAN L, pin 4 RS-232 RTS, RS-485/422 B and
// CAN H, pin 5 RS-232 CTS (nets "RS2".."RS5"), behind three transceivers:
// RS-232 (USART2's PA2 TX, PA3 RX, PA1 RTS, PA0 CTS; on while PB5 is low
// and PC15 high), RS-485/422 (PA2 to the driver while PC14 is high, the
// receiver to PA3 while PC13 is low) and CAN (PB9 TX, PB8 RX, on while PC7
// is low); see their own files for what each models.
//
// The LV regulator's feedback network (30 kOhm
// from LV to its feedback node, 10 kOhm from there to ground and 10 kOhm
// to PA4) stays on the rail while the regulator is off: PA4 driven then
// lifts LV a little through it.
//
// The power path, from typical parts for each place (power_path.h for what
// is modelled): the USB port gives 5.0 V behind 0.25 Ohm (cable, connector
// and the board's polyfuse cold) and folds back at 1.0 A (a 500 mA-hold
// polyfuse trips near twice its hold current; most host ports limit
// higher), so a short on the 5V output pulls the internal 5V rail down to
// what 1 A makes across the short. The 3V3 rail is a 1117-class LDO from
// 5V: 3.3 V behind 0.05 Ohm, at most 5V less its 1.1 V dropout, limited at
// 1.0 A. The 5V and 3V3 outputs and the 5V-to-LV feed are P-channel
// MOSFET switches, 0.1 Ohm on, with no limit of their own: a short behind
// one is limited by the supply ahead (USB or LDO), whose rail sags with it
// where the measurement dividers see it. The LV regulator is a 500 mA adjustable LDO (0.1 Ohm, limit 0.5 A),
// the HV regulator a small boost converter from 5V (0.1 Ohm; its 1 A
// switch limit gives about 0.25 A at 14 V). Not modelled: what the
// regulators and the micro-controller draw from 5V; the embedded pull-ups'
// load on LV (each gives its signal LV's voltage behind 2 kOhm, so with LV
// off they hold the signals low instead of joining them through the rail);
// brown-out (the micro-controller runs on whatever the 3V3 rail gives, the
// ADC reads nothing once it is gone).
//
// Faults (board_fault.h) change these parts: a broken trace leaves its
// micro-controller pin on a net of its own, a short is a resistor of a few
// milliohms (to a rail: the rail's supply and its limit behind it), a dead
// regulator or transceiver drives nothing, a missing pull-up is not there.
// A stuck switch conducts or isolates whatever its control line says; a
// regulator stuck on regulates with its enable off; one that ignores its
// DAC has lost the resistor from the DAC pin to its feedback node, so it
// gives its default and its feedback network no longer reaches PA4. The
// control lines and what the accessors below report stay as the
// micro-controller drives them.
// A connector pin that is open no longer reaches the board, so what is
// clipped onto it finds nothing: the GND and LV pins lose their contact,
// the 5V and 3V3 pins the output switch and its bleed resistor, and an I/O
// signal's pin keeps the net "IO1".."IO6" (with what the bench put there)
// while the board's side of the signal (its chip pins, its embedded
// pull-up, the shorts, which join the signals' traces) moves to a net of
// its own.
#pragma once

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/board/board_fault.h"
#include "sim/kernel/net.h"
#include "sim/kernel/scheduler.h"
#include "sim/board/can_transceiver.h"
#include "sim/board/power_path.h"
#include "sim/board/rs232_transceiver.h"
#include "sim/board/rs485_transceiver.h"
#include "sim/devices/bench_device.h"
#include "sim/devices/ssd1306.h"
#include "sim/mcu/stm32f103.h"

namespace sim {

class Resistor;

enum class Flavour : uint8_t { full, light };

// The supply rails and the switched outputs, by their net names.
enum class Rail : uint8_t {
    v5,       // "5V", internal
    v3v3,     // "3V3", internal
    lv,       // "LV", the rail behind I/O connector pin 4 ("LV_PIN")
    hv,       // "HV", RS/CAN connector pin 1 (full flavour)
    out_5v,   // "5V_OUT", I/O connector pin 2
    out_3v3,  // "3V3_OUT", I/O connector pin 3
};
const char* rail_net_name(Rail rail);

// What a person looking at the two LEDs sees. Faster alternation than the
// eye follows (the firmware's PWM) shows both at once: purple.
enum class LedColour : uint8_t { off, blue, red, purple };
const char* to_string(LedColour colour);

class WirrowBoard {
public:
    struct Options {
        Flavour flavour = Flavour::full;
        // Hardware version: '0' (PB0 left floating) or 'A' (PB0 at 3.0 V).
        char version = '0';
        Stm32f103::Config mcu{};
        // The display module on I2C1 (PB6 SCL, PB7 SDA) with its pull-ups.
        bool oled_fitted = true;
        // Faults from power-on (board_fault.h); a spec that cannot be
        // given throws DeviceError.
        std::vector<std::string> faults;
    };

    WirrowBoard(Scheduler& scheduler, Options options);
    ~WirrowBoard();
    WirrowBoard(const WirrowBoard&) = delete;
    WirrowBoard& operator=(const WirrowBoard&) = delete;

    Stm32f103& mcu() { return *mcu_; }
    Flavour flavour() const { return options_.flavour; }

    // A board net by name: the micro-controller pins "PA0".."PD2" (the pins
    // of one I/O signal name the same net), the I/O signals "IO1".."IO6"
    // (connector pins 5..10), the rails (rail_net_name), the I/O
    // connector's "GND" and "LV_PIN" (pins 1 and 4) and, on the full
    // flavour, the RS/CAN lines "RS2".."RS5" (connector pins 2..5).
    Net& net(const std::string& name);
    bool has_net(const std::string& name) const;
    // I/O signal 1..6 as its connector pin (io5..io10) has it: the signal
    // itself unless that pin is open.
    Net& io(unsigned signal);

    // The console's USART1 lines as the board routes them to its header.
    Net& console_tx() { return net("PA9"); }
    Net& console_rx() { return net("PA10"); }
    // The USB data lines (PA11 = D-, PA12 = D+). D+ has the full-speed
    // pull-up to 3.3 V: the host sees the device attached unless PA12 is
    // driven low.
    Net& usb_dm() { return net("PA11"); }
    Net& usb_dp() { return net("PA12"); }
    static constexpr double kUsbPullupOhms = 1500.0;

    double rail(Rail rail);
    // A supply clipped onto the LV pin (nullopt: none).
    void set_external_lv(std::optional<double> volts);
    // What holds the version pin: nullopt leaves it floating, a voltage
    // holds it there through the version divider's resistance.
    void set_version_pin(std::optional<double> volts);
    LedColour led_colour() const;
    // The display module, null when not fitted.
    Ssd1306* oled() { return oled_.get(); }
    // The RS/CAN transceivers, null on the light flavour.
    Rs232Transceiver* rs232() { return rs232_.get(); }
    Rs485Transceiver* rs485() { return rs485_.get(); }
    CanTransceiver* can() { return can_.get(); }
    static constexpr double kOledPullupOhms = 4700.0;  // on the module, to 3V3

    // Gives the board a fault, or replaces the one of the same key; mends
    // it. Both throw DeviceError with one line for a spec that cannot be
    // given (release: a fault the board does not have).
    void apply_fault(std::string_view spec);
    void release_fault(std::string_view spec);
    // The faults given, in order, as they would be given.
    std::vector<std::string> faults() const;

    // What the board's parts are told now, by their control lines (a stuck
    // part may do otherwise).
    bool outputs_on() const;
    bool lv_regulator_on() const;
    bool lv_fed_from_5v() const;
    bool hv_regulator_on() const;
    bool pullups_on() const;
    // The set point of a regulator while enabled (its default when it
    // ignores its DAC).
    double lv_regulator_setpoint() const;
    double hv_regulator_setpoint() const;

    static constexpr double kUsbVolts = 5.0;
    static constexpr double k3v3Volts = 3.3;
    static constexpr double kLvDefault = 3.2;
    static constexpr double kHvDefault = 13.75;
    static constexpr double kHvMaximum = 26.0;  // what the HV regulator can make at all
    static constexpr double kUsbOhms = 0.25;
    static constexpr double kUsbLimitAmps = 1.0;
    static constexpr double kLdoOhms = 0.05;
    static constexpr double kLdoLimitAmps = 1.0;
    static constexpr double kLdoDropoutVolts = 1.1;
    static constexpr double kRegulatorOhms = 0.1;
    static constexpr double kLvLimitAmps = 0.5;
    static constexpr double kHvLimitAmps = 0.25;
    static constexpr double kSwitchOhms = 0.1;
    static constexpr double kBenchSupplyOhms = 1.0;
    static constexpr double kOutputBleedOhms = 100000.0;
    static constexpr double kContactOhms = 0.01;  // a connector pin's contact and trace
    static constexpr double kPullupOhms = 2000.0;       // the embedded pull-ups
    static constexpr double kControlPullOhms = 10000.0;  // on the control lines
    static constexpr double kRailDividerOhms = 10000.0;  // each half of the /2 dividers
    static constexpr double kHvDividerTopOhms = 100000.0;
    static constexpr double kHvDividerBottomOhms = 15000.0;
    static constexpr double kVersionOhms = 1000.0;
    // The LV regulator's feedback network.
    static constexpr double kLvFeedbackTopOhms = 30000.0;
    static constexpr double kLvFeedbackBottomOhms = 10000.0;
    static constexpr double kLvFeedbackDacOhms = 10000.0;
    // The pin's input capacitance (5 pF) and a few pF of trace.
    static constexpr double kSensePinFarads = 10e-12;
    static constexpr double kVersionAVolts = 3.0;
    // The eye's persistence: colours within this window blend.
    static constexpr Time kLedPersistence = milliseconds(20);

private:
    enum class LedState : uint8_t { off, blue, red };

    Net& make_net(const std::string& name);
    Net& pin_net(char port, unsigned pin);
    NetSource& source(Net& net);
    void watch(Net& net);
    void update();
    void settle();
    BoardFault checked_fault(std::string_view spec) const;
    void add_fault(const BoardFault& fault);
    BoardPart& transceiver(const std::string& name);
    void remove_fault(const BoardFault& fault);
    void add_short(const BoardFault& fault);
    // The connector opens and the transceivers' partial faults, given or
    // mended.
    void link_fault(const BoardFault& fault, bool given);
    void part_signal(unsigned signal, bool parted);
    // The board's side of I/O signal 1..6: its chip pins' net.
    Net& trace(unsigned signal);
    const BoardFault* fault(BoardFault::Kind kind, const std::string& a = "") const;
    bool control_low(const char* pin) const;
    bool control_high(const char* pin) const;
    // "switch5v" or "switch3v3": conducting, as PB3 and the faults have it.
    bool output_switch_closed(const char* which) const;
    LedState led_state() const;
    void led_changed();

    Scheduler& scheduler_;
    Options options_;
    std::vector<std::unique_ptr<Net>> owned_nets_;
    std::map<std::string, Net*> nets_;
    std::array<Net*, 6> io_{};

    // Every source the board drives, each on one net.
    std::vector<std::unique_ptr<NetSource>> sources_;
    std::unique_ptr<LimitedSupply> usb_;
    std::unique_ptr<LimitedSupply> ldo_;
    std::unique_ptr<LoadSwitch> out_5v_;
    std::unique_ptr<LoadSwitch> out_3v3_;
    std::unique_ptr<LimitedSupply> lv_regulator_;
    std::unique_ptr<LoadSwitch> lv_feed_;
    NetSource* lv_external_ = nullptr;
    std::unique_ptr<LimitedSupply> hv_regulator_;
    NetSource* measure_5v_ = nullptr;
    NetSource* measure_3v3_ = nullptr;
    NetSource* measure_lv_ = nullptr;
    NetSource* measure_hv_ = nullptr;
    NetSource* version_ = nullptr;
    std::array<std::unique_ptr<NetSource>, 6> pullups_{};
    NetSource* bleed_5v_ = nullptr;
    NetSource* bleed_3v3_ = nullptr;
    NetSource* ground_contact_ = nullptr;
    std::unique_ptr<Resistor> lv_contact_;
    NetSource* lv_feedback_ = nullptr;

    std::vector<BoardFault> faults_;
    // Nets of the pins whose trace is broken, and the shorts.
    std::map<std::string, std::unique_ptr<Net>> open_nets_;
    std::map<std::string, std::unique_ptr<BenchDevice>> shorts_;
    // The board's side of a signal whose connector pin is open.
    std::array<std::unique_ptr<Net>, 6> board_sides_{};

    std::vector<std::pair<Net*, size_t>> listeners_;
    bool updating_ = false;
    bool update_again_ = false;

    std::deque<std::pair<Time, LedState>> led_history_;

    std::unique_ptr<Stm32f103> mcu_;
    std::unique_ptr<Ssd1306> oled_;
    std::unique_ptr<Rs232Transceiver> rs232_;
    std::unique_ptr<Rs485Transceiver> rs485_;
    std::unique_ptr<CanTransceiver> can_;
};

}  // namespace sim
