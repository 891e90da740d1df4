// The serial flasher protocol (flashrom's programmer "serprog", version 1)
// on one console link, driving SPI2 and the slave-select line of the SPI
// mode: a flash programmer on the host reads, erases and writes SPI flash
// through the adapter. Only the SPI side of the protocol is offered.
#pragma once

#include <cstdint>

#include "global.h"

namespace fw {

// Why a session ended.
enum serprog_end_t : uint8_t {
    SERPROG_END_PORT_CLOSED = 0,  // the USB host closed the port (DTR dropped)
    SERPROG_END_SILENCE = 1,      // the programmer fell silent
    SERPROG_END_NO_PROGRAMMER = 2,  // nothing came at all
    SERPROG_END_KEY = 3,          // a key on the other link
    SERPROG_END_HOST_STALLED = 4,  // the USB host stopped taking the answers
};

struct serprog_result_t {
    serprog_end_t end;
    uint32_t received;  // bytes from the programmer
    uint32_t sent;      // bytes to it
    // From the first byte received to the end of the last answer.
    uint32_t active_ms;
};

// Serves the protocol on `link` until the programmer is done (see
// serprog_end_t); SPI2 runs as a flash wants it (mode 0, 8-bit frames, most
// significant bit first, full-duplex) at divider code `baudrate` until the
// programmer sets a frequency, with push-pull or open-drain outputs. Leaves
// SPI2 and its pins for the caller to set up again. Prints nothing; a key
// that ends it is taken from the input queue.
serprog_result_t serprog_run(user_input_link_t link, uint8_t baudrate, bool push_pull);

}  // namespace fw
