/*
 * Lists the attachable device kinds in one table and looks them up by name. Lookup walks the same
 * vector that callers can list, so a row added there is found as well.
 */
#include "sim/devices/device_kinds.h"

#include "sim/devices/bench_supply.h"
#include "sim/devices/ds18b20.h"
#include "sim/devices/ds2401.h"
#include "sim/devices/eeprom_24c02.h"
#include "sim/devices/eeprom_24c32.h"
#include "sim/devices/i2c_bus_holder.h"
#include "sim/devices/i2c_register_file.h"
#include "sim/devices/jumper_wire.h"
#include "sim/devices/lm75.h"
#include "sim/devices/resistor.h"
#include "sim/devices/rs232_peer.h"
#include "sim/devices/rs485_peer.h"
#include "sim/devices/uart_peer.h"
#include "sim/devices/spi_3wire.h"
#include "sim/devices/spi_flash.h"
#include "sim/devices/spi_loopback.h"

namespace sim {

const std::vector<const DeviceKind*>& device_kinds() {
    // Built on the first call and kept for the rest of the program. It stores addresses, so
    // building it does not read the kKind objects, whatever order they are initialised in.
    static const std::vector<const DeviceKind*> kinds = {
        &Eeprom24c02::kKind,
        &Eeprom24c32::kKind,
        &Lm75::kKind,
        &I2cRegisterFile::kKind,
        &I2cBusHolder::kKind,
        &Resistor::kPullupKind,
        &Resistor::kShortKind,
        &BenchSupply::kKind,
        &UartPeer::kKind,
        &SpiFlash::kKind,
        &SpiLoopback::kKind,
        &Spi3Wire::kKind,
        &Rs232Peer::kKind,
        &Rs485Peer::kKind,
        &Ds18b20::kKind,
        &Ds2401::kKind,
        &JumperWire::kKind,
    };
    return kinds;
}

const DeviceKind* find_device_kind(std::string_view name) {
    // The match is exact and case-sensitive, and the first row with the name wins.
    for (const DeviceKind* kind : device_kinds())
        if (name == kind->name) return kind;
    return nullptr;
}

}  // namespace sim
