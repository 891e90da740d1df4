// The shell's character sink for unit tests: records what the firmware
// prints, with a carriage return before a line feed that does not follow
// one, as the board's sink sends it.
#pragma once

#include <string>

namespace console_sink {

// Everything printed since the last clear().
std::string& text();
// Forgets the text and the sink's memory of the last character.
void clear();

}  // namespace console_sink
