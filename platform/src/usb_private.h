// Inside the USB device stack: the device record, the driver interface
// and the stack's internal entry points.
#pragma once

#include <cstdint>

#include "platform/usbd.h"

enum usb_transaction : uint8_t {
    USB_TRANSACTION_IN = 0,
    USB_TRANSACTION_OUT = 1,
    USB_TRANSACTION_SETUP = 2,
};

constexpr unsigned USBD_MAX_ENDPOINTS = 8;
constexpr unsigned USBD_MAX_CONTROL_CALLBACKS = 4;
constexpr unsigned USBD_MAX_SET_CONFIG_CALLBACKS = 4;

enum class usbd_control_state : uint8_t {
    idle,
    stalled,
    data_in,       // more IN packets (or a closing zero-length one) to send
    last_data_in,  // the last IN packet is on its way
    data_out,      // OUT packets of the data stage expected
    status_in,     // our zero-length status packet is on its way
    status_out,    // the host's zero-length status packet expected
};

// What the stack asks of a peripheral driver. Endpoint addresses carry the
// direction in bit 7.
struct usbd_driver {
    // Powers the peripheral up and enables its interrupts; the host sees
    // the device once this returns.
    void (*init)(usbd_device* dev);
    void (*set_address)(usbd_device* dev, uint8_t address);
    // Returns false when the packet memory has no room left. Setting up
    // endpoint 0 frees all packet memory first: it comes before the others.
    bool (*ep_setup)(usbd_device* dev, uint8_t addr, uint8_t type, uint16_t max_size);
    // Disables every endpoint but 0 and frees their packet memory.
    void (*ep_reset)(usbd_device* dev);
    void (*ep_stall_set)(usbd_device* dev, uint8_t addr, uint8_t stall);
    uint8_t (*ep_stall_get)(usbd_device* dev, uint8_t addr);
    void (*ep_nak_set)(usbd_device* dev, uint8_t addr, uint8_t nak);
    // Back to DATA0 in both directions, halt cleared.
    void (*ep_reset_toggle)(usbd_device* dev, uint8_t addr);
    uint16_t (*ep_write_packet)(usbd_device* dev, uint8_t addr, const void* buf, uint16_t len);
    uint16_t (*ep_read_packet)(usbd_device* dev, uint8_t addr, void* buf, uint16_t len);
    // Handles pending events; calls the stack's usbd_stack_* entry points.
    void (*poll)(usbd_device* dev);
    // The start-of-frame interrupt on or off.
    void (*sof_interrupt)(usbd_device* dev, bool on);
};

struct usbd_control_callback_slot {
    usbd_control_callback callback;
    uint8_t type;
    uint8_t type_mask;
};

struct usbd_device {
    const usbd_driver* driver;
    const usb_device_descriptor* desc;
    const usb_config_descriptor* config;
    const char* const* strings;
    int num_strings;
    uint8_t* ctrl_buf;
    uint16_t ctrl_buf_size;

    void (*sof_callback)();

    uint8_t current_address;
    uint8_t current_config;  // 0: not configured

    struct {
        usbd_control_state state;
        usb_setup_data req;
        uint8_t* buf;
        uint16_t len;   // bytes of the data stage
        uint16_t done;  // bytes sent or received so far
        bool needs_zlp;
        usbd_control_complete_callback complete;
    } control;

    usbd_control_callback_slot control_callbacks[USBD_MAX_CONTROL_CALLBACKS];
    usbd_set_config_callback set_config_callbacks[USBD_MAX_SET_CONFIG_CALLBACKS];
    usbd_endpoint_callback endpoint_callbacks[USBD_MAX_ENDPOINTS][3];
    bool polling;
};

// Called by the driver.
void usbd_stack_reset(usbd_device* dev);
void usbd_stack_transaction(usbd_device* dev, uint8_t ep, usb_transaction type);
void usbd_stack_sof(usbd_device* dev);

// Drops the class request registrations (usb.cpp).
void usbd_stack_clear_control_callbacks(usbd_device* dev);

// Endpoint 0 (usb_control.cpp).
void usbd_control_setup(usbd_device* dev, uint8_t ep);
void usbd_control_out(usbd_device* dev, uint8_t ep);
void usbd_control_in(usbd_device* dev, uint8_t ep);

// Standard requests (usb_standard.cpp).
usbd_request_return_codes usbd_standard_request(usbd_device* dev, usb_setup_data* req, uint8_t** buf,
                                                 uint16_t* len);
// Whether `addr` names an endpoint of the device in its current state.
bool usbd_endpoint_exists(const usbd_device* dev, uint8_t addr);
