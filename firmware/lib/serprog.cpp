#include "lib/serprog.h"

#include <array>
#include <cstddef>

#include "lib/uart.h"
#include "lib/usb_cdcacm.h"
#include "lib/wirrow_global.h"
#include "platform/dwt.h"
#include "platform/gpio.h"
#include "platform/mmio.h"
#include "platform/rcc.h"
#include "platform/spi.h"

namespace fw {

namespace {

constexpr uint8_t kAck = 0x06, kNak = 0x15;

enum serprog_op_t : uint8_t {
    SERPROG_NOP = 0x00,
    SERPROG_Q_IFACE = 0x01,
    SERPROG_Q_CMDMAP = 0x02,
    SERPROG_Q_PGMNAME = 0x03,
    SERPROG_Q_SERBUF = 0x04,
    SERPROG_Q_BUSTYPE = 0x05,
    SERPROG_Q_CHIPSIZE = 0x06,
    SERPROG_Q_OPBUF = 0x07,
    SERPROG_Q_WRNMAXLEN = 0x08,
    SERPROG_R_BYTE = 0x09,
    SERPROG_R_NBYTES = 0x0A,
    SERPROG_O_INIT = 0x0B,
    SERPROG_O_WRITEB = 0x0C,
    SERPROG_O_WRITEN = 0x0D,
    SERPROG_O_DELAY = 0x0E,
    SERPROG_O_EXEC = 0x0F,
    SERPROG_SYNCNOP = 0x10,
    SERPROG_Q_RDNMAXLEN = 0x11,
    SERPROG_S_BUSTYPE = 0x12,
    SERPROG_O_SPIOP = 0x13,
    SERPROG_S_SPI_FREQ = 0x14,
    SERPROG_S_PIN_STATE = 0x15,
    SERPROG_S_SPI_CS = 0x16,
    SERPROG_S_SPI_MODE = 0x17,
};

constexpr uint8_t kBusSpi = 0x08;

constexpr serprog_op_t kServed[] = {
    SERPROG_NOP,     SERPROG_Q_IFACE,     SERPROG_Q_CMDMAP,   SERPROG_Q_PGMNAME, SERPROG_Q_SERBUF,
    SERPROG_Q_BUSTYPE, SERPROG_Q_WRNMAXLEN, SERPROG_SYNCNOP,  SERPROG_Q_RDNMAXLEN, SERPROG_S_BUSTYPE,
    SERPROG_O_SPIOP, SERPROG_S_SPI_FREQ,  SERPROG_S_PIN_STATE,
};

constexpr std::array<uint8_t, 32> kCommandMap = [] {
    std::array<uint8_t, 32> map{};
    for (serprog_op_t op : kServed) map[op / 8] = static_cast<uint8_t>(map[op / 8] | (1u << (op % 8)));
    return map;
}();

constexpr char kProgrammerName[16] = "Wirrow";

// The longest write of one SPI operation: it is taken whole before the
// slave is selected, so that a command cut short never reaches the flash.
// A page program (a command, four address bytes, 256 data) fits several times.
constexpr uint32_t kWriteMax = 1024;
// The longest read: answered as it is clocked in, so not bounded by memory;
// large enough that a read's per-operation cost does not count.
constexpr uint32_t kReadMax = 65536;

// Parameters of the ops that are not served, so that a programmer that
// sends one anyway finds the next command where it put it. O_WRITEN's data
// follow its 24-bit length.
constexpr uint8_t parameter_bytes(uint8_t op) {
    switch (op) {
        case SERPROG_R_BYTE: return 3;
        case SERPROG_R_NBYTES: return 6;
        case SERPROG_O_WRITEB: return 4;
        case SERPROG_O_WRITEN: return 6;
        case SERPROG_O_DELAY: return 4;
        case SERPROG_S_SPI_CS:
        case SERPROG_S_SPI_MODE: return 1;
        default: return 0;
    }
}

// Time-outs. A command's bytes come in one write; a gap this long inside
// one drops it (well inside the programmer's one-second pause while it
// synchronises, so that the next try finds the protocol in step). Silence
// this long after the last byte ends the session: longer than any pause of
// the programmer (one second while it synchronises, one-second steps while
// a chip erases). Before the first byte a person may still be starting it.
constexpr uint32_t kCommandGapUs = 500000;
constexpr uint32_t kSilenceUs = 3000000;
constexpr uint32_t kFirstByteUs = 30000000;
constexpr uint32_t kClosingMs = 250;

constexpr uint16_t kMiso = GPIO14, kSck = GPIO13, kMosi = GPIO15, kSs = GPIO12;

struct Session {
    user_input_link_t link;
    bool push_pull;
    uint8_t divider;  // SPI2's clock divider code
    bool ended;
    serprog_end_t end;
    uint32_t received;
    uint32_t sent;
    uint32_t last_byte_at;
    // The session's clock, in core cycles: 64 bits, as a session may
    // outlast the 32-bit counter's wrap.
    uint32_t clock_at;
    uint64_t cycles;
    uint64_t first_byte_cycles;
    uint64_t last_answer_cycles;
    // Answer bytes not yet given to the USB link.
    uint8_t out[64];
    uint16_t out_used;
};

Session session;

uint32_t now() { return dwt_cycle_count(); }

// Brings the session's clock up to date; called far more often than the
// counter wraps.
void tick() {
    const uint32_t t = now();
    session.cycles += t - session.clock_at;
    session.clock_at = t;
}

void finish(serprog_end_t why) {
    if (session.ended) return;
    session.ended = true;
    session.end = why;
}

// A key on the other link, or the USB host gone: the session ends.
bool check_links() {
    if (session.ended) return true;
    if (user_input_available) {
        (void)user_input_get();
        finish(SERPROG_END_KEY);
    } else if (session.link == USER_INPUT_LINK_USB && !usb_cdcacm_connecting && session.received != 0) {
        // A drop before the programmer spoke is the terminal that typed
        // the command being closed.
        finish(SERPROG_END_PORT_CLOSED);
    }
    return session.ended;
}

bool wake_for_input() {
    return user_input_raw_available() || user_input_available ||
           (session.link == USER_INPUT_LINK_USB && !usb_cdcacm_connecting);
}

// The next byte from the programmer, or -1 when `timeout_us` passed since
// `since` (or the session ended).
int next_byte(uint32_t since, uint32_t timeout_us) {
    while (true) {
        tick();
        const int c = user_input_raw_get();
        if (c >= 0) {
            if (session.received == 0) session.first_byte_cycles = session.cycles;
            ++session.received;
            session.last_byte_at = now();
            return c;
        }
        if (check_links()) return -1;
        if (now() - since >= dwt_cycles_in_us(timeout_us)) return -1;
        (void)sleep_ms_until(1, wake_for_input);
    }
}

// `count` parameter bytes into `into` (or dropped when it is null); false
// when the command was cut short.
bool parameters(uint8_t* into, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        const int c = next_byte(session.last_byte_at, kCommandGapUs);
        if (c < 0) return false;
        if (into != nullptr) into[i] = static_cast<uint8_t>(c);
    }
    return true;
}

uint32_t little_endian(const uint8_t* bytes, unsigned count) {
    uint32_t value = 0;
    for (unsigned i = count; i-- > 0;) value = (value << 8) | bytes[i];
    return value;
}

void out_flush() {
    if (session.out_used == 0) return;
    if (!session.ended && !usb_cdcacm_write(session.out, session.out_used))
        finish(usb_cdcacm_connecting ? SERPROG_END_HOST_STALLED : SERPROG_END_PORT_CLOSED);
    session.out_used = 0;
}

void out(uint8_t byte) {
    ++session.sent;
    if (session.link == USER_INPUT_LINK_UART) {
        uart_putchar_nonblocking(static_cast<char>(byte));
        return;
    }
    session.out[session.out_used++] = byte;
    if (session.out_used == sizeof session.out) out_flush();
}

void out_number(uint32_t value, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i) out(static_cast<uint8_t>(value >> (8 * i)));
}

