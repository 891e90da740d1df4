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

// Transmit ring. The writer owns it while the transmit interrupt is
// disabled; the handler only takes from it while that interrupt is enabled.
volatile char tx_buffer[64];
volatile uint8_t tx_i = 0;
volatile uint8_t tx_used = 0;
constexpr uint8_t kTxSize = sizeof(tx_buffer);

// The last character's stop bit follows its TXE by one character time
// (11 us at 921600 baud): a bound that only ends a wait on a dead USART.
constexpr uint32_t kCompletionTimeoutUs = 10000;

bool ring_has_room() { return tx_used < kTxSize; }
bool ring_empty() { return tx_used == 0; }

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

    tx_i = 0;
    tx_used = 0;
}

void uart_putchar_nonblocking(char c) {
    // A full ring drains from the interrupt, one character a wake-up: none
    // is lost, the writer only sleeps meanwhile.
    wait_for_ring(ring_has_room);
    usart_disable_tx_interrupt(USART1);
    tx_buffer[(tx_i + tx_used) % kTxSize] = c;
    tx_used = static_cast<uint8_t>(tx_used + 1);
    usart_enable_tx_interrupt(USART1);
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
    const bool tx_interrupt = (platform::mmio_read32(USART_CR1(USART1)) & USART_CR1_TXEIE) != 0;
    if (tx_interrupt && usart_get_flag(USART1, USART_SR_TXE)) {
        if (tx_used == 0) {
            usart_disable_tx_interrupt(USART1);
        } else {
            usart_send(USART1, static_cast<uint16_t>(static_cast<uint8_t>(tx_buffer[tx_i])));
            tx_i = static_cast<uint8_t>((tx_i + 1) % kTxSize);
            tx_used = static_cast<uint8_t>(tx_used - 1);
        }
    }
    while (usart_get_flag(USART1, USART_SR_RXNE)) {
        user_input_store(static_cast<char>(usart_recv(USART1) & 0xFF), USER_INPUT_LINK_UART);
    }
}
