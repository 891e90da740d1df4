// How a firmware module built for the host reaches the simulated
// micro-controller: the simulator loads the module, then hands it this table
// before calling `main`. Plain C so that the module and the simulator need no
// shared C++ types.
#pragma once

#include <cstdint>

extern "C" {

struct wirrow_host_bindings {
    void* context;
    uint32_t (*read)(void* context, uint32_t address, unsigned size_bytes);
    void (*write)(void* context, uint32_t address, uint32_t value, unsigned size_bytes);
    void (*set_primask)(void* context, bool masked);
    bool (*get_primask)(void* context);
    // BASEPRI: 0 masks nothing, else every interrupt not above its priority.
    void (*set_basepri)(void* context, uint8_t value);
    uint8_t (*get_basepri)(void* context);
    void (*wait_for_interrupt)(void* context);
    // Simulated time passes for `cycles` core cycles, as if the core spun.
    void (*wait_cycles)(void* context, uint32_t cycles);
    // platform::poll_until_equal (any: false) and poll_until_any (any: true,
    // `match` unused), carried out as the board's loop runs it.
    uint32_t (*poll)(void* context, uint32_t address, uint32_t mask, uint32_t match, bool any,
                     uint32_t timeout_cycles);
};

// Exported by every host firmware module.
void wirrow_host_bind(const wirrow_host_bindings* bindings);
}
