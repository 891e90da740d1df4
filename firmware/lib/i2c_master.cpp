#include "lib/i2c_master.h"

#include "global.h"
#include "platform/cortex.h"
#include "platform/dwt.h"
#include "platform/gpio.h"
#include "platform/i2c.h"
#include "platform/mmio.h"
#include "platform/rcc.h"

namespace fw {

namespace {

using platform::mmio_read32;
using platform::mmio_write32;

constexpr uint32_t kBusFault = I2C_SR1_BERR | I2C_SR1_ARLO;
// The divider field is 12 bits: the slowest clock it gives (about 4.4 kHz
// at 36 MHz) serves every slower request.
constexpr uint32_t kCcrMax = I2C_CCR_CCR_MASK;
// Half period of the clock pulses that free a held SDA: standard-mode timing.
constexpr uint32_t kRecoveryHalfPeriodUs = 5;
constexpr unsigned kRecoveryPulses = 9;

// Only I2C1 and I2C2 exist; anything else is a programming error.
[[noreturn]] void unsupported() {
    while (true) cm_wait_for_interrupt();
}

// Inlined, as the other small helpers on a transfer's path below: on the
// board each call costs a branch and a return through the flash, and a scan
// goes through them between every two probes.
[[gnu::always_inline]] inline void check(uint32_t i2c) {
    if (i2c != I2C1 && i2c != I2C2) unsupported();
}

bool i2c1_remapped() { return (mmio_read32(AFIO_MAPR) & AFIO_MAPR_I2C1_REMAP) != 0; }

uint32_t GPIO_PORT_SCL(uint32_t i2c) {
    check(i2c);
    return GPIOB;
}
uint32_t GPIO_PORT_SDA(uint32_t i2c) {
    check(i2c);
    return GPIOB;
}
uint16_t GPIO_PIN_SCL(uint32_t i2c) {
    check(i2c);
    if (i2c == I2C2) return GPIO10;
    return i2c1_remapped() ? GPIO8 : GPIO6;
}
uint16_t GPIO_PIN_SDA(uint32_t i2c) {
    check(i2c);
    if (i2c == I2C2) return GPIO11;
    return i2c1_remapped() ? GPIO9 : GPIO7;
}
rcc_periph_clken RCC_GPIO_PORT_SCL(uint32_t i2c) {
    check(i2c);
    return RCC_GPIOB;
}
rcc_periph_clken RCC_GPIO_PORT_SDA(uint32_t i2c) {
    check(i2c);
    return RCC_GPIOB;
}
rcc_periph_clken RCC_I2C(uint32_t i2c) {
    check(i2c);
    return i2c == I2C1 ? RCC_I2C1 : RCC_I2C2;
}

// ---------------------------------------------------------------- waits

// Every wait ends on its condition, at once on a bus fault (BERR, ARLO),
// or after kI2cMasterWaitMs: a slave holding a line low must not freeze the
// adapter. An expired wait counts as a bus error.
enum class waited : uint8_t { done, fault, expired };

uint32_t wait_limit_cycles() { return dwt_cycles_in_us(kI2cMasterWaitMs * 1000); }

// A wait on another register than SR1 looks at SR1's fault flags this
// often (0.1 ms: a few bits at the fastest clock).
uint32_t fault_check_cycles() { return dwt_cycles_in_us(100); }

// Until one of `flags` shows in SR1; `sr1` receives the last value read.
[[gnu::always_inline]] inline waited wait_sr1(uint32_t i2c, uint32_t flags, uint32_t& sr1) {
    sr1 = platform::poll_until_any(I2C_SR1(i2c), flags | kBusFault, wait_limit_cycles());
    if (sr1 & kBusFault) return waited::fault;
    if (sr1 & flags) return waited::done;
    return waited::expired;
}

// While `bits` of the register at `address` stay set.
waited wait_clear(uint32_t i2c, uint32_t address, uint32_t bits) {
    // Often over already (MSL once STOP has cleared): then nothing else to set up.
    if ((mmio_read32(address) & bits) == 0 && (mmio_read32(I2C_SR1(i2c)) & kBusFault) == 0) return waited::done;
    const uint32_t start = dwt_cycle_count();
    const uint32_t limit = wait_limit_cycles();
    while (true) {
        if (mmio_read32(I2C_SR1(i2c)) & kBusFault) return waited::fault;
        const uint32_t elapsed = dwt_cycle_count() - start;
        if (elapsed >= limit) return waited::expired;
        const uint32_t slice = limit - elapsed < fault_check_cycles() ? limit - elapsed : fault_check_cycles();
        if ((platform::poll_until_equal(address, bits, 0, slice) & bits) == 0) return waited::done;
    }
}

[[gnu::always_inline]] inline void clear_af(uint32_t i2c) {
    // The error flags clear by writing 0; writing 1 leaves the others.
    mmio_write32(I2C_SR1(i2c), mmio_read32(I2C_SR1(i2c)) & ~I2C_SR1_AF);
}

// Sends one address byte and waits for `flags` or an acknowledge failure.
i2c_master_rc send_address(uint32_t i2c, uint8_t byte, uint32_t flags) {
    mmio_write32(I2C_DR(i2c), byte);
    uint32_t sr1 = 0;
    if (wait_sr1(i2c, flags | I2C_SR1_AF, sr1) != waited::done) return I2C_MASTER_RC_BUS_ERROR;
    if (sr1 & I2C_SR1_AF) return I2C_MASTER_RC_NAK;
    return I2C_MASTER_RC_NONE;
}

// ---------------------------------------------------------------- pins

void pins_alternate(uint32_t i2c) {
    gpio_set_mode(GPIO_PORT_SCL(i2c), GPIO_MODE_OUTPUT_10_MHZ, GPIO_CNF_OUTPUT_ALTFN_OPENDRAIN, GPIO_PIN_SCL(i2c));
    gpio_set_mode(GPIO_PORT_SDA(i2c), GPIO_MODE_OUTPUT_10_MHZ, GPIO_CNF_OUTPUT_ALTFN_OPENDRAIN, GPIO_PIN_SDA(i2c));
}

// A line driven directly: general-purpose open-drain.
struct line_t {
    uint32_t port;
    uint16_t pin;
};

bool line_reads(const line_t& line, bool high) {
    const uint32_t idr =
        platform::poll_until_equal(GPIO_IDR(line.port), line.pin, high ? line.pin : 0, wait_limit_cycles());
    return ((idr & line.pin) != 0) == high;
}

bool drive_line(const line_t& line, bool high) {
    if (high) gpio_set(line.port, line.pin);
    else gpio_clear(line.port, line.pin);
    return line_reads(line, high);
}

// A slave stopped in the middle of sending a byte holds SDA low while it
// waits for clocks: give it up to nine, until SDA is free.
bool clock_sda_free(const line_t& scl, const line_t& sda) {
    for (unsigned pulse = 0; pulse < kRecoveryPulses; ++pulse) {
        if (!drive_line(scl, false)) return false;
        sleep_us(kRecoveryHalfPeriodUs);
        if (!drive_line(scl, true)) return false;
        sleep_us(kRecoveryHalfPeriodUs);
        if (gpio_get(sda.port, sda.pin) != 0) return true;
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------- management

void i2c_master_setup(uint32_t i2c, uint16_t frequency) {
    rcc_periph_clock_enable(RCC_GPIO_PORT_SCL(i2c));
    gpio_set(GPIO_PORT_SCL(i2c), GPIO_PIN_SCL(i2c));
    gpio_set_mode(GPIO_PORT_SCL(i2c), GPIO_MODE_OUTPUT_10_MHZ, GPIO_CNF_OUTPUT_ALTFN_OPENDRAIN, GPIO_PIN_SCL(i2c));
    rcc_periph_clock_enable(RCC_GPIO_PORT_SDA(i2c));
    gpio_set(GPIO_PORT_SDA(i2c), GPIO_PIN_SDA(i2c));
    gpio_set_mode(GPIO_PORT_SDA(i2c), GPIO_MODE_OUTPUT_10_MHZ, GPIO_CNF_OUTPUT_ALTFN_OPENDRAIN, GPIO_PIN_SDA(i2c));
    rcc_periph_clock_enable(RCC_AFIO);
    rcc_periph_clock_enable(RCC_I2C(i2c));

    i2c_reset(i2c);
    i2c_peripheral_disable(i2c);
    platform::mmio_set_bits32(I2C_CR1(i2c), I2C_CR1_SWRST);
    platform::mmio_clear_bits32(I2C_CR1(i2c), I2C_CR1_SWRST);

    if (frequency == 0) frequency = 1;
    if (frequency >= 400) frequency = 400;
    const uint32_t apb1_mhz = rcc_apb1_frequency / 1000000;
    i2c_set_clock_frequency(i2c, static_cast<uint8_t>(apb1_mhz));
    const bool standard = frequency <= 100;
    if (standard) i2c_set_standard_mode(i2c);
    else i2c_set_fast_mode(i2c);
    // The same divider in both modes (the fast-mode duty cycle stays at
    // low = 2 x high, so the fast clock is two thirds of the request).
    uint32_t ccr = static_cast<uint16_t>(rcc_apb1_frequency / (2000u * frequency));
    if (ccr > kCcrMax) ccr = kCcrMax;
    i2c_set_ccr(i2c, static_cast<uint16_t>(ccr));
    const uint32_t period_ns = apb1_mhz != 0 ? 1000 / apb1_mhz : 1;
    const uint32_t rise_ns = standard ? 1000 : 300;
    i2c_set_trise(i2c, static_cast<uint16_t>(rise_ns / (period_ns != 0 ? period_ns : 1) + 1));
    i2c_peripheral_enable(i2c);
}

void i2c_master_release(uint32_t i2c) {
    i2c_reset(i2c);
    i2c_peripheral_disable(i2c);
    rcc_periph_clock_disable(RCC_I2C(i2c));
    gpio_set_mode(GPIO_PORT_SCL(i2c), GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, GPIO_PIN_SCL(i2c));
    gpio_set_mode(GPIO_PORT_SDA(i2c), GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, GPIO_PIN_SDA(i2c));
}

bool i2c_master_check_signals(uint32_t i2c) {
    // Both lines are on one port; its state is put back exactly.
    const uint32_t port = GPIO_PORT_SCL(i2c);
    const uint32_t crl = mmio_read32(GPIO_CRL(port));
    const uint32_t crh = mmio_read32(GPIO_CRH(port));
    const uint32_t odr = mmio_read32(GPIO_ODR(port));

    // Inputs with the internal pull-downs: only an outside pull-up reads high.
    gpio_set_mode(GPIO_PORT_SDA(i2c), GPIO_MODE_INPUT, GPIO_CNF_INPUT_PULL_UPDOWN, GPIO_PIN_SDA(i2c));
    gpio_set_mode(GPIO_PORT_SCL(i2c), GPIO_MODE_INPUT, GPIO_CNF_INPUT_PULL_UPDOWN, GPIO_PIN_SCL(i2c));
    gpio_clear(GPIO_PORT_SCL(i2c), GPIO_PIN_SCL(i2c));
    gpio_clear(GPIO_PORT_SDA(i2c), GPIO_PIN_SDA(i2c));
    bool pulled_up = gpio_get(GPIO_PORT_SCL(i2c), GPIO_PIN_SCL(i2c)) != 0;
    if (pulled_up) pulled_up = gpio_get(GPIO_PORT_SDA(i2c), GPIO_PIN_SDA(i2c)) != 0;

    mmio_write32(GPIO_CRL(port), crl);
    mmio_write32(GPIO_CRH(port), crh);
    mmio_write32(GPIO_ODR(port), odr);
    return pulled_up;
}

void i2c_master_reset(uint32_t i2c) {
    i2c_peripheral_disable(i2c);
    const line_t scl{GPIO_PORT_SCL(i2c), GPIO_PIN_SCL(i2c)};
    const line_t sda{GPIO_PORT_SDA(i2c), GPIO_PIN_SDA(i2c)};
    // Released before the pins become outputs, so that neither glitches low.
    gpio_set(scl.port, scl.pin);
    gpio_set_mode(scl.port, GPIO_MODE_OUTPUT_10_MHZ, GPIO_CNF_OUTPUT_OPENDRAIN, scl.pin);
    bool free = line_reads(scl, true);
    if (free) {
        gpio_set(sda.port, sda.pin);
        gpio_set_mode(sda.port, GPIO_MODE_OUTPUT_10_MHZ, GPIO_CNF_OUTPUT_OPENDRAIN, sda.pin);
        free = line_reads(sda, true) || clock_sda_free(scl, sda);
    }
    // A start condition, one clock pulse and a stop condition, each edge as
    // fast as the line follows. With SCL held low by someone else nothing
    // can be done from here.
    if (free) free = drive_line(sda, false);
    if (free) free = drive_line(scl, false);
    if (free) free = drive_line(scl, true);
    if (free) drive_line(sda, true);

    pins_alternate(i2c);
    platform::mmio_set_bits32(I2C_CR1(i2c), I2C_CR1_SWRST);
    platform::mmio_clear_bits32(I2C_CR1(i2c), I2C_CR1_SWRST);
    i2c_peripheral_enable(i2c);
}

// ---------------------------------------------------------------- bus primitives

namespace {

// A slave selected for reading holds the bus at EV6 (ADDR set, SCL low)
// until the read that follows configures the acknowledge and clears ADDR:
// only then does the peripheral start clocking bytes in. (The 10-bit
// selection's write phase ends in ADDR too, but it always continues at
// once with the repeated start.)
[[gnu::always_inline]] inline bool address_pending(uint32_t i2c) { return (mmio_read32(I2C_SR1(i2c)) & I2C_SR1_ADDR) != 0; }

// Reading SR2 after SR1 ends EV6; returns SR2.
uint32_t clear_addr(uint32_t i2c) {
    (void)mmio_read32(I2C_SR1(i2c));
    return mmio_read32(I2C_SR2(i2c));
}

i2c_master_rc read_byte(uint32_t i2c, uint8_t& byte, size_t remaining, bool first, i2c_master_read_end_t end);

// A slave that acknowledged its address for reading already drives the
// first bit of its byte: the bus allows no stop or start before the master
// has taken that byte and refused it. Receives it and throws it away.
i2c_master_rc end_unread_selection(uint32_t i2c, i2c_master_read_end_t end) {
    uint8_t ignored = 0;
    return read_byte(i2c, ignored, 0, true, end);
}

}  // namespace

namespace {

// BUSY is set whenever a line is seen low and cleared only by a stop
// condition. Lines that were low when the peripheral was set up (pull-ups
// not yet powered) and then rose together leave it set with the bus idle,
// and no start would ever be generated. Not master, both lines high: the
// flag is stale, and a software reset clears it; the clock settings are
// put back.
void clear_stale_busy(uint32_t i2c) {
    const uint32_t sr2 = mmio_read32(I2C_SR2(i2c));
    if ((sr2 & I2C_SR2_BUSY) == 0 || (sr2 & I2C_SR2_MSL) != 0) return;
    if (gpio_get(GPIO_PORT_SCL(i2c), GPIO_PIN_SCL(i2c)) == 0 || gpio_get(GPIO_PORT_SDA(i2c), GPIO_PIN_SDA(i2c)) == 0)
        return;
    const uint32_t cr2 = mmio_read32(I2C_CR2(i2c));
    const uint32_t ccr = mmio_read32(I2C_CCR(i2c));
    const uint32_t trise = mmio_read32(I2C_TRISE(i2c));
    platform::mmio_set_bits32(I2C_CR1(i2c), I2C_CR1_SWRST);
    platform::mmio_clear_bits32(I2C_CR1(i2c), I2C_CR1_SWRST);
    mmio_write32(I2C_CR2(i2c), cr2);
    mmio_write32(I2C_CCR(i2c), ccr);
    mmio_write32(I2C_TRISE(i2c), trise);
    i2c_peripheral_enable(i2c);
}

// The start condition itself. The 10-bit read selection comes here with
// ADDR of its write phase still set (the slave receives, SDA is free): the
// reading of SR2 below clears it.
i2c_master_rc start_condition(uint32_t i2c) {
    if (mmio_read32(I2C_CR1(i2c)) & (I2C_CR1_START | I2C_CR1_STOP)) return I2C_MASTER_RC_START_STOP_IN_PROGESS;
    clear_stale_busy(i2c);
    i2c_send_start(i2c);
    // The hardware clears START as it sets SB, once the start is on the bus.
    uint32_t sr1 = 0;
    if (wait_sr1(i2c, I2C_SR1_SB, sr1) != waited::done) return I2C_MASTER_RC_BUS_ERROR;
    if ((mmio_read32(I2C_SR2(i2c)) & I2C_SR2_MSL) == 0) return I2C_MASTER_RC_NOT_MASTER;
    return I2C_MASTER_RC_NONE;
}

}  // namespace

i2c_master_rc i2c_master_start(uint32_t i2c) {
    check(i2c);
    if (mmio_read32(I2C_CR1(i2c)) & (I2C_CR1_START | I2C_CR1_STOP)) return I2C_MASTER_RC_START_STOP_IN_PROGESS;
    if (address_pending(i2c)) {
        const i2c_master_rc rc = end_unread_selection(i2c, I2C_MASTER_READ_RESTART);
        if (rc != I2C_MASTER_RC_NONE) return rc;
        return (mmio_read32(I2C_SR2(i2c)) & I2C_SR2_MSL) ? I2C_MASTER_RC_NONE : I2C_MASTER_RC_NOT_MASTER;
    }
    return start_condition(i2c);
}

i2c_master_rc i2c_master_select_slave(uint32_t i2c, uint16_t slave, bool address_10bit, bool write) {
    check(i2c);
    if ((mmio_read32(I2C_SR1(i2c)) & I2C_SR1_SB) == 0) {
        const i2c_master_rc rc = i2c_master_start(i2c);
        if (rc != I2C_MASTER_RC_NONE) return rc;
    }
    if ((mmio_read32(I2C_SR2(i2c)) & I2C_SR2_MSL) == 0) return I2C_MASTER_RC_NOT_MASTER;
    clear_af(i2c);
    // The receiver sequences start from ACK set during the address phase:
    // with POS, the ACK bit as it stood when ADDR came answers byte 1.
    if (!write) i2c_enable_ack(i2c);
    i2c_master_rc rc;
    if (!address_10bit) {
        // The reading of SR1 just done and this write of DR clear SB.
        i2c_send_7bit_address(i2c, static_cast<uint8_t>(slave), write ? I2C_WRITE : I2C_READ);
        uint32_t sr1 = 0;
        if (wait_sr1(i2c, I2C_SR1_ADDR | I2C_SR1_AF, sr1) != waited::done) return I2C_MASTER_RC_BUS_ERROR;
        if (sr1 & I2C_SR1_AF) return I2C_MASTER_RC_NAK;
    } else {
        const uint8_t header = static_cast<uint8_t>(0xF0 | ((slave >> 7) & 0x06));
        rc = send_address(i2c, header, I2C_SR1_ADD10);
        if (rc != I2C_MASTER_RC_NONE) return rc;
        clear_af(i2c);
        rc = send_address(i2c, static_cast<uint8_t>(slave & 0xFF), I2C_SR1_ADDR);
        if (rc != I2C_MASTER_RC_NONE) return rc;
        if (!write) {
            rc = start_condition(i2c);
            if (rc != I2C_MASTER_RC_NONE) return rc;
            clear_af(i2c);
            rc = send_address(i2c, static_cast<uint8_t>(header | 0x01), I2C_SR1_ADDR);
            if (rc != I2C_MASTER_RC_NONE) return rc;
        }
    }
    // For reading, EV6 is left to the read (or the stop or start) that
    // follows: the direction is the one just sent.
    if (!write) return I2C_MASTER_RC_NONE;
    // Reading SR2 after SR1 ends the address phase (ADDR clears).
    if ((mmio_read32(I2C_SR2(i2c)) & I2C_SR2_TRA) == 0) return I2C_MASTER_RC_NOT_TRANSMIT;
    return I2C_MASTER_RC_NONE;
}

namespace {

// The peripheral receives one byte ahead of the software and decides each
// acknowledge on its own clock, so the last bytes are ended while SCL is
// held (RM0008's receiver sequences, BTF method): `remaining` is the number
// of bytes of the run after this one.
i2c_master_rc read_byte(uint32_t i2c, uint8_t& byte, size_t remaining, bool first, i2c_master_read_end_t end) {
    const auto request_end = [&] {
        if (end == I2C_MASTER_READ_RESTART) i2c_send_start(i2c);
        else i2c_send_stop(i2c);
    };
    uint32_t sr1 = 0;
    if (first) {
        // EV6: the acknowledge is set up before ADDR is cleared.
        if (remaining == 0) {
            // One byte: refused, and the stop or start asked for before its
            // acknowledge clock (EV6_3); nothing may come between.
            i2c_disable_ack(i2c);
            cm_disable_interrupts();
            const uint32_t sr2 = clear_addr(i2c);
            if ((sr2 & I2C_SR2_TRA) == 0) request_end();
            cm_enable_interrupts();
            if (sr2 & I2C_SR2_TRA) return I2C_MASTER_RC_NOT_RECEIVE;
        } else {
            if (remaining == 1) {
                // Two bytes: POS makes the cleared ACK answer the second one.
                i2c_disable_ack(i2c);
                i2c_nack_next(i2c);
            } else {
                i2c_enable_ack(i2c);
            }
            if (clear_addr(i2c) & I2C_SR2_TRA) return I2C_MASTER_RC_NOT_RECEIVE;
        }
    }
    if (remaining == 2) {
        // Byte N-2 in DR, N-1 in the shift register, SCL held.
        if (wait_sr1(i2c, I2C_SR1_BTF, sr1) != waited::done) return I2C_MASTER_RC_BUS_ERROR;
        i2c_disable_ack(i2c);
        byte = i2c_get_data(i2c);
    } else if (remaining == 1) {
        // Byte N-1 in DR, N in the shift register (for two bytes: both in,
        // the second refused). Byte N-1 must be read before the stop is on
        // the bus, or the chip shifts byte N one bit further (the errata
        // sheet's "wrong data read into data register"): nothing may come
        // between the request and that read.
        if (wait_sr1(i2c, I2C_SR1_BTF, sr1) != waited::done) return I2C_MASTER_RC_BUS_ERROR;
        cm_disable_interrupts();
        request_end();
        byte = i2c_get_data(i2c);
        cm_enable_interrupts();
    } else {
        if (wait_sr1(i2c, I2C_SR1_RxNE, sr1) != waited::done) return I2C_MASTER_RC_BUS_ERROR;
        byte = i2c_get_data(i2c);
    }
    if (remaining != 0) return I2C_MASTER_RC_NONE;
    // The run is over once its stop or start is on the bus; only then may
    // CR1 be written again.
    if (end == I2C_MASTER_READ_RESTART) {
        if (wait_clear(i2c, I2C_CR1(i2c), I2C_CR1_START) != waited::done) return I2C_MASTER_RC_BUS_ERROR;
        if (wait_sr1(i2c, I2C_SR1_SB, sr1) != waited::done) return I2C_MASTER_RC_BUS_ERROR;
    } else {
        if (wait_clear(i2c, I2C_CR1(i2c), I2C_CR1_STOP) != waited::done) return I2C_MASTER_RC_BUS_ERROR;
        if (wait_clear(i2c, I2C_SR2(i2c), I2C_SR2_MSL) != waited::done) return I2C_MASTER_RC_BUS_ERROR;
    }
    i2c_nack_current(i2c);
    return I2C_MASTER_RC_NONE;
}

}  // namespace

i2c_master_rc i2c_master_read(uint32_t i2c, uint8_t* data, size_t data_size, i2c_master_read_end_t end,
                              size_t later) {
    check(i2c);
    if (data == nullptr || data_size == 0) return I2C_MASTER_RC_NONE;
    const uint32_t sr1 = mmio_read32(I2C_SR1(i2c));
    const bool first = (sr1 & I2C_SR1_ADDR) != 0;
    // The last bytes of a run are already in when its stop has been asked
    // for, and the stop may be over by the time they are read.
    if (!first && (sr1 & I2C_SR1_RxNE) == 0) {
        // Reading SR2 now ends no address phase: ADDR is clear.
        const uint32_t sr2 = mmio_read32(I2C_SR2(i2c));
        if ((sr2 & I2C_SR2_MSL) == 0) return I2C_MASTER_RC_NOT_MASTER;
        // A transmitter, or a start with no slave selected after it.
        if ((sr2 & I2C_SR2_TRA) || (sr1 & I2C_SR1_SB)) return I2C_MASTER_RC_NOT_RECEIVE;
        if (sr1 & I2C_SR1_AF) return I2C_MASTER_RC_NOT_READY;
    }
    for (size_t i = 0; i < data_size; ++i) {
        const i2c_master_rc rc = read_byte(i2c, data[i], data_size - 1 - i + later, first && i == 0, end);
        if (rc != I2C_MASTER_RC_NONE) return rc;
    }
    return I2C_MASTER_RC_NONE;
}

i2c_master_rc i2c_master_write(uint32_t i2c, const uint8_t* data, size_t data_size) {
    check(i2c);
    if (data == nullptr || data_size == 0) return I2C_MASTER_RC_NONE;
    // A slave selected for reading stays held: reading SR2 now would clear
    // ADDR and start the reception.
    if (address_pending(i2c)) return I2C_MASTER_RC_NOT_TRANSMIT;
    const uint32_t sr2 = mmio_read32(I2C_SR2(i2c));
    if ((sr2 & I2C_SR2_MSL) == 0) return I2C_MASTER_RC_NOT_MASTER;
    if ((sr2 & I2C_SR2_TRA) == 0) return I2C_MASTER_RC_NOT_TRANSMIT;
    if (mmio_read32(I2C_SR1(i2c)) & I2C_SR1_AF) return I2C_MASTER_RC_NOT_READY;
    for (size_t i = 0; i < data_size; ++i) {
        clear_af(i2c);
        i2c_send_data(i2c, data[i]);
        uint32_t sr1 = 0;
        if (wait_sr1(i2c, I2C_SR1_TxE | I2C_SR1_AF, sr1) != waited::done) return I2C_MASTER_RC_BUS_ERROR;
        if (sr1 & I2C_SR1_AF) return I2C_MASTER_RC_NAK;
    }
    // The last byte counts as written once the slave has acknowledged it
    // (BTF), not when it entered the shift register: a refusal is reported
    // by the write that sent the byte.
    uint32_t sr1 = 0;
    if (wait_sr1(i2c, I2C_SR1_BTF | I2C_SR1_AF, sr1) != waited::done) return I2C_MASTER_RC_BUS_ERROR;
    if (sr1 & I2C_SR1_AF) return I2C_MASTER_RC_NAK;
    return I2C_MASTER_RC_NONE;
}

i2c_master_rc i2c_master_stop(uint32_t i2c) {
    check(i2c);
    const bool pending = address_pending(i2c);
    if (!pending && (mmio_read32(I2C_SR2(i2c)) & I2C_SR2_BUSY) == 0) return I2C_MASTER_RC_NONE;
    if (mmio_read32(I2C_CR1(i2c)) & (I2C_CR1_START | I2C_CR1_STOP)) return I2C_MASTER_RC_START_STOP_IN_PROGESS;
    if (pending) return end_unread_selection(i2c, I2C_MASTER_READ_STOP);
    i2c_send_stop(i2c);
    if (wait_clear(i2c, I2C_CR1(i2c), I2C_CR1_STOP) != waited::done) return I2C_MASTER_RC_BUS_ERROR;
    if (wait_clear(i2c, I2C_SR2(i2c), I2C_SR2_MSL) != waited::done) return I2C_MASTER_RC_BUS_ERROR;
    return I2C_MASTER_RC_NONE;
}

i2c_master_rc i2c_master_slave_write(uint32_t i2c, uint16_t slave, bool address_10bit, const uint8_t* data,
                                     size_t data_size) {
    i2c_master_rc rc = i2c_master_start(i2c);
    if (rc != I2C_MASTER_RC_NONE) return rc;
    rc = i2c_master_select_slave(i2c, slave, address_10bit, true);
    if (rc == I2C_MASTER_RC_NONE && data != nullptr && data_size > 0) rc = i2c_master_write(i2c, data, data_size);
    (void)i2c_master_stop(i2c);
    return rc;
}

}  // namespace fw
