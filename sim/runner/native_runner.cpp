#include "sim/runner/native_runner.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "sim/mcu/dwt.h"

namespace sim {

namespace {

// The vectors the firmware binds by name, as the board image's vector table
// places them; every other exception lands on the default handler, which
// loops on the board.
struct NamedVector {
    unsigned exception;
    const char* name;
};
constexpr NamedVector kNamedVectors[] = {
#define WIRROW_VECTOR(handler, exception, label) {exception, #handler},
#include "platform/vector_list.h"
};

constexpr size_t kStackBytes = 8u << 20;

// makecontext passes only ints: the runner being started is handed over here.
NativeRunner* starting_runner = nullptr;

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

}  // namespace

NativeRunner::NativeRunner(Stm32f103& mcu, std::string module_path)
    : mcu_(mcu),
      nvic_(mcu.nvic()),
      dwt_(mcu.dwt()),
      module_path_(std::move(module_path)), stack_(kStackBytes) {
    std::ifstream file(module_path_, std::ios::binary);
    if (!file) throw std::runtime_error("cannot open firmware module " + module_path_);
    module_image_.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());

    bindings_.context = this;
    bindings_.read = [](void* self, uint32_t address, unsigned size) {
        return static_cast<NativeRunner*>(self)->on_read(address, size);
    };
    bindings_.write = [](void* self, uint32_t address, uint32_t value, unsigned size) {
        static_cast<NativeRunner*>(self)->on_write(address, value, size);
    };
    bindings_.set_primask = [](void* self, bool masked) { static_cast<NativeRunner*>(self)->on_set_primask(masked); };
    bindings_.get_primask = [](void* self) { return static_cast<NativeRunner*>(self)->primask_; };
    bindings_.set_basepri = [](void* self, uint8_t value) { static_cast<NativeRunner*>(self)->on_set_basepri(value); };
    bindings_.get_basepri = [](void* self) { return static_cast<NativeRunner*>(self)->basepri_; };
    bindings_.wait_for_interrupt = [](void* self) { static_cast<NativeRunner*>(self)->on_wait_for_interrupt(); };
    bindings_.wait_cycles = [](void* self, uint32_t cycles) { static_cast<NativeRunner*>(self)->on_wait_cycles(cycles); };
    bindings_.poll = [](void* self, uint32_t address, uint32_t mask, uint32_t match, bool any, uint32_t timeout) {
        return static_cast<NativeRunner*>(self)->on_poll(address, mask, match, any, timeout);
    };

    mcu_.on_reset_request([this](ResetKind kind) {
        if (!reset_request_) reset_request_ = kind;
    });
}

NativeRunner::~NativeRunner() { unload_module(); }

void NativeRunner::load_module() {
    // A module opened under a new name is a new object with fresh statics,
    // even where the previous one could not be unloaded.
    const int fd = memfd_create("wirrow-firmware", MFD_CLOEXEC);
    if (fd < 0) throw std::runtime_error("memfd_create failed");
    size_t written = 0;
    while (written < module_image_.size()) {
        const ssize_t n = ::write(fd, module_image_.data() + written, module_image_.size() - written);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("cannot copy firmware module");
        }
        written += static_cast<size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    module_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ::close(fd);
    if (module_ == nullptr) {
        // The loader names the copy; the user knows the module by its own path.
        std::string reason = dlerror();
        for (size_t at; (at = reason.find(path)) != std::string::npos;) reason.replace(at, path.size(), module_path_);
        throw std::runtime_error("cannot load firmware module " + module_path_ + ": " + reason);
    }

    auto bind = reinterpret_cast<void (*)(const wirrow_host_bindings*)>(dlsym(module_, "wirrow_host_bind"));
    entry_ = reinterpret_cast<Entry>(dlsym(module_, "main"));
    if (bind == nullptr || entry_ == nullptr)
        throw std::runtime_error(module_path_ + " is not a host firmware module (no main or seam)");
    bind(&bindings_);
    handlers_.fill(nullptr);
    for (const NamedVector& v : kNamedVectors) handlers_[v.exception] = reinterpret_cast<Handler>(dlsym(module_, v.name));
}

void NativeRunner::unload_module() {
    if (module_ != nullptr) dlclose(module_);
    module_ = nullptr;
    entry_ = nullptr;
    handlers_.fill(nullptr);
}

void NativeRunner::boot() {
    load_module();
    primask_ = false;
    basepri_ = 0;
    reset_request_.reset();
    getcontext(&firmware_context_);
    firmware_context_.uc_stack.ss_sp = stack_.data();
    firmware_context_.uc_stack.ss_size = stack_.size();
    firmware_context_.uc_link = nullptr;
    makecontext(&firmware_context_, &NativeRunner::trampoline, 0);
    starting_runner = this;
    booted_ = true;
}

