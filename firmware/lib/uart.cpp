#include "lib/uart.h"

#include <cstdint>

#include "global.h"
#include "platform/dwt.h"
#include "platform/gpio.h"
#include "platform/mmio.h"
#include "platform/nvic.h"
#include "platform/rcc.h"
#include "platform/usart.h"

namespace fw {

namespace {

// Transmit ring with free-running indices: the writer only advances
// tx_head, the handler only tx_tail, so neither masks the other. Their
// difference (modulo 256) is the count, at most the ring's 64.
volatile char tx_buffer[64];
volatile uint8_t tx_head = 0;
volatile uint8_t tx_tail = 0;
constexpr uint8_t kTxSize = sizeof(tx_buffer);

uint8_t ring_used() { return static_cast<uint8_t>(tx_head - tx_tail); }

// The last character's stop bit follows its TXE by one character time
// (11 us at 921600 baud): a bound that only ends a wait on a dead USART.
constexpr uint32_t kCompletionTimeoutUs = 10000;

bool ring_has_room() { return ring_used() < kTxSize; }
bool ring_empty() { return ring_used() == 0; }

// Sleeps until the interrupt has drained the ring far enough. While the
// ring holds anything the handler keeps its interrupt on; it is switched on
// here in case it had found the ring empty before.
void wait_for_ring(bool (*done)()) {
    if (done()) return;
    usart_enable_tx_interrupt(USART1);
    sleep_until(done);
}

}  // namespace

void uart_setup() {
    rcc_periph_clock_enable(RCC_GPIOA);
    rcc_periph_clock_enable(RCC_USART1);
    rcc_periph_clock_enable(RCC_AFIO);

    gpio_set_mode(GPIOA, GPIO_MODE_OUTPUT_2_MHZ, GPIO_CNF_OUTPUT_ALTFN_PUSHPULL, GPIO9);
    // The output bit selects the pull-up of an input with pull-up/pull-down.
    gpio_set_mode(GPIOA, GPIO_MODE_INPUT, GPIO_CNF_INPUT_PULL_UPDOWN, GPIO10);
    gpio_set(GPIOA, GPIO10);

    usart_set_baudrate(USART1, 921600);
    usart_set_databits(USART1, 8);
    usart_set_stopbits(USART1, USART_STOPBITS_1);
    usart_set_mode(USART1, USART_MODE_TX_RX);
    usart_set_parity(USART1, USART_PARITY_NONE);
    usart_set_flow_control(USART1, USART_FLOWCONTROL_NONE);

    nvic_enable_irq(NVIC_USART1_IRQ);
    usart_enable_rx_interrupt(USART1);
    usart_enable(USART1);

    tx_head = 0;
    tx_tail = 0;
}

void uart_putchar_nonblocking(char c) {
    const uint8_t head = tx_head;
    // Nothing queued and the data register free: the character goes there at
    // once, without an interrupt. An echo, a character at a time, finds the
    // link this way, which keeps a paste's every character from costing an
    // interrupt entry more. The handler sends nothing while the ring is
    // empty, so the two never write the register at the same time.
    if (head == tx_tail && (platform::mmio_read32(USART_SR(USART1)) & USART_SR_TXE) != 0) {
        platform::mmio_write32(USART_DR(USART1), static_cast<uint8_t>(c));
        return;
    }
    // A full ring drains from the interrupt, one character a wake-up: none
    // is lost, the writer only sleeps meanwhile.
    if (ring_used() >= kTxSize) wait_for_ring(ring_has_room);
    tx_buffer[head % kTxSize] = c;
    tx_head = static_cast<uint8_t>(head + 1);
    platform::mmio_set_bits32(USART_CR1(USART1), USART_CR1_TXEIE);
}

void uart_flush() {
    wait_for_ring(ring_empty);
    // A transmitter that never completes leaves the caller (about to reset
    // the board) nothing better to do than go on.
    (void)platform::poll_until_any(USART_SR(USART1), USART_SR_TC, dwt_cycles_in_us(kCompletionTimeoutUs));
}

}  // namespace fw

extern "C" void usart1_isr() {
    using namespace fw;
    uint32_t status = platform::mmio_read32(USART_SR(USART1));
    const bool tx_interrupt = (platform::mmio_read32(USART_CR1(USART1)) & USART_CR1_TXEIE) != 0;
    if (tx_interrupt && (status & USART_SR_TXE) != 0) {
        const uint8_t tail = tx_tail;
        if (tail != tx_head) {
            platform::mmio_write32(USART_DR(USART1), static_cast<uint8_t>(tx_buffer[tail % kTxSize]));
            tx_tail = static_cast<uint8_t>(tail + 1);
        }
        // Off as soon as the ring is empty, rather than at one more entry
        // that finds nothing to send; the writer switches it on again.
        if (tx_tail == tx_head) platform::mmio_clear_bits32(USART_CR1(USART1), USART_CR1_TXEIE);
    }
    while ((status & USART_SR_RXNE) != 0) {
        user_input_store(static_cast<char>(platform::mmio_read32(USART_DR(USART1)) & 0xFF), USER_INPUT_LINK_UART);
        status = platform::mmio_read32(USART_SR(USART1));
    }
}
