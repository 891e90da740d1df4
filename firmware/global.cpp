#include "global.h"

#include "platform/cortex.h"
#include "platform/gpio.h"
#include "platform/nvic.h"
#include "platform/rcc.h"
#include "platform/systick.h"

namespace fw {

volatile bool user_input_available = false;

namespace {

// What USB received, filled by its interrupt and emptied by the main loop;
// every change runs from the USB interrupt or with its level masked.
volatile char user_input_buffer[64];
volatile uint8_t user_input_i = 0;
volatile uint8_t user_input_used = 0;
constexpr uint8_t kInputSize = sizeof(user_input_buffer);
void (*user_input_taken)() = nullptr;
// The link each slot's character came from: a byte a slot, so that a
// store sets it with one store.
volatile user_input_link_t user_input_links[kInputSize];
user_input_link_t user_input_last_link = USER_INPUT_LINK_UART;

// What USART1 received: a ring of its own, as its interrupt preempts the
// USB one (a character lasts less than a USB packet's handling) and so
// must not share the queue's counts. Free-running counts without a lock:
// the interrupt only advances uart_head and never looks at uart_tail, the
// main loop only advances uart_tail; a slot the interrupt writes over
// before the main loop took it held the oldest character, dropped as a
// full queue drops its oldest. 32 bits, so that neither wraps within a
// session.
volatile char uart_buffer[64];
constexpr uint32_t kUartSize = sizeof(uart_buffer);
volatile uint32_t uart_head = 0;
volatile uint32_t uart_tail = 0;

// The raw ring of the taken link (user_input_raw_take): one producer (the
// taken link's interrupt) advances raw_head, the main loop raw_tail, so
// neither masks the other. 16-bit counts whose difference is the fill: the
// ring's size divides 65536.
volatile uint8_t raw_buffer[USER_INPUT_RAW_SIZE];
constexpr uint16_t kRawSize = sizeof(raw_buffer);
static_assert(65536 % kRawSize == 0);
volatile uint16_t raw_head = 0;
volatile uint16_t raw_tail = 0;
volatile bool raw_taken = false;
volatile user_input_link_t raw_link = USER_INPUT_LINK_UART;

uint16_t raw_used() { return static_cast<uint16_t>(raw_head - raw_tail); }

// The oldest character USART1 left, -1 when none waits; `tail` is its
// count, past any written over. Main loop only: the interrupt runs to its
// end between any two of these instructions.
int uart_oldest(uint32_t& tail) {
    while (true) {
        tail = uart_tail;
        const uint32_t head = uart_head;
        if (head == tail) return -1;
        if (head - tail > kUartSize) tail = head - kUartSize;
        const char c = uart_buffer[tail % kUartSize];
        // Written over while it was read: look again.
        if (uart_head - tail > kUartSize) continue;
        return static_cast<uint8_t>(c);
    }
}

// After a take. Both producers set the flag after adding, so one that adds
// after it was cleared here sets it again, and one that added before is
// seen by the look that follows.
void settle_available() {
    user_input_available = false;
    if (user_input_used != 0 || uart_head != uart_tail) user_input_available = true;
}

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
        const uint16_t head = raw_head;
        if (static_cast<uint16_t>(head - raw_tail) >= kRawSize) return;
        raw_buffer[head % kRawSize] = static_cast<uint8_t>(c);
        raw_head = static_cast<uint16_t>(head + 1);
        return;
    }
    if (link == USER_INPUT_LINK_UART) {
        // The slot first, then the count that hands it over (both volatile:
        // the compiler keeps their order, and the core sees its own stores
        // in order).
        const uint32_t head = uart_head;
        uart_buffer[head % kUartSize] = c;
        uart_head = head + 1;
        user_input_available = true;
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
    if (raw_taken && link == raw_link) return static_cast<uint16_t>(kRawSize - raw_used());
    if (link == USER_INPUT_LINK_UART) {
        const uint32_t waiting = uart_head - uart_tail;
        return static_cast<uint16_t>(waiting >= kUartSize ? 0 : kUartSize - waiting);
    }
    return static_cast<uint16_t>(kInputSize - user_input_used);
}

user_input_link_t user_input_link() { return user_input_last_link; }

void user_input_clear() {
    const uint8_t previous = shared_level_mask();
    user_input_i = 0;
    user_input_used = 0;
    uart_tail = uart_head;
    settle_available();
    level_unmask(previous);
    if (user_input_taken != nullptr) user_input_taken();
}

void user_input_raw_take(user_input_link_t link) {
    // The USART1 interrupt reads the two flags: it is masked too.
    const uint8_t previous = links_level_mask();
    raw_head = 0;
    raw_tail = 0;
    raw_link = link;
    raw_taken = true;
    level_unmask(previous);
    if (user_input_taken != nullptr) user_input_taken();
}

void user_input_raw_release() {
    const uint8_t previous = links_level_mask();
    raw_taken = false;
    raw_tail = raw_head;
    level_unmask(previous);
    if (user_input_taken != nullptr) user_input_taken();
}

bool user_input_raw_available() { return raw_used() != 0; }

int user_input_raw_get() {
    const uint16_t tail = raw_tail;
    if (raw_head == tail) return -1;
    const uint8_t c = raw_buffer[tail % kRawSize];
    // Only now may the producer use the slot again.
    raw_tail = static_cast<uint16_t>(tail + 1);
    if (user_input_taken != nullptr) user_input_taken();
    return c;
}

char user_input_get() {
    while (true) {
        // USART1's characters first: that link cannot be held back, USB's
        // can (its endpoint refuses packets while the queue is short of
        // room). Each link's characters stay in their order.
        uint32_t tail = 0;
        const int oldest = uart_oldest(tail);
        if (oldest >= 0) {
            uart_tail = tail + 1;
            user_input_last_link = USER_INPUT_LINK_UART;
            settle_available();
            if (user_input_taken != nullptr) user_input_taken();
            return static_cast<char>(oldest);
        }
        // A USB store into a full queue overwrites the oldest slot: the
        // read and the update run with its level masked.
        const uint8_t previous = shared_level_mask();
        if (user_input_used != 0) {
            const char c = user_input_buffer[user_input_i];
            user_input_last_link = user_input_links[user_input_i];
            user_input_i = static_cast<uint8_t>((user_input_i + 1) % kInputSize);
            user_input_used = static_cast<uint8_t>(user_input_used - 1);
            settle_available();
            level_unmask(previous);
            if (user_input_taken != nullptr) user_input_taken();
            return c;
        }
        level_unmask(previous);
        // Tested masked, so that no wake-up is lost: a masked interrupt still
        // ends the wait and is taken once the mask is lifted.
        cm_disable_interrupts();
        if (!user_input_available) cm_wait_for_interrupt();
        cm_enable_interrupts();
    }
}

void user_input_on_taken(void (*taken)()) { user_input_taken = taken; }

namespace {

// Takes the first `c` out of USART1's ring: the characters before it move
// up by one slot, into slots the interrupt does not write.
bool take_from_uart(char c) {
    uint32_t tail = 0;
    if (uart_oldest(tail) < 0) return false;
    const uint32_t head = uart_head;
    for (uint32_t at = tail; at != head; ++at) {
        if (uart_buffer[at % kUartSize] != c) continue;
        for (uint32_t to = at; to != tail; --to) uart_buffer[to % kUartSize] = uart_buffer[(to - 1) % kUartSize];
        uart_tail = tail + 1;
        return true;
    }
    return false;
}

bool take_from_queue(char c) {
    bool found = false;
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
    if (found) user_input_used = static_cast<uint8_t>(user_input_used - 1);
    return found;
}

}  // namespace

bool user_input_take(char c) {
    bool found = take_from_uart(c);
    if (!found) {
        const uint8_t previous = shared_level_mask();
        found = take_from_queue(c);
        level_unmask(previous);
    }
    settle_available();
    if (found && user_input_taken != nullptr) user_input_taken();
    return found;
}

void led_off() { gpio_set_mode(GPIOA, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, GPIO8); }

uint8_t level_mask(uint8_t priority) {
    const uint8_t previous = cm_get_basepri();
    // Never loosens a mask already stricter than this one.
    if (previous == 0 || previous > priority) cm_set_basepri(priority);
    return previous;
}

void level_unmask(uint8_t previous) { cm_set_basepri(previous); }

void board_setup() {
    nvic_set_priority(NVIC_TIM2_IRQ, kIrqPriorityTimed);
    nvic_set_priority(NVIC_USART1_IRQ, kIrqPriorityUartConsole);
    constexpr uint8_t kShared[] = {NVIC_USB_LP_CAN_RX0_IRQ, NVIC_TIM1_UP_IRQ};
    for (uint8_t irq : kShared) nvic_set_priority(irq, kIrqPriorityShared);
    nvic_set_system_priority(NVIC_SYSTICK_EXCEPTION, kIrqPriorityShared);
    rcc_periph_clock_enable(RCC_GPIOA);
    gpio_set_mode(GPIOA, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, GPIO8);
    led_off();
    user_input_available = false;
    user_input_i = 0;
    user_input_used = 0;
    uart_head = 0;
    uart_tail = 0;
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