// The answer is complete: the host's read may end here.
void out_end() {
    if (session.link == USER_INPUT_LINK_USB) {
        out_flush();
        usb_cdcacm_write_end();
    }
    tick();
    session.last_answer_cycles = session.cycles;
}

// --- SPI2 ---------------------------------------------------------------

void wait_not_busy() {
    (void)platform::poll_until_equal(SPI_SR(SPI2), SPI_SR_BSY, 0, dwt_cycles_in_us(SPI_FRAME_TIMEOUT_US));
}

void wait_flag(uint32_t flag) {
    (void)platform::poll_until_any(SPI_SR(SPI2), flag, dwt_cycles_in_us(SPI_FRAME_TIMEOUT_US));
}

// The bus idle and nothing left to read: the last frame received, and an
// overrun it may have left, cleared (data register, then status register).
void drain() {
    wait_not_busy();
    (void)platform::mmio_read32(SPI_DR(SPI2));
    (void)platform::mmio_read32(SPI_SR(SPI2));
}

// Frames out back to back, each written as soon as the one before has moved
// to the shift register; what comes back is not wanted.
void write_frames(const uint8_t* data, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) {
        wait_flag(SPI_SR_TXE);
        platform::mmio_write32(SPI_DR(SPI2), data[i]);
    }
    drain();
}

