/*
 * Models the clock tree and reset control: register writes start and stop oscillators, which
 * become ready through scheduled events, and the bus frequencies are computed on demand from the
 * register state. A write is merged to a full word and handed to the register's own handler; a
 * ready event then sets its flags, may start the PLL, may complete a waiting SYSCLK switch and
 * finally tells the listeners if a frequency moved. sws_ holds the source really in use, while the
 * SW field in cfgr_ holds the one requested. An event id of 0 means that nothing is scheduled,
 * which the start and cancel code relies on.
 */
#include "sim/mcu/rcc.h"

namespace sim {

namespace {
// RCC_CR
constexpr uint32_t kHsiTrim = 0x1FU << 3;
constexpr uint32_t kCrResetValue = 0x00000083;  // HSI on and ready, HSITRIM = 16
// RCC_CFGR
constexpr uint32_t kSw = 0x3U;
constexpr uint32_t kHpre = 0xFU << 4;
constexpr uint32_t kPpre1 = 0x7U << 8;
constexpr uint32_t kPpre2 = 0x7U << 11;
constexpr uint32_t kAdcpre = 0x3U << 14;
constexpr uint32_t kPllSrc = 1U << 16;
constexpr uint32_t kPllXtpre = 1U << 17;
constexpr uint32_t kPllMul = 0xFU << 18;
constexpr uint32_t kUsbPre = 1U << 22;
constexpr uint32_t kMco = 0x7U << 24;
// RCC_CIR: ready flags (read-only), their enables, their clear bits.
constexpr uint32_t kLsiRdyF = 1U << 0, kHsiRdyF = 1U << 2, kHseRdyF = 1U << 3, kPllRdyF = 1U << 4;
constexpr uint32_t kCssF = 1U << 7;
constexpr uint32_t kReadyFlags = 0x1FU;
constexpr uint32_t kReadyEnables = 0x1FU << 8;
constexpr uint32_t kReadyClears = 0x1FU << 16;
constexpr uint32_t kCssC = 1U << 23;
// Implemented bits of the high-density devices (the XL-density TIM9-14 bits
// are reserved here).
constexpr uint32_t kApb2Mask = 0x0000FFFD;
constexpr uint32_t kApb1Mask = 0x3AFEC83F;
constexpr uint32_t kAhbMask = 0x00000557;
constexpr uint32_t kAhbResetValue = 0x00000014;  // SRAM and FLITF clocks on in sleep mode
// RCC_BDCR
constexpr uint32_t kLseOn = 1U << 0, kLseByp = 1U << 2, kRtcSel = 0x3U << 8, kRtcEn = 1U << 15, kBdRst = 1U << 16;
// RCC_CSR
constexpr uint32_t kLsiOn = 1U << 0, kLsiRdy = 1U << 1, kRmvf = 1U << 24;
constexpr uint32_t kPinRstF = 1U << 26, kPorRstF = 1U << 27, kSftRstF = 1U << 28, kIwdgRstF = 1U << 29,
                   kWwdgRstF = 1U << 30, kLpwrRstF = 1U << 31;
constexpr uint32_t kResetFlags = 0xFCU << 24;

// The table has no division by 32: HPRE 11 gives 16 and HPRE 12 gives 64.
uint32_t ahb_divider(uint32_t hpre) {
    static constexpr uint32_t kDividers[8] = {2, 4, 8, 16, 64, 128, 256, 512};
    return hpre < 8 ? 1 : kDividers[hpre - 8];
}
// PPRE 4 gives 2 and PPRE 7 gives 2 << 3 = 16; values below 4 do not divide.
uint32_t apb_divider(uint32_t ppre) { return ppre < 4 ? 1 : 2U << (ppre - 4); }
}  // namespace

Rcc::Rcc(Scheduler& scheduler, ChipPort& port, uint32_t hse_hz, Timing timing)
    : scheduler_(scheduler), port_(port), hse_hz_(hse_hz), timing_(timing) {
    bdcr_ = 0;
    // Must come before registers_reset(), which keeps the reset flags it finds in csr_ and clears
    // the rest.
    csr_ = kPinRstF | kPorRstF;  // reset value after power-on
    registers_reset();
}

// The scheduled callbacks capture this, so none may outlive the object.
Rcc::~Rcc() {
    cancel(hsi_event_);
    cancel(hse_event_);
    cancel(pll_event_);
    cancel(lsi_event_);
}

void Rcc::on_clock_change(std::function<void()> listener) { clock_listeners_.push_back(std::move(listener)); }
void Rcc::on_peripheral_reset(std::function<void(Bus, unsigned)> handler) { peripheral_reset_ = std::move(handler); }

void Rcc::cancel(Scheduler::EventId& event) {
    if (event) scheduler_.cancel(event);
    event = 0;
}

// Pending ready events go first; one left over would set a ready bit for an oscillator that the
// reset has turned off. bdcr_ is left alone, and the peripheral reset handler is not called for
// the cleared reset registers.
void Rcc::registers_reset() {
    cancel(hsi_event_);
    cancel(hse_event_);
    cancel(pll_event_);
    cancel(lsi_event_);
    cr_ = kCrResetValue;
    cfgr_ = 0;
    sws_ = SysclkSource::hsi;
    cir_ = 0;
    apb2rstr_ = apb1rstr_ = 0;
    ahbenr_ = kAhbResetValue;
    apb2enr_ = apb1enr_ = 0;
    csr_ &= kResetFlags;  // LSI off; the flags survive a system reset
    update_interrupt();
    clocks_may_have_changed();
}

void Rcc::reset() { registers_reset(); }

void Rcc::apply_reset(ResetCause cause) {
    // Every internal reset source pulls NRST low through the pulse generator
    // (RM0008 7.1.2, reset circuit), so the pin flag accompanies each of them.
    switch (cause) {
        case ResetCause::power_on:
            // Assigned, where the other causes are or-ed in: power-on forgets earlier causes,
            // while the others pile up until RMVF or the next power-on.
            csr_ = kPorRstF | kPinRstF;
            bdcr_ = 0;  // the backup domain is reset by power-on only
            break;
        case ResetCause::pin: csr_ |= kPinRstF; break;
        case ResetCause::software: csr_ |= kSftRstF | kPinRstF; break;
        case ResetCause::independent_watchdog: csr_ |= kIwdgRstF | kPinRstF; break;
        case ResetCause::window_watchdog: csr_ |= kWwdgRstF | kPinRstF; break;
        case ResetCause::low_power: csr_ |= kLpwrRstF | kPinRstF; break;
    }
    registers_reset();
}

uint32_t Rcc::read_register(uint32_t offset) const {
    switch (offset) {
        case kCr: return cr_;
        // The SWS field is put together from sws_ at each read and is not stored in cfgr_, so
        // software that polls it sees the switch only once it has taken place.
        case kCfgr: return cfgr_ | (static_cast<uint32_t>(sws_) << 2);
        case kCir: return cir_;
        case kApb2Rstr: return apb2rstr_;
        case kApb1Rstr: return apb1rstr_;
        case kAhbEnr: return ahbenr_;
        case kApb2Enr: return apb2enr_;
        case kApb1Enr: return apb1enr_;
        case kBdcr: return bdcr_;
        case kCsr: return csr_;
        default: return 0;  // reserved
    }
}

uint32_t Rcc::read(uint32_t offset, unsigned size) {
    uint32_t value = read_register(offset & ~3U) >> lane_shift(offset);
    if (size < 4) value &= (1U << (size * 8)) - 1;
    return value;
}

void Rcc::write(uint32_t offset, uint32_t value, unsigned size) {
    // A narrow write changes only its byte lanes; the others keep what the
    // register reads (write-only bits read 0, so they are not re-triggered).
    const unsigned shift = lane_shift(offset);
    const uint32_t lanes = lane_mask(offset, size);
    const uint32_t word = offset & ~3U;
    // A byte write to offset 1 of a register replaces bits 15:8 and writes the other 24 bits back
    // as read. The handlers thus always get a full word and must tolerate their own read-only bits
    // coming back.
    write_register(word, (read_register(word) & ~lanes) | ((value << shift) & lanes));
}

void Rcc::write_register(uint32_t offset, uint32_t value) {
    switch (offset) {
        case kCr: write_cr(value); break;
        case kCfgr: write_cfgr(value); break;
        case kCir:
            cir_ = (cir_ & ~kReadyEnables) | (value & kReadyEnables);
            // Clear bits sit 16 above their flags: writing bit 19 clears bit 3, HSERDYF. They are
            // not stored, and flag bits in the value are ignored.
            cir_ &= ~((value & kReadyClears) >> 16);
            if (value & kCssC) cir_ &= ~kCssF;
            update_interrupt();
            break;
        case kApb2Rstr: write_rstr(Bus::apb2, apb2rstr_, value, kApb2Mask); break;
        case kApb1Rstr: write_rstr(Bus::apb1, apb1rstr_, value, kApb1Mask); break;
        case kAhbEnr: ahbenr_ = value & kAhbMask; break;
        case kApb2Enr: apb2enr_ = value & kApb2Mask; break;
        case kApb1Enr: apb1enr_ = value & kApb1Mask; break;
        case kBdcr:
            if (value & kBdRst) {
                // BDRST stays set until a write without it. That write finds RTCSEL at 0 and may
                // therefore choose the RTC clock anew.
                bdcr_ = kBdRst;  // the whole backup domain held in reset
                break;
            }
            {
                uint32_t next = value & (kLseOn | kRtcEn);
                // LSEBYP only while the LSE is off; RTCSEL only once per
                // backup-domain reset (RM0008 7.3.9).
                next |= ((bdcr_ & kLseOn) ? bdcr_ : value) & kLseByp;
                next |= ((bdcr_ & kRtcSel) ? bdcr_ : value) & kRtcSel;
                bdcr_ = next;
            }
            break;
        case kCsr:
            // Only a change of LSION acts, so writing 1 again does not restart a startup already
            // under way.
            if ((value & kLsiOn) && !(csr_ & kLsiOn)) {
                csr_ |= kLsiOn;
                start_lsi();
            } else if (!(value & kLsiOn) && (csr_ & kLsiOn)) {
                csr_ &= ~(kLsiOn | kLsiRdy);
                cancel(lsi_event_);
            }
            if (value & kRmvf) csr_ &= ~kResetFlags;
            break;
        default: break;
    }
}

// A source counts as used when it feeds SYSCLK directly or through the PLL. It goes by sws_, not
// by the requested SW, so an old source stays protected until the switch is done.
bool Rcc::used_as_sysclk(SysclkSource source) const {
    const bool pll_from_hse = (cfgr_ & kPllSrc) != 0;
    switch (source) {
        case SysclkSource::hsi: return sws_ == SysclkSource::hsi || (sws_ == SysclkSource::pll && !pll_from_hse);
        case SysclkSource::hse: return sws_ == SysclkSource::hse || (sws_ == SysclkSource::pll && pll_from_hse);
        case SysclkSource::pll: return sws_ == SysclkSource::pll;
    }
    return false;
}

void Rcc::write_cr(uint32_t value) {
    cr_ = (cr_ & ~(kHsiTrim | kCrCssOn)) | (value & (kHsiTrim | kCrCssOn));
    // HSEBYP can be written only while the HSE is off.
    if (!(cr_ & kCrHseOn)) cr_ = (cr_ & ~kCrHseByp) | (value & kCrHseByp);

    // An oscillator that clocks the system, directly or through the PLL,
    // cannot be switched off (RM0008 7.3.1).
    if ((value & kCrHsiOn) && !(cr_ & kCrHsiOn)) {
        cr_ |= kCrHsiOn;
        start_hsi();
    } else if (!(value & kCrHsiOn) && (cr_ & kCrHsiOn) && !used_as_sysclk(SysclkSource::hsi)) {
        cr_ &= ~kCrHsiOn;
        stop_hsi();
    }
    if ((value & kCrHseOn) && !(cr_ & kCrHseOn)) {
        cr_ |= kCrHseOn;
        start_hse();
    } else if (!(value & kCrHseOn) && (cr_ & kCrHseOn) && !used_as_sysclk(SysclkSource::hse)) {
        cr_ &= ~kCrHseOn;
        stop_hse();
    }
    if ((value & kCrPllOn) && !(cr_ & kCrPllOn)) {
        cr_ |= kCrPllOn;
        start_pll_if_possible();
    } else if (!(value & kCrPllOn) && (cr_ & kCrPllOn) && !used_as_sysclk(SysclkSource::pll)) {
        cr_ &= ~kCrPllOn;
        stop_pll();
    }
    // One call at the end, so listeners see the result of the whole write and not a half-applied
    // state.
    clocks_may_have_changed();
}

void Rcc::write_cfgr(uint32_t value) {
    uint32_t writable = kSw | kHpre | kPpre1 | kPpre2 | kAdcpre | kUsbPre | kMco;
    // The PLL's source, predivider and multiplier can be written only while
    // the PLL is disabled.
    if (!(cr_ & kCrPllOn)) writable |= kPllSrc | kPllXtpre | kPllMul;
    cfgr_ = (cfgr_ & ~writable) | (value & writable);
    // Covers a switch to a source that is ready already; otherwise the request stays in SW and
    // oscillator_ready() tries again.
    try_switch();
    clocks_may_have_changed();
}

// The handler runs only for bits going from 0 to 1: with 0x4 already held, writing 0x6 resets bit
// 1 alone. reg is updated first, so a handler that asks held_in_reset() gets the new state.
void Rcc::write_rstr(Bus bus, uint32_t& reg, uint32_t value, uint32_t mask) {
    const uint32_t next = value & mask;
    const uint32_t asserted = next & ~reg;
    reg = next;
    if (!peripheral_reset_) return;
    for (unsigned bit = 0; bit < 32; ++bit)
        if (asserted & (1U << bit)) peripheral_reset_(bus, bit);
}

void Rcc::start_hsi() {
    cancel(hsi_event_);
    hsi_event_ = scheduler_.after(timing_.hsi_startup, [this] {
        // The id is spent once the event runs; clearing it keeps a later cancel() from using it.
        hsi_event_ = 0;
        oscillator_ready(kCrHsiRdy, kHsiRdyF);
    });
}

void Rcc::start_hse() {
    cancel(hse_event_);
    // With HSEBYP set the OSC_IN pin expects an external clock; a crystal
    // does not oscillate on its own, so the HSE never becomes ready then.
    if (hse_hz_ == 0 || (cr_ & kCrHseByp)) return;
    hse_event_ = scheduler_.after(timing_.hse_startup, [this] {
        hse_event_ = 0;
        oscillator_ready(kCrHseRdy, kHseRdyF);
    });
}

// Called both when PLLON is set and whenever an oscillator becomes ready, so the order in which
// software enables them does not matter. A lock already reached or in progress is left
// undisturbed.
void Rcc::start_pll_if_possible() {
    if (!(cr_ & kCrPllOn) || (cr_ & kCrPllRdy) || pll_event_) return;
    const bool input_ready = (cfgr_ & kPllSrc) ? (cr_ & kCrHseRdy) != 0 : (cr_ & kCrHsiRdy) != 0;
    if (!input_ready) return;
    pll_event_ = scheduler_.after(timing_.pll_lock, [this] {
        pll_event_ = 0;
        oscillator_ready(kCrPllRdy, kPllRdyF);
    });
}

// The LSI has its own path because its ready bit lives in CSR and it feeds neither the PLL nor
// SYSCLK, so no switch or frequency check follows.
void Rcc::start_lsi() {
    cancel(lsi_event_);
    lsi_event_ = scheduler_.after(timing_.lsi_startup, [this] {
        lsi_event_ = 0;
        csr_ |= kLsiRdy;
        if (cir_ & (kLsiRdyF << 8)) cir_ |= kLsiRdyF;
        update_interrupt();
    });
}

void Rcc::stop_hsi() {
    cancel(hsi_event_);
    cr_ &= ~kCrHsiRdy;
    // PLLSRC clear means that the PLL runs from the HSI, so it must lose lock along with it.
    // write_cr() gets here only while that PLL is not clocking the system.
    if (!(cfgr_ & kPllSrc)) pll_input_lost();
}

void Rcc::stop_hse() {
    cancel(hse_event_);
    cr_ &= ~kCrHseRdy;
    if (cfgr_ & kPllSrc) pll_input_lost();
}

void Rcc::stop_pll() {
    cancel(pll_event_);
    cr_ &= ~kCrPllRdy;
}

void Rcc::pll_input_lost() {
    // The PLL loses lock; it locks again once its input runs (PLLON kept).
    cancel(pll_event_);
    cr_ &= ~kCrPllRdy;
}

void Rcc::oscillator_ready(uint32_t ready_bit, uint32_t cir_flag) {
    // The ready bit must be set first, since the PLL start and the switch below both test it. The
    // listeners come last and so see the new SYSCLK source.
    cr_ |= ready_bit;
    // A ready flag is set only while its interrupt is enabled (RM0008 7.3.3).
    if (cir_ & (cir_flag << 8)) cir_ |= cir_flag;
    update_interrupt();
    start_pll_if_possible();
    try_switch();
    clocks_may_have_changed();
}

void Rcc::try_switch() {
    // A switch to a source that is not ready happens once it is (RM0008 7.2.6).
    const uint32_t sw = cfgr_ & kSw;
    // The value stays readable in SW, but sws_ keeps the source in use.
    if (sw == 3) return;  // not allowed
    const auto target = static_cast<SysclkSource>(sw);
    if (target == sws_) return;
    const uint32_t ready_bit = target == SysclkSource::hsi ? kCrHsiRdy
                               : target == SysclkSource::hse ? kCrHseRdy
                                                              : kCrPllRdy;
    if (cr_ & ready_bit) sws_ = target;
}

void Rcc::update_interrupt() {
    // Enables sit 8 bits above their flags, so the shift lines the two up. Disabling an interrupt
    // drops the line while its flag stays in CIR.
    const bool asserted = (cir_ & kReadyFlags & (cir_ >> 8)) != 0;
    if (asserted == irq_asserted_) return;
    irq_asserted_ = asserted;
    port_.set_interrupt(0, asserted);
}

void Rcc::clocks_may_have_changed() {
    const std::array<uint32_t, 6> now{sysclk_hz(), hclk_hz(), pclk1_hz(), pclk2_hz(), adcclk_hz(), usbclk_hz()};
    if (now == last_clocks_) return;
    // Stored before the listeners run, so a nested call from one of them with unchanged clocks
    // returns at once.
    last_clocks_ = now;
    // A copy, so a listener that registers another one does not invalidate the loop; the new one
    // is first called at the next change.
    const auto listeners = clock_listeners_;
    for (const auto& listener : listeners) listener();
}

uint32_t Rcc::pllclk_hz() const {
    // An unlocked PLL counts as 0 Hz. SYSCLK does not drop to that through a CR write, because
    // write_cr() refuses to stop the PLL or its source while they clock the system.
    if (!(cr_ & kCrPllRdy)) return 0;
    const uint32_t input = (cfgr_ & kPllSrc) ? hse_hz_ / ((cfgr_ & kPllXtpre) ? 2 : 1) : kHsiHz / 2;
    const uint32_t mul_bits = (cfgr_ & kPllMul) >> 18;
    // PLLMUL codes start at 2, and the last two both mean 16. With an 8 MHz HSE undivided and
    // PLLMUL 7, the multiplier is 9 and the result 72 MHz.
    const uint32_t multiplier = mul_bits >= 14 ? 16 : mul_bits + 2;
    return input * multiplier;
}

uint32_t Rcc::sysclk_hz() const {
    switch (sws_) {
        case SysclkSource::hsi: return kHsiHz;
        case SysclkSource::hse: return hse_hz_;
        case SysclkSource::pll: return pllclk_hz();
    }
    return 0;
}

uint32_t Rcc::hclk_hz() const { return sysclk_hz() / ahb_divider((cfgr_ & kHpre) >> 4); }
uint32_t Rcc::pclk1_hz() const { return hclk_hz() / apb_divider((cfgr_ & kPpre1) >> 8); }
uint32_t Rcc::pclk2_hz() const { return hclk_hz() / apb_divider((cfgr_ & kPpre2) >> 11); }

// Timers run at twice the APB clock once that bus is divided: with HCLK at 72 MHz and PPRE1 at 4,
// PCLK1 is 36 MHz and the timers still get 72 MHz.
uint32_t Rcc::timer_clock_apb1_hz() const {
    return apb_divider((cfgr_ & kPpre1) >> 8) == 1 ? pclk1_hz() : 2 * pclk1_hz();
}
uint32_t Rcc::timer_clock_apb2_hz() const {
    return apb_divider((cfgr_ & kPpre2) >> 11) == 1 ? pclk2_hz() : 2 * pclk2_hz();
}

// ADCPRE 0 to 3 divide by 2, 4, 6 and 8: a PCLK2 of 72 MHz with ADCPRE 2 gives 12 MHz.
uint32_t Rcc::adcclk_hz() const { return pclk2_hz() / (2 * (((cfgr_ & kAdcpre) >> 14) + 1)); }

uint32_t Rcc::usbclk_hz() const {
    const uint32_t pll = pllclk_hz();
    // Multiplying before dividing keeps the ratio exact in integers: 72 MHz becomes 144 / 3 = 48
    // MHz.
    return (cfgr_ & kUsbPre) ? pll : pll * 2 / 3;  // USBPRE = 0: PLL / 1.5
}

bool Rcc::clock_enabled(Bus bus, unsigned bit) const {
    // Shifting a 32-bit value by 32 or more is undefined in C++, so such bit numbers are answered
    // before the shift.
    if (bit >= 32) return false;
    switch (bus) {
        case Bus::ahb: return (ahbenr_ >> bit) & 1U;
        case Bus::apb1: return (apb1enr_ >> bit) & 1U;
        case Bus::apb2: return (apb2enr_ >> bit) & 1U;
    }
    return false;
}

bool Rcc::held_in_reset(Bus bus, unsigned bit) const {
    if (bit >= 32) return false;
    switch (bus) {
        case Bus::ahb: return false;  // no AHB reset register on this line
        case Bus::apb1: return (apb1rstr_ >> bit) & 1U;
        case Bus::apb2: return (apb2rstr_ >> bit) & 1U;
    }
    return false;
}

}  // namespace sim
