// The USB device stack's core: the one device record, registration of the
// callbacks, endpoint operations and the event loop.
#include <cstring>

#include "usb_private.h"

namespace {

// The only device record: usbd_init() returns its address, and a second call wipes and reuses it.
usbd_device the_device;

// Empties the control callbacks alone. The set-config callbacks stay, so they outlast both a bus
// reset and a configuration switch.
void clear_registrations(usbd_device* dev) {
    for (auto& slot : dev->control_callbacks) slot = {};
}

}  // namespace

// The descriptors, strings and control buffer are kept as pointers, not copied, so they must live
// as long as the device is in use.
usbd_device* usbd_init(const usbd_driver* driver, const usb_device_descriptor* dev_desc,
                       const usb_config_descriptor* conf, const char* const* strings, int num_strings,
                       uint8_t* control_buffer, uint16_t control_buffer_size) {
    usbd_device* dev = &the_device;
    *dev = usbd_device{};
    dev->driver = driver;
    dev->desc = dev_desc;
    dev->config = conf;
    dev->strings = strings;
    // A negative count is stored as 0, meaning no strings.
    dev->num_strings = num_strings < 0 ? 0 : num_strings;
    dev->ctrl_buf = control_buffer;
    dev->ctrl_buf_size = control_buffer_size;
    dev->control.state = usbd_control_state::idle;
    // Endpoint 0 is set up at the host's bus reset, which the driver reports.
    driver->init(dev);
    return dev;
}

// Slots fill from the front and are not freed one by one, so the first empty slot ends the search.
// Registering the same callback twice succeeds without a second entry; -1 means the table is full.
int usbd_register_set_config_callback(usbd_device* dev, usbd_set_config_callback callback) {
    for (auto& slot : dev->set_config_callbacks) {
        if (slot == callback) return 0;
        if (slot == nullptr) {
            slot = callback;
            return 0;
        }
    }
    return -1;
}

// A callback counts as a duplicate only if type and mask match too, so one function can serve
// several request types. Slot order matters: control requests are offered in that order until a
// callback returns something other than USBD_REQ_NEXT_CALLBACK.
int usbd_register_control_callback(usbd_device* dev, uint8_t type, uint8_t type_mask,
                                   usbd_control_callback callback) {
    for (auto& slot : dev->control_callbacks) {
        const bool same = slot.callback == callback && slot.type == type && slot.type_mask == type_mask;
        if (same) return 0;
        if (slot.callback == nullptr) {
            slot = {callback, type, type_mask};
            return 0;
        }
    }
    return -1;
}

// Bit 7 of addr is the direction and the rest the endpoint number. If the number is out of range
// or the driver refuses, no callback is stored and the caller is not told.
void usbd_ep_setup(usbd_device* dev, uint8_t addr, uint8_t type, uint16_t max_size,
                   usbd_endpoint_callback callback) {
    const uint8_t n = addr & 0x7F;
    if (n >= USBD_MAX_ENDPOINTS) return;
    if (!dev->driver->ep_setup(dev, addr, type, max_size)) return;
    if (n == 0) return;  // endpoint 0 belongs to the stack
    // Each direction has its own entry: 0x81 fills the IN entry of endpoint 1 and leaves OUT
    // alone. A new callback replaces the old one.
    dev->endpoint_callbacks[n][(addr & 0x80) ? USB_TRANSACTION_IN : USB_TRANSACTION_OUT] = callback;
}

uint16_t usbd_ep_write_packet(usbd_device* dev, uint8_t addr, const void* buf, uint16_t len) {
    return dev->driver->ep_write_packet(dev, addr, buf, len);
}

uint16_t usbd_ep_read_packet(usbd_device* dev, uint8_t addr, void* buf, uint16_t len) {
    return dev->driver->ep_read_packet(dev, addr, buf, len);
}

void usbd_ep_stall_set(usbd_device* dev, uint8_t addr, uint8_t stall) { dev->driver->ep_stall_set(dev, addr, stall); }

uint8_t usbd_ep_stall_get(usbd_device* dev, uint8_t addr) { return dev->driver->ep_stall_get(dev, addr); }

void usbd_ep_nak_set(usbd_device* dev, uint8_t addr, uint8_t nak) { dev->driver->ep_nak_set(dev, addr, nak); }

void usbd_register_sof_callback(usbd_device* dev, void (*callback)()) {
    dev->sof_callback = callback;
    dev->driver->sof_interrupt(dev, callback != nullptr);
}

void usbd_stack_sof(usbd_device* dev) {
    if (dev->sof_callback != nullptr) dev->sof_callback();
}

void usbd_poll(usbd_device* dev) {
    // A callback that polls (the serial link's transmit kick does) finds
    // the outer poll still running: the outer one picks the events up.
    if (dev == nullptr || dev->polling) return;
    dev->polling = true;
    dev->driver->poll(dev);
    dev->polling = false;
}

// Returns the device to its unconfigured state at address 0. Control and endpoint callbacks are
// dropped and must be registered again; the driver, descriptors and set-config callbacks stay.
void usbd_stack_reset(usbd_device* dev) {
    dev->current_address = 0;
    dev->current_config = 0;
    dev->control = {};
    dev->control.state = usbd_control_state::idle;
    clear_registrations(dev);
    for (auto& callbacks : dev->endpoint_callbacks)
        for (auto& callback : callbacks) callback = nullptr;
    dev->driver->ep_reset(dev);
    // Endpoint 0 has to work straight away, as the host's first requests after a reset arrive
    // there.
    dev->driver->ep_setup(dev, 0x00, USB_ENDPOINT_ATTR_CONTROL, dev->desc->bMaxPacketSize0);
    dev->driver->set_address(dev, 0);
}

// ep is the bare endpoint number, without the direction bit. Endpoint 0 goes to the control
// transfer code, the others to their registered callback.
void usbd_stack_transaction(usbd_device* dev, uint8_t ep, usb_transaction type) {
    if (ep >= USBD_MAX_ENDPOINTS) return;
    if (ep == 0) {
        switch (type) {
            case USB_TRANSACTION_SETUP: usbd_control_setup(dev, ep); break;
            case USB_TRANSACTION_OUT: usbd_control_out(dev, ep); break;
            case USB_TRANSACTION_IN: usbd_control_in(dev, ep); break;
        }
        return;
    }
    // Callbacks get the full address back: IN on endpoint 1 is passed as 0x81, OUT as 0x01.
    const uint8_t addr = type == USB_TRANSACTION_IN ? static_cast<uint8_t>(0x80 | ep) : ep;
    if (usbd_endpoint_callback callback = dev->endpoint_callbacks[ep][type]) callback(dev, addr);
}

// The configuration switch shares the registrations' bookkeeping.
void usbd_stack_clear_control_callbacks(usbd_device* dev) { clear_registrations(dev); }
