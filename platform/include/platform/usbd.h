// Our USB device stack: the standard requests of USB 2.0 chapter 9 on
// endpoint 0, class requests handed to registered callbacks, and the
// other endpoints as packets in and out, over a peripheral driver.
// Everything runs from usbd_poll (normally the USB interrupt); the stack
// keeps its state in static storage, for one device.
#pragma once

#include <cstdint>

#include "platform/usbstd.h"

struct usbd_device;
struct usbd_driver;

// The STM32F103's full-speed device peripheral.
extern const usbd_driver st_usbfs_v1_usb_driver;

enum usbd_request_return_codes {
    USBD_REQ_NOTSUPP = 0,        // refused: the stack stalls the request
    USBD_REQ_HANDLED = 1,
    USBD_REQ_NEXT_CALLBACK = 2,  // not this callback's: try the next one
};

using usbd_control_complete_callback = void (*)(usbd_device* usbd_dev, usb_setup_data* req);
// A control request. For a request with an IN data stage, `*buf` points at
// the stack's control buffer and `*len` is wLength: the callback fills the
// buffer (or points `*buf` at data of its own) and sets `*len` to the
// reply's length. For an OUT data stage, `*buf` and `*len` hold what the
// host sent. `*complete`, if set, runs after the status stage.
using usbd_control_callback = usbd_request_return_codes (*)(usbd_device* usbd_dev, usb_setup_data* req,
                                                            uint8_t** buf, uint16_t* len,
                                                            usbd_control_complete_callback* complete);
using usbd_set_config_callback = void (*)(usbd_device* usbd_dev, uint16_t wValue);
using usbd_endpoint_callback = void (*)(usbd_device* usbd_dev, uint8_t ep);

// Sets the device up on `driver` and connects it. `strings[i]` is string
// descriptor i + 1 (ASCII, sent as UTF-16LE); string 0 is the language
// list (US English). The control buffer holds the data stage of requests
// and the descriptors the stack assembles. Returns the one device handle.
usbd_device* usbd_init(const usbd_driver* driver, const usb_device_descriptor* dev,
                       const usb_config_descriptor* conf, const char* const* strings, int num_strings,
                       uint8_t* control_buffer, uint16_t control_buffer_size);

// Called at each SET_CONFIGURATION with a value of a configuration; the
// callback sets up that configuration's endpoints and class callbacks.
// Returns 0, or -1 when no slot is left.
int usbd_register_set_config_callback(usbd_device* usbd_dev, usbd_set_config_callback callback);
// Requests whose bmRequestType matches `type` under `type_mask` go to
// `callback` before the standard ones. Registrations are dropped at a bus
// reset and at each SET_CONFIGURATION (the set-config callback makes them
// again). Returns 0, or -1 when no slot is left.
int usbd_register_control_callback(usbd_device* usbd_dev, uint8_t type, uint8_t type_mask,
                                   usbd_control_callback callback);

// Sets up endpoint `addr` (direction in bit 7) of type USB_ENDPOINT_ATTR_*
// with packets of up to `max_size` bytes. `callback` runs when a packet has
// arrived (OUT) or has been taken by the host (IN).
void usbd_ep_setup(usbd_device* usbd_dev, uint8_t addr, uint8_t type, uint16_t max_size,
                   usbd_endpoint_callback callback);
// Queues one packet on IN endpoint `addr` (at most its packet size).
// Returns the bytes queued: 0 while the endpoint still holds an unsent
// packet, or when it is not set up. A length of 0 sends a zero-length packet.
uint16_t usbd_ep_write_packet(usbd_device* usbd_dev, uint8_t addr, const void* buf, uint16_t len);
// Takes the packet that arrived on OUT endpoint `addr`, at most `len` bytes
// of it, and lets the endpoint receive the next one. Returns the bytes
// copied (0 when no packet is waiting).
uint16_t usbd_ep_read_packet(usbd_device* usbd_dev, uint8_t addr, void* buf, uint16_t len);
void usbd_ep_stall_set(usbd_device* usbd_dev, uint8_t addr, uint8_t stall);
uint8_t usbd_ep_stall_get(usbd_device* usbd_dev, uint8_t addr);
// While set, OUT endpoint `addr` refuses packets (NAK) even after a read.
void usbd_ep_nak_set(usbd_device* usbd_dev, uint8_t addr, uint8_t nak);

// `callback` runs from usbd_poll at each start of frame (every millisecond
// while the host drives the bus); the frame interrupt is on exactly while a
// callback is registered, and null switches it off.
void usbd_register_sof_callback(usbd_device* usbd_dev, void (*callback)());

// Handles what the peripheral reports: bus reset, suspend and resume,
// finished transfers, running the callbacks. A call made while one is
// running (from a callback) returns at once.
void usbd_poll(usbd_device* usbd_dev);
