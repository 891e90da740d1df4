// SPI mode: the adapter as an SPI master on the I/O connector through SPI2
// (MISO PB14, SCK PB13, MOSI PB15) with a slave-select line (PB12) of its
// own, full-duplex or on one bidirectional data line.
#pragma once

#include <cstdint>

#include "application.h"

namespace fw {

// Which question of the setup dialogue is pending.
enum wirrow_spi_setting_t : uint8_t {
    WIRROW_SPI_SETTING_NONE = 0,
    WIRROW_SPI_SETTING_DUPLEX = 1,
    WIRROW_SPI_SETTING_FREQUENCY = 2,
    WIRROW_SPI_SETTING_DATABITS = 3,
    WIRROW_SPI_SETTING_BITORDER = 4,
    WIRROW_SPI_SETTING_MODE = 5,
    WIRROW_SPI_SETTING_DRIVE = 6,
    WIRROW_SPI_SETTING_DONE = 7,
};
static_assert(sizeof(wirrow_spi_setting_t) == 1);

extern const wirrow_mode_t wirrow_spi_mode;

}  // namespace fw
