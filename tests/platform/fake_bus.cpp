// The fake bus, and the register seam (platform::mmio_* and the core
// functions) implemented on it in place of the simulator's.
#include "fake_bus.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include "platform/dwt.h"
#include "platform/mmio.h"

namespace fake {
namespace {

// Where escape() and the runaway guard return to. The frames they skip are
// drivers and test lambdas without destructors.
std::jmp_buf* escape_target = nullptr;
// Set just before each longjmp, since the jump itself carries only the value 1; run() reads it
// after landing.
Outcome escape_outcome = Outcome::escaped;

}  // namespace

// Created on first use and shared by the tests and the platform functions below, which is how a
// driver's accesses reach the models a test attached.
Bus& bus() {
    static Bus instance;
    return instance;
}

// Leaves escape_target alone, because that belongs to whichever run() is active.
void Bus::reset() {
    words_.clear();
    scripts_.clear();
    models_.clear();
    log_.clear();
    accesses_ = 0;
    access_limit_ = 0;
    primask = false;
    cycles = 0;
    wait_for_interrupt_calls = 0;
    waited_cycles = 0;
}

// Returns the whole aligned word, whatever the low address bits, so narrow reads must shift it
// themselves. A word never written reads as 0, and no entry is created for it.
uint32_t Bus::peek(uint32_t address) const {
    const auto it = words_.find(address & ~3u);
    return it == words_.end() ? 0 : it->second;
}

void Bus::wait(uint32_t cycles) {
    waited_cycles += cycles;
    this->cycles += cycles;
    // access_limit_ is nonzero only inside run(), so escape_target is set whenever this guard can
    // fire. With a limit of 100 the 101st access jumps.
    if (access_limit_ != 0 && ++accesses_ > access_limit_) {
        escape_outcome = Outcome::runaway;
        std::longjmp(*escape_target, 1);
    }
    for (Model* m : models_) m->waited(*this, cycles);
}

void Bus::poke(uint32_t address, uint32_t value) { words_[address & ~3u] = value; }

// Replaces any earlier script for the address. The key is the exact address, not the aligned word
// that storage uses.
void Bus::script_reads(uint32_t address, std::vector<uint32_t> values) { scripts_[address] = std::move(values); }

uint32_t Bus::read(uint32_t address, unsigned size) {
    // Logged before the guard can jump, so the access that exceeds the limit is in the log too.
    // The value is filled in at the end.
    log_.push_back({Op::read, address, 0, size});
    if (access_limit_ != 0 && ++accesses_ > access_limit_) {
        escape_outcome = Outcome::runaway;
        std::longjmp(*escape_target, 1);
    }
    uint32_t value = 0;
    bool answered = false;
    if (address == DWT_CYCCNT) {
        value = cycles;  // as at the start of the access
        answered = true;
    }
    // Reads of the counter cost time as well, so a loop that polls nothing but DWT_CYCCNT still
    // sees it advance by 4 each time.
    cycles += kAccessCycles;
    // A scripted value overrides the counter and hides the read from the models. A used-up script
    // stays in the map but is empty, so reads fall through to the models and storage.
    if (auto it = scripts_.find(address); it != scripts_.end() && !it->second.empty()) {
        value = it->second.front();
        it->second.erase(it->second.begin());
        answered = true;
    }
    for (Model* m : models_) {
        if (answered) break;
        answered = m->read(*this, address & ~3u, value);
    }
    if (!answered) value = peek(address);
    // A byte read at an address ending in 3 shifts by 24, a half-word at 2 by 16. Scripted values
    // pass through here as well, so a script for a narrow read has to supply the whole word.
    if (size < 4) {
        const unsigned shift = 8 * (address & 3u);
        value = (value >> shift) & (size == 2 ? 0xFFFFu : 0xFFu);
    }
    log_.back().value = value;
    return value;
}

void Bus::write(uint32_t address, uint32_t value, unsigned size) {
    log_.push_back({Op::write, address, value, size});
    if (access_limit_ != 0 && ++accesses_ > access_limit_) {
        escape_outcome = Outcome::runaway;
        std::longjmp(*escape_target, 1);
    }
    cycles += kAccessCycles;
    if (size < 4) {
        // Narrow writes land in plain storage; no model here needs them.
        const unsigned shift = 8 * (address & 3u);
        // Writing the byte 0xAB at offset 1 over 0x11223344 uses the mask 0xFF00 and leaves
        // 0x1122AB44.
        const uint32_t mask = (size == 2 ? 0xFFFFu : 0xFFu) << shift;
        poke(address, (peek(address) & ~mask) | ((value << shift) & mask));
        return;
    }
    // Models are asked in the order they were attached, and the first to claim the write ends it.
    // Storage then changes only if that model pokes it.
    for (Model* m : models_)
        if (m->write(*this, address, value)) return;
    poke(address, value);
}

Outcome Bus::run(const std::function<void()>& body, unsigned long access_limit) {
    std::jmp_buf target;
    // `target` lives in this stack frame, so the previous pointer has to be restored before
    // returning; a later jump to a finished frame would be undefined.
    std::jmp_buf* const outer = escape_target;
    escape_target = &target;
    accesses_ = 0;
    access_limit_ = access_limit;
    Outcome outcome = Outcome::returned;
    // setjmp returns 0 when called directly and 1 when a longjmp lands here, which skips the rest
    // of the body.
    if (setjmp(target) == 0) {
        body();
    } else {
        outcome = escape_outcome;
    }
    escape_target = outer;
    access_limit_ = 0;
    return outcome;
}

void Bus::escape() {
    // With no run() active there is nowhere to jump to, so the process stops with a message.
    if (escape_target == nullptr) {
        std::fprintf(stderr, "fake bus: escape() outside Bus::run\n");
        std::abort();
    }
    escape_outcome = Outcome::escaped;
    std::longjmp(*escape_target, 1);
}

std::vector<Access> Bus::writes_to(uint32_t address) const {
    std::vector<Access> found;
    for (const Access& a : log_)
        if (a.op == Op::write && a.address == address) found.push_back(a);
    return found;
}

unsigned Bus::reads_of(uint32_t address) const {
    unsigned n = 0;
    for (const Access& a : log_)
        if (a.op == Op::read && a.address == address) ++n;
    return n;
}

// Compares only the start address of each access, not its size, and returns false for an empty
// log.
bool Bus::touched_outside(uint32_t first, uint32_t last) const {
    for (const Access& a : log_)
        if (a.address < first || a.address > last) return true;
    return false;
}

}  // namespace fake

