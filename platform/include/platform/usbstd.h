// USB 2.0 chapter 9: the setup packet, the standard requests and the
// standard descriptors. Each descriptor record starts with its bytes as
// they go on the wire (little-endian, packed); what follows them links the
// records of one configuration together and never goes on the wire.
#pragma once

#include <cstddef>
#include <cstdint>

struct usb_setup_data {
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
} __attribute__((packed));
static_assert(sizeof(usb_setup_data) == 8);

// bmRequestType.
constexpr uint8_t USB_REQ_TYPE_IN = 0x80;
constexpr uint8_t USB_REQ_TYPE_STANDARD = 0x00;
constexpr uint8_t USB_REQ_TYPE_CLASS = 0x20;
constexpr uint8_t USB_REQ_TYPE_VENDOR = 0x40;
constexpr uint8_t USB_REQ_TYPE_DEVICE = 0x00;
constexpr uint8_t USB_REQ_TYPE_INTERFACE = 0x01;
constexpr uint8_t USB_REQ_TYPE_ENDPOINT = 0x02;
constexpr uint8_t USB_REQ_TYPE_TYPE = 0x60;
constexpr uint8_t USB_REQ_TYPE_RECIPIENT = 0x1F;

// Standard requests (table 9-4).
constexpr uint8_t USB_REQ_GET_STATUS = 0;
constexpr uint8_t USB_REQ_CLEAR_FEATURE = 1;
constexpr uint8_t USB_REQ_SET_FEATURE = 3;
constexpr uint8_t USB_REQ_SET_ADDRESS = 5;
constexpr uint8_t USB_REQ_GET_DESCRIPTOR = 6;
constexpr uint8_t USB_REQ_SET_DESCRIPTOR = 7;
constexpr uint8_t USB_REQ_GET_CONFIGURATION = 8;
constexpr uint8_t USB_REQ_SET_CONFIGURATION = 9;
constexpr uint8_t USB_REQ_GET_INTERFACE = 10;
constexpr uint8_t USB_REQ_SET_INTERFACE = 11;
constexpr uint8_t USB_REQ_SYNCH_FRAME = 12;

// Feature selectors (table 9-6).
constexpr uint16_t USB_FEAT_ENDPOINT_HALT = 0;
constexpr uint16_t USB_FEAT_DEVICE_REMOTE_WAKEUP = 1;
constexpr uint16_t USB_FEAT_TEST_MODE = 2;

// Descriptor types (table 9-5).
constexpr uint8_t USB_DT_DEVICE = 1;
constexpr uint8_t USB_DT_CONFIGURATION = 2;
constexpr uint8_t USB_DT_STRING = 3;
constexpr uint8_t USB_DT_INTERFACE = 4;
constexpr uint8_t USB_DT_ENDPOINT = 5;
constexpr uint8_t USB_DT_DEVICE_QUALIFIER = 6;

constexpr uint8_t USB_DT_DEVICE_SIZE = 18;
constexpr uint8_t USB_DT_CONFIGURATION_SIZE = 9;
constexpr uint8_t USB_DT_INTERFACE_SIZE = 9;
constexpr uint8_t USB_DT_ENDPOINT_SIZE = 7;

// Endpoint attributes.
constexpr uint8_t USB_ENDPOINT_ATTR_CONTROL = 0x00;
constexpr uint8_t USB_ENDPOINT_ATTR_ISOCHRONOUS = 0x01;
constexpr uint8_t USB_ENDPOINT_ATTR_BULK = 0x02;
constexpr uint8_t USB_ENDPOINT_ATTR_INTERRUPT = 0x03;
constexpr uint8_t USB_ENDPOINT_ATTR_TYPE = 0x03;
constexpr uint8_t USB_ENDPOINT_ADDR_IN(uint8_t n) { return static_cast<uint8_t>(0x80 | n); }
constexpr uint8_t USB_ENDPOINT_ADDR_OUT(uint8_t n) { return n; }

// bmAttributes of a configuration.
constexpr uint8_t USB_CONFIG_ATTR_DEFAULT = 0x80;  // bit 7 is always set
constexpr uint8_t USB_CONFIG_ATTR_SELF_POWERED = 0x40;
constexpr uint8_t USB_CONFIG_ATTR_REMOTE_WAKEUP = 0x20;

// The class code that means "given per interface".
constexpr uint8_t USB_CLASS_APPLICATION_SPECIFIC = 0xFE;

struct usb_device_descriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t bcdUSB;
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    uint8_t bMaxPacketSize0;
    uint16_t idVendor;
    uint16_t idProduct;
    uint16_t bcdDevice;
    uint8_t iManufacturer;
    uint8_t iProduct;
    uint8_t iSerialNumber;
    uint8_t bNumConfigurations;
} __attribute__((packed));
static_assert(sizeof(usb_device_descriptor) == USB_DT_DEVICE_SIZE);

struct usb_endpoint_descriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bEndpointAddress;
    uint8_t bmAttributes;
    uint16_t wMaxPacketSize;
    uint8_t bInterval;
    // Class-specific bytes that follow this endpoint in the configuration.
    const void* extra;
    uint8_t extralen;
} __attribute__((packed));
static_assert(offsetof(usb_endpoint_descriptor, extra) == USB_DT_ENDPOINT_SIZE);

struct usb_interface_descriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bInterfaceNumber;
    uint8_t bAlternateSetting;
    uint8_t bNumEndpoints;
    uint8_t bInterfaceClass;
    uint8_t bInterfaceSubClass;
    uint8_t bInterfaceProtocol;
    uint8_t iInterface;
    // bNumEndpoints records; the class-specific bytes that follow the
    // interface descriptor, before its endpoints.
    const usb_endpoint_descriptor* endpoint;
    const void* extra;
    uint8_t extralen;
} __attribute__((packed));
static_assert(offsetof(usb_interface_descriptor, endpoint) == USB_DT_INTERFACE_SIZE);

struct usb_interface {
    // The alternate setting in force (may be null: setting 0 only).
    uint8_t* cur_altsetting;
    uint8_t num_altsetting;
    const usb_interface_descriptor* altsetting;
};

struct usb_config_descriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t wTotalLength;  // worked out by the stack when it is 0
    uint8_t bNumInterfaces;
    uint8_t bConfigurationValue;
    uint8_t iConfiguration;
    uint8_t bmAttributes;
    uint8_t bMaxPower;  // in 2 mA units
    // bNumInterfaces entries.
    const usb_interface* interface;
} __attribute__((packed));
static_assert(offsetof(usb_config_descriptor, interface) == USB_DT_CONFIGURATION_SIZE);

// The bytes a configuration takes on the wire: itself, then per interface
// and alternate setting the interface descriptor, its extra bytes and its
// endpoints with theirs. Usable at compile time on constant records.
constexpr uint16_t usb_config_total_length(const usb_config_descriptor& config) {
    uint32_t total = config.bLength;
    for (unsigned i = 0; i < config.bNumInterfaces; ++i) {
        const usb_interface& iface = config.interface[i];
        for (unsigned a = 0; a < iface.num_altsetting; ++a) {
            const usb_interface_descriptor& alt = iface.altsetting[a];
            total += alt.bLength + alt.extralen;
            for (unsigned e = 0; e < alt.bNumEndpoints; ++e) total += alt.endpoint[e].bLength + alt.endpoint[e].extralen;
        }
    }
    return static_cast<uint16_t>(total);
}
