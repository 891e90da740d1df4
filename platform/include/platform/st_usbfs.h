// The full-speed USB device peripheral of the STM32F103 (RM0008 23.5): its
// registers, and the packet memory with the buffer descriptor table. The
// registers are 16 bits wide in 32-bit slots; so is each half-word of the
// 512-byte packet memory, which the CPU reaches at twice its offset.
#pragma once

#include <cstdint>

#include "platform/memorymap.h"

// Endpoint registers EP0R..EP7R, then the common registers.
constexpr uint32_t USB_EP_REG(uint32_t ep) { return USB_DEV_FS_BASE + 4 * ep; }
constexpr uint32_t USB_CNTR_REG = USB_DEV_FS_BASE + 0x40;
constexpr uint32_t USB_ISTR_REG = USB_DEV_FS_BASE + 0x44;
constexpr uint32_t USB_FNR_REG = USB_DEV_FS_BASE + 0x48;
constexpr uint32_t USB_DADDR_REG = USB_DEV_FS_BASE + 0x4C;
constexpr uint32_t USB_BTABLE_REG = USB_DEV_FS_BASE + 0x50;
constexpr uint32_t USB_ENDPOINT_COUNT = 8;

// EPnR. CTR_RX and CTR_TX clear when written 0 and keep when written 1;
// DTOG_RX, STAT_RX, DTOG_TX and STAT_TX flip where written 1; SETUP is
// read-only; EP_TYPE, EP_KIND and EA are plain.
constexpr uint16_t USB_EP_RX_CTR = 0x8000;
constexpr uint16_t USB_EP_RX_DTOG = 0x4000;
constexpr uint16_t USB_EP_RX_STAT = 0x3000;
constexpr uint16_t USB_EP_RX_STAT_DISABLED = 0x0000;
constexpr uint16_t USB_EP_RX_STAT_STALL = 0x1000;
constexpr uint16_t USB_EP_RX_STAT_NAK = 0x2000;
constexpr uint16_t USB_EP_RX_STAT_VALID = 0x3000;
constexpr uint16_t USB_EP_SETUP = 0x0800;
constexpr uint16_t USB_EP_TYPE = 0x0600;
constexpr uint16_t USB_EP_TYPE_BULK = 0x0000;
constexpr uint16_t USB_EP_TYPE_CONTROL = 0x0200;
constexpr uint16_t USB_EP_TYPE_ISO = 0x0400;
constexpr uint16_t USB_EP_TYPE_INTERRUPT = 0x0600;
constexpr uint16_t USB_EP_KIND = 0x0100;
constexpr uint16_t USB_EP_TX_CTR = 0x0080;
constexpr uint16_t USB_EP_TX_DTOG = 0x0040;
constexpr uint16_t USB_EP_TX_STAT = 0x0030;
constexpr uint16_t USB_EP_TX_STAT_DISABLED = 0x0000;
constexpr uint16_t USB_EP_TX_STAT_STALL = 0x0010;
constexpr uint16_t USB_EP_TX_STAT_NAK = 0x0020;
constexpr uint16_t USB_EP_TX_STAT_VALID = 0x0030;
constexpr uint16_t USB_EP_ADDR = 0x000F;

// CNTR: interrupt masks in the high byte, at the positions of their
// ISTR flags.
constexpr uint16_t USB_CNTR_CTRM = 0x8000;
constexpr uint16_t USB_CNTR_PMAOVRM = 0x4000;
constexpr uint16_t USB_CNTR_ERRM = 0x2000;
constexpr uint16_t USB_CNTR_WKUPM = 0x1000;
constexpr uint16_t USB_CNTR_SUSPM = 0x0800;
constexpr uint16_t USB_CNTR_RESETM = 0x0400;
constexpr uint16_t USB_CNTR_SOFM = 0x0200;
constexpr uint16_t USB_CNTR_ESOFM = 0x0100;
constexpr uint16_t USB_CNTR_RESUME = 0x0010;
constexpr uint16_t USB_CNTR_FSUSP = 0x0008;
constexpr uint16_t USB_CNTR_LPMODE = 0x0004;
constexpr uint16_t USB_CNTR_PWDN = 0x0002;
constexpr uint16_t USB_CNTR_FRES = 0x0001;

// ISTR: the event flags clear when written 0 and keep when written 1; CTR,
// DIR and EP_ID are read-only.
constexpr uint16_t USB_ISTR_CTR = 0x8000;
constexpr uint16_t USB_ISTR_PMAOVR = 0x4000;
constexpr uint16_t USB_ISTR_ERR = 0x2000;
constexpr uint16_t USB_ISTR_WKUP = 0x1000;
constexpr uint16_t USB_ISTR_SUSP = 0x0800;
constexpr uint16_t USB_ISTR_RESET = 0x0400;
constexpr uint16_t USB_ISTR_SOF = 0x0200;
constexpr uint16_t USB_ISTR_ESOF = 0x0100;
constexpr uint16_t USB_ISTR_DIR = 0x0010;
constexpr uint16_t USB_ISTR_EP_ID = 0x000F;

constexpr uint16_t USB_FNR_FN = 0x07FF;
constexpr uint16_t USB_FNR_LCK = 0x2000;
constexpr uint16_t USB_FNR_RXDM = 0x4000;
constexpr uint16_t USB_FNR_RXDP = 0x8000;

constexpr uint16_t USB_DADDR_EF = 0x0080;
constexpr uint16_t USB_DADDR_ADDR = 0x007F;

// Packet memory: its size, and the CPU address of the half-word at an
// (even) offset in it.
constexpr uint32_t USB_PMA_SIZE = 512;
constexpr uint32_t USB_PMA_ADDRESS(uint32_t offset) { return USB_PMA_BASE + 2 * offset; }

// Buffer descriptor table entries (offsets in packet memory) of endpoint
// register `ep`, with the table at packet-memory offset `btable`.
constexpr uint32_t USB_ADDR_TX(uint32_t btable, uint32_t ep) { return btable + 8 * ep + 0; }
constexpr uint32_t USB_COUNT_TX(uint32_t btable, uint32_t ep) { return btable + 8 * ep + 2; }
constexpr uint32_t USB_ADDR_RX(uint32_t btable, uint32_t ep) { return btable + 8 * ep + 4; }
constexpr uint32_t USB_COUNT_RX(uint32_t btable, uint32_t ep) { return btable + 8 * ep + 6; }

// COUNTn_RX: received byte count, and the buffer size as BL_SIZE (blocks
// of 32 bytes when set, else of 2) with NUM_BLOCK.
constexpr uint16_t USB_COUNT_MASK = 0x03FF;
constexpr uint16_t USB_COUNT_RX_BL_SIZE = 0x8000;
constexpr uint16_t USB_COUNT_RX_NUM_BLOCK_SHIFT = 10;
