#include "lib/wirrow_hiz.h"

namespace fw {

namespace {
char hiz_prompt[] = "HiZ";
}  // namespace

bool wirrow_hiz_setup(char** prefix, const char* /*line*/) {
    *prefix = hiz_prompt;
    return true;
}

void wirrow_hiz_exit() {}

const wirrow_mode_t wirrow_hiz_mode = {
    "hiz", "High Impedance (Z)", false, wirrow_hiz_setup, nullptr, 0, wirrow_hiz_exit,
};

}  // namespace fw
