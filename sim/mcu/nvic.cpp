/*
 * Decides which exception should run next, from pending, enabled, active and priority state that
 * interrupt lines, register writes and the exception calls all update. The most urgent pending
 * entry is chosen first and then compared with the handlers already active, and both answers are
 * cached, which is why code that alters this state calls changed(). Entry and return must be
 * reported in pairs through exception_entered() and exception_returned(), because the stack of
 * active exceptions sets the level a newcomer has to beat.
 */
#include "sim/mcu/nvic.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {
// Register blocks relative to NVIC_ISER0 (0xE000E100), PM0056 4.3.
constexpr uint32_t kIser = 0x000;
constexpr uint32_t kIcer = 0x080;
constexpr uint32_t kIspr = 0x100;
constexpr uint32_t kIcpr = 0x180;
constexpr uint32_t kIabr = 0x200;
constexpr uint32_t kIpr = 0x300;
constexpr uint32_t kIprEnd = kIpr + Nvic::kIrqCount;
constexpr uint32_t kBitBlock = 12;  // three words cover 68 lines
// Priorities keep only their upper four bits, so a written 0x5F is stored as 0x50.
constexpr uint8_t kImplementedPriorityBits = 0xF0;

bool is_irq(unsigned exception) {
    return exception >= Nvic::kFirstIrqException && exception < Nvic::kExceptionCount;
}
}  // namespace

// Dropping a line leaves an already latched pending bit alone. While the handler is active an
// asserted line is only remembered in line_, and exception_returned() pends it later. The cached
// choice does not depend on line_, so changed() is needed only when a pending bit is set.
void Nvic::set_irq_line(unsigned irq, bool asserted) {
    if (irq >= kIrqCount) return;
    line_[irq] = asserted;
    if (asserted && !active_[kFirstIrqException + irq] && !pending_[kFirstIrqException + irq]) {
        pending_[kFirstIrqException + irq] = true;
        changed();
    }
}

bool Nvic::irq_line(unsigned irq) const { return irq < kIrqCount && line_[irq]; }

void Nvic::pend_exception(unsigned exception) {
    if (exception >= kNmiException && exception < kExceptionCount) pending_[exception] = true;
    changed();
}

void Nvic::clear_pending(unsigned exception) {
    if (exception < kNmiException || exception >= kExceptionCount) return;
    pending_[exception] = false;
    changed();
    // A level-sensitive line that is still asserted pends again at once
    // (or at return, if the interrupt is active).
    if (is_irq(exception) && line_[exception - kFirstIrqException] && !active_[exception])
        pending_[exception] = true;
}

// Pends the interrupt even if it is disabled; it then waits until takeable() sees the enable bit.
void Nvic::software_trigger(unsigned irq) {
    if (irq < kIrqCount) pending_[kFirstIrqException + irq] = true;
    changed();
}

bool Nvic::takeable(unsigned exception) const {
    if (!pending_[exception]) return false;
    if (is_irq(exception)) return enabled_[exception - kFirstIrqException];
    return true;
}

// Lower numbers are more urgent. The two fixed negative values put NMI and HardFault ahead of
// every stored priority byte, which starts at 0.
int Nvic::priority(unsigned exception) const {
    if (exception == kNmiException) return -2;
    if (exception == kHardFaultException) return -1;
    return priority_[exception];
}

int Nvic::group_priority(unsigned exception) const {
    const int p = priority(exception);
    if (p < 0) return p;
    return group_of(static_cast<unsigned>(p));
}

// Keeps the bits above prigroup_, the part that decides preemption. With prigroup_ 5 the mask is
// 0xC0, so 0x70 falls in group 0x40; with 7 the mask is 0 and all configurable priorities share
// group 0.
int Nvic::group_of(unsigned raw_priority) const {
    const unsigned mask = (0xFFU << (prigroup_ + 1)) & 0xFFU;
    return static_cast<int>(raw_priority & mask);
}

// The idle level, 256, lies above any priority byte, so even 0xF0 can run. The minimum is taken
// over the whole stack because the innermost handler need not be the most urgent, for instance
// after a priority was rewritten while active.
int Nvic::execution_priority() const {
    int level = 256;
    for (unsigned exception : active_stack_) level = std::min(level, group_priority(exception));
    return level;
}