// Frames back to back from 9 MHz down to where a frame is as long as a
// console character (10.9 us at 921600 baud): the next frame is queued
// while one still shifts, never while a received one waits unread, so that
// no frame can overrun another; each step runs with the links' interrupts
// masked, as one of them outlasts a frame, and masked any longer the UART
// receiver would lose a character. At 18 MHz a frame is over before the
// queued write would pay.
constexpr uint8_t kBackToBackDividerMin = 1;  // 36 MHz / 4
constexpr uint8_t kBackToBackDividerMax = 3;  // 36 MHz / 16: 3.6 us a frame

// `length` frames of 0xFF, what comes back sent to the programmer as it
// arrives; a long read stops at a key on the other link.
void read_frames(uint32_t length) {
    const uint32_t timeout = dwt_cycles_in_us(SPI_FRAME_TIMEOUT_US);
    const bool back_to_back = session.divider >= kBackToBackDividerMin && session.divider <= kBackToBackDividerMax;
    uint32_t written = 0;
    for (uint32_t i = 0; i < length && !session.ended; ++i) {
        const uint8_t previous = back_to_back ? links_level_mask() : 0;
        if (written == i) {
            (void)platform::poll_until_any(SPI_SR(SPI2), SPI_SR_TXE, timeout);
            platform::mmio_write32(SPI_DR(SPI2), 0xFF);
            ++written;
        }
        if (back_to_back && written < length) {
            const uint32_t status = platform::mmio_read32(SPI_SR(SPI2));
            if ((status & SPI_SR_RXNE) == 0 && (status & SPI_SR_TXE) != 0) {
                platform::mmio_write32(SPI_DR(SPI2), 0xFF);
                ++written;
            }
        }
        (void)platform::poll_until_any(SPI_SR(SPI2), SPI_SR_RXNE, timeout);
        const uint8_t byte = static_cast<uint8_t>(platform::mmio_read32(SPI_DR(SPI2)));
        if (back_to_back) level_unmask(previous);
        out(byte);
        if ((i & 0x3F) == 0x3F && user_input_available) check_links();
    }
    // Stopped early: a frame may still be on its way.
    drain();
}

void drive_pins(bool drive) {
    if (!drive) {
        for (uint16_t pin : {kSck, kMosi, kSs}) gpio_set_mode(GPIOB, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, pin);
        return;
    }
    const uint8_t alternate = session.push_pull ? GPIO_CNF_OUTPUT_ALTFN_PUSHPULL : GPIO_CNF_OUTPUT_ALTFN_OPENDRAIN;
    gpio_set(GPIOB, kSs);
    gpio_set_mode(GPIOB, GPIO_MODE_OUTPUT_50_MHZ,
                  session.push_pull ? GPIO_CNF_OUTPUT_PUSHPULL : GPIO_CNF_OUTPUT_OPENDRAIN, kSs);
    gpio_set_mode(GPIOB, GPIO_MODE_OUTPUT_50_MHZ, alternate, kSck);
    gpio_set_mode(GPIOB, GPIO_MODE_OUTPUT_50_MHZ, alternate, kMosi);
}

void spi_setup(uint8_t baudrate) {
    session.divider = baudrate;
    rcc_periph_clock_enable(RCC_AFIO);
    rcc_periph_clock_enable(RCC_SPI2);
    rcc_periph_clock_enable(RCC_GPIOB);
    spi_reset(SPI2);
    spi_set_baudrate_prescaler(SPI2, baudrate);
    spi_set_standard_mode(SPI2, 0);
    spi_set_dff_8bit(SPI2);
    spi_send_msb_first(SPI2);
    spi_set_full_duplex_mode(SPI2);
    spi_enable_software_slave_management(SPI2);
    spi_set_nss_high(SPI2);
    spi_set_master_mode(SPI2);
    gpio_set_mode(GPIOB, GPIO_MODE_INPUT, GPIO_CNF_INPUT_FLOAT, kMiso);
    drive_pins(true);
    spi_enable(SPI2);
}

// The SPI clock is 36 MHz >> (code + 1): the fastest not above `hz`, or the
// slowest when every one is.
uint8_t divider_for(uint32_t hz) {
    for (uint8_t code = 0; code < 8; ++code)
        if ((36000000u >> (code + 1)) <= hz) return code;
    return 7;
}

// --- commands -------------------------------------------------------------

uint8_t write_buffer[kWriteMax];

void spi_operation() {
    uint8_t lengths[6];
    if (!parameters(lengths, sizeof lengths)) return;
    const uint32_t write_length = little_endian(lengths, 3);
    const uint32_t read_length = little_endian(lengths + 3, 3);
    if (write_length > kWriteMax || read_length > kReadMax) {
        // Taken and dropped, so that the next command is where it should be.
        if (parameters(nullptr, write_length)) {
            out(kNak);
            out_end();
        }
        return;
    }
    if (!parameters(write_buffer, write_length)) return;
    wirrow_led_blue_pulse(100);
    (void)platform::mmio_read32(SPI_DR(SPI2));  // a stale frame
    gpio_clear(GPIOB, kSs);
    write_frames(write_buffer, write_length);
    out(kAck);
    read_frames(read_length);
    gpio_set(GPIOB, kSs);
    out_end();
}

