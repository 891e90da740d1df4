#include "lib/usb_cdcacm.h"

#include <cstddef>
#include <cstdint>

#include "global.h"
#include "platform/cdc.h"
#include "platform/cortex.h"
#include "platform/dfu.h"
#include "platform/dwt.h"
#include "platform/gpio.h"
#include "platform/mmio.h"
#include "platform/nvic.h"
#include "platform/rcc.h"
#include "platform/scb.h"
#include "platform/st_usbfs.h"
#include "platform/usbd.h"

namespace fw {

volatile bool usb_cdcacm_connecting = false;

namespace {

constexpr uint8_t kNotificationEndpoint = 0x81;
constexpr uint8_t kDataOutEndpoint = 0x02;
constexpr uint8_t kDataInEndpoint = 0x82;
constexpr uint16_t kDataPacket = 64;
constexpr uint16_t kNotificationPacket = 16;
constexpr uint16_t kCommunicationInterface = 0;
constexpr uint16_t kDfuInterface = 2;

constexpr usb_device_descriptor usb_cdcacm_device_descriptor = {
    USB_DT_DEVICE_SIZE,  // bLength
    USB_DT_DEVICE,       // bDescriptorType
    0x0200,              // bcdUSB
    USB_CLASS_CDC,       // bDeviceClass
    0,                   // bDeviceSubClass
    0,                   // bDeviceProtocol
    64,                  // bMaxPacketSize0
    0x1209,              // idVendor
    0x5752,              // idProduct
    0x0000,              // bcdDevice
    1,                   // iManufacturer
    2,                   // iProduct
    3,                   // iSerialNumber
    1,                   // bNumConfigurations
};

constexpr usb_endpoint_descriptor usb_cdcacm_communication_endpoints[] = {
    {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, kNotificationEndpoint, USB_ENDPOINT_ATTR_INTERRUPT, kNotificationPacket,
     255, nullptr, 0},
};

constexpr usb_endpoint_descriptor usb_cdcacm_data_endpoints[] = {
    {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, kDataOutEndpoint, USB_ENDPOINT_ATTR_BULK, kDataPacket, 1, nullptr, 0},
    {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, kDataInEndpoint, USB_ENDPOINT_ATTR_BULK, kDataPacket, 1, nullptr, 0},
};

// Header (CDC 1.10), call management (none, data on interface 1), abstract
// control management (no optional requests), union (0 controls 1).
constexpr uint8_t usb_cdcacm_functional_descriptors[] = {
    5, CS_INTERFACE, USB_CDC_TYPE_HEADER,          0x10, 0x01,
    5, CS_INTERFACE, USB_CDC_TYPE_CALL_MANAGEMENT, 0x00, 0x01,
    4, CS_INTERFACE, USB_CDC_TYPE_ACM,             0x00,
    5, CS_INTERFACE, USB_CDC_TYPE_UNION,           0x00, 0x01,
};
static_assert(sizeof(usb_cdcacm_functional_descriptors) == 19);

// Can download, will detach; 200 ms detach time-out, 128-byte transfers, DFU 1.1.
constexpr uint8_t usb_dfu_functional[] = {
    9, DFU_FUNCTIONAL, USB_DFU_CAN_DOWNLOAD | USB_DFU_WILL_DETACH, 200, 0, 128, 0, 0x10, 0x01,
};
static_assert(sizeof(usb_dfu_functional) == 9);

constexpr usb_interface_descriptor usb_cdcacm_communication_interface[] = {{
    USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0, 1, USB_CLASS_CDC, USB_CDC_SUBCLASS_ACM, USB_CDC_PROTOCOL_NONE, 0,
    usb_cdcacm_communication_endpoints, usb_cdcacm_functional_descriptors,
    sizeof(usb_cdcacm_functional_descriptors),
}};

constexpr usb_interface_descriptor usb_cdcacm_data_interface[] = {{
    USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 1, 0, 2, USB_CLASS_DATA, 0, 0, 0, usb_cdcacm_data_endpoints, nullptr, 0,
}};

constexpr usb_interface_descriptor usb_dfu_interface[] = {{
    USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 2, 0, 0, USB_CLASS_APPLICATION_SPECIFIC, USB_DFU_SUBCLASS,
    USB_DFU_PROTOCOL_RUNTIME, 4, nullptr, usb_dfu_functional, sizeof(usb_dfu_functional),
}};

constexpr usb_interface usb_cdcacm_interfaces[] = {
    {nullptr, 1, usb_cdcacm_communication_interface},
    {nullptr, 1, usb_cdcacm_data_interface},
    {nullptr, 1, usb_dfu_interface},
};

constexpr usb_config_descriptor usb_cdcacm_configuration_descriptor = {
    USB_DT_CONFIGURATION_SIZE,
    USB_DT_CONFIGURATION,
    0,  // wTotalLength: filled in by the stack
    3,  // bNumInterfaces
    1,  // bConfigurationValue
    0,  // iConfiguration
    USB_CONFIG_ATTR_DEFAULT,  // bus-powered, no remote wake-up
    250,                      // 500 mA
    usb_cdcacm_interfaces,
};
static_assert(usb_config_total_length(usb_cdcacm_configuration_descriptor) == 85);

const char* const usb_strings[] = {
    "Ferrock",
    "Wirrow multi-protocol debugging adapter",
    "A",
    "DFU bootloader (runtime mode)",
};
constexpr int kStringCount = sizeof(usb_strings) / sizeof(usb_strings[0]);
static_assert(kStringCount == 4);

usbd_device* usb_device = nullptr;
uint8_t usbd_control_buffer[128];

// Transmit ring: the main context adds under tx_lock, the USB interrupt
// takes; see usb_cdcacm_data_tx_cb.
constexpr uint16_t kTxSize = 256;
char tx_buffer[kTxSize];
volatile uint16_t tx_i = 0;
volatile uint16_t tx_used = 0;
volatile bool tx_lock = false;
// A data packet is on its way to the host. Module-wide rather than local to
// the transmit callback, so that a new configuration (which drops a packet
// in flight) can clear it.
volatile bool usb_tx_ongoing = false;
volatile bool first_connection = false;
// The last data packet was a full one: unless more data follows at once,
// a zero-length packet must end the transfer, or a host reading more than
// a packet at a time keeps waiting for the rest.
volatile bool zlp_due = false;
// The OUT endpoint is held NAKed until the input queue has room for a
// whole packet again (receive_resume, after each character taken).
volatile bool rx_held = false;
// usb_cdcacm_write is filling the ring: only whole packets go out until
// usb_cdcacm_write_end.
volatile bool tx_whole_packets = false;
// A host with the port open left the ring full for longer than
// kRoomWaitFrames: output no longer waits for it until it takes a packet.
volatile bool host_stalled = false;
// The frame interrupt is on to send what waits in the ring.
volatile bool frame_armed = false;

// tx_lock is only ever seen taken by the interrupt, which never waits on
// it; this bound is a safety net, not a timing.
constexpr uint32_t kLockWaitUs = 100;
// D+ held low this long (at 72 MHz): far beyond the 2.5 us a hub needs to
// see a disconnect, and a clear gap before the device attaches again.
constexpr uint32_t kDisconnectCycles = 72000 * 10;
// How long usb_cdcacm_write waits for a host that has the port open but
// takes nothing.
constexpr uint32_t kWriteStallUs = 2000000;
// How long output waits for room in a full ring while the port is open,
// counted in the host's 1 ms frames: as long as a write waits. A host holds
// its reads back for a while now and then (Linux's cdc-acm while the tty is
// throttled, the program reading it held up on a busy machine), and a
// console that gave up on it sooner would drop what it printed meanwhile.
constexpr uint16_t kRoomWaitFrames = kWriteStallUs / 1000;
// Time without a new frame before the bus counts as quiet (no
// start-of-frame: suspended or gone): a host skips none while it runs.
constexpr uint32_t kQuietBusUs = 5000;

void usb_disconnect() {
    rcc_periph_clock_enable(RCC_GPIOA);
    gpio_set_mode(GPIOA, GPIO_MODE_OUTPUT_2_MHZ, GPIO_CNF_OUTPUT_PUSHPULL, GPIO12);
    gpio_clear(GPIOA, GPIO12);
    platform::wait_cycles(kDisconnectCycles);
}

void usb_dfu_detach(usbd_device*, usb_setup_data*) {
    // Cleared reset flags and a core-only reset: the bootloader's sign to stay.
    platform::mmio_set_bits32(RCC_CSR, RCC_CSR_RMVF);
    usb_cdcacm_leave_bus();
    scb_reset_core();
}

void send_serial_state(uint16_t control_lines) {
    const uint8_t notification[10] = {
        0xA1, USB_CDC_NOTIFY_SERIAL_STATE, 0, 0, static_cast<uint8_t>(kCommunicationInterface), 0, 2, 0,
        static_cast<uint8_t>(control_lines & 3), 0,
    };
    usbd_ep_write_packet(usb_device, kNotificationEndpoint, notification, sizeof notification);
}

usbd_request_return_codes usb_cdcacm_control_request(usbd_device*, usb_setup_data* req, uint8_t** buf,
                                                     uint16_t* len, usbd_control_complete_callback* complete) {
    // Each request has one direction, and of those known here only
    // GETSTATUS sends data: sent the other way, it is a request the
    // interface does not have (a DETACH that asks for data must not hand
    // the board over, a SET that asks for data gets no zeros). Without a
    // data stage the direction bit means nothing.
    const bool to_host = (req->bmRequestType & USB_REQ_TYPE_IN) != 0 && req->wLength != 0;
    const bool known_interface = req->wIndex == kDfuInterface || req->wIndex == kCommunicationInterface;
    if (known_interface && to_host != (req->wIndex == kDfuInterface && req->bRequest == DFU_GETSTATUS))
        return USBD_REQ_NOTSUPP;
    switch (req->wIndex) {
        case kDfuInterface:
            switch (req->bRequest) {
                case DFU_DETACH: *complete = usb_dfu_detach; return USBD_REQ_HANDLED;
                case DFU_GETSTATUS:
                    // OK, no poll time-out, appIDLE, no status string.
                    for (unsigned i = 0; i < 6; ++i) (*buf)[i] = 0;
                    *len = 6;
                    return USBD_REQ_HANDLED;
                default: return USBD_REQ_NOTSUPP;
            }
        case kCommunicationInterface:
            switch (req->bRequest) {
                case USB_CDC_REQ_SET_CONTROL_LINE_STATE:
                    usb_cdcacm_connecting = req->wValue != 0;
                    send_serial_state(req->wValue);
                    return USBD_REQ_HANDLED;
                case USB_CDC_REQ_SET_LINE_CODING:
                    // Accepted and ignored: the port has no baud rate.
                    return *len >= USB_CDC_LINE_CODING_SIZE ? USBD_REQ_HANDLED : USBD_REQ_NOTSUPP;
                default: return USBD_REQ_NOTSUPP;
            }
        default:
            // Nothing to answer with: an IN request is refused rather than
            // given zeros; an OUT one is taken and ignored.
            return to_host ? USBD_REQ_NOTSUPP : USBD_REQ_HANDLED;
    }
}

void usb_cdcacm_data_rx_cb(usbd_device*, uint8_t) {
    char buffer[kDataPacket] = {};
    // NAKed before the read, so that the read does not let the next packet
    // in before we know the queue can take it.
    usbd_ep_nak_set(usb_device, kDataOutEndpoint, 1);
    const uint16_t n = usbd_ep_read_packet(usb_device, kDataOutEndpoint, buffer, sizeof buffer);
    // The queue's stores run at the shared level, also when the transmit
    // kick runs the stack from the main context; USART1 (a ring of its own)
    // and the 1-Wire slots' timer go on.
    const uint8_t previous = shared_level_mask();
    for (uint16_t i = 0; i < n && i < kDataPacket; ++i) user_input_store(buffer[i], USER_INPUT_LINK_USB);
    const bool room = user_input_room(USER_INPUT_LINK_USB) >= kDataPacket;
    level_unmask(previous);
    if (room) usbd_ep_nak_set(usb_device, kDataOutEndpoint, 0);
    else rx_held = true;
}

void usb_cdcacm_frame();

void usb_cdcacm_data_tx_cb(usbd_device* usbd_dev, uint8_t) {
    const bool kick = usbd_dev == nullptr;
    // The completion of the packet in flight carries on by itself.
    if (kick && usb_tx_ongoing) return;
    // From the main context the stack must not run in the interrupt at the
    // same time.
    if (kick) {
        nvic_disable_irq(NVIC_USB_LP_CAN_RX0_IRQ);
        platform::data_sync_barrier();
    }
    if (!kick) host_stalled = false;  // the host took a packet
    if (tx_used == 0 && zlp_due && !kick && !tx_whole_packets) {
        // The full packet just taken ended the data: close the transfer.
        zlp_due = false;
        usbd_ep_write_packet(usb_device, kDataInEndpoint, nullptr, 0);
        usbd_poll(usb_device);
    } else if (tx_used == 0 || !first_connection || (tx_whole_packets && tx_used < kDataPacket)) {
        usb_tx_ongoing = false;
    } else if (!kick && tx_used < kDataPacket) {
        // Less than a packet waits for the next frame, as what is printed
        // while no packet is in flight does (usb_cdcacm_putchar): a packet
        // for every few characters echoed cost more than they last on USART1.
        usb_tx_ongoing = false;
        frame_armed = true;
        usbd_register_sof_callback(usb_device, usb_cdcacm_frame);
    } else {
        if (tx_lock) {
            // The main context is in the middle of adding a byte: keep the
            // endpoint busy with an empty packet instead of touching the ring.
            usbd_ep_write_packet(usb_device, kDataInEndpoint, nullptr, 0);
            zlp_due = false;
        } else {
            tx_lock = true;
            usb_tx_ongoing = true;
            uint16_t length = tx_used;
            if (length > kDataPacket) length = kDataPacket;
            const char* data = &tx_buffer[tx_i];
            char whole[kDataPacket];
            if (length > kTxSize - tx_i) {
                if (tx_whole_packets) {
                    // A whole packet across the ring's end, gathered.
                    for (uint16_t i = 0; i < length; ++i) whole[i] = tx_buffer[(tx_i + i) % kTxSize];
                    data = whole;
                } else {
                    length = static_cast<uint16_t>(kTxSize - tx_i);
                }
            }
            const uint16_t sent = usbd_ep_write_packet(usb_device, kDataInEndpoint, data, length);
            tx_i = static_cast<uint16_t>((tx_i + sent) % kTxSize);
            tx_used = static_cast<uint16_t>(tx_used - sent);
            if (sent != 0) zlp_due = sent == kDataPacket;
            // Nothing taken (the endpoint halted or not set up): no completion
            // will follow, so the next kick must try again.
            if (sent == 0) usb_tx_ongoing = false;
            tx_lock = false;
        }
        usbd_poll(usb_device);
    }
    if (kick) nvic_enable_irq(NVIC_USB_LP_CAN_RX0_IRQ);
}

void usb_cdcacm_communication_cb(usbd_device*, uint8_t) {
    first_connection = first_connection || usb_cdcacm_connecting;
    if (tx_used != 0 && first_connection) usb_cdcacm_data_tx_cb(nullptr, 0);
}

void usb_cdcacm_set_config(usbd_device* usbd_dev, uint16_t) {
    // A new configuration starts the endpoints empty: nothing is in flight.
    usb_tx_ongoing = false;
    zlp_due = false;
    rx_held = false;
    usbd_ep_setup(usbd_dev, kNotificationEndpoint, USB_ENDPOINT_ATTR_INTERRUPT, kNotificationPacket,
                  usb_cdcacm_communication_cb);
    usbd_ep_setup(usbd_dev, kDataOutEndpoint, USB_ENDPOINT_ATTR_BULK, kDataPacket, usb_cdcacm_data_rx_cb);
    usbd_ep_setup(usbd_dev, kDataInEndpoint, USB_ENDPOINT_ATTR_BULK, kDataPacket, usb_cdcacm_data_tx_cb);
    usbd_register_control_callback(usbd_dev, USB_REQ_TYPE_CLASS | USB_REQ_TYPE_INTERFACE,
                                   USB_REQ_TYPE_TYPE | USB_REQ_TYPE_RECIPIENT, usb_cdcacm_control_request);
    // Output that waited through a bus reset goes out now, not at the next
    // character printed.
    if (tx_used != 0 && first_connection) usb_cdcacm_data_tx_cb(usbd_dev, kDataInEndpoint);
}

bool ring_has_room() { return tx_used < kTxSize; }

// The next start of frame sends what waits in the ring; the frame
// interrupt is on only until then.
void usb_cdcacm_frame() {
    frame_armed = false;
    usbd_register_sof_callback(usb_device, nullptr);
    if (tx_used != 0 && first_connection && !usb_tx_ongoing) usb_cdcacm_data_tx_cb(nullptr, 0);
}

void arm_frame() {
    nvic_disable_irq(NVIC_USB_LP_CAN_RX0_IRQ);
    platform::data_sync_barrier();
    frame_armed = true;
    usbd_register_sof_callback(usb_device, usb_cdcacm_frame);
    nvic_enable_irq(NVIC_USB_LP_CAN_RX0_IRQ);
}

// Waits, bounded, for room in a full ring while a host has the port open.
// It sleeps until the interrupt that takes a packet makes room, waking at
// least each millisecond to count the host's frames. Kept out of line, so
// that a character that finds room pays nothing for it.
[[gnu::noinline]] void wait_for_room() {
    if (host_stalled || !first_connection || !usb_cdcacm_connecting || cm_is_masked_interrupts()) return;
    uint16_t frame = platform::mmio_read32(USB_FNR_REG) & USB_FNR_FN;
    uint16_t frames = 0;
    uint32_t quiet_since = dwt_cycle_count();
    while (tx_used >= kTxSize) {
        usb_cdcacm_data_tx_cb(nullptr, 0);
        const uint16_t now = platform::mmio_read32(USB_FNR_REG) & USB_FNR_FN;
        if (now != frame) {
            // Several frames may have passed in one sleep.
            frames = static_cast<uint16_t>(frames + ((now - frame) & USB_FNR_FN));
            frame = now;
            quiet_since = dwt_cycle_count();
            if (frames >= kRoomWaitFrames) break;
        } else if (dwt_cycle_count() - quiet_since >= dwt_cycles_in_us(kQuietBusUs)) {
            break;
        }
        (void)sleep_ms_until(1, ring_has_room);
    }
    if (tx_used >= kTxSize) host_stalled = true;
}

[[gnu::noinline]] void wait_for_lock() {
    const uint32_t start = dwt_cycle_count();
    while (tx_lock && dwt_cycle_count() - start < dwt_cycles_in_us(kLockWaitUs)) {
    }
}

// Lets the host send again once the queue can take a whole packet.
void receive_resume() {
    if (!rx_held || user_input_room(USER_INPUT_LINK_USB) < kDataPacket) return;
    nvic_disable_irq(NVIC_USB_LP_CAN_RX0_IRQ);
    platform::data_sync_barrier();
    rx_held = false;
    usbd_ep_nak_set(usb_device, kDataOutEndpoint, 0);
    nvic_enable_irq(NVIC_USB_LP_CAN_RX0_IRQ);
}

}  // namespace

void usb_cdcacm_setup() {
    rcc_periph_reset_pulse(RST_USB);
    // A host that saw the device before a reset enumerates it afresh.
    usb_disconnect();
    rcc_periph_clock_enable(RCC_GPIOA);
    rcc_periph_clock_enable(RCC_USB);
    usb_device = usbd_init(&st_usbfs_v1_usb_driver, &usb_cdcacm_device_descriptor,
                           &usb_cdcacm_configuration_descriptor, usb_strings, kStringCount, usbd_control_buffer,
                           sizeof usbd_control_buffer);
    usbd_register_set_config_callback(usb_device, usb_cdcacm_set_config);
    nvic_enable_irq(NVIC_USB_LP_CAN_RX0_IRQ);
    tx_i = 0;
    tx_used = 0;
    tx_lock = false;
    usb_cdcacm_connecting = false;
    first_connection = false;
    zlp_due = false;
    rx_held = false;
    host_stalled = false;
    frame_armed = false;
    user_input_on_taken(receive_resume);
}

void usb_cdcacm_leave_bus() {
    // While the USB block runs, its transceiver owns PA11/PA12 and a GPIO
    // setting there does nothing: stop the block first.
    rcc_periph_reset_pulse(RST_USB);
    usb_disconnect();
}


bool usb_cdcacm_write(const uint8_t* data, uint16_t length) {
    if (usb_device == nullptr) return false;
    tx_whole_packets = true;
    uint32_t since = dwt_cycle_count();
    while (length > 0) {
        if (!usb_cdcacm_connecting) return false;
        if (tx_used >= kTxSize) {
            usb_cdcacm_data_tx_cb(nullptr, 0);
            if (dwt_cycle_count() - since >= dwt_cycles_in_us(kWriteStallUs)) return false;
            (void)sleep_ms_until(1, ring_has_room);
            continue;
        }
        since = dwt_cycle_count();
        // The interrupt only takes from the ring; masked, it sees the bytes
        // added all at once.
        nvic_disable_irq(NVIC_USB_LP_CAN_RX0_IRQ);
        platform::data_sync_barrier();
        uint16_t room = static_cast<uint16_t>(kTxSize - tx_used);
        if (room > length) room = length;
        for (uint16_t i = 0; i < room; ++i) tx_buffer[(tx_i + tx_used + i) % kTxSize] = static_cast<char>(data[i]);
        tx_used = static_cast<uint16_t>(tx_used + room);
        nvic_enable_irq(NVIC_USB_LP_CAN_RX0_IRQ);
        data += room;
        length = static_cast<uint16_t>(length - room);
        if (tx_used >= kDataPacket) usb_cdcacm_data_tx_cb(nullptr, 0);
    }
    return true;
}

void usb_cdcacm_write_end() {
    if (usb_device == nullptr) return;
    nvic_disable_irq(NVIC_USB_LP_CAN_RX0_IRQ);
    platform::data_sync_barrier();
    tx_whole_packets = false;
    if (!usb_tx_ongoing && tx_used == 0 && zlp_due && first_connection) {
        // The last packet was a full one and nothing follows.
        zlp_due = false;
        usb_tx_ongoing = true;
        usbd_ep_write_packet(usb_device, kDataInEndpoint, nullptr, 0);
        usbd_poll(usb_device);
    }
    nvic_enable_irq(NVIC_USB_LP_CAN_RX0_IRQ);
    if (tx_used != 0) usb_cdcacm_data_tx_cb(nullptr, 0);
}

void usb_cdcacm_putchar(char c) {
    if (usb_device == nullptr) return;
    // Without a host that opened the port there is nobody to wait for.
    if (tx_used >= kTxSize && first_connection) wait_for_room();
    if (tx_lock) wait_for_lock();
    tx_lock = true;
    if (tx_used < kTxSize) {
        tx_buffer[(tx_i + tx_used) % kTxSize] = c;
        tx_used = static_cast<uint16_t>(tx_used + 1);
    } else {
        // Full: the oldest byte makes room for the newest.
        tx_buffer[tx_i] = c;
        tx_i = static_cast<uint16_t>((tx_i + 1) % kTxSize);
    }
    tx_lock = false;
    // Before the port was first opened the ring only keeps what is printed.
    if (!first_connection || usb_tx_ongoing) return;
    // Less than a packet waits for the next frame: started from here, a
    // character at a time (an echo) cost a packet each, which took longer
    // than a character lasts on USART1.
    if (tx_used >= kDataPacket) usb_cdcacm_data_tx_cb(nullptr, 0);
    else if (!frame_armed) arm_frame();
}

}  // namespace fw

extern "C" void usb_lp_can_rx0_isr() { usbd_poll(fw::usb_device); }