int Nvic::best_pending() const {
    // Asked after every register access: find the first pending entry at
    // memchr speed, since usually there is none.
    const void* first = std::memchr(pending_.data() + kNmiException, 1, kExceptionCount - kNmiException);
    // Returns -1 here when nothing is pending, and also after the loop when what is pending is all
    // disabled.
    if (first == nullptr) return -1;
    int best = -1;
    const auto start = static_cast<unsigned>(static_cast<const bool*>(first) - pending_.data());
    for (unsigned exception = start; exception < kExceptionCount; ++exception) {
        if (!takeable(exception)) continue;
        // The raw byte orders by group then sub-priority; ties go to the
        // lower exception number, which the loop meets first.
        if (best < 0 || priority(exception) < priority(static_cast<unsigned>(best)))
            best = static_cast<int>(exception);
    }
    return best;
}

// Testing only the best entry is enough, since the lowest raw priority also has the lowest group.
// The comparison is strict: with mask 0xC0, a pending 0x40 wins over a pending 0x50, yet cannot
// preempt an active 0x70, whose group is also 0x40.
void Nvic::work_out() const {
    cached_best_ = best_pending();
    cached_next_ = cached_best_ >= 0 && group_priority(static_cast<unsigned>(cached_best_)) < execution_priority()
                       ? cached_best_
                       : -1;
    cached_ = true;
}


bool Nvic::wake_pending(uint8_t basepri) const {
    const int next = next_exception();
    return next >= 0 && !masked_by_basepri(static_cast<unsigned>(next), basepri);
}

// A level of 0 masks nothing, and the negative priorities of NMI and HardFault are never masked.
// Both sides are reduced to groups: with mask 0xC0, a basepri of 0x50 becomes 0x40 and so masks
// priority 0x40 as well.
bool Nvic::masked_by_basepri(unsigned exception, uint8_t basepri) const {
    const unsigned level = basepri & kImplementedPriorityBits;
    if (level == 0 || exception >= kExceptionCount) return false;
    const int p = group_priority(exception);
    return p >= 0 && p >= group_of(level);
}

bool Nvic::any_active() const { return !active_stack_.empty(); }

void Nvic::exception_entered(unsigned exception) {
    if (exception < kNmiException || exception >= kExceptionCount) return;
    changed();
    pending_[exception] = false;
    active_[exception] = true;
    active_stack_.push_back(exception);
}

void Nvic::exception_returned(unsigned exception) {
    if (exception < kNmiException || exception >= kExceptionCount) return;
    changed();
    active_[exception] = false;
    // Searches from the top so that the innermost matching entry goes; std::next(it).base() turns
    // the reverse iterator into a forward one to that same element.
    auto it = std::find(active_stack_.rbegin(), active_stack_.rend(), exception);
    if (it != active_stack_.rend()) active_stack_.erase(std::next(it).base());
    // A source still asserting its line at return gets its handler run again, as a level-sensitive
    // input requires.
    if (is_irq(exception) && line_[exception - kFirstIrqException]) pending_[exception] = true;
}

bool Nvic::irq_enabled(unsigned irq) const { return irq < kIrqCount && enabled_[irq]; }
bool Nvic::irq_pending(unsigned irq) const { return irq < kIrqCount && pending_[kFirstIrqException + irq]; }

bool Nvic::exception_pending(unsigned exception) const {
    return exception < kExceptionCount && pending_[exception];
}

bool Nvic::exception_active(unsigned exception) const {
    return exception < kExceptionCount && active_[exception];
}

unsigned Nvic::active_exception() const { return active_stack_.empty() ? 0 : active_stack_.back(); }

// Ignores the execution priority, so the result may be an exception that cannot preempt yet; 0
// means none.
unsigned Nvic::highest_pending() const {
    if (!cached_) work_out();
    return cached_best_ < 0 ? 0 : static_cast<unsigned>(cached_best_);
}

// Counts disabled interrupts too, unlike highest_pending().
bool Nvic::any_irq_pending() const {
    for (unsigned irq = 0; irq < kIrqCount; ++irq)
        if (pending_[kFirstIrqException + irq]) return true;
    return false;
}

// True when the current return leaves no handler active, so it must be asked before
// exception_returned() pops the entry.
bool Nvic::returns_to_base() const { return active_stack_.size() <= 1; }

uint8_t Nvic::system_priority(unsigned exception) const {
    if (exception < kMemManageException || exception > kSysTickException) return 0;
    return priority_[exception];
}

void Nvic::set_system_priority(unsigned exception, uint8_t value) {
    if (exception < kMemManageException || exception > kSysTickException) return;
    priority_[exception] = value & kImplementedPriorityBits;
    changed();
}