namespace platform {

uint32_t mmio_read32(uint32_t address) { return fake::bus().read(address, 4); }
uint16_t mmio_read16(uint32_t address) { return static_cast<uint16_t>(fake::bus().read(address, 2)); }
uint8_t mmio_read8(uint32_t address) { return static_cast<uint8_t>(fake::bus().read(address, 1)); }
void mmio_write32(uint32_t address, uint32_t value) { fake::bus().write(address, value, 4); }
void mmio_write16(uint32_t address, uint16_t value) { fake::bus().write(address, value, 2); }
void mmio_write8(uint32_t address, uint8_t value) { fake::bus().write(address, value, 1); }

void irq_disable() { fake::bus().primask = true; }
void irq_enable() { fake::bus().primask = false; }
bool irq_is_disabled() { return fake::bus().primask; }
// Returns at once and only counts the call; time does not advance.
void wait_for_interrupt() { ++fake::bus().wait_for_interrupt_calls; }
void wait_cycles(uint32_t cycles) { fake::bus().wait(cycles); }

namespace {
// As the board's loop makes them: CYCCNT, then the register and CYCCNT per
// pass until done or timed out.
uint32_t poll(uint32_t address, uint32_t mask, uint32_t match, bool any, uint32_t timeout_cycles) {
    fake::Bus& bus = fake::bus();
    const uint32_t start = bus.read(DWT_CYCCNT, 4);
    while (true) {
        const uint32_t value = bus.read(address, 4);
        // Tested before the timeout, so the register is read at least once even with a timeout of
        // 0. The last value read is returned in both cases, and the caller has to test it again to
        // tell success from timeout.
        if (any ? (value & mask) != 0 : (value & mask) == match) return value;
        // The unsigned difference stays right when the counter wraps: from 0xFFFFFFF8 to 8 is 16
        // cycles. Each pass costs two accesses, or 8 cycles, so a timeout of 20 ends after the
        // third pass, at 24.
        if (bus.read(DWT_CYCCNT, 4) - start >= timeout_cycles) return value;
    }
}
}  // namespace

uint32_t poll_until_equal(uint32_t address, uint32_t mask, uint32_t match, uint32_t timeout_cycles) {
    return poll(address, mask, match, false, timeout_cycles);
}
uint32_t poll_until_any(uint32_t address, uint32_t mask, uint32_t timeout_cycles) {
    return poll(address, mask, 0, true, timeout_cycles);
}

}  // namespace platform