void set_frequency() {
    uint8_t hz[4];
    if (!parameters(hz, sizeof hz)) return;
    const uint32_t requested = little_endian(hz, 4);
    if (requested == 0) {
        out(kNak);
        out_end();
        return;
    }
    const uint8_t code = divider_for(requested);
    // The divider may only change while the peripheral is off.
    wait_not_busy();
    spi_disable(SPI2);
    spi_set_baudrate_prescaler(SPI2, code);
    session.divider = code;
    spi_enable(SPI2);
    out(kAck);
    out_number(36000000u >> (code + 1), 4);
    out_end();
}

void serve(uint8_t op) {
    switch (op) {
        case SERPROG_NOP: out(kAck); break;
        case SERPROG_Q_IFACE:
            out(kAck);
            out_number(1, 2);
            break;
        case SERPROG_Q_CMDMAP:
            out(kAck);
            for (uint8_t byte : kCommandMap) out(byte);
            break;
        case SERPROG_Q_PGMNAME:
            out(kAck);
            for (char c : kProgrammerName) out(static_cast<uint8_t>(c));
            break;
        case SERPROG_Q_SERBUF:
            out(kAck);
            // USB holds the host back while the ring is full; USART1 cannot.
            out_number(session.link == USER_INPUT_LINK_USB ? 0xFFFFu : USER_INPUT_RAW_SIZE, 2);
            break;
        case SERPROG_Q_BUSTYPE:
            out(kAck);
            out(kBusSpi);
            break;
        case SERPROG_Q_WRNMAXLEN:
            out(kAck);
            out_number(kWriteMax, 3);
            break;
        case SERPROG_Q_RDNMAXLEN:
            out(kAck);
            out_number(kReadMax, 3);
            break;
        case SERPROG_SYNCNOP:
            out(kNak);
            out(kAck);
            break;
        case SERPROG_S_BUSTYPE: {
            uint8_t bus;
            if (!parameters(&bus, 1)) return;
            out(bus != 0 && (bus & ~kBusSpi) == 0 ? kAck : kNak);
            break;
        }
        case SERPROG_S_PIN_STATE: {
            uint8_t state;
            if (!parameters(&state, 1)) return;
            drive_pins(state != 0);
            out(kAck);
            break;
        }
        case SERPROG_O_SPIOP: spi_operation(); return;
        case SERPROG_S_SPI_FREQ: set_frequency(); return;
        case SERPROG_O_WRITEN: {
            uint8_t header[6];
            if (!parameters(header, sizeof header) || !parameters(nullptr, little_endian(header, 3))) return;
            out(kNak);
            break;
        }
        default:
            if (!parameters(nullptr, parameter_bytes(op))) return;
            out(kNak);
            break;
    }
    out_end();
}

}  // namespace

serprog_result_t serprog_run(user_input_link_t link, uint8_t baudrate, bool push_pull) {
    session = Session{};
    session.link = link;
    session.push_pull = push_pull;
    session.last_byte_at = now();
    session.clock_at = now();
    // What was typed after the command belongs to the terminal, not the
    // programmer.
    user_input_clear();
    user_input_raw_take(link);
    spi_setup(baudrate);
    const uint32_t started = now();
    while (!session.ended) {
        const bool first = session.received == 0;
        const int op = first ? next_byte(started, kFirstByteUs) : next_byte(session.last_byte_at, kSilenceUs);
        if (op < 0) {
            finish(first ? SERPROG_END_NO_PROGRAMMER : SERPROG_END_SILENCE);
            break;
        }
        serve(static_cast<uint8_t>(op));
    }
    // An answer cut short leaves the USB ring in whole-packet mode: end it.
    if (link == USER_INPUT_LINK_USB) {
        out_flush();
        usb_cdcacm_write_end();
    }
    if (link == USER_INPUT_LINK_UART) uart_flush();
    user_input_raw_release();
    wait_not_busy();
    gpio_set(GPIOB, kSs);
    // A host closing the port drops DTR first and stops reading right
    // after: what is sent in between is lost. What the caller prints next
    // waits in the ring for the next opening instead.
    if (session.end == SERPROG_END_PORT_CLOSED) sleep_ms(kClosingMs);
    const uint64_t active = session.received == 0 ? 0 : session.last_answer_cycles - session.first_byte_cycles;
    return {session.end, session.received, session.sent, static_cast<uint32_t>(active / dwt_cycles_in_us(1000))};
}

}  // namespace fw
