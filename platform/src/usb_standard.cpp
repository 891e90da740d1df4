// The standard requests of USB 2.0 chapter 9.4, to the device, its
// interfaces and its endpoints; descriptors as the host asks for them.
#include <cstring>

#include "usb_private.h"

namespace {

// Sorts each standard request by recipient and then by request code, and answers with a return
// code plus a reply described by `buf` and `len`. `len` comes in as the most that may be sent and
// is only ever lowered, while `buf` is either written through or pointed at other storage.
// Configuration and string descriptors are built in the device's control buffer, so building one
// overwrites what that buffer held. The current configuration and each interface's alternate
// setting decide which interfaces and endpoints exist, and set_configuration and SET_INTERFACE
// change them.
constexpr uint16_t kLanguageUsEnglish = 0x0409;

// A null `cur_altsetting` counts as setting 0, and so does a stored number that is out of range,
// so the index stays below `num_altsetting` provided the interface has at least one setting.
const usb_interface_descriptor& current_altsetting(const usb_interface& iface) {
    const uint8_t alt = iface.cur_altsetting != nullptr ? *iface.cur_altsetting : 0;
    return iface.altsetting[alt < iface.num_altsetting ? alt : 0];
}

// Appends `n` bytes to the reply while they fit; counts them either way.
struct Assembler {
    uint8_t* out;
    uint16_t room;
    // Keeps counting past `room`, so the caller learns the full size even when the bytes did not
    // fit. With room 64 and total 60, putting 9 bytes stores 4 of them and leaves total at 69.
    uint32_t total = 0;
    void put(const void* data, uint16_t n) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        for (uint16_t i = 0; i < n; ++i, ++total)
            if (total < room) out[total] = bytes[i];
    }
};

// The configuration descriptor with everything under it, in the order
// configuration, then per interface and alternate setting: the interface,
// its class-specific bytes, its endpoints (each with its own extra bytes).
uint32_t build_configuration(const usb_config_descriptor& config, uint8_t* out, uint16_t room) {
    Assembler a{out, room};
    // A total length given in the descriptor wins; zero means it is worked out here.
    const uint16_t total = config.wTotalLength != 0 ? config.wTotalLength : usb_config_total_length(config);
    uint8_t head[USB_DT_CONFIGURATION_SIZE];
    // The head is patched in a local copy because the descriptor is const. Bytes 2 and 3 are
    // wTotalLength, low byte first: 300 (0x012C) goes out as 0x2C, 0x01.
    std::memcpy(head, &config, sizeof head);
    head[2] = static_cast<uint8_t>(total & 0xFF);
    head[3] = static_cast<uint8_t>(total >> 8);
    a.put(head, sizeof head);
    for (unsigned i = 0; i < config.bNumInterfaces; ++i) {
        const usb_interface& iface = config.interface[i];
        for (unsigned s = 0; s < iface.num_altsetting; ++s) {
            const usb_interface_descriptor& alt = iface.altsetting[s];
            // Only the wire-format part is copied; the structure also holds pointers and lengths
            // for our own use, which must not reach the host.
            a.put(&alt, USB_DT_INTERFACE_SIZE);
            if (alt.extra != nullptr) a.put(alt.extra, alt.extralen);
            for (unsigned e = 0; e < alt.bNumEndpoints; ++e) {
                const usb_endpoint_descriptor& ep = alt.endpoint[e];
                a.put(&ep, USB_DT_ENDPOINT_SIZE);
                if (ep.extra != nullptr) a.put(ep.extra, ep.extralen);
            }
        }
    }
    return a.total;
}

