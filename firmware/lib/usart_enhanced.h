// Serial frames the USART cannot make by itself: 5 to 8 data bits with no,
// even, odd, mark or space parity. The hardware runs with its own parity
// off, in 8-bit or 9-bit words; this module builds each word written to the
// data register and takes apart each word read from it. It serves USART1,
// USART2 and USART3, each with its own settings.
//
// Nothing here waits or enables the USART: callers poll TXE/RXNE first and
// own baud rate, stop bits, flow control, direction and enabling.
#pragma once

#include <cstdint>

namespace fw {

enum usart_enhanced_parity_t : uint8_t {
    USART_ENHANCED_PARITY_NONE = 0,
    USART_ENHANCED_PARITY_EVEN = 1,   // data and parity bit hold an even number of 1s
    USART_ENHANCED_PARITY_ODD = 2,    // ... an odd number of 1s
    USART_ENHANCED_PARITY_MARK = 3,   // parity bit always 1
    USART_ENHANCED_PARITY_SPACE = 4,  // parity bit always 0
};

// Stores the frame for `usart` and sets its hardware word (9 bits for 8 data
// bits with a parity bit, else 8) with hardware parity off. Call it while the
// USART is disabled. False, changing nothing, for a USART other than
// USART1-3, data bits outside 5-8 or an unknown parity.
bool usart_enhanced_config(uint32_t usart, uint8_t databits, usart_enhanced_parity_t parity);
// Writes the word for `data`: its low data bits, the parity bit, 1s above.
// The caller has seen TXE.
void usart_enhanced_send(uint32_t usart, uint8_t data);
// Reads one word, records whether its parity bit was wrong and returns its
// data bits. The caller has seen RXNE (and read NE/FE before, if it wants
// them: this read clears them). 0xFF for a USART without settings.
uint8_t usart_enhanced_recv(uint32_t usart);
// Whether the last word usart_enhanced_recv read on `usart` had a parity error.
bool usart_enhanced_parity_error(uint32_t usart);

}  // namespace fw
