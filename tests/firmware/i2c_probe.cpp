// A small firmware for the I2C and display scenario tests: the start-up up
// to the UART link, then one request per line that calls the I2C master
// driver or the display modules directly and prints what they returned.
//
// Numbers are hexadecimal; `bus` is 1 (I2C1) or 2 (I2C2). Requests on one
// line separated by ";" run back to back (a read must follow its selection
// at once: the peripheral receives the first byte right after it); the
// line's answers are separated by ";" and end in ".".
//   setup bus khz | release bus | check bus | recover bus | regs bus
//   start bus | stop bus | select bus slave ten_bit write | read bus count [end later]
//   write bus byte... | swrite bus slave ten_bit byte... | empty bus r|w
//   pins crl crh odr (GPIOB, raw) | wait us
//   load us (TIM2's interrupt, which the test pends at a moment of its
//     choosing, then keeps the core that long: another handler's load)
//   oled-setup | ssd-setup | ssd-test | ssd-on | ssd-off | ssd-empty
//   clear | update | left [text] | right [text] | pinout io|rs label...
//     (a label "-" is null, "~" empty, "_" in a label a space; no text: null)
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "global.h"
#include "lib/i2c_master.h"
#include "lib/oled_ssd1306.h"
#include "lib/print.h"
#include "lib/uart.h"
#include "lib/wirrow_oled.h"
#include "platform/gpio.h"
#include "platform/i2c.h"
#include "platform/mmio.h"
#include "platform/nvic.h"
#include "platform/rcc.h"