usbd_request_return_codes get_descriptor(usbd_device* dev, usb_setup_data* req, uint8_t** buf, uint16_t* len) {
    // The high byte of wValue is the type and the low byte the index: 0x0302 asks for type 3,
    // index 2.
    const uint8_t type = static_cast<uint8_t>(req->wValue >> 8);
    const uint8_t index = static_cast<uint8_t>(req->wValue & 0xFF);
    switch (type) {
        case USB_DT_DEVICE:
            *buf = const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(dev->desc));
            if (*len > USB_DT_DEVICE_SIZE) *len = USB_DT_DEVICE_SIZE;
            return USBD_REQ_HANDLED;
        case USB_DT_CONFIGURATION: {
            if (index >= dev->desc->bNumConfigurations) return USBD_REQ_NOTSUPP;
            const uint32_t total = build_configuration(*dev->config, dev->ctrl_buf, dev->ctrl_buf_size);
            // A reply cut short by the buffer would be a corrupt descriptor:
            // refuse rather than send it.
            if (total > dev->ctrl_buf_size && *len > dev->ctrl_buf_size) return USBD_REQ_NOTSUPP;
            *buf = dev->ctrl_buf;
            // A host may ask for just the 9-byte head first to learn the total. A request for 9 of
            // 67 bytes keeps `*len` at 9, while one for 255 is lowered to 67.
            if (*len > total) *len = static_cast<uint16_t>(total);
            return USBD_REQ_HANDLED;
        }
        case USB_DT_STRING: {
            uint8_t* out = dev->ctrl_buf;
            // The descriptor's length field is a single byte, hence the cap of 255 even with a
            // larger buffer.
            const uint16_t room = dev->ctrl_buf_size < 255 ? dev->ctrl_buf_size : 255;
            // Four bytes hold the header and one 16-bit unit, which is all the language list at
            // index 0 needs.
            if (room < 4) return USBD_REQ_NOTSUPP;
            uint16_t length;
            if (index == 0) {
                out[2] = static_cast<uint8_t>(kLanguageUsEnglish & 0xFF);
                out[3] = static_cast<uint8_t>(kLanguageUsEnglish >> 8);
                length = 4;
            } else {
                // Index 0 is taken by the language list, so string 1 is `strings[0]` and the
                // highest valid index equals `num_strings`.
                if (index > dev->num_strings || dev->strings[index - 1] == nullptr) return USBD_REQ_NOTSUPP;
                // ASCII to UTF-16LE, cut to what one descriptor can hold.
                const char* text = dev->strings[index - 1];
                // Two bytes go to the header and two to each character. A room of 255 gives 126
                // characters and a length of 254; a room of 64 gives 31 and 64.
                const size_t fits = (room - 2u) / 2u;
                size_t n = std::strlen(text);
                if (n > fits) n = fits;
                for (size_t i = 0; i < n; ++i) {
                    out[2 + 2 * i] = static_cast<uint8_t>(text[i] & 0x7F);
                    out[3 + 2 * i] = 0;
                }
                length = static_cast<uint16_t>(2 + 2 * n);
            }
            out[0] = static_cast<uint8_t>(length);
            out[1] = USB_DT_STRING;
            *buf = out;
            if (*len > length) *len = length;
            return USBD_REQ_HANDLED;
        }
        default:
            // Device qualifier and other-speed configuration included: a
            // full-speed-only device has neither (USB 2.0 9.6.2).
            return USBD_REQ_NOTSUPP;
    }
}

usbd_request_return_codes set_configuration(usbd_device* dev, uint16_t value) {
    const uint8_t config = static_cast<uint8_t>(value & 0xFF);
    // Checked before anything is touched, so a refused value leaves the running configuration as
    // it was.
    if (config != 0 && config != dev->config->bConfigurationValue) return USBD_REQ_NOTSUPP;
    // Every endpoint but 0 starts afresh (toggles at DATA0, halt cleared).
    // Endpoint 0 is left alone: this request's status stage is still to come.
    dev->driver->ep_reset(dev);
    // Registrations from the previous configuration go, leaving the set-config callbacks below to
    // make new ones. Endpoint 0's row is kept.
    for (unsigned n = 1; n < USBD_MAX_ENDPOINTS; ++n)
        for (auto& callback : dev->endpoint_callbacks[n]) callback = nullptr;
    usbd_stack_clear_control_callbacks(dev);
    for (unsigned i = 0; i < dev->config->bNumInterfaces; ++i)
        if (uint8_t* alt = dev->config->interface[i].cur_altsetting) *alt = 0;
    // Stored before the callbacks run, so they already see the new configuration.
    dev->current_config = config;
    // Value 0 deconfigures the device: the endpoints stay disabled and no callback runs.
    if (config != 0)
        for (usbd_set_config_callback callback : dev->set_config_callbacks)
            if (callback != nullptr) callback(dev, value);
    return USBD_REQ_HANDLED;
}

// Writes through the pointer the caller passed in, so `*buf` must already point at two writable
// bytes, even if the host asked for fewer.
usbd_request_return_codes reply_status(uint8_t** buf, uint16_t* len, uint16_t status) {
    (*buf)[0] = static_cast<uint8_t>(status & 0xFF);
    (*buf)[1] = static_cast<uint8_t>(status >> 8);
    if (*len > 2) *len = 2;
    return USBD_REQ_HANDLED;
}

usbd_request_return_codes device_request(usbd_device* dev, usb_setup_data* req, uint8_t** buf, uint16_t* len) {
    switch (req->bRequest) {
        case USB_REQ_GET_STATUS: {
            const bool self_powered = (dev->config->bmAttributes & USB_CONFIG_ATTR_SELF_POWERED) != 0;
            return reply_status(buf, len, self_powered ? 1 : 0);
        }
        case USB_REQ_SET_ADDRESS:
            // Applied after the status stage (usb_control.cpp).
            if (req->wValue > 127 || req->wIndex != 0 || req->wLength != 0) return USBD_REQ_NOTSUPP;
            return USBD_REQ_HANDLED;
        case USB_REQ_GET_DESCRIPTOR: return get_descriptor(dev, req, buf, len);
        case USB_REQ_GET_CONFIGURATION:
            (*buf)[0] = dev->current_config;
            if (*len > 1) *len = 1;
            return USBD_REQ_HANDLED;
        case USB_REQ_SET_CONFIGURATION: return set_configuration(dev, req->wValue);
        default:
            // No remote wake-up, no test modes, no SET_DESCRIPTOR.
            return USBD_REQ_NOTSUPP;
    }
}

