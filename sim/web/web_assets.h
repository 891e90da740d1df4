// The page's files, built into wirrow-sim (the page's own from sim/web/page,
// the terminal's from its npm package), so that the program serves the
// page wherever it is run from.
#pragma once

#include <string_view>

namespace sim {

struct WebAsset {
    std::string_view path;          // "/app.js"
    std::string_view content_type;  // "text/javascript"
    std::string_view body;
};

// Null for a path that is no asset; "/" is the page itself.
const WebAsset* find_web_asset(std::string_view path);

}  // namespace sim