uint32_t Nvic::read(uint32_t offset, unsigned size) {
    const uint32_t word = offset & ~3U;
    uint32_t value = 0;
    auto bits_of = [&](auto&& bit, uint32_t block) {
        const unsigned first = (word - block) * 8;
        for (unsigned i = 0; i < 32 && first + i < kIrqCount; ++i)
            if (bit(first + i)) value |= 1U << i;
    };
    auto enabled = [&](unsigned irq) { return enabled_[irq]; };
    auto pending = [&](unsigned irq) { return pending_[kFirstIrqException + irq]; };
    auto active = [&](unsigned irq) { return active_[kFirstIrqException + irq]; };
    // The set and clear blocks read back the same state, enabled or pending.
    if (word >= kIser && word < kIser + kBitBlock) bits_of(enabled, kIser);
    else if (word >= kIcer && word < kIcer + kBitBlock) bits_of(enabled, kIcer);
    else if (word >= kIspr && word < kIspr + kBitBlock) bits_of(pending, kIspr);
    else if (word >= kIcpr && word < kIcpr + kBitBlock) bits_of(pending, kIcpr);
    else if (word >= kIabr && word < kIabr + kBitBlock) bits_of(active, kIabr);
    else if (word >= kIpr && word < kIprEnd) {
        for (unsigned i = 0; i < 4 && word - kIpr + i < kIrqCount; ++i)
            value |= static_cast<uint32_t>(priority_[kFirstIrqException + word - kIpr + i]) << (8 * i);
    }
    // Moves the addressed byte or halfword down to bit 0; a byte read at 0x302 shifts by 16. The
    // size test also avoids a shift by 32, which is undefined.
    value >>= (offset & 3U) * 8;
    if (size < 4) value &= (1U << (size * 8)) - 1;
    return value;
}

void Nvic::write(uint32_t offset, uint32_t value, unsigned size) {
    changed();
    const uint32_t word = offset & ~3U;
    if (word >= kIpr && word < kIprEnd) {
        // Priority registers are byte-accessible; 4 implemented bits (7:4).
        for (unsigned i = 0; i < size; ++i) {
            // Counts from the unaligned offset, so a byte write changes one interrupt's priority
            // and leaves its neighbours alone.
            const unsigned index = offset - kIpr + i;
            if (index < kIrqCount)
                priority_[kFirstIrqException + index] =
                    static_cast<uint8_t>((value >> (8 * i)) & kImplementedPriorityBits);
        }
        return;
    }
    if (size < 4) value &= (1U << (size * 8)) - 1;
    // Lines the value up with its word: byte 0x04 written at offset 1 becomes bit 10 and enables
    // interrupt 10. Zero bits have no effect, so no read-modify-write is needed.
    value <<= (offset & 3U) * 8;
    auto apply = [&](uint32_t block, auto&& op) {
        const unsigned first = (word - block) * 8;
        for (unsigned i = 0; i < 32 && first + i < kIrqCount; ++i)
            if (value & (1U << i)) op(first + i);
    };
    if (word >= kIser && word < kIser + kBitBlock) apply(kIser, [&](unsigned irq) { enabled_[irq] = true; });
    else if (word >= kIcer && word < kIcer + kBitBlock) apply(kIcer, [&](unsigned irq) { enabled_[irq] = false; });
    else if (word >= kIspr && word < kIspr + kBitBlock)
        apply(kIspr, [&](unsigned irq) { pending_[kFirstIrqException + irq] = true; });
    else if (word >= kIcpr && word < kIcpr + kBitBlock)
        apply(kIcpr, [&](unsigned irq) { clear_pending(kFirstIrqException + irq); });
}

// line_ survives, because its levels belong to the devices driving it. Lines still asserted pend
// again after the clearing, but cannot be taken until software enables them.
void Nvic::reset() {
    changed();
    enabled_.fill(false);
    pending_.fill(false);
    active_.fill(false);
    priority_.fill(0);
    active_stack_.clear();
    prigroup_ = 0;
    for (unsigned irq = 0; irq < kIrqCount; ++irq)
        if (line_[irq]) pending_[kFirstIrqException + irq] = true;
}

void SoftwareTriggerInterrupt::write(uint32_t offset, uint32_t value, unsigned size) {
    if (offset != 0) return;
    if (size < 4) value &= (1U << (size * 8)) - 1;
    // Only the low nine bits select the interrupt; numbers from 68 to 511 pend nothing, as
    // software_trigger() checks the range.
    nvic_.software_trigger(value & 0x1FFU);
}

}  // namespace sim
