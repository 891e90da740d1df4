// USB device firmware upgrade 1.1: the run-time interface's codes.
#pragma once

#include <cstdint>

constexpr uint8_t USB_DFU_SUBCLASS = 0x01;
constexpr uint8_t USB_DFU_PROTOCOL_RUNTIME = 0x01;
constexpr uint8_t DFU_FUNCTIONAL = 0x21;  // functional descriptor type

// bmAttributes of the functional descriptor.
constexpr uint8_t USB_DFU_CAN_DOWNLOAD = 0x01;
constexpr uint8_t USB_DFU_CAN_UPLOAD = 0x02;
constexpr uint8_t USB_DFU_MANIFEST_TOLERANT = 0x04;
constexpr uint8_t USB_DFU_WILL_DETACH = 0x08;

// Requests.
constexpr uint8_t DFU_DETACH = 0;
constexpr uint8_t DFU_DNLOAD = 1;
constexpr uint8_t DFU_UPLOAD = 2;
constexpr uint8_t DFU_GETSTATUS = 3;
constexpr uint8_t DFU_CLRSTATUS = 4;
constexpr uint8_t DFU_GETSTATE = 5;
constexpr uint8_t DFU_ABORT = 6;

// bStatus and bState values of the GETSTATUS reply.
constexpr uint8_t DFU_STATUS_OK = 0x00;
constexpr uint8_t STATE_APP_IDLE = 0;
