// USB communications device class 1.2, abstract control model (PSTN 1.2):
// the codes the serial link uses.
#pragma once

#include <cstdint>

constexpr uint8_t USB_CLASS_CDC = 0x02;
constexpr uint8_t USB_CLASS_DATA = 0x0A;
constexpr uint8_t USB_CDC_SUBCLASS_ACM = 0x02;
constexpr uint8_t USB_CDC_PROTOCOL_NONE = 0x00;

// Class-specific descriptor types and functional descriptor subtypes.
constexpr uint8_t CS_INTERFACE = 0x24;
constexpr uint8_t USB_CDC_TYPE_HEADER = 0x00;
constexpr uint8_t USB_CDC_TYPE_CALL_MANAGEMENT = 0x01;
constexpr uint8_t USB_CDC_TYPE_ACM = 0x02;
constexpr uint8_t USB_CDC_TYPE_UNION = 0x06;

// Class requests.
constexpr uint8_t USB_CDC_REQ_SET_LINE_CODING = 0x20;
constexpr uint8_t USB_CDC_REQ_GET_LINE_CODING = 0x21;
constexpr uint8_t USB_CDC_REQ_SET_CONTROL_LINE_STATE = 0x22;
constexpr uint8_t USB_CDC_REQ_SEND_BREAK = 0x23;

// Notifications on the interrupt endpoint.
constexpr uint8_t USB_CDC_NOTIFY_SERIAL_STATE = 0x20;

// The line coding record of SET_LINE_CODING: rate, stop bits, parity, data bits.
constexpr uint16_t USB_CDC_LINE_CODING_SIZE = 7;
