// The firmware's own variables that the bench reads, by the names their
// symbols have in both builds (the host module exports them, the board
// image's symbol table holds them; C++ names are mangled). Only these: the
// bench otherwise sees the firmware as a user does, through the pins.
// A firmware without one of them (a test firmware) is treated as the
// comment of each says.
#pragma once

namespace sim::firmware_symbols {

// fw::user_input_available (bool): the input queue holds a byte the main
// loop has not taken yet. Typing paced like a user waits for it to clear
// before the next byte; without it, the 1 ms gap alone paces.
inline constexpr const char* kInputAvailable = "_ZN2fw20user_input_availableE";

// fw::wirrow_global_pinout_io, fw::wirrow_global_pinout_rscan (const
// char*[10], [5]): the connector labels of the current mode, what the
// pinout command prints. Without them the connectors have no labels.
inline constexpr const char* kPinoutIo = "_ZN2fw23wirrow_global_pinout_ioE";
inline constexpr const char* kPinoutRsCan = "_ZN2fw26wirrow_global_pinout_rscanE";

}  // namespace sim::firmware_symbols
