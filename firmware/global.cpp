#include "global.h"

#include "platform/cortex.h"
#include "platform/gpio.h"
#include "platform/nvic.h"
#include "platform/rcc.h"
#include "platform/systick.h"

namespace fw {

volatile bool user_input_available = false;

namespace {

// Filled by the host links' interrupts, emptied by the main loop.
volatile char user_input_buffer[64];
volatile uint8_t user_input_i = 0;
volatile uint8_t user_input_used = 0;
constexpr uint8_t kInputSize = sizeof(user_input_buffer);
void (*user_input_taken)() = nullptr;
// The link each slot's character came from: a byte a slot rather than a
// bit, so that the interrupt storing a character sets it with one store.
volatile user_input_link_t user_input_links[kInputSize];
user_input_link_t user_input_last_link = USER_INPUT_LINK_UART;

// The raw ring of the taken link (user_input_raw_take).
volatile uint8_t raw_buffer[USER_INPUT_RAW_SIZE];
constexpr uint16_t kRawSize = sizeof(raw_buffer);
volatile uint16_t raw_i = 0;
volatile uint16_t raw_used = 0;
volatile bool raw_taken = false;
volatile user_input_link_t raw_link = USER_INPUT_LINK_UART;

// Ticks left in the running delay; 0 when none runs.
volatile uint32_t sleep_duration = 0;

void start_ticks(uint32_t frequency, uint32_t duration) {
    systick_counter_disable();
    if (!systick_set_frequency(frequency, rcc_ahb_frequency)) {
        // Cannot happen at the board's clock; nothing sensible is left to do.
        while (true) cm_wait_for_interrupt();
    }
    systick_clear();
    systick_interrupt_enable();
    sleep_duration = duration;
    systick_counter_enable();
}

bool ticks_done() { return sleep_duration == 0; }

void sleep_ticks(uint32_t frequency, uint32_t duration) {
    start_ticks(frequency, duration);
    sleep_until(ticks_done);
}

// What sleep_ms_until waits for besides the ticks (its test is a plain
// function, which cannot carry it).
bool (*sleep_condition)() = nullptr;

}  // namespace

void user_input_store(char c, user_input_link_t link) {
    if (raw_taken && link == raw_link) {
        // A full ring keeps what it has: the protocol above counts on every
        // byte it was given arriving in order, and drops a broken command.
        if (raw_used >= kRawSize) return;
        raw_buffer[(raw_i + raw_used) % kRawSize] = static_cast<uint8_t>(c);
        raw_used = static_cast<uint16_t>(raw_used + 1);
        return;
    }
    if (user_input_used >= kInputSize) {
        user_input_i = static_cast<uint8_t>((user_input_i + 1) % kInputSize);
        user_input_used = static_cast<uint8_t>(user_input_used - 1);
    }
    const uint8_t slot = static_cast<uint8_t>((user_input_i + user_input_used) % kInputSize);
    user_input_buffer[slot] = c;
    user_input_links[slot] = link;
    user_input_used = static_cast<uint8_t>(user_input_used + 1);
    user_input_available = true;
}

uint16_t user_input_room(user_input_link_t link) {
    if (raw_taken && link == raw_link) return static_cast<uint16_t>(kRawSize - raw_used);
    return static_cast<uint16_t>(kInputSize - user_input_used);
}

user_input_link_t user_input_link() { return user_input_last_link; }

void user_input_clear() {
    const uint8_t previous = shared_level_mask();
    user_input_i = 0;
    user_input_used = 0;
    user_input_available = false;
    shared_level_unmask(previous);
    if (user_input_taken != nullptr) user_input_taken();
}

void user_input_raw_take(user_input_link_t link) {
    const uint8_t previous = shared_level_mask();
    raw_i = 0;
    raw_used = 0;
    raw_link = link;
    raw_taken = true;
    shared_level_unmask(previous);
    if (user_input_taken != nullptr) user_input_taken();
}

void user_input_raw_release() {
    const uint8_t previous = shared_level_mask();
    raw_taken = false;
    raw_used = 0;
    shared_level_unmask(previous);
    if (user_input_taken != nullptr) user_input_taken();
}

bool user_input_raw_available() { return raw_used != 0; }

int user_input_raw_get() {
    // The producer finds its slot from the index and the count: both move
    // together, masked.
    if (raw_used == 0) return -1;
    const uint8_t previous = shared_level_mask();
    const uint8_t c = raw_buffer[raw_i];
    raw_i = static_cast<uint16_t>((raw_i + 1) % kRawSize);
    raw_used = static_cast<uint16_t>(raw_used - 1);
    shared_level_unmask(previous);
    if (user_input_taken != nullptr) user_input_taken();
    return c;
}

char user_input_get() {
    // Both link interrupts update the same index and count, and a store into
    // a full queue overwrites the oldest slot: the read and the update run
    // masked. The wait is masked too, so that no wake-up is lost.
    cm_disable_interrupts();
    while (!user_input_available) {
        cm_wait_for_interrupt();
        cm_enable_interrupts();
        cm_disable_interrupts();
    }
    const char c = user_input_buffer[user_input_i];
    user_input_last_link = user_input_links[user_input_i];
    user_input_i = static_cast<uint8_t>((user_input_i + 1) % kInputSize);
    user_input_used = static_cast<uint8_t>(user_input_used - 1);
    user_input_available = user_input_used != 0;
    cm_enable_interrupts();
    if (user_input_taken != nullptr) user_input_taken();
    return c;
}

void user_input_on_taken(void (*taken)()) { user_input_taken = taken; }

bool user_input_take(char c) {
    bool found = false;
    cm_disable_interrupts();
    for (uint8_t n = 0; n < user_input_used; ++n) {
        const uint8_t at = static_cast<uint8_t>((user_input_i + n) % kInputSize);
        if (!found) {
            found = user_input_buffer[at] == c;
            continue;
        }
        const uint8_t to = static_cast<uint8_t>((at + kInputSize - 1) % kInputSize);
        user_input_buffer[to] = user_input_buffer[at];
        user_input_links[to] = user_input_links[at];  // the character's link moves with it
    }
    if (found) {
        user_input_used = static_cast<uint8_t>(user_input_used - 1);
        user_input_available = user_input_used != 0;
    }
    cm_enable_interrupts();
    if (found && user_input_taken != nullptr) user_input_taken();
    return found;
}

void led_off() { gpio_set_mode(GPIOA, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, GPIO8); }

uint8_t shared_level_mask() {
    const uint8_t previous = cm_get_basepri();
    // Never loosens a mask already stricter than this one.
    if (previous == 0 || previous > kIrqPriorityShared) cm_set_basepri(kIrqPriorityShared);
    return previous;
}

void shared_level_unmask(uint8_t previous) { cm_set_basepri(previous); }

void board_setup() {
    nvic_set_priority(NVIC_TIM2_IRQ, kIrqPriorityTimed);
    constexpr uint8_t kShared[] = {NVIC_USB_LP_CAN_RX0_IRQ, NVIC_USART1_IRQ, NVIC_TIM1_UP_IRQ};
    for (uint8_t irq : kShared) nvic_set_priority(irq, kIrqPriorityShared);
    nvic_set_system_priority(NVIC_SYSTICK_EXCEPTION, kIrqPriorityShared);
    rcc_periph_clock_enable(RCC_GPIOA);
    gpio_set_mode(GPIOA, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, GPIO8);
    led_off();
    user_input_available = false;
    user_input_i = 0;
    user_input_used = 0;
}

void sleep_us(uint32_t duration) { sleep_ticks(1000000, duration); }

void sleep_ms(uint32_t duration) { sleep_ticks(1000, duration); }

void sleep_until(bool (*done)()) {
    const bool masked = cm_is_masked_interrupts();
    cm_disable_interrupts();
    while (!done()) {
        cm_wait_for_interrupt();
        if (!masked) {
            cm_enable_interrupts();
            cm_disable_interrupts();
        }
    }
    if (!masked) cm_enable_interrupts();
}

bool sleep_ms_until(uint32_t duration, bool (*done)()) {
    if (done()) return true;
    start_ticks(1000, duration);
    sleep_condition = done;
    sleep_until([] { return ticks_done() || sleep_condition(); });
    // Done early: the tick stops here, as the handler stops it at the end.
    const bool masked = cm_is_masked_interrupts();
    cm_disable_interrupts();
    systick_counter_disable();
    systick_interrupt_disable();
    sleep_duration = 0;
    if (!masked) cm_enable_interrupts();
    return done();
}

}  // namespace fw

extern "C" void sys_tick_handler() {
    using fw::sleep_duration;
    if (sleep_duration != 0) sleep_duration = sleep_duration - 1;
    if (sleep_duration == 0) {
        systick_counter_disable();
        systick_interrupt_disable();
        sleep_duration = 0;
    }
}
