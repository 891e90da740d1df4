// 1-Wire master: TIM2 counts every period from 0 without prescaler, its four
// compare channels hold the fixed event times of the slots and the
// presence window, and tim2_isr makes each edge. The caller makes the first
// edge of an operation itself, starts the counter and sleeps.
#include "lib/onewire_master.h"

#include "platform/cortex.h"
#include "platform/gpio.h"
#include "platform/mmio.h"
#include "platform/nvic.h"
#include "platform/rcc.h"
#include "platform/timer.h"

namespace fw {

namespace {

enum : uint8_t {
    ONEWIRE_STATE_IDLE = 0,
    ONEWIRE_STATE_DONE = 1,
    ONEWIRE_STATE_ERROR = 2,
    ONEWIRE_STATE_MASTER_RESET = 3,
    ONEWIRE_STATE_SLAVE_PRESENCE = 4,
    ONEWIRE_STATE_MASTER_WRITE = 5,
    ONEWIRE_STATE_MASTER_READ = 6,
    ONEWIRE_MAX = 7,
};

constexpr uint32_t kPort = GPIOC;
constexpr uint16_t kPin = GPIO9;

// Event times in microseconds from the start of a period.
// Channel 1 ends the read slot's low pulse. The bus wants at least 1 us of
// low; the pull-down comes from a longer handler path than the release, so
// 1 us on the timer came out a little shorter on the line.
constexpr uint32_t kReadLowUs = 2;
constexpr uint32_t kWriteOneSampleUs = 7;  // channel 2: release for a 1, sample point of a read
constexpr uint32_t kSlotReleaseUs = 62;    // channel 3: end of a 0 bit
constexpr uint32_t kPresenceSampleUs = 60;  // channel 4
constexpr uint32_t kResetUs = 490;          // reset pulse, and the presence window
// After channel 3, up to the end of a slot: a written 0's release must
// come before the recovery gets shorter than its minimum, and the handler
// needs more than 1 us to make it (entry, wait states, the path to the pin).
constexpr uint32_t kRecoveryUs = 4;
// A slave samples a write slot from 15 us after its falling edge on, and
// holds its answer in a read slot for at least 15 us; a presence pulse
// starts at most 60 us after the release and lasts at least 60 us.
constexpr uint32_t kSlaveWindowUs = 15;
constexpr uint32_t kPresenceLatestSampleUs = 60 + 15;
// The shortest low pulse that starts a slot, that of a written 0, and the
// shortest recovery between two slots.
constexpr uint32_t kLowMinimumUs = 1;
constexpr uint32_t kZeroLowMinimumUs = 60;
constexpr uint32_t kRecoveryMinimumUs = 1;

constexpr uint32_t kCompareFlags[4] = {TIM_SR_CC1IF, TIM_SR_CC2IF, TIM_SR_CC3IF, TIM_SR_CC4IF};
constexpr uint32_t kSlotInterrupts = TIM_DIER_CC1IE | TIM_DIER_CC2IE | TIM_DIER_CC3IE;

volatile uint8_t onewire_master_state = ONEWIRE_STATE_IDLE;
volatile bool slave_presence = false;
uint8_t* volatile buffer = nullptr;
volatile uint32_t buffer_size = 0;
volatile uint32_t buffer_bit = 0;
volatile uint32_t stray_interrupts = 0;

// Counter values by which each edge must have been made (worked out once at
// set-up, so that the handler only compares). An edge made later belongs to
// no slot the standard allows: the operation ends in error instead.
struct Deadlines {
    uint32_t low_minimum;   // from a slot's pull to its release, at least
    uint32_t read_release;  // channel 1's release, before the sample point
    uint32_t slave_window;  // a read's sample, a written 1's release
    uint32_t presence;      // the presence sample
    uint32_t zero_low;      // from a slot's pull to a written 0's release, at least
    uint32_t recovery;      // from a slot's release to the next slot's pull, at least
    uint32_t period;        // counter ticks in one slot
};
Deadlines deadlines{};
// The counter when the running slot's line was pulled low.
volatile uint32_t pulled_at = 0;
// The counter just after the running slot's line was released (its period).
volatile uint32_t released_at = 0;

// Last conflict at which the previous search step chose 0 (64: none, a new
// search), and the ROM code that step followed, kept even when its CRC
// failed and the caller was given 0, so the next step resumes the right
// branch of the tree.
uint8_t conflict_last = 64;
uint64_t search_path = 0;
onewire_search_outcome_t search_outcome = ONEWIRE_SEARCH_NO_ANSWER;

uint32_t ticks(uint32_t us) { return us * (rcc_ahb_frequency / 1000000u); }

inline void line_release() { gpio_set(kPort, kPin); }
inline void line_low() { gpio_clear(kPort, kPin); }
inline bool line_high() { return gpio_get(kPort, kPin) != 0; }

// Starts one operation and sleeps until the handler ends it. Interrupts
// are masked between the look at the state and the sleep, so that an end
// reported in between still wakes the core.
bool run_operation(uint32_t period, uint8_t state, uint32_t compare_interrupts) {
    timer_disable_counter(TIM2);
    timer_set_counter(TIM2, 0);
    timer_set_period(TIM2, period);
    onewire_master_state = state;
    uint32_t flags = 0;
    for (unsigned channel = 0; channel < 4; ++channel)
        if (compare_interrupts & (TIM_DIER_CC1IE << channel)) flags |= kCompareFlags[channel];
    if (flags != 0) timer_clear_flag(TIM2, flags);
    if (compare_interrupts != 0) timer_enable_irq(TIM2, compare_interrupts);
    gpio_set_mode(kPort, GPIO_MODE_OUTPUT_50_MHZ, GPIO_CNF_OUTPUT_OPENDRAIN, kPin);
    pulled_at = 0;
    released_at = 0;
    // Nothing may come between the first edge and the start of the count
    // that times it.
    cm_disable_interrupts();
    line_low();
    timer_enable_counter(TIM2);
    while (onewire_master_state != ONEWIRE_STATE_DONE && onewire_master_state != ONEWIRE_STATE_ERROR) {
        cm_wait_for_interrupt();
        cm_enable_interrupts();
        cm_disable_interrupts();
    }
    cm_enable_interrupts();
    return onewire_master_state != ONEWIRE_STATE_ERROR;
}

uint32_t slot_period() { return ticks(kSlotReleaseUs) - 1 + ticks(kRecoveryUs); }

bool onewire_master_write() {
    buffer_bit = 0;
    return run_operation(slot_period(), ONEWIRE_STATE_MASTER_WRITE, TIM_DIER_CC2IE | TIM_DIER_CC3IE);
}

bool onewire_master_read() {
    if (buffer_size == 0) return false;
    buffer_bit = 0;
    return run_operation(slot_period(), ONEWIRE_STATE_MASTER_READ, kSlotInterrupts);
}

void stop(uint32_t interrupts) {
    timer_disable_counter(TIM2);
    timer_disable_irq(TIM2, interrupts);
}

// A sample or write point after the last bit: the operation went wrong.
bool past_the_end() {
    if (buffer_bit < buffer_size) return false;
    timer_disable_irq(TIM2, TIM_DIER_CC2IE);
    onewire_master_state = ONEWIRE_STATE_ERROR;
    return true;
}

// Ends the operation in error, the line released: an edge came too late
// for its slot, a slot's edge was never made, or the line did not follow.
void missed() {
    stop(kSlotInterrupts | TIM_DIER_CC4IE);
    line_release();
    onewire_master_state = ONEWIRE_STATE_ERROR;
}

uint32_t counter() { return platform::mmio_read32(TIM_CNT(TIM2)); }

// The edge just made came after `deadline`, or the period already ended.
bool late(uint32_t deadline) {
    return counter() >= deadline || (platform::mmio_read32(TIM_SR(TIM2)) & TIM_SR_UIF) != 0;
}

// A release just made ended the slot's low pulse too soon or too late.
bool release_off_time(uint32_t deadline) {
    const uint32_t now = counter();
    return now - pulled_at < deadlines.low_minimum || now >= deadline ||
           (platform::mmio_read32(TIM_SR(TIM2)) & TIM_SR_UIF) != 0;
}

// Channel 3 ends every slot's low; for a written 0 this is the edge that
// counts, at least 60 us after the pull and a recovery before the next.
// The recovery is judged at the next pull (on_update): the handlers' own
// latency falls on both edges alike.
void on_compare_3() {
    line_release();
    const uint32_t released = counter();
    if (onewire_master_state != ONEWIRE_STATE_MASTER_WRITE || buffer_bit == 0) return;
    const uint32_t bit = buffer_bit - 1;
    if ((buffer[bit / 8] >> (bit % 8)) & 1u) {
        // A 1, released at channel 2: the line is back high by the end of
        // the slaves' sampling window, or it is dead (no pull-up, not
        // powered, shorted) and the 1 never reached them.
        if (!line_high()) missed();
        return;
    }
    released_at = released;
    if (released - pulled_at < deadlines.zero_low || (platform::mmio_read32(TIM_SR(TIM2)) & TIM_SR_UIF) != 0)
        missed();
}

// `flags`: the status as the handler found it. A compare event of the
// period just ended still waiting means that slot lost an edge.
void on_update(uint32_t flags) {
    switch (onewire_master_state) {
        case ONEWIRE_STATE_MASTER_RESET:
            timer_clear_flag(TIM2, TIM_SR_CC4IF);
            timer_enable_irq(TIM2, TIM_DIER_CC4IE);
            line_release();
            onewire_master_state = ONEWIRE_STATE_SLAVE_PRESENCE;
            break;
        case ONEWIRE_STATE_SLAVE_PRESENCE:
            if (flags & TIM_SR_CC4IF) {
                missed();
                break;
            }
            // Every presence pulse is over by now: a line still low is
            // shorted or not pulled up, and its low was no answer.
            if (!line_high()) slave_presence = false;
            stop(TIM_DIER_CC4IE);
            onewire_master_state = ONEWIRE_STATE_DONE;
            break;
        case ONEWIRE_STATE_MASTER_WRITE:
        case ONEWIRE_STATE_MASTER_READ: {
            const bool read = onewire_master_state == ONEWIRE_STATE_MASTER_READ;
            const uint32_t edges = TIM_SR_CC2IF | TIM_SR_CC3IF | (read ? TIM_SR_CC1IF : 0);
            if (flags & edges) {
                missed();
            } else if (buffer_bit < buffer_size) {
                // Read before the pull, so the recovery found is never more
                // than the line had.
                if (deadlines.period - released_at + counter() < deadlines.recovery) {
                    missed();
                    break;
                }
                line_low();
                pulled_at = counter();
                released_at = 0;
            } else {
                stop(kSlotInterrupts);
                onewire_master_state = ONEWIRE_STATE_DONE;
            }
            break;
        }
        default:
            missed();
            break;
    }
}

void on_compare_2() {
    const uint8_t state = onewire_master_state;
    if (state != ONEWIRE_STATE_MASTER_WRITE && state != ONEWIRE_STATE_MASTER_READ) return;
    if (past_the_end()) return;
    const uint32_t bit = buffer_bit;
    uint8_t* const byte = &buffer[bit / 8];
    const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
    if (state == ONEWIRE_STATE_MASTER_WRITE) {
        if (*byte & mask) {
            line_release();  // a 0 keeps the line low until channel 3
            if (release_off_time(deadlines.slave_window)) return missed();
        }
    } else {
        const bool high = line_high();
        if (late(deadlines.slave_window)) return missed();
        *byte = static_cast<uint8_t>(high ? *byte | mask : *byte & ~mask);
    }
    buffer_bit = bit + 1;
}

}  // namespace

void onewire_master_setup() {
    rcc_periph_clock_enable(RCC_GPIOC);
    line_release();
    gpio_set_mode(kPort, GPIO_MODE_OUTPUT_50_MHZ, GPIO_CNF_OUTPUT_OPENDRAIN, kPin);

    rcc_periph_clock_enable(RCC_TIM2);
    timer_reset(TIM2);
    timer_disable_counter(TIM2);
    timer_set_mode(TIM2, TIM_CR1_CKD_CK_INT, TIM_CR1_CMS_EDGE, TIM_CR1_DIR_UP);
    timer_set_prescaler(TIM2, 0);
    const uint32_t times[4] = {kReadLowUs, kWriteOneSampleUs, kSlotReleaseUs, kPresenceSampleUs};
    for (unsigned channel = 0; channel < 4; ++channel) {
        timer_clear_flag(TIM2, kCompareFlags[channel]);
        timer_set_oc_value(TIM2, static_cast<tim_oc_id>(TIM_OC1 + channel), ticks(times[channel]) - 1);
    }
    deadlines.low_minimum = ticks(kLowMinimumUs);
    deadlines.read_release = ticks(kWriteOneSampleUs) - 1;
    deadlines.slave_window = ticks(kSlaveWindowUs);
    deadlines.presence = ticks(kPresenceLatestSampleUs);
    deadlines.zero_low = ticks(kZeroLowMinimumUs);
    deadlines.recovery = ticks(kRecoveryMinimumUs);
    deadlines.period = slot_period() + 1;
    timer_clear_flag(TIM2, TIM_SR_UIF);
    timer_update_on_overflow(TIM2);
    timer_enable_irq(TIM2, TIM_DIER_UIE);
    nvic_enable_irq(NVIC_TIM2_IRQ);

    slave_presence = false;
    onewire_master_state = ONEWIRE_STATE_IDLE;
}

void onewire_master_release() {
    timer_disable_counter(TIM2);
    timer_reset(TIM2);
    rcc_periph_clock_disable(RCC_TIM2);
    gpio_set_mode(kPort, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, kPin);
}

bool onewire_master_reset() {
    slave_presence = false;
    if (!run_operation(ticks(kResetUs) - 1, ONEWIRE_STATE_MASTER_RESET, 0)) return false;
    return slave_presence;
}

bool onewire_master_read_byte(uint8_t* data) {
    if (data == nullptr) return false;
    buffer = data;
    buffer_size = 8;
    return onewire_master_read();
}

bool onewire_master_write_byte(uint8_t data) {
    uint8_t byte = data;
    buffer = &byte;
    buffer_size = 8;
    return onewire_master_write();
}

bool onewire_master_rom_search(uint64_t* code, bool alarm) {
    if (!onewire_master_write_byte(alarm ? 0xEC : 0xF0)) {
        conflict_last = 64;
        search_outcome = ONEWIRE_SEARCH_NO_ANSWER;
        return false;
    }
    uint64_t rom = conflict_last >= 64 ? 0 : search_path;
    uint8_t conflict_current = 64;
    unsigned position = 0;
    for (; position < 64; ++position) {
        uint8_t answer = 0;
        buffer = &answer;
        buffer_size = 2;
        if (!onewire_master_read()) break;
        const bool bit = (answer & 1u) != 0;
        const bool complement = (answer & 2u) != 0;
        if (bit && complement) break;  // nobody answered
        bool direction = bit;
        if (!bit && !complement) {
            if (position == conflict_last) direction = true;
            else if (position < conflict_last) direction = ((rom >> position) & 1u) != 0;
            else direction = false;
            if (!direction) conflict_current = static_cast<uint8_t>(position);
        }
        const uint64_t mask = uint64_t{1} << position;
        rom = direction ? rom | mask : rom & ~mask;
        uint8_t out = direction ? 1 : 0;
        buffer = &out;
        buffer_size = 1;
        if (!onewire_master_write()) break;
    }
    search_path = rom;
    if (position == 64) {
        uint8_t bytes[8];
        for (unsigned i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(rom >> (8 * i));
        search_outcome = onewire_master_crc(bytes, 8) == 0 ? ONEWIRE_SEARCH_FOUND : ONEWIRE_SEARCH_CRC_ERROR;
    } else {
        search_outcome = position == 0 ? ONEWIRE_SEARCH_NO_ANSWER : ONEWIRE_SEARCH_ENDED_EARLY;
    }
    if (code != nullptr) *code = rom;
    conflict_last = conflict_current;
    return conflict_current < 64;
}

uint8_t onewire_master_crc(const uint8_t* data, uint32_t length) {
    uint8_t crc = 0;
    for (uint32_t i = 0; i < length; ++i) {
        crc = static_cast<uint8_t>(crc ^ data[i]);
        for (unsigned bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? static_cast<uint8_t>((crc >> 1) ^ 0x8C) : crc >> 1;
    }
    return crc;
}

uint32_t onewire_master_stray_interrupts() { return stray_interrupts; }

onewire_search_outcome_t onewire_master_search_outcome() { return search_outcome; }

}  // namespace fw

// One event per entry, the first flag set in this order: update, compare 1
// to 4. Flags are looked at whether or not their interrupt is enabled (the
// timer sets them in every period), so a stale one takes an entry of its
// own and the pending interrupt enters again. Each edge that matters is
// checked against its deadline; TIM2 preempts every other handler, so only
// a slow handler or a masked section can make it late.
extern "C" void tim2_isr() {
    using namespace fw;
    const uint32_t flags = platform::mmio_read32(TIM_SR(TIM2));
    if (flags & TIM_SR_UIF) {
        timer_clear_flag(TIM2, TIM_SR_UIF);
        on_update(flags);
    } else if (flags & TIM_SR_CC1IF) {
        timer_clear_flag(TIM2, TIM_SR_CC1IF);
        if (onewire_master_state == ONEWIRE_STATE_MASTER_READ) {
            line_release();
            if (release_off_time(deadlines.read_release)) missed();
        }
    } else if (flags & TIM_SR_CC2IF) {
        timer_clear_flag(TIM2, TIM_SR_CC2IF);
        on_compare_2();
    } else if (flags & TIM_SR_CC3IF) {
        timer_clear_flag(TIM2, TIM_SR_CC3IF);
        on_compare_3();
    } else if (flags & TIM_SR_CC4IF) {
        timer_clear_flag(TIM2, TIM_SR_CC4IF);
        const bool low = !line_high();
        if (onewire_master_state != ONEWIRE_STATE_SLAVE_PRESENCE) {
            slave_presence = low;
        } else if (late(deadlines.presence)) {
            missed();
        } else {
            slave_presence = low;
        }
    } else {
        stray_interrupts = stray_interrupts + 1;
    }
}
