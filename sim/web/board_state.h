// What the web page shows of the board, as the page reads it: the board's
// state as one JSON object (LEDs, rails, connector pins with their labels
// and levels, the devices on the bench, the faults), the display's pixels,
// and the bench's kinds of device and faults for its menus.
#pragma once

#include <string>
#include <string_view>

namespace sim {

class Bench;

// {"t":"state","time":..,"led":"blue","rails":[..],"io":[..],"rs":[..],
//  "devices":[..],"faults":[..],"halted":".."}
std::string board_state_json(Bench& bench);
// The display as 64 rows of 128 pixels, a bit per pixel, rows top down and
// each row's pixels left to right from the most significant bit: 1024 bytes.
std::string display_bits(Bench& bench);
// {"t":"kinds","kinds":[{"name","summary","verbs":[{"name","usage","help"}]}],
//  "attach_help":"..","fault_help":".."}
std::string bench_kinds_json();
// `text` as a JSON string, quotes included.
std::string json_string(std::string_view text);

}  // namespace sim
