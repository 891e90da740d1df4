// A small firmware for the USB device stack's scenario tests: a device of
// its own with vendor requests whose data stages the test chooses, so that
// multi-packet replies, zero-length packets and the control buffer's bound
// can be exercised with lengths the serial link's descriptors never have.
#include <cstdint>

#include "platform/cortex.h"
#include "platform/gpio.h"
#include "platform/mmio.h"
#include "platform/nvic.h"
#include "platform/rcc.h"
#include "platform/usbd.h"

namespace {

constexpr uint8_t kReplyPattern = 1;  // IN: wValue bytes of the pattern
constexpr uint8_t kStore = 2;         // OUT: keep the data stage
constexpr uint8_t kRecall = 3;        // IN: what was kept

constexpr usb_device_descriptor device_descriptor = {
    USB_DT_DEVICE_SIZE, USB_DT_DEVICE, 0x0200, 0xFF, 0, 0, 64, 0x1209, 0x0001, 0x0100, 1, 0, 0, 1,
};
constexpr usb_interface_descriptor vendor_interface[] = {{
    USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0, 0, 0xFF, 0, 0, 0, nullptr, nullptr, 0,
}};
constexpr usb_interface interfaces[] = {{nullptr, 1, vendor_interface}};
constexpr usb_config_descriptor configuration = {
    USB_DT_CONFIGURATION_SIZE, USB_DT_CONFIGURATION, 0, 1, 1, 0, USB_CONFIG_ATTR_DEFAULT, 50, interfaces,
};
const char* const strings[] = {"stack probe"};

uint8_t control_buffer[128];
usbd_device* device = nullptr;

uint8_t pattern[300];
uint8_t kept[128];
uint16_t kept_length = 0;

usbd_request_return_codes vendor_request(usbd_device*, usb_setup_data* req, uint8_t** buf, uint16_t* len,
                                         usbd_control_complete_callback*) {
    switch (req->bRequest) {
        case kReplyPattern:
            // Data of its own, longer than the control buffer if asked.
            *buf = pattern;
            *len = req->wValue < sizeof pattern ? req->wValue : sizeof pattern;
            return USBD_REQ_HANDLED;
        case kStore:
            kept_length = *len;
            for (uint16_t i = 0; i < *len && i < sizeof kept; ++i) kept[i] = (*buf)[i];
            return USBD_REQ_HANDLED;
        case kRecall:
            for (uint16_t i = 0; i < kept_length; ++i) (*buf)[i] = kept[i];
            *len = kept_length;
            return USBD_REQ_HANDLED;
        default: return USBD_REQ_NOTSUPP;
    }
}

void set_config(usbd_device* dev, uint16_t) {
    usbd_register_control_callback(dev, USB_REQ_TYPE_VENDOR | USB_REQ_TYPE_DEVICE,
                                   USB_REQ_TYPE_TYPE | USB_REQ_TYPE_RECIPIENT, vendor_request);
}

}  // namespace

extern "C" void usb_lp_can_rx0_isr() { usbd_poll(device); }

extern "C" int main() {
    for (unsigned i = 0; i < sizeof pattern; ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 3);
    rcc_clock_setup_in_hse_8mhz_out_72mhz();
    rcc_periph_reset_pulse(RST_USB);
    rcc_periph_clock_enable(RCC_GPIOA);
    gpio_set_mode(GPIOA, GPIO_MODE_OUTPUT_2_MHZ, GPIO_CNF_OUTPUT_PUSHPULL, GPIO12);
    gpio_clear(GPIOA, GPIO12);
    for (unsigned i = 0; i < 8192; ++i) (void)platform::mmio_read32(GPIO_IDR(GPIOA));
    rcc_periph_clock_enable(RCC_USB);
    device = usbd_init(&st_usbfs_v1_usb_driver, &device_descriptor, &configuration, strings, 1, control_buffer,
                       sizeof control_buffer);
    usbd_register_set_config_callback(device, set_config);
    nvic_enable_irq(NVIC_USB_LP_CAN_RX0_IRQ);
    while (true) cm_wait_for_interrupt();
}