const usb_interface* interface_of(usbd_device* dev, uint16_t number) {
    // The number is a position in the `interface` array. Before a configuration is chosen no
    // interface exists, so every interface request is refused.
    if (dev->current_config == 0 || number >= dev->config->bNumInterfaces) return nullptr;
    return &dev->config->interface[number];
}

usbd_request_return_codes interface_request(usbd_device* dev, usb_setup_data* req, uint8_t** buf, uint16_t* len) {
    const usb_interface* iface = interface_of(dev, req->wIndex);
    if (iface == nullptr) return USBD_REQ_NOTSUPP;
    switch (req->bRequest) {
        case USB_REQ_GET_STATUS: return reply_status(buf, len, 0);
        case USB_REQ_GET_INTERFACE:
            (*buf)[0] = iface->cur_altsetting != nullptr ? *iface->cur_altsetting : 0;
            if (*len > 1) *len = 1;
            return USBD_REQ_HANDLED;
        case USB_REQ_SET_INTERFACE: {
            if (req->wValue >= iface->num_altsetting) return USBD_REQ_NOTSUPP;
            // Stored before the lookup below, so the endpoints reset are those of the newly
            // selected setting.
            if (iface->cur_altsetting != nullptr) *iface->cur_altsetting = static_cast<uint8_t>(req->wValue);
            // The interface's endpoints start again at DATA0 (USB 2.0 9.4.10).
            const usb_interface_descriptor& alt = current_altsetting(*iface);
            for (unsigned e = 0; e < alt.bNumEndpoints; ++e)
                dev->driver->ep_reset_toggle(dev, alt.endpoint[e].bEndpointAddress);
            return USBD_REQ_HANDLED;
        }
        default: return USBD_REQ_NOTSUPP;
    }
}

usbd_request_return_codes endpoint_request(usbd_device* dev, usb_setup_data* req, uint8_t** buf, uint16_t* len) {
    const uint8_t addr = static_cast<uint8_t>(req->wIndex & 0xFF);
    if (!usbd_endpoint_exists(dev, addr)) return USBD_REQ_NOTSUPP;
    // Covers both 0x00 and 0x80. Endpoint 0 reports no halt, accepts a clear without any driver
    // call and refuses to be halted.
    const bool control = (addr & 0x7F) == 0;
    switch (req->bRequest) {
        case USB_REQ_GET_STATUS:
            return reply_status(buf, len, !control && dev->driver->ep_stall_get(dev, addr) ? 1 : 0);
        case USB_REQ_CLEAR_FEATURE:
            if (req->wValue != USB_FEAT_ENDPOINT_HALT) return USBD_REQ_NOTSUPP;
            // Also when not halted: the toggle goes back to DATA0 (9.4.5).
            if (!control) dev->driver->ep_reset_toggle(dev, addr);
            return USBD_REQ_HANDLED;
        case USB_REQ_SET_FEATURE:
            if (req->wValue != USB_FEAT_ENDPOINT_HALT || control) return USBD_REQ_NOTSUPP;
            dev->driver->ep_stall_set(dev, addr, 1);
            return USBD_REQ_HANDLED;
        default: return USBD_REQ_NOTSUPP;
    }
}

}  // namespace

// Endpoint 0 exists in every state; others only while configured and only in their interface's
// current setting. The whole address is compared, direction bit included, so 0x81 does not match
// an endpoint declared as 0x01.
bool usbd_endpoint_exists(const usbd_device* dev, uint8_t addr) {
    if ((addr & 0x7F) == 0) return true;
    if (dev->current_config == 0) return false;
    for (unsigned i = 0; i < dev->config->bNumInterfaces; ++i) {
        const usb_interface_descriptor& alt = current_altsetting(dev->config->interface[i]);
        for (unsigned e = 0; e < alt.bNumEndpoints; ++e)
            if (alt.endpoint[e].bEndpointAddress == addr) return true;
    }
    return false;
}

usbd_request_return_codes usbd_standard_request(usbd_device* dev, usb_setup_data* req, uint8_t** buf,
                                                uint16_t* len) {
    // The mask drops the direction and type bits, so the caller must already have established that
    // this is a standard request.
    switch (req->bmRequestType & USB_REQ_TYPE_RECIPIENT) {
        case USB_REQ_TYPE_DEVICE: return device_request(dev, req, buf, len);
        case USB_REQ_TYPE_INTERFACE: return interface_request(dev, req, buf, len);
        case USB_REQ_TYPE_ENDPOINT: return endpoint_request(dev, req, buf, len);
        default: return USBD_REQ_NOTSUPP;
    }
}
