// HiZ, the default mode: every connector pin stays in the safe state.
#pragma once

#include "application.h"

namespace fw {

extern const wirrow_mode_t wirrow_hiz_mode;

}  // namespace fw
