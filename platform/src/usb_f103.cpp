// The STM32F103's full-speed USB device peripheral under our stack
// (RM0008 23.4, 23.5). Endpoint register n serves endpoint number n in both
// directions. Packet memory: the buffer descriptor table at offset 0, then
// the buffers, handed out in the order the endpoints are set up.
#include "platform/st_usbfs.h"
#include "platform/mmio.h"
#include "usb_private.h"

using platform::mmio_read16;
using platform::mmio_read32;
using platform::mmio_write16;
using platform::mmio_write32;

namespace {

constexpr uint16_t kBtable = 0;
constexpr uint16_t kFirstBuffer = kBtable + 8 * USB_ENDPOINT_COUNT;
// EPnR bits that a write sets as they are written.
constexpr uint16_t kPlain = USB_EP_TYPE | USB_EP_KIND | USB_EP_ADDR;
// Written as 1, the transfer-complete flags stay as they are.
constexpr uint16_t kKeepCtr = USB_EP_RX_CTR | USB_EP_TX_CTR;
// Datasheet tSTARTUP is 1 us (72 cycles at 72 MHz); this is well over that.
constexpr uint32_t kStartupCycles = 400;

struct Endpoint {
    uint16_t tx_size;  // 0: the IN direction is not set up
    uint16_t rx_size;  // 0: the OUT direction is not set up
    bool rx_waiting;   // a received packet not yet read
    bool rx_nak;       // refuse packets even when none is waiting
    bool tx_was_valid; // a packet was queued when the IN direction was halted
};

Endpoint endpoints[USB_ENDPOINT_COUNT];
uint16_t pm_top = kFirstBuffer;

uint16_t epr(uint8_t n) { return static_cast<uint16_t>(mmio_read32(USB_EP_REG(n))); }
void epr_write(uint8_t n, uint16_t value) { mmio_write32(USB_EP_REG(n), value); }

// The status fields toggle where written 1: write the difference.
void set_stat_tx(uint8_t n, uint16_t stat) {
    const uint16_t r = epr(n);
    epr_write(n, static_cast<uint16_t>((r & kPlain) | kKeepCtr | ((r ^ stat) & USB_EP_TX_STAT)));
}
void set_stat_rx(uint8_t n, uint16_t stat) {
    const uint16_t r = epr(n);
    epr_write(n, static_cast<uint16_t>((r & kPlain) | kKeepCtr | ((r ^ stat) & USB_EP_RX_STAT)));
}
void clear_ctr_rx(uint8_t n) { epr_write(n, static_cast<uint16_t>((epr(n) & kPlain) | USB_EP_TX_CTR)); }
void clear_ctr_tx(uint8_t n) { epr_write(n, static_cast<uint16_t>((epr(n) & kPlain) | USB_EP_RX_CTR)); }
// Writing 1 where the toggle is 1 brings it to 0 (DATA0).
void clear_dtog_tx(uint8_t n) {
    const uint16_t r = epr(n);
    epr_write(n, static_cast<uint16_t>((r & kPlain) | kKeepCtr | (r & USB_EP_TX_DTOG)));
}
void clear_dtog_rx(uint8_t n) {
    const uint16_t r = epr(n);
    epr_write(n, static_cast<uint16_t>((r & kPlain) | kKeepCtr | (r & USB_EP_RX_DTOG)));
}
uint16_t stat_tx(uint8_t n) { return epr(n) & USB_EP_TX_STAT; }
uint16_t stat_rx(uint8_t n) { return epr(n) & USB_EP_RX_STAT; }

uint16_t pma_get(uint16_t offset) { return mmio_read16(USB_PMA_ADDRESS(offset)); }
void pma_set(uint16_t offset, uint16_t value) { mmio_write16(USB_PMA_ADDRESS(offset), value); }

void pma_write(uint16_t offset, const uint8_t* data, uint16_t len) {
    for (uint16_t i = 0; i < len; i = static_cast<uint16_t>(i + 2)) {
        uint16_t word = data[i];
        if (i + 1 < len) word = static_cast<uint16_t>(word | (data[i + 1] << 8));
        pma_set(static_cast<uint16_t>(offset + i), word);
    }
}
void pma_read(uint16_t offset, uint8_t* data, uint16_t len) {
    for (uint16_t i = 0; i < len; i = static_cast<uint16_t>(i + 2)) {
        const uint16_t word = pma_get(static_cast<uint16_t>(offset + i));
        data[i] = static_cast<uint8_t>(word);
        if (i + 1 < len) data[i + 1] = static_cast<uint8_t>(word >> 8);
    }
}

void init(usbd_device*) {
    // Analog part on, still held in reset; wait tSTARTUP, then release.
    mmio_write32(USB_CNTR_REG, USB_CNTR_FRES);
    platform::wait_cycles(kStartupCycles);
    mmio_write32(USB_CNTR_REG, 0);
    mmio_write32(USB_BTABLE_REG, kBtable);
    mmio_write32(USB_ISTR_REG, 0);
    for (Endpoint& e : endpoints) e = Endpoint{};
    pm_top = kFirstBuffer;
    mmio_write32(USB_CNTR_REG, USB_CNTR_CTRM | USB_CNTR_RESETM | USB_CNTR_SUSPM | USB_CNTR_WKUPM);
}

void set_address(usbd_device*, uint8_t address) {
    mmio_write32(USB_DADDR_REG, USB_DADDR_EF | (address & USB_DADDR_ADDR));
}

uint16_t type_bits(uint8_t type) {
    switch (type & USB_ENDPOINT_ATTR_TYPE) {
        case USB_ENDPOINT_ATTR_CONTROL: return USB_EP_TYPE_CONTROL;
        case USB_ENDPOINT_ATTR_ISOCHRONOUS: return USB_EP_TYPE_ISO;
        case USB_ENDPOINT_ATTR_BULK: return USB_EP_TYPE_BULK;
        default: return USB_EP_TYPE_INTERRUPT;
    }
}

bool ep_setup(usbd_device*, uint8_t addr, uint8_t type, uint16_t max_size) {
    const uint8_t n = addr & 0x7F;
    if (n >= USB_ENDPOINT_COUNT || max_size == 0 || max_size > 1023) return false;
    const bool in = (addr & 0x80) != 0 || n == 0;
    const bool out = (addr & 0x80) == 0;
    if (n == 0) pm_top = kFirstBuffer;

    // RX buffer size in the units COUNTn_RX can express.
    uint16_t rx_count = 0, rx_bytes = 0;
    if (max_size > 62) {
        const uint16_t blocks = static_cast<uint16_t>((max_size + 31) / 32);
        rx_count = static_cast<uint16_t>(USB_COUNT_RX_BL_SIZE | ((blocks - 1) << USB_COUNT_RX_NUM_BLOCK_SHIFT));
        rx_bytes = static_cast<uint16_t>(32 * blocks);
    } else {
        const uint16_t blocks = static_cast<uint16_t>((max_size + 1) / 2);
        rx_count = static_cast<uint16_t>(blocks << USB_COUNT_RX_NUM_BLOCK_SHIFT);
        rx_bytes = static_cast<uint16_t>(2 * blocks);
    }
    const uint16_t tx_bytes = static_cast<uint16_t>((max_size + 1) & ~1u);
    const uint32_t needed = (in ? tx_bytes : 0u) + (out ? rx_bytes : 0u);
    if (pm_top + needed > USB_PMA_SIZE) return false;

    // Type and address; the toggles and status fields are left alone here.
    epr_write(n, static_cast<uint16_t>(type_bits(type) | n | kKeepCtr));
    if (in) {
        pma_set(USB_ADDR_TX(kBtable, n), pm_top);
        pma_set(USB_COUNT_TX(kBtable, n), 0);
        pm_top = static_cast<uint16_t>(pm_top + tx_bytes);
        endpoints[n].tx_size = max_size;
        endpoints[n].tx_was_valid = false;
        clear_dtog_tx(n);
        set_stat_tx(n, USB_EP_TX_STAT_NAK);
    }
    if (out) {
        pma_set(USB_ADDR_RX(kBtable, n), pm_top);
        pma_set(USB_COUNT_RX(kBtable, n), rx_count);
        pm_top = static_cast<uint16_t>(pm_top + rx_bytes);
        endpoints[n].rx_size = max_size;
        endpoints[n].rx_waiting = false;
        endpoints[n].rx_nak = false;
        clear_dtog_rx(n);
        set_stat_rx(n, USB_EP_RX_STAT_VALID);
    }
    return true;
}

void ep_reset(usbd_device*) {
    for (uint8_t n = 1; n < USB_ENDPOINT_COUNT; ++n) {
        clear_dtog_tx(n);
        clear_dtog_rx(n);
        set_stat_tx(n, USB_EP_TX_STAT_DISABLED);
        set_stat_rx(n, USB_EP_RX_STAT_DISABLED);
        endpoints[n] = Endpoint{};
    }
    // What endpoint 0 took stays taken.
    pm_top = static_cast<uint16_t>(kFirstBuffer + ((endpoints[0].tx_size + 1) & ~1u) +
                                   (endpoints[0].rx_size > 62 ? 32 * ((endpoints[0].rx_size + 31) / 32)
                                                              : 2 * ((endpoints[0].rx_size + 1) / 2)));
}

void ep_stall_set(usbd_device*, uint8_t addr, uint8_t stall) {
    const uint8_t n = addr & 0x7F;
    if (n >= USB_ENDPOINT_COUNT) return;
    if (n == 0) {
        // Both directions: the host's next token of either kind is refused
        // until the next SETUP, which the hardware always takes.
        set_stat_tx(0, stall ? USB_EP_TX_STAT_STALL : USB_EP_TX_STAT_NAK);
        set_stat_rx(0, stall ? USB_EP_RX_STAT_STALL : USB_EP_RX_STAT_VALID);
        return;
    }
    Endpoint& e = endpoints[n];
    if (addr & 0x80) {
        if (e.tx_size == 0) return;
        const uint16_t current = stat_tx(n);
        if (stall) {
            if (current != USB_EP_TX_STAT_STALL) e.tx_was_valid = current == USB_EP_TX_STAT_VALID;
            set_stat_tx(n, USB_EP_TX_STAT_STALL);
        } else if (current == USB_EP_TX_STAT_STALL) {
            // A packet queued before the halt is sent after it, from DATA0.
            clear_dtog_tx(n);
            set_stat_tx(n, e.tx_was_valid ? USB_EP_TX_STAT_VALID : USB_EP_TX_STAT_NAK);
            e.tx_was_valid = false;
        }
    } else {
        if (e.rx_size == 0) return;
        if (stall) {
            set_stat_rx(n, USB_EP_RX_STAT_STALL);
        } else if (stat_rx(n) == USB_EP_RX_STAT_STALL) {
            clear_dtog_rx(n);
            set_stat_rx(n, e.rx_waiting || e.rx_nak ? USB_EP_RX_STAT_NAK : USB_EP_RX_STAT_VALID);
        }
    }
}

uint8_t ep_stall_get(usbd_device*, uint8_t addr) {
    const uint8_t n = addr & 0x7F;
    if (n >= USB_ENDPOINT_COUNT) return 0;
    if (addr & 0x80) return stat_tx(n) == USB_EP_TX_STAT_STALL ? 1 : 0;
    return stat_rx(n) == USB_EP_RX_STAT_STALL ? 1 : 0;
}

void ep_reset_toggle(usbd_device* dev, uint8_t addr) {
    const uint8_t n = addr & 0x7F;
    if (n == 0 || n >= USB_ENDPOINT_COUNT) return;
    ep_stall_set(dev, addr, 0);
    if (addr & 0x80) clear_dtog_tx(n);
    else clear_dtog_rx(n);
}

void ep_nak_set(usbd_device*, uint8_t addr, uint8_t nak) {
    const uint8_t n = addr & 0x7F;
    if ((addr & 0x80) || n >= USB_ENDPOINT_COUNT || endpoints[n].rx_size == 0) return;
    Endpoint& e = endpoints[n];
    e.rx_nak = nak != 0;
    if (stat_rx(n) == USB_EP_RX_STAT_STALL) return;
    set_stat_rx(n, e.rx_nak || e.rx_waiting ? USB_EP_RX_STAT_NAK : USB_EP_RX_STAT_VALID);
}

uint16_t ep_write_packet(usbd_device*, uint8_t addr, const void* buf, uint16_t len) {
    const uint8_t n = addr & 0x7F;
    if (n >= USB_ENDPOINT_COUNT || endpoints[n].tx_size == 0) return 0;
    // Still holding the previous packet, or halted.
    if (stat_tx(n) != USB_EP_TX_STAT_NAK) return 0;
    if (len > endpoints[n].tx_size) len = endpoints[n].tx_size;
    if (len > 0) pma_write(pma_get(USB_ADDR_TX(kBtable, n)), static_cast<const uint8_t*>(buf), len);
    pma_set(USB_COUNT_TX(kBtable, n), len);
    set_stat_tx(n, USB_EP_TX_STAT_VALID);
    return len;
}

uint16_t ep_read_packet(usbd_device*, uint8_t addr, void* buf, uint16_t len) {
    const uint8_t n = addr & 0x7F;
    if (n >= USB_ENDPOINT_COUNT || endpoints[n].rx_size == 0) return 0;
    Endpoint& e = endpoints[n];
    if (!e.rx_waiting) return 0;
    const uint16_t count = pma_get(USB_COUNT_RX(kBtable, n)) & USB_COUNT_MASK;
    const uint16_t copy = count < len ? count : len;
    if (copy > 0) pma_read(pma_get(USB_ADDR_RX(kBtable, n)), static_cast<uint8_t*>(buf), copy);
    e.rx_waiting = false;
    if (!e.rx_nak && stat_rx(n) == USB_EP_RX_STAT_NAK) set_stat_rx(n, USB_EP_RX_STAT_VALID);
    return copy;
}

void sof_interrupt(usbd_device*, bool on) {
    const uint32_t cntr = mmio_read32(USB_CNTR_REG);
    mmio_write32(USB_CNTR_REG, on ? cntr | USB_CNTR_SOFM : cntr & ~uint32_t{USB_CNTR_SOFM});
}

// ISTR's event flags clear where written 0; 1 leaves the others as they are.
void clear_istr(uint16_t flag) { mmio_write32(USB_ISTR_REG, static_cast<uint16_t>(~flag)); }

void poll(usbd_device* dev) {
    // Each pass handles one event; the level interrupt brings us back for
    // whatever comes after the last pass.
    for (unsigned pass = 0; pass < 2 * USB_ENDPOINT_COUNT; ++pass) {
        const uint16_t istr = static_cast<uint16_t>(mmio_read32(USB_ISTR_REG));
        if (istr & USB_ISTR_RESET) {
            clear_istr(USB_ISTR_RESET);
            for (Endpoint& e : endpoints) e = Endpoint{};
            usbd_stack_reset(dev);
            continue;
        }
        if (istr & USB_ISTR_CTR) {
            const uint8_t n = istr & USB_ISTR_EP_ID;
            const uint16_t r = epr(n);
            if (r & USB_EP_RX_CTR) {
                // SETUP is frozen while CTR_RX is set: read it first.
                const bool setup = (r & USB_EP_SETUP) != 0;
                clear_ctr_rx(n);
                endpoints[n].rx_waiting = true;
                usbd_stack_transaction(dev, n, setup ? USB_TRANSACTION_SETUP : USB_TRANSACTION_OUT);
            } else if (r & USB_EP_TX_CTR) {
                clear_ctr_tx(n);
                usbd_stack_transaction(dev, n, USB_TRANSACTION_IN);
            }
            continue;
        }
        if (istr & USB_ISTR_SUSP) {
            clear_istr(USB_ISTR_SUSP);
            mmio_write32(USB_CNTR_REG, mmio_read32(USB_CNTR_REG) | USB_CNTR_FSUSP);
            continue;
        }
        if (istr & USB_ISTR_WKUP) {
            clear_istr(USB_ISTR_WKUP);
            mmio_write32(USB_CNTR_REG, mmio_read32(USB_CNTR_REG) & ~uint32_t{USB_CNTR_FSUSP | USB_CNTR_LPMODE});
            continue;
        }
        if (istr & USB_ISTR_SOF) {
            clear_istr(USB_ISTR_SOF);
            usbd_stack_sof(dev);
            continue;
        }
        const uint16_t others = istr & (USB_ISTR_ESOF | USB_ISTR_ERR | USB_ISTR_PMAOVR);
        if (others != 0) {
            clear_istr(others);
            continue;
        }
        break;
    }
}

}  // namespace

const usbd_driver st_usbfs_v1_usb_driver = {
    init,           set_address,   ep_setup,        ep_reset,        ep_stall_set, ep_stall_get,
    ep_nak_set,     ep_reset_toggle, ep_write_packet, ep_read_packet, poll,         sof_interrupt,
};