void NativeRunner::trampoline() {
    NativeRunner* self = starting_runner;
    starting_runner = nullptr;
    self->firmware_main();
}

void NativeRunner::firmware_main() {
    entry_();
    halt("main returned");
}

void NativeRunner::perform_reset(ResetKind kind) {
    // The old context is abandoned where it stands: nothing on its stack
    // survives a reset on the board either.
    unload_module();
    mcu_.apply_reset(kind);
    boot();
    notify_reset(kind);
}

void NativeRunner::run_until(Time until) {
    Scheduler& scheduler = mcu_.scheduler();
    deadline_ = until;
    ++runs_;
    if (!booted_) {
        mcu_.apply_reset(ResetKind::power_on);
        boot();
        ask_bootloader(ResetKind::power_on);
    }
    while (!halted_ && scheduler.now() < until) {
        if (reset_request_) {  // made while the bootloader held the core
            perform_reset(*reset_request_);
            continue;
        }
        if (held_by_bootloader()) {
            run_held(scheduler, until);
            continue;
        }
        in_firmware_ = true;
        swapcontext(&host_context_, &firmware_context_);
        in_firmware_ = false;
        if (reset_request_) perform_reset(*reset_request_);
    }
    // A halted core leaves the board running.
    if (scheduler.now() < until) scheduler.advance_to(until);
}

bool NativeRunner::read_symbol(const std::string& symbol, void* destination, size_t size) {
    if (module_ == nullptr) return false;
    void* address = dlsym(module_, symbol.c_str());
    if (address == nullptr) return false;
    std::memcpy(destination, address, size);
    return true;
}

bool NativeRunner::read_string_table(const std::string& symbol, size_t count, std::vector<std::string>& strings,
                                     size_t max_length) {
    if (module_ == nullptr) return false;
    auto* table = static_cast<const char* const*>(dlsym(module_, symbol.c_str()));
    if (table == nullptr) return false;
    // Only pointers into the module itself are followed: the table holds
    // the firmware's string literals, anything else is not read.
    Dl_info table_info{};
    if (dladdr(table, &table_info) == 0) return false;
    strings.clear();
    for (size_t i = 0; i < count; ++i) {
        const char* text = table[i];
        Dl_info info{};
        if (text == nullptr) {
            strings.emplace_back();
            continue;
        }
        if (dladdr(text, &info) == 0 || info.dli_fbase != table_info.dli_fbase) return false;
        strings.emplace_back(text, strnlen(text, max_length));
    }
    return true;
}

void NativeRunner::suspend() { swapcontext(&firmware_context_, &host_context_); }

void NativeRunner::halt(std::string reason) {
    halted_ = true;
    halt_reason_ = std::move(reason);
    while (true) suspend();
}

Time NativeRunner::work_out_cycles_time(uint32_t cycles) {
    // The clock changes a few times per boot; the two durations charged
    // again and again are kept for the current one.
    const uint32_t hz = mcu_.hclk_hz();
    if (hz != costs_hz_) {
        costs_hz_ = hz;
        access_time_ = cycles_to_time(kAccessCycles, hz);
        entry_time_ = cycles_to_time(kExceptionEntryCycles, hz);
    }
    if (cycles == kAccessCycles) return access_time_;
    if (cycles == kExceptionEntryCycles) return entry_time_;
    return cycles_to_time(cycles, hz);
}

uint32_t NativeRunner::on_read(uint32_t address, unsigned size) {
    uint32_t value = 0;
    if (!mcu_.read(address, size, value)) halt("bus fault: read of " + std::to_string(size) + " bytes at " + hex(address));
    after_access();
    return value;
}

void NativeRunner::on_write(uint32_t address, uint32_t value, unsigned size) {
    if (!mcu_.write(address, value, size))
        halt("bus fault: write of " + std::to_string(size) + " bytes at " + hex(address));
    after_access();
}

// In steps of one register access, so that interrupts, a reset request and
// the deadline are met as a polling loop of the same length would meet them.
// Unless time is exact, the steps before the next event and the deadline in
// which no interrupt can be taken are counted as gone without stepping.
void NativeRunner::on_wait_cycles(uint32_t cycles) {
    Scheduler& scheduler = mcu_.scheduler();
    while (cycles > 0) {
        const uint32_t step = std::min(cycles, kAccessCycles);
        cycles -= step;
        after_access(step);
        if (exact_time() || cycles < 2 * kAccessCycles || reset_request_) continue;
        if (!primask_ && nvic_.wake_pending(basepri_)) continue;
        Time limit = deadline_;
        if (const std::optional<Time> next = scheduler.next_event_time(); next && *next < limit) limit = *next;
        const Time now = scheduler.now(), per_step = cycles_time(kAccessCycles);
        if (limit <= now) continue;
        // Each skipped step must end before the limit, as it would run.
        const uint64_t steps = std::min<uint64_t>((limit - now - 1) / per_step, cycles / kAccessCycles);
        if (steps == 0) continue;
        scheduler.set_now(now + steps * per_step);
        cycles -= static_cast<uint32_t>(steps * kAccessCycles);
        count_skipped_passes(steps);
    }
}