namespace {

using fw::printf;

constexpr size_t kLine = 200;
char line[kLine];
char* words[40];
unsigned word_count = 0;

// Label storage for the pinout request: the texts live until the next one.
char labels[10][16];
const char* label_pointers[10];

void read_line() {
    size_t length = 0;
    while (true) {
        const char c = fw::user_input_get();
        if (c == '\r' || c == '\n') {
            if (length == 0) continue;
            break;
        }
        if (length + 1 < kLine) line[length++] = c;
    }
    line[length] = '\0';
}

// Cuts one request (up to the next ";") into words; returns where the next
// one starts, or null.
char* split(char* request) {
    char* next = std::strchr(request, ';');
    if (next != nullptr) *next++ = '\0';
    word_count = 0;
    char* save = nullptr;
    for (char* word = strtok_r(request, " ", &save); word != nullptr && word_count < 40;
         word = strtok_r(nullptr, " ", &save))
        words[word_count++] = word;
    return next;
}

uint32_t number(unsigned index) { return index < word_count ? std::strtoul(words[index], nullptr, 16) : 0; }

uint32_t bus() { return number(1) == 1 ? I2C1 : (number(1) == 2 ? I2C2 : 0); }

bool is(const char* name) { return std::strcmp(words[0], name) == 0; }

void rc(fw::i2c_master_rc result) { printf("rc %u", static_cast<uint32_t>(result)); }

// Bytes from word `first` on.
size_t bytes(unsigned first, uint8_t* out, size_t capacity) {
    size_t n = 0;
    for (unsigned i = first; i < word_count && n < capacity; ++i) out[n++] = static_cast<uint8_t>(number(i));
    return n;
}

// The rest of the line from word `first`, underscores as spaces; null when
// there is none.
const char* text_from(unsigned first) {
    if (first >= word_count) return nullptr;
    static char text[kLine];
    text[0] = '\0';
    for (unsigned i = first; i < word_count; ++i) {
        if (i > first) std::strcat(text, " ");
        std::strcat(text, words[i]);
    }
    for (char* p = text; *p != '\0'; ++p)
        if (*p == '_') *p = ' ';
    return text;
}

void pinout() {
    const bool io = word_count > 1 && std::strcmp(words[1], "io") == 0;
    for (unsigned i = 0; i < 10; ++i) {
        const char* word = 2 + i < word_count ? words[2 + i] : "-";
        if (std::strcmp(word, "-") == 0) {
            label_pointers[i] = nullptr;
            continue;
        }
        if (std::strcmp(word, "~") == 0) word = "";
        std::strncpy(labels[i], word, sizeof labels[i] - 1);
        labels[i][sizeof labels[i] - 1] = '\0';
        for (char* p = labels[i]; *p != '\0'; ++p)
            if (*p == '_') *p = ' ';
        label_pointers[i] = labels[i];
    }
    fw::wirrow_oled_text_pinout(word_count > 1 && std::strcmp(words[1], "null") == 0 ? nullptr : label_pointers, io);
}

volatile uint32_t load_cycles = 0;

void request() {
    uint8_t data[64];
    if (is("setup")) {
        fw::i2c_master_setup(bus(), static_cast<uint16_t>(number(2)));
    } else if (is("release")) {
        fw::i2c_master_release(bus());
    } else if (is("check")) {
        printf("signals %u", fw::i2c_master_check_signals(bus()) ? 1u : 0u);
    } else if (is("recover")) {
        fw::i2c_master_reset(bus());
    } else if (is("regs")) {
        const uint32_t i2c = bus();
        printf("cr1 %x cr2 %x ccr %x trise %x", platform::mmio_read32(I2C_CR1(i2c)),
               platform::mmio_read32(I2C_CR2(i2c)), platform::mmio_read32(I2C_CCR(i2c)),
               platform::mmio_read32(I2C_TRISE(i2c)));
    } else if (is("start")) {
        rc(fw::i2c_master_start(bus()));
    } else if (is("stop")) {
        rc(fw::i2c_master_stop(bus()));
    } else if (is("select")) {
        rc(fw::i2c_master_select_slave(bus(), static_cast<uint16_t>(number(2)), number(3) != 0, number(4) != 0));
    } else if (is("read")) {
        const size_t count = number(2) < sizeof data ? number(2) : sizeof data;
        std::memset(data, 0, sizeof data);
        // Optional: what ends the run (0 stop, 1 repeated start) and how many
        // bytes of it later requests read.
        const auto end = number(3) == 1 ? fw::I2C_MASTER_READ_RESTART : fw::I2C_MASTER_READ_STOP;
        rc(fw::i2c_master_read(bus(), data, count, end, number(4)));
        for (size_t i = 0; i < count; ++i) printf(" %x", static_cast<uint32_t>(data[i]));
    } else if (is("write")) {
        rc(fw::i2c_master_write(bus(), data, bytes(2, data, sizeof data)));
    } else if (is("swrite")) {
        const size_t n = bytes(4, data, sizeof data);
        rc(fw::i2c_master_slave_write(bus(), static_cast<uint16_t>(number(2)), number(3) != 0, n > 0 ? data : nullptr,
                                      n));
    } else if (is("empty")) {
        // A null buffer and a size of 0, each.
        const bool read = word_count > 2 && words[2][0] == 'r';
        const fw::i2c_master_rc a = read ? fw::i2c_master_read(bus(), nullptr, 4) : fw::i2c_master_write(bus(), nullptr, 4);
        const fw::i2c_master_rc b = read ? fw::i2c_master_read(bus(), data, 0) : fw::i2c_master_write(bus(), data, 0);
        printf("rc %u %u", static_cast<uint32_t>(a), static_cast<uint32_t>(b));
    } else if (is("load")) {
        load_cycles = number(1) * (rcc_ahb_frequency / 1000000);
        nvic_enable_irq(NVIC_TIM2_IRQ);
    } else if (is("wait")) {
        fw::sleep_us(number(1));
    } else if (is("pins")) {
        platform::mmio_write32(GPIO_CRL(GPIOB), number(1));
        platform::mmio_write32(GPIO_CRH(GPIOB), number(2));
        platform::mmio_write32(GPIO_ODR(GPIOB), number(3));
    } else if (is("oled-setup")) {
        fw::wirrow_oled_setup();
    } else if (is("ssd-setup")) {
        printf("present %u", fw::oled_ssd1306_setup() ? 1u : 0u);
    } else if (is("ssd-test")) {
        fw::oled_ssd1306_test();
    } else if (is("ssd-on")) {
        fw::oled_ssd1306_on();
    } else if (is("ssd-off")) {
        fw::oled_ssd1306_off();
    } else if (is("ssd-empty")) {
        fw::oled_ssd1306_display(nullptr, 1024);
        fw::oled_ssd1306_display(data, 0);
    } else if (is("clear")) {
        fw::wirrow_oled_clear();
    } else if (is("update")) {
        fw::wirrow_oled_update();
    } else if (is("left")) {
        fw::wirrow_oled_text_left(text_from(1));
    } else if (is("right")) {
        fw::wirrow_oled_text_right(text_from(1));
    } else if (is("pinout")) {
        pinout();
    } else {
        printf("unknown");
    }
}

}  // namespace

extern "C" void tim2_isr() { platform::wait_cycles(load_cycles); }

extern "C" int main() {
    rcc_clock_setup_in_hse_8mhz_out_72mhz();
    fw::board_setup();
    fw::uart_setup();
    // What the real start-up's board set-up does for these ports.
    rcc_periph_clock_enable(RCC_GPIOB);
    rcc_periph_clock_enable(RCC_AFIO);
    printf("probe ready\n");
    while (true) {
        read_line();
        bool first = true;
        for (char* next = line; next != nullptr;) {
            next = split(next);
            if (word_count == 0) continue;
            if (!first) printf(";");
            first = false;
            request();
        }
        printf(".\n");
    }
}
