// Universal synchronous/asynchronous receiver-transmitters USART1..3
// (RM0008 27.6). USART1 is clocked from APB2, USART2 and USART3 from APB1.
#pragma once

#include <cstdint>

#include "platform/memorymap.h"

constexpr uint32_t USART1 = USART1_BASE;
constexpr uint32_t USART2 = USART2_BASE;
constexpr uint32_t USART3 = USART3_BASE;

// Register addresses, for the status and data accesses the operations below
// do not cover (read through platform::mmio_read32).
constexpr uint32_t USART_SR(uint32_t usart) { return usart + 0x00; }
constexpr uint32_t USART_DR(uint32_t usart) { return usart + 0x04; }
constexpr uint32_t USART_BRR(uint32_t usart) { return usart + 0x08; }
constexpr uint32_t USART_CR1(uint32_t usart) { return usart + 0x0C; }
constexpr uint32_t USART_CR2(uint32_t usart) { return usart + 0x10; }
constexpr uint32_t USART_CR3(uint32_t usart) { return usart + 0x14; }
constexpr uint32_t USART_GTPR(uint32_t usart) { return usart + 0x18; }

// USART_SR. The error flags and RXNE clear by reading SR, then DR.
constexpr uint32_t USART_SR_PE = 1u << 0;
constexpr uint32_t USART_SR_FE = 1u << 1;
constexpr uint32_t USART_SR_NE = 1u << 2;
constexpr uint32_t USART_SR_ORE = 1u << 3;
constexpr uint32_t USART_SR_IDLE = 1u << 4;
constexpr uint32_t USART_SR_RXNE = 1u << 5;
constexpr uint32_t USART_SR_TC = 1u << 6;
constexpr uint32_t USART_SR_TXE = 1u << 7;
constexpr uint32_t USART_SR_LBD = 1u << 8;
constexpr uint32_t USART_SR_CTS = 1u << 9;

// USART_DR: 9 data bits.
constexpr uint32_t USART_DR_MASK = 0x1FF;

// USART_BRR: USARTDIV as a 12.4 fixed-point number.
constexpr uint32_t USART_BRR_DIV_FRACTION_SHIFT = 0;
constexpr uint32_t USART_BRR_DIV_FRACTION_MASK = 0xF;
constexpr uint32_t USART_BRR_DIV_MANTISSA_SHIFT = 4;
constexpr uint32_t USART_BRR_DIV_MANTISSA_MASK = 0xFFF;

// USART_CR1.
constexpr uint32_t USART_CR1_SBK = 1u << 0;
constexpr uint32_t USART_CR1_RWU = 1u << 1;
constexpr uint32_t USART_CR1_RE = 1u << 2;
constexpr uint32_t USART_CR1_TE = 1u << 3;
constexpr uint32_t USART_CR1_IDLEIE = 1u << 4;
constexpr uint32_t USART_CR1_RXNEIE = 1u << 5;
constexpr uint32_t USART_CR1_TCIE = 1u << 6;
constexpr uint32_t USART_CR1_TXEIE = 1u << 7;
constexpr uint32_t USART_CR1_PEIE = 1u << 8;
constexpr uint32_t USART_CR1_PS = 1u << 9;
constexpr uint32_t USART_CR1_PCE = 1u << 10;
constexpr uint32_t USART_CR1_WAKE = 1u << 11;
constexpr uint32_t USART_CR1_M = 1u << 12;
constexpr uint32_t USART_CR1_UE = 1u << 13;

// USART_CR2: stop bits field.
constexpr uint32_t USART_CR2_STOPBITS_SHIFT = 12;
constexpr uint32_t USART_CR2_STOPBITS_MASK = 0x3u << 12;
constexpr uint32_t USART_CR2_STOPBITS_1 = 0x0u << 12;
constexpr uint32_t USART_CR2_STOPBITS_0_5 = 0x1u << 12;
constexpr uint32_t USART_CR2_STOPBITS_2 = 0x2u << 12;
constexpr uint32_t USART_CR2_STOPBITS_1_5 = 0x3u << 12;

// USART_CR3: hardware flow control.
constexpr uint32_t USART_CR3_RTSE = 1u << 8;
constexpr uint32_t USART_CR3_CTSE = 1u << 9;

// Arguments of the set-up operations.
constexpr uint32_t USART_STOPBITS_0_5 = USART_CR2_STOPBITS_0_5;
constexpr uint32_t USART_STOPBITS_1 = USART_CR2_STOPBITS_1;
constexpr uint32_t USART_STOPBITS_1_5 = USART_CR2_STOPBITS_1_5;
constexpr uint32_t USART_STOPBITS_2 = USART_CR2_STOPBITS_2;

constexpr uint32_t USART_PARITY_NONE = 0;
constexpr uint32_t USART_PARITY_EVEN = USART_CR1_PCE;
constexpr uint32_t USART_PARITY_ODD = USART_CR1_PCE | USART_CR1_PS;
constexpr uint32_t USART_PARITY_MASK = USART_CR1_PCE | USART_CR1_PS;

constexpr uint32_t USART_MODE_RX = USART_CR1_RE;
constexpr uint32_t USART_MODE_TX = USART_CR1_TE;
constexpr uint32_t USART_MODE_TX_RX = USART_CR1_RE | USART_CR1_TE;
constexpr uint32_t USART_MODE_MASK = USART_CR1_RE | USART_CR1_TE;

constexpr uint32_t USART_FLOWCONTROL_NONE = 0;
constexpr uint32_t USART_FLOWCONTROL_RTS = USART_CR3_RTSE;
constexpr uint32_t USART_FLOWCONTROL_CTS = USART_CR3_CTSE;
constexpr uint32_t USART_FLOWCONTROL_RTS_CTS = USART_CR3_RTSE | USART_CR3_CTSE;
constexpr uint32_t USART_FLOWCONTROL_MASK = USART_CR3_RTSE | USART_CR3_CTSE;

// Baud rate from the USART's bus clock (rcc_apb2_frequency for USART1,
// rcc_apb1_frequency otherwise), rounded to the nearest divider.
void usart_set_baudrate(uint32_t usart, uint32_t baud);
// 8 or 9; with parity on, the parity bit is one of them.
void usart_set_databits(uint32_t usart, uint32_t bits);
void usart_set_stopbits(uint32_t usart, uint32_t stopbits);      // USART_STOPBITS_*
void usart_set_parity(uint32_t usart, uint32_t parity);          // USART_PARITY_*
void usart_set_mode(uint32_t usart, uint32_t mode);              // USART_MODE_*
void usart_set_flow_control(uint32_t usart, uint32_t flowcontrol);  // USART_FLOWCONTROL_*
void usart_enable(uint32_t usart);
void usart_disable(uint32_t usart);
void usart_enable_rx_interrupt(uint32_t usart);
void usart_disable_rx_interrupt(uint32_t usart);
void usart_enable_tx_interrupt(uint32_t usart);
void usart_disable_tx_interrupt(uint32_t usart);
// Whether the USART_SR_* flag is set. Reads only SR.
bool usart_get_flag(uint32_t usart, uint32_t flag);
// Writes DR at once; the caller knows that TXE is set.
void usart_send(uint32_t usart, uint16_t data);
// Reads DR (clears RXNE once SR has been read).
uint16_t usart_recv(uint32_t usart);
// Waits until the transmit data register is empty (TXE).
void usart_wait_send_ready(uint32_t usart);
void usart_send_blocking(uint32_t usart, uint16_t data);
