// USART operations (RM0008 27.6).
#include "platform/usart.h"

#include "platform/mmio.h"
#include "platform/rcc.h"

using platform::mmio_clear_bits32;
using platform::mmio_modify32;
using platform::mmio_read32;
using platform::mmio_set_bits32;
using platform::mmio_write32;

// The divisor comes from the bus frequency at the time of the call, so a later clock change needs
// another call. A baud of 0 leaves the old rate in place.
void usart_set_baudrate(uint32_t usart, uint32_t baud) {
    if (baud == 0) return;
    // USART1 hangs on APB2, the others on APB1. At 36 MHz, 115200 baud gives 312.5, which the
    // half-divisor added below rounds to 313; at 72 MHz it is exactly 625.
    const uint32_t clock = usart == USART1 ? rcc_apb2_frequency : rcc_apb1_frequency;
    // With 16x oversampling, baud = clock / (16 * USARTDIV) and BRR holds
    // USARTDIV in 12.4 fixed point, so BRR = clock / baud.
    uint64_t brr = (static_cast<uint64_t>(clock) + baud / 2) / baud;
    // Out of range: the nearest the 12-bit mantissa can do (USARTDIV >= 1).
    if (brr < 0x10) brr = 0x10;
    // At 36 MHz this cap is reached just below 550 baud; slower requests all get that rate.
    if (brr > 0xFFFF) brr = 0xFFFF;
    mmio_write32(USART_BRR(usart), static_cast<uint32_t>(brr));
}

// The count includes the parity bit, so 8 data bits with parity need 9 here. Any value but 9
// selects 8.
void usart_set_databits(uint32_t usart, uint32_t bits) {
    if (bits == 9)
        mmio_set_bits32(USART_CR1(usart), USART_CR1_M);
    else
        mmio_clear_bits32(USART_CR1(usart), USART_CR1_M);
}

// stopbits is the field's value in register position, not a number of bits. Parity, mode and flow
// control below are passed the same way.
void usart_set_stopbits(uint32_t usart, uint32_t stopbits) {
    mmio_modify32(USART_CR2(usart), USART_CR2_STOPBITS_MASK, stopbits & USART_CR2_STOPBITS_MASK);
}

void usart_set_parity(uint32_t usart, uint32_t parity) {
    mmio_modify32(USART_CR1(usart), USART_PARITY_MASK, parity & USART_PARITY_MASK);
}

// Only the mode bits change, so the enable and interrupt bits in the same register survive.
void usart_set_mode(uint32_t usart, uint32_t mode) {
    mmio_modify32(USART_CR1(usart), USART_MODE_MASK, mode & USART_MODE_MASK);
}

void usart_set_flow_control(uint32_t usart, uint32_t flowcontrol) {
    mmio_modify32(USART_CR3(usart), USART_FLOWCONTROL_MASK, flowcontrol & USART_FLOWCONTROL_MASK);
}

void usart_enable(uint32_t usart) { mmio_set_bits32(USART_CR1(usart), USART_CR1_UE); }
void usart_disable(uint32_t usart) { mmio_clear_bits32(USART_CR1(usart), USART_CR1_UE); }

void usart_enable_rx_interrupt(uint32_t usart) { mmio_set_bits32(USART_CR1(usart), USART_CR1_RXNEIE); }
void usart_disable_rx_interrupt(uint32_t usart) { mmio_clear_bits32(USART_CR1(usart), USART_CR1_RXNEIE); }
void usart_enable_tx_interrupt(uint32_t usart) { mmio_set_bits32(USART_CR1(usart), USART_CR1_TXEIE); }
void usart_disable_tx_interrupt(uint32_t usart) { mmio_clear_bits32(USART_CR1(usart), USART_CR1_TXEIE); }

bool usart_get_flag(uint32_t usart, uint32_t flag) { return (mmio_read32(USART_SR(usart)) & flag) != 0; }

// Does not wait: the transmit register must be empty, or the word still in it is overwritten.
void usart_send(uint32_t usart, uint16_t data) { mmio_write32(USART_DR(usart), data & USART_DR_MASK); }

// Reading the register also clears the receive flag, so a word can be fetched only once.
uint16_t usart_recv(uint32_t usart) { return static_cast<uint16_t>(mmio_read32(USART_DR(usart)) & USART_DR_MASK); }

// Without a bound: under RTS/CTS flow control the far end may hold the
// transmitter for as long as it likes.
void usart_wait_send_ready(uint32_t usart) { (void)platform::poll_forever_until_any(USART_SR(usart), USART_SR_TXE); }

// Returns when the word is in the data register; it may still be shifting out, so this is too
// early to disable the port.
void usart_send_blocking(uint32_t usart, uint16_t data) {
    usart_wait_send_ready(usart);
    usart_send(usart, data);
}