// The board's loop (platform/target/poll.cpp) access for access: CYCCNT once
// at the start, then in each pass the register and, while not done, CYCCNT;
// each access charged and followed by interrupts as any other. After a pass
// in which nothing could change, the passes that would go the same way are
// skipped.
uint32_t NativeRunner::on_poll(uint32_t address, uint32_t mask, uint32_t match, bool any, uint32_t timeout_cycles) {
    const uint32_t start = read_cycle_counter();
    while (true) {
        const PassMark before = mark_pass();
        const uint32_t value = on_read(address, 4);
        if (any ? (value & mask) != 0 : (value & mask) == match) return value;
        if (read_cycle_counter() - start >= timeout_cycles) return value;
        if (!exact_time() && !reset_request_ && mark_pass() == before) skip_poll_passes(address, start, timeout_cycles);
    }
}

// Skips whole passes (two reads each) from now, each of which ends before
// the next event, the deadline and the time at which CYCCNT reaches
// start + timeout, as it would run; time and the access count move on as if
// they had run, and the pass after them meets the event. Only for a
// register that changes at events alone.
void NativeRunner::skip_poll_passes(uint32_t address, uint32_t start, uint32_t timeout_cycles) {
    if (!mcu_.reads_change_only_at_events(address, 4)) return;
    Scheduler& scheduler = mcu_.scheduler();
    const Time now = scheduler.now();
    Time limit = deadline_;
    if (const std::optional<Time> next = scheduler.next_event_time(); next && *next < limit) limit = *next;
    const Dwt& dwt = dwt_;
    if (dwt.counting() && limit > now) {
        const uint32_t elapsed = dwt.count_at(now) - start;
        if (elapsed >= timeout_cycles) return;
        // Mostly an event comes long before the timeout: then the exact
        // time of the timeout (two wide divisions) is not needed.
        const double cycles_to_limit = static_cast<double>(limit - now) * mcu_.hclk_hz() * 1e-12;
        if (cycles_to_limit + 2 >= timeout_cycles - elapsed) {
            if (const std::optional<Time> expiry = dwt.time_of_count(start + timeout_cycles); expiry && *expiry < limit)
                limit = *expiry;
        }
    }
    const Time pass = 2 * cycles_time(kAccessCycles);
    if (limit <= now) return;
    const uint64_t skipped = (limit - now - 1) / pass;
    if (skipped == 0) return;
    scheduler.set_now(now + skipped * pass);
    mcu_.count_repeated_accesses(2 * skipped);
    count_skipped_passes(skipped);
}

void NativeRunner::on_set_primask(bool masked) {
    primask_ = masked;
    if (!masked) deliver_interrupts();
}

void NativeRunner::on_set_basepri(uint8_t value) {
    basepri_ = value;
    deliver_interrupts();
}

void NativeRunner::take_interrupts() {
    Nvic& nvic = nvic_;
    for (int exception = nvic.next_exception();
         exception >= 0 && !nvic.masked_by_basepri(static_cast<unsigned>(exception), basepri_);
         exception = nvic.next_exception()) {
        nvic.exception_entered(static_cast<unsigned>(exception));
        ++exceptions_taken_;
        charge(kExceptionEntryCycles);
        Handler handler = handlers_[static_cast<size_t>(exception)];
        if (handler == nullptr) halt("exception " + std::to_string(exception) + " has no handler: the default handler loops");
        handler();
        nvic.exception_returned(static_cast<unsigned>(exception));
        if (reset_request_) return;
    }
}

void NativeRunner::on_wait_for_interrupt() {
    Scheduler& scheduler = mcu_.scheduler();
    // Nothing to sleep for: the instruction still takes its cycles, so that
    // a loop of them with the interrupt masked (or waiting inside a handler)
    // spins in simulated time, as the core would, instead of stopping the
    // clock and the simulator with it.
    if (mcu_.nvic().wake_pending(basepri_)) {
        after_access();
        return;
    }
    while (!mcu_.nvic().wake_pending(basepri_)) {
        Time target = deadline_;
        if (auto next = scheduler.next_event_time(); next && *next < target) target = *next;
        if (target > scheduler.now()) scheduler.advance_to(target);
        else scheduler.advance_to(scheduler.now());
        if (reset_request_) suspend();
        if (scheduler.now() >= deadline_ && !mcu_.nvic().wake_pending(basepri_)) suspend();
    }
    deliver_interrupts();
}

}  // namespace sim
