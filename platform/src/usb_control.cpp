// Control transfers on endpoint 0 (USB 2.0 8.5.3, 9.3): the setup stage,
// a data stage of any number of packets in either direction, the status
// stage, and stalls. The data of an OUT stage is gathered in the control
// buffer; a request whose data would not fit there is stalled before any
// of it is taken.
#include <cstring>

#include "usb_private.h"

namespace {

uint16_t packet_size(const usbd_device* dev) { return dev->desc->bMaxPacketSize0; }

void stall(usbd_device* dev) {
    dev->driver->ep_stall_set(dev, 0x00, 1);
    dev->control.state = usbd_control_state::stalled;
}

usbd_request_return_codes dispatch(usbd_device* dev, uint8_t** buf, uint16_t* len) {
    usb_setup_data* req = &dev->control.req;
    for (const usbd_control_callback_slot& slot : dev->control_callbacks) {
        if (slot.callback == nullptr) continue;
        if ((req->bmRequestType & slot.type_mask) != slot.type) continue;
        const usbd_request_return_codes result = slot.callback(dev, req, buf, len, &dev->control.complete);
        if (result != USBD_REQ_NEXT_CALLBACK) return result;
    }
    if ((req->bmRequestType & USB_REQ_TYPE_TYPE) == USB_REQ_TYPE_STANDARD)
        return usbd_standard_request(dev, req, buf, len);
    return USBD_REQ_NOTSUPP;
}

// Sends the next IN packet of the data stage: up to a packet's worth, or
// the zero-length packet that ends a reply shorter than wLength and a
// multiple of the packet size.
void send_chunk(usbd_device* dev) {
    auto& c = dev->control;
    const uint16_t left = static_cast<uint16_t>(c.len - c.done);
    const uint16_t chunk = left < packet_size(dev) ? left : packet_size(dev);
    dev->driver->ep_write_packet(dev, 0x80, c.buf + c.done, chunk);
    c.done = static_cast<uint16_t>(c.done + chunk);
    if (c.done < c.len) {
        c.state = usbd_control_state::data_in;
    } else if (chunk == packet_size(dev) && c.needs_zlp) {
        // This full packet ends the data; an empty one must follow.
        c.state = usbd_control_state::data_in;
    } else {
        c.needs_zlp = false;
        c.state = usbd_control_state::last_data_in;
    }
}

void start_status_in(usbd_device* dev) {
    dev->driver->ep_write_packet(dev, 0x80, nullptr, 0);
    dev->control.state = usbd_control_state::status_in;
}

void finish(usbd_device* dev) {
    auto& c = dev->control;
    c.state = usbd_control_state::idle;
    if (c.complete != nullptr) {
        const usbd_control_complete_callback complete = c.complete;
        c.complete = nullptr;
        complete(dev, &c.req);
    }
}

}  // namespace

void usbd_control_setup(usbd_device* dev, uint8_t ep) {
    auto& c = dev->control;
    c.complete = nullptr;
    c.needs_zlp = false;
    c.done = 0;
    usb_setup_data req{};
    if (dev->driver->ep_read_packet(dev, ep, &req, sizeof req) != sizeof req) {
        stall(dev);
        return;
    }
    c.req = req;

    if (req.wLength == 0) {
        c.buf = dev->ctrl_buf;
        c.len = 0;
        if (dispatch(dev, &c.buf, &c.len) == USBD_REQ_HANDLED) start_status_in(dev);
        else stall(dev);
        return;
    }

    if (req.bmRequestType & USB_REQ_TYPE_IN) {
        // Whatever a callback leaves unwritten goes out as zeros, never as
        // the remains of an earlier request.
        const uint16_t room = req.wLength < dev->ctrl_buf_size ? req.wLength : dev->ctrl_buf_size;
        std::memset(dev->ctrl_buf, 0, room);
        c.buf = dev->ctrl_buf;
        c.len = req.wLength;
        if (dispatch(dev, &c.buf, &c.len) != USBD_REQ_HANDLED) {
            stall(dev);
            return;
        }
        if (c.buf == dev->ctrl_buf && c.len > dev->ctrl_buf_size) c.len = dev->ctrl_buf_size;
        if (c.len > req.wLength) c.len = req.wLength;
        c.needs_zlp = c.len < req.wLength && c.len % packet_size(dev) == 0;
        send_chunk(dev);
        return;
    }

    // OUT data stage: refused up front if it cannot fit the buffer.
    if (req.wLength > dev->ctrl_buf_size) {
        stall(dev);
        return;
    }
    c.buf = dev->ctrl_buf;
    c.len = req.wLength;
    c.state = usbd_control_state::data_out;
}

void usbd_control_out(usbd_device* dev, uint8_t ep) {
    auto& c = dev->control;
    switch (c.state) {
        case usbd_control_state::data_out: {
            const uint16_t room = static_cast<uint16_t>(c.len - c.done);
            const uint16_t got = dev->driver->ep_read_packet(dev, ep, dev->ctrl_buf + c.done, room);
            c.done = static_cast<uint16_t>(c.done + got);
            // A short packet ends the data stage early.
            if (c.done < c.len && got == packet_size(dev)) return;
            c.buf = dev->ctrl_buf;
            uint16_t received = c.done;
            if (dispatch(dev, &c.buf, &received) == USBD_REQ_HANDLED) start_status_in(dev);
            else stall(dev);
            return;
        }
        case usbd_control_state::status_out:
        case usbd_control_state::data_in:
        case usbd_control_state::last_data_in:
            // The status stage; during the data stage it means the host has
            // all it wanted.
            dev->driver->ep_read_packet(dev, ep, nullptr, 0);
            finish(dev);
            return;
        default:
            // Nothing expected: take the packet and refuse the next one.
            dev->driver->ep_read_packet(dev, ep, nullptr, 0);
            stall(dev);
            return;
    }
}

void usbd_control_in(usbd_device* dev, uint8_t /*ep*/) {
    auto& c = dev->control;
    switch (c.state) {
        case usbd_control_state::data_in: send_chunk(dev); return;
        case usbd_control_state::last_data_in: c.state = usbd_control_state::status_out; return;
        case usbd_control_state::status_in:
            // SET_ADDRESS takes effect only now that its status stage is over.
            if (c.req.bmRequestType == 0x00 && c.req.bRequest == USB_REQ_SET_ADDRESS) {
                dev->current_address = static_cast<uint8_t>(c.req.wValue & 0x7F);
                dev->driver->set_address(dev, dev->current_address);
            }
            finish(dev);
            return;
        default: return;
    }
}
