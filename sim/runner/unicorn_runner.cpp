#include "sim/runner/unicorn_runner.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unicorn/unicorn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "sim/mcu/chip_row.h"
#include "sim/mcu/dwt.h"
#include "sim/mcu/flash_interface.h"
#include "sim/mcu/scb.h"
#include "sim/runner/unicorn_debug_session.h"

namespace sim {

namespace {

// The rest of the memory map (RM0008 3.3, PM0056 2.2): the system memory and
// option bytes, the peripherals (APB1, APB2, AHB) and the private peripheral
// bus go to the chip model; everything else is unmapped and faults.
constexpr uint32_t kAliasBase = 0x00000000;
constexpr uint32_t kSystemMemoryBase = 0x1FFFF000, kSystemMemorySize = 0x1000;
constexpr uint32_t kPeripheralBase = 0x40000000, kPeripheralSize = 0x40000;
constexpr uint32_t kPrivateBase = 0xE0000000, kPrivateSize = 0x100000;
constexpr uint32_t kFlashInterfaceBase = 0x40022000, kFlashInterfaceSize = 0x400;

// An address the emulation never reaches: runs end by request only.
constexpr uint64_t kNoEnd = 0xFFFFFFFEULL;

// xPSR (PM0056 2.1.3).
constexpr uint32_t kIpsrMask = 0x1FF;
constexpr uint32_t kThumbBit = 1U << 24;
constexpr uint32_t kApsrMask = 0xF8000000;  // N Z C V Q
constexpr uint32_t kStackAlignBit = 1U << 9;  // in the stacked xPSR: the frame was realigned
constexpr uint32_t kExcReturnHandler = 0xFFFFFFF1;
constexpr uint32_t kExcReturnThread = 0xFFFFFFF9;
constexpr uint32_t kExcReturnThreadProcess = 0xFFFFFFFD;
constexpr uint32_t kControlSpsel = 1U << 1;

// Thumb encodings the runner acts on.
constexpr uint16_t kWfi = 0xBF30, kWfe = 0xBF20, kYield = 0xBF10;
constexpr uint16_t kHintWide = 0xF3AF;  // first half of WFI.W / WFE.W / YIELD.W
constexpr uint16_t kWfiWide = 0x8003, kWfeWide = 0x8002, kYieldWide = 0x8001;
constexpr uint16_t kBranchToSelf = 0xE7FE;  // b .

// Unicorn's exception numbers (QEMU's EXCP_*) as the interrupt hook sees them.
constexpr uint32_t kIntSvc = 2, kIntBreakpoint = 7, kIntExceptionExit = 8;

bool is_wide(uint16_t first_half) { return (first_half >> 11) >= 0x1D; }

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

const char* intno_meaning(uint32_t intno) {
    switch (intno) {
        case 1: return "undefined instruction";
        case 3: return "prefetch abort";
        case 4: return "data abort";
        case 17: return "usage fault: coprocessor instruction (no coprocessor)";
        case 18: return "usage fault: invalid state (execution without the Thumb bit, or a bad EXC_RETURN)";
        case 19: return "usage fault: stack limit";
        case 22: return "usage fault: unaligned access";
        default: return "unexpected processor exception";
    }
}

// Words below the lowest stack pointer seen that no longer hold the fill
// were written by a frame that the block-wise watch of SP missed (a leaf
// function's push and pop inside one block): they count as stack too.
uint32_t extend_over_written_words(const std::vector<uint8_t>& ram, uint32_t lowest_sp) {
    constexpr uint32_t base = UnicornRunner::kRamBase, end = base + UnicornRunner::kRamSize;
    if (lowest_sp < base + 4 || lowest_sp > end) return lowest_sp;
    uint32_t address = lowest_sp;
    while (address >= base + 4) {
        const uint8_t* word = ram.data() + (address - 4 - base);
        const uint8_t f = UnicornRunner::kRamFill;
        if (word[0] == f && word[1] == f && word[2] == f && word[3] == f) break;
        address -= 4;
    }
    return address;
}

// The deepest word the stack wrote: the lowest word of the stack's reserve
// (from `floor` up, where nothing else writes) that no longer holds the
// fill, or `lowest_sp` if that is deeper; then on down over written words,
// should the stack have left its reserve.
uint32_t deepest_stack_word(const std::vector<uint8_t>& ram, uint32_t floor, uint32_t lowest_sp) {
    constexpr uint32_t base = UnicornRunner::kRamBase;
    uint32_t lowest = lowest_sp;
    for (uint32_t address = floor; floor != 0 && address < lowest; address += 4) {
        const uint8_t* word = ram.data() + (address - base);
        const uint8_t f = UnicornRunner::kRamFill;
        if (word[0] != f || word[1] != f || word[2] != f || word[3] != f) {
            lowest = address;
            break;
        }
    }
    return extend_over_written_words(ram, lowest);
}

void check(uc_err error, const char* what) {
    if (error != UC_ERR_OK) throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(error));
}

}  // namespace

UnicornRunner::UnicornRunner(Stm32f103& mcu, const std::string& image_path)
    : mcu_(mcu),
      nvic_(mcu.nvic()),
      image_path_(image_path),
      flash_(kFlashSize, 0xFF),
      ram_(kRamSize, kRamFill),
      block_costs_(kFlashSize / 2),
      dwt_(mcu.dwt()),
      cycle_counter_address_(stm32f103_row("DWT")->base + Dwt::kCyccnt) {
    load_image(image_path);
    open_engine();
    mcu_.on_reset_request([this](ResetKind kind) {
        if (!reset_request_) reset_request_ = kind;
    });
}

UnicornRunner::~UnicornRunner() {
    mcu_.on_reset_request(nullptr);
    if (const char* path = std::getenv(kFiguresVariable); booted_ && path != nullptr && *path != '\0')
        append_figures(figures_file(path));
    if (power_on_context_ != nullptr) uc_context_free(power_on_context_);
    if (uc_ != nullptr) uc_close(uc_);
}

bool UnicornRunner::is_board_image(const std::string& path) {
    if (const std::optional<uint16_t> machine = ElfFile::machine_of(path)) return *machine == ElfFile::kMachineArm;
    // Unreadable: the name decides, so that a missing image is reported as one.
    return path.size() > 4 && path.compare(path.size() - 4, 4, ".elf") == 0;
}

std::vector<uint8_t> UnicornRunner::handover_image() {
    const uint32_t stack_top = kRamBase + kRamSize;
    const uint32_t reset = kFlashBase + 8 + 1;  // the code below, Thumb
    const uint16_t code[] = {
        0x4803,          // ldr  r0, [pc, #12]   the application's vector table
        0x6801,          // ldr  r1, [r0]        its initial stack pointer
        0xF381, 0x8808,  // msr  msp, r1
        0x6841,          // ldr  r1, [r0, #4]    its reset vector
        0x4708,          // bx   r1
        0xBF00, 0xBF00,  // nop, nop             (literal alignment)
    };
    std::vector<uint8_t> image;
    auto word = [&](uint32_t value) {
        for (int i = 0; i < 4; ++i) image.push_back(static_cast<uint8_t>(value >> (8 * i)));
    };
    word(stack_top);
    word(reset);
    for (uint16_t half : code) {
        image.push_back(static_cast<uint8_t>(half));
        image.push_back(static_cast<uint8_t>(half >> 8));
    }
    word(kApplicationBase);  // the literal, at 0x08000018
    return image;
}

void UnicornRunner::load_image(const std::string& path) {
    elf_ = std::make_unique<ElfFile>(path);
    if (elf_->machine() != ElfFile::kMachineArm) throw std::runtime_error(path + " is not an ARM image");
    const std::vector<uint8_t> handover = handover_image();
    std::copy(handover.begin(), handover.end(), flash_.begin());
    bool has_vectors = false;
    for (const ElfFile::Segment& segment : elf_->segments()) {
        const uint64_t begin = segment.load_address, end = begin + segment.bytes.size();
        if (begin < kApplicationBase || end > uint64_t(kFlashBase) + kFlashSize)
            throw std::runtime_error(path + ": a segment at " + hex(segment.load_address) +
                                     " lies outside the application's flash (" + hex(kApplicationBase) + " to " +
                                     hex(kFlashBase + kFlashSize - 1) + ")");
        std::copy(segment.bytes.begin(), segment.bytes.end(), flash_.begin() + (begin - kFlashBase));
        if (begin <= kApplicationBase && end >= kApplicationBase + 8) has_vectors = true;
    }
    if (!has_vectors) throw std::runtime_error(path + ": no vector table at " + hex(kApplicationBase));

    // The sleep and hint instructions, wherever code may sit: the runner
    // stops on each to do what the emulator does not.
    for (const ElfFile::Segment& segment : elf_->segments()) {
        if (!segment.executable) continue;
        const uint32_t begin = segment.load_address - kFlashBase;
        find_hint_sites(begin, begin + static_cast<uint32_t>(segment.bytes.size()));
    }
    stack_top_ = *read_word(kApplicationBase);
    lowest_sp_ = stack_top_;
    // The image's stack reserve, where the linker script says the heap ends:
    // the stack's depth is read from the RAM fill there, without watching SP.
    if (const ElfFile::Symbol* heap_end = elf_->symbol("_heap_end");
        heap_end != nullptr && heap_end->value % 4 == 0 && heap_end->value >= kRamBase && heap_end->value < stack_top_ &&
        stack_top_ <= kRamBase + kRamSize)
        stack_floor_ = heap_end->value;
}

void UnicornRunner::open_engine() {
    // The translator asks for huge pages for its code buffer, each zeroed
    // whole when first touched: more than a short run's code ever needs.
    const int thp_was_disabled = prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0);
    prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), "open");
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "cpu model");
    // Flash at its address and at 0 are one memory, as the boot pins make it.
    check(uc_mem_map_ptr(uc_, kAliasBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()), "map alias");
    prctl(PR_SET_THP_DISABLE, thp_was_disabled > 0 ? 1 : 0, 0, 0, 0);  // the engine is set up now
    check(uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()), "map flash");
    check(uc_mem_map_ptr(uc_, kRamBase, kRamSize, UC_PROT_ALL, ram_.data()), "map RAM");
    const std::pair<uint32_t, uint32_t> chip_space[] = {
        {kSystemMemoryBase, kSystemMemorySize}, {kPeripheralBase, kPeripheralSize}, {kPrivateBase, kPrivateSize}};
    for (const auto& [base, size] : chip_space) {
        mmio_regions_.push_back(std::make_unique<MmioRegion>(MmioRegion{this, base}));
        check(uc_mmio_map(uc_, base, size, &UnicornRunner::mmio_read, mmio_regions_.back().get(),
                          &UnicornRunner::mmio_write, mmio_regions_.back().get()),
              "map chip space");
    }

    uc_hook hook;
    auto block = +[](uc_engine*, uint64_t address, uint32_t size, void* self) {
        static_cast<UnicornRunner*>(self)->on_block(static_cast<uint32_t>(address), size);
    };
    check(uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(block), this, 1, 0), "block hook");
    auto interrupt = +[](uc_engine*, uint32_t intno, void* self) {
        static_cast<UnicornRunner*>(self)->on_interrupt(intno);
    };
    check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(interrupt), this, 1, 0), "interrupt hook");
    auto invalid = +[](uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* self) {
        static_cast<UnicornRunner*>(self)->on_invalid_memory(type, static_cast<uint32_t>(address), size);
        return false;
    };
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(invalid), this, 1, 0), "memory hook");
    for (const Hint& site : hint_sites_) add_hint_hook(site.address);

    check(uc_context_alloc(uc_, &power_on_context_), "context");
    check(uc_context_save(uc_, power_on_context_), "context");
}

// Data read from flash (not fetches: those are the blocks' costs), which
// only the cycle model charges.
void UnicornRunner::add_flash_read_counting() {
    if (!cycle_model_) return;
    if (!flash_read_hook_ && FlashDataReads::available()) {
        flash_reads_.watch(kAliasBase, kFlashSize);
        flash_reads_.watch(kFlashBase, kFlashSize);
        flash_reads_by_marks_ = true;
        return;
    }
    auto flash_read = +[](uc_engine*, uc_mem_type, uint64_t, int, int64_t, void* self) {
        static_cast<UnicornRunner*>(self)->on_flash_read(1);
    };
    // One range over the alias and the flash (nothing is mapped between).
    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_READ, reinterpret_cast<void*>(flash_read), this, kAliasBase,
                      kFlashBase + kFlashSize - 1),
          "flash read hook");
}

// Flash offsets [begin, end): the hint instructions there join hint_sites_.
void UnicornRunner::find_hint_sites(uint32_t begin, uint32_t end) {
    auto half = [&](uint32_t offset) { return static_cast<uint16_t>(flash_[offset] | flash_[offset + 1] << 8); };
    for (uint32_t offset = begin & ~1U; offset + 2 <= end; offset += 2) {
        const uint16_t h = half(offset);
        const uint32_t address = kFlashBase + offset;
        if (h == kWfi || h == kWfe || h == kYield) {
            hint_sites_.push_back({address, 2, h == kWfi});
        } else if (h == kHintWide && offset + 4 <= end) {
            const uint16_t h2 = half(offset + 2);
            if (h2 == kWfiWide || h2 == kWfeWide || h2 == kYieldWide) hint_sites_.push_back({address, 4, h2 == kWfiWide});
        }
    }
}

void UnicornRunner::add_hint_hook(uint32_t address) {
    auto hint = +[](uc_engine*, uint64_t at, uint32_t, void* self) {
        static_cast<UnicornRunner*>(self)->on_hint(static_cast<uint32_t>(at));
    };
    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(hint), this, address, address), "hint hook");
}

// ---------------------------------------------------------------------------
// Reset and the run loop.

// The status polls' entries and loop heads, where whole passes may be
// skipped; with exact time the core runs without looking for them. The
// block hook watches for them (a code hook at each would cost every block
// a longer walk of the emulator's hook list): a poll's entry starts a block,
// as any call's target does; a pass is told only from a block that starts
// at the head, and the head reached inside a block (from the entry) starts
// no pass, which the entry's own reset of the pass stands for.
void UnicornRunner::add_poll_hooks() {
    auto site = [&](const char* symbol) {
        const ElfFile::Symbol* found = elf_->symbol(symbol);
        return found != nullptr ? found->value & ~1U : 0U;
    };
    poll_sites_.entries = {site("platform_poll_until_equal"), site("platform_poll_until_any")};
    poll_sites_.equal_head = site("platform_poll_until_equal_pass");
    poll_sites_.any_head = site("platform_poll_until_any_pass");
}

// At the start of a block, where it is a poll's entry or loop head.
void UnicornRunner::at_poll_site(uint32_t address) {
    if (address == poll_sites_.entries[0] || address == poll_sites_.entries[1]) {
        ++poll_calls_;
        poll_registers_known_ = false;
        poll_pass_.head = 0;
    }
    if (address == poll_sites_.equal_head || address == poll_sites_.any_head)
        on_poll_head(address, address == poll_sites_.any_head);
}

void UnicornRunner::power_on() {
    // Before the first instruction is translated, so that the hooks reach
    // every block.
    if (!exact_time()) add_poll_hooks();
    add_flash_read_counting();
    if (debug_) add_debug_hooks();
    mcu_.apply_reset(ResetKind::power_on);
    reset_cpu();
    booted_ = true;
    ask_bootloader(ResetKind::power_on);
}

void UnicornRunner::reset_cpu() {
    scan_stack_pattern();
    std::fill(ram_.begin(), ram_.end(), kRamFill);
    check(uc_context_restore(uc_, power_on_context_), "context");
    // Code translated from RAM is stale now (flash never changes).
    if (ran_from_ram_) uc_ctl_remove_cache(uc_, uint64_t(kRamBase), uint64_t(kRamBase) + kRamSize);
    ran_from_ram_ = false;
    direct_stores_.enable();
    // The core's own reset: stack pointer and reset vector from address 0.
    set_reg(UC_ARM_REG_MSP, *read_word(kAliasBase));
    set_reg(UC_ARM_REG_SP, *read_word(kAliasBase));
    set_reg(UC_ARM_REG_XPSR, kThumbBit);
    set_reg(UC_ARM_REG_LR, 0xFFFFFFFF);
    set_reg(UC_ARM_REG_PC, *read_word(kAliasBase + 4));
    activations_.clear();
    poll_pass_.head = 0;
    poll_registers_known_ = false;
    sleeping_ = false;
    reset_request_.reset();
    pending_instructions_ = 0;
    pending_cycles_ = 0;
    fetch_paid_ = true;  // the reset's own vector fetch
    wait_states_ = mcu_.flash().latency();
    exception_check_needed_ = true;
}

void UnicornRunner::perform_reset(ResetKind kind) {
    mcu_.apply_reset(kind);
    reset_cpu();
    notify_reset(kind);
    update_threshold();  // the reset may have scheduled or cancelled events
}

void UnicornRunner::run_until(Time until) {
    Scheduler& scheduler = mcu_.scheduler();
    if (!booted_) power_on();
    deadline_ = until;
    // Someone else may have moved the clock since the last run.
    if (scheduler.now() != current_time()) rebase_time();
    // Between runs the bench may change the board: a pass begun before
    // tells nothing.
    poll_pass_.head = 0;
    poll_registers_known_ = false;
    exception_check_needed_ = true;
    update_threshold();
    for (;;) {
        // A debugger's stop waits here, before the time check: stopped, the
        // board stands still.
        if (debug_ && !serve_debugger()) break;
        if (halted_ || scheduler.now() >= until) break;
        if (reset_request_) {
            perform_reset(*reset_request_);
            continue;
        }
        if (held_by_bootloader()) {
            run_held(scheduler, until);
            rebase_time();
            continue;
        }
        if (sleeping_) {
            wait_for_interrupt();
            if (sleeping_) break;
        }
        execute();
    }
    if (scheduler.now() < until) scheduler.advance_to(until);
    if (!halted_) rebase_time();
}

void UnicornRunner::execute() {
    stop_requested_ = false;
    hint_.reset();
    fault_.reset();
    resume_address_.reset();
    uc_err error;
    {
        DirectRamStores::Running running(direct_stores_);
        FlashDataReads::Running reads(flash_reads_);
        error = uc_emu_start(uc_, reg(UC_ARM_REG_PC) | 1U, kNoEnd, 0, 0);
    }
    // After a stop in the block hook the CPU's PC is stale (blocks chained
    // to each other do not write it): the hook's block is where to go on.
    if (resume_address_) set_reg(UC_ARM_REG_PC, *resume_address_ | 1U);
    finish_after_stop(error);
}

void UnicornRunner::finish_after_stop(int error) {
    if (halted_) return;
    // A reset requested on the way ends this run however it stopped.
    if (reset_request_ && !fault_) return;
    const uint32_t pc = reg(UC_ARM_REG_PC);
    if (fault_) {
        halt_on_fault(*fault_);
        return;
    }
    if (debug_ && finish_debug_stop()) return;
    if (error == UC_ERR_INSN_INVALID && (reg(UC_ARM_REG_XPSR) & kThumbBit) == 0) {
        halt("usage fault: invalid state, execution in ARM state at " + describe_code_address(pc) +
             " (a branch to an address without the Thumb bit)");
        return;
    }
    if (error == UC_ERR_INSN_INVALID) {
        const uint16_t* code = reinterpret_cast<const uint16_t*>(host_pointer(pc, 2));
        char text[96];
        std::snprintf(text, sizeof text, "undefined instruction 0x%04X at ", code != nullptr ? *code : 0);
        halt(text + describe_code_address(pc));
        return;
    }
    if (error != UC_ERR_OK) {
        halt(std::string("emulation failed at ") + describe_code_address(pc) + ": " +
             uc_strerror(static_cast<uc_err>(error)));
        return;
    }
    if (hint_ && pc == hint_->address) {
        // Stopped on the hint, before it: everything up to it ran, the
        // hint included.
        commit_part_of_block(hint_->address + hint_->size);
        set_reg(UC_ARM_REG_PC, (hint_->address + hint_->size) | 1U);
        if (hint_->wait_for_interrupt) {
            sleeping_ = true;
            wait_for_interrupt();
        }
        return;
    }
    if (!stop_requested_) {
        // WFI outside the image's code (where no hook sits) ends the
        // emulation after it; anything else is a surprise.
        const uint8_t* before = host_pointer(pc - 2, 2);
        if (before != nullptr && (before[0] | before[1] << 8) == kWfi) {
            commit_pending();
            sleeping_ = true;
            wait_for_interrupt();
            return;
        }
        halt("the emulation stopped at " + describe_code_address(pc) + " for no known reason");
    }
}

void UnicornRunner::request_stop() {
    stop_requested_ = true;
    uc_emu_stop(uc_);
}

void UnicornRunner::halt(std::string reason) {
    if (halted_) return;
    halted_ = true;
    halt_reason_ = std::move(reason);
    sync_time();
    request_stop();
}

// ---------------------------------------------------------------------------
// Hooks.

void UnicornRunner::on_block(uint32_t address, uint32_t size) {
    commit_pending();
    flash_reads_.block_started();
    block_start_ = address;
    block_size_ = size;
    block_accesses_ = 0;
    if (address >= kRamBase) ran_from_ram_ = true;
    // Without a known stack reserve, SP is watched block by block.
    if (stack_floor_ == 0) {
        const uint32_t sp = reg(UC_ARM_REG_SP);
        if (sp < lowest_sp_) lowest_sp_ = sp;
    }
    if (stop_requested_ || halted_) return;
    if (ran_from_ram_ && direct_stores_.enabled()) {
        // Code from RAM: stores must invalidate translations again, and
        // what was translated from RAM while they did not may be stale, so
        // the block is translated afresh.
        direct_stores_.disable();
        uc_ctl_remove_cache(uc_, uint64_t(kRamBase), uint64_t(kRamBase) + kRamSize);
        resume_address_ = address;
        request_stop();
        return;
    }
    if (reset_request_ || debug_break_) {
        resume_address_ = address;
        request_stop();
        return;
    }
    if (cycles_since_base_ >= threshold_) {
        sync_time();
        if (mcu_.scheduler().now() >= deadline_) {
            resume_address_ = address;
            request_stop();
            return;
        }
        update_threshold();
    }
    if (exception_check_needed_) {
        next_exception_ = nvic_.next_exception();
        exception_check_needed_ = false;
    }
    if (next_exception_ >= 0 && take_pending_exception(address)) return;  // the block is abandoned
    if (size == 2 && !activations_.empty()) {
        const uint8_t* code = host_pointer(address, 2);
        if (code != nullptr && (code[0] | code[1] << 8) == kBranchToSelf) {
            const unsigned exception = activations_.back().exception;
            halt("exception " + std::to_string(exception) + " never returns: its handler branches to itself at " +
                 describe_code_address(address));
            return;
        }
    }
    const BlockCost& cost = cost_of(address, size);
    pending_instructions_ = cost.instructions;
    pending_cycles_ = cycles_of(cost);
    // Reached by a branch (or a return into the middle of code): the
    // pipeline refills and the target's fetch pays the wait states, unless
    // an exception entry or return has paid for that fetch already.
    if (address != fall_through_ && !fetch_paid_ && cycle_model_) charge(kRefillCycles + wait_states_at(address));
    fetch_paid_ = false;
    fall_through_ = address + size;
    if (poll_sites_.any()) at_poll_site(address);
}

void UnicornRunner::on_hint(uint32_t address) {
    if (stop_requested_) return;
    for (const Hint& site : hint_sites_) {
        if (site.address == address) {
            hint_ = site;
            request_stop();
            return;
        }
    }
    // A site of code since programmed over: nothing to do here.
}

// At a status poll's loop head (platform/mmio.h: r0 the register's address,
// r1 the mask, r2 the match, r3 the timeout, r4 &CYCCNT, r12 CYCCNT at the
// call, all constant for the call; the other registers dead here; nothing
// stored). The passes after one that went by whole (no exception entered or
// returned, no clock change, its two reads alone, no new call) and quiet (no
// event ran in it, or the events that did left it as long as the whole pass
// before it) go the same way until an event, the deadline or the timeout,
// as long as the register reads as it did: those are skipped. An event
// that made an exception pending had it taken at the head's block already.
void UnicornRunner::on_poll_head(uint32_t address, bool any) {
    const PollPass before = poll_pass_;
    poll_pass_.head = 0;
    if (exact_time() || stop_requested_ || halted_ || reset_request_ || !poll_hooks_valid_) return;
    // Only from a block that starts at the head does the cycle count tell
    // where the pass began.
    if (block_start_ != address) return;
    PollPass now;
    now.head = address;
    now.call = poll_calls_;
    now.cycles = cycles_since_base_;
    now.instructions = instructions_;
    now.time_base = time_base_;
    now.hz = hz_;
    now.events = mcu_.scheduler().events_run();
    now.accesses = mcu_.accesses();
    now.exception_changes = exception_changes_;
    poll_pass_ = now;

    const uint64_t pass_cycles = now.cycles - before.cycles;
    const uint64_t pass_instructions = now.instructions - before.instructions;
    const bool whole = before.head == address && before.call == now.call && before.time_base == now.time_base &&
                       before.hz == now.hz && now.accesses - before.accesses == 2 && pass_cycles > 0 &&
                       pass_instructions > 0 && before.exception_changes == now.exception_changes;
    if (!whole) return;
    poll_pass_.pass_cycles = pass_cycles;
    poll_pass_.pass_instructions = pass_instructions;
    const bool quiet = before.events == now.events ||
                       (pass_cycles == before.pass_cycles && pass_instructions == before.pass_instructions);
    if (!quiet) return;
    // The call's registers stay put at its head: read once per call (a
    // handler between passes may run a poll of its own, so exceptions
    // forget them too).
    std::array<uint32_t, 6>& registers = poll_registers_;
    if (!poll_registers_known_) {
        static constexpr int kIds[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,
                                       UC_ARM_REG_R3, UC_ARM_REG_R4, UC_ARM_REG_R12};
        void* pointers[std::size(kIds)];
        for (size_t i = 0; i < std::size(kIds); ++i) pointers[i] = &registers[i];
        uc_reg_read_batch(uc_, const_cast<int*>(kIds), pointers, static_cast<int>(std::size(kIds)));
        poll_registers_known_ = true;
    }
    // The register as the next pass would read it.
    const uint32_t polled = registers[0], mask = registers[1], match = registers[2];
    uint32_t value = 0;
    if (!mcu_.reads_change_only_at_events(polled, 4) || !mcu_.peek(polled, 4, value)) return;
    if (any ? (value & mask) != 0 : (value & mask) == match) return;
    skip_poll_passes(pass_cycles, pass_instructions, registers);
}

// Skips whole passes of `pass_cycles` each from the head, so that they end
// before the next event, the deadline and the time at which CYCCNT reaches
// start + timeout, and the head's block (begun already, its start checked
// against them) still starts before them too.
void UnicornRunner::skip_poll_passes(uint64_t pass_cycles, uint64_t pass_instructions,
                                     const std::array<uint32_t, 6>& registers) {
    const uint32_t timeout = registers[3], counter = registers[4], start = registers[5];
    const Dwt& dwt = dwt_;
    if (counter != cycle_counter_address_) return;
    update_threshold();
    uint64_t limit = threshold_;
    if (dwt.counting() && limit > cycles_since_base_) {
        const uint32_t elapsed = dwt.count_at(current_time()) - start;
        if (elapsed >= timeout) return;
        // CYCCNT counts the core's own clock: when it cannot reach the
        // timeout before the limit, the timeout's time is not needed.
        if (limit - cycles_since_base_ + 2 >= timeout - elapsed) {
            if (const std::optional<Time> expiry = dwt.time_of_count(start + timeout))
                limit = std::min(limit, first_cycle_reaching(*expiry));
        }
    }
    if (limit <= cycles_since_base_) return;
    const uint64_t skipped = (limit - cycles_since_base_ - 1) / pass_cycles;
    if (skipped == 0) return;
    // Time and the instruction counts (the total, the current handler's)
    // move on as if the passes had run; the head's block is still to come.
    cycles_since_base_ += skipped * pass_cycles;
    cycles_ += skipped * pass_cycles;
    instructions_ += skipped * pass_instructions;
    if (!activations_.empty()) {
        activations_.back().instructions += skipped * pass_instructions;
        activations_.back().cycles += skipped * pass_cycles;
    }
    mcu_.count_repeated_accesses(2 * skipped);
    count_skipped_passes(skipped);
    poll_pass_.cycles = cycles_since_base_;
    poll_pass_.instructions = instructions_;
    poll_pass_.accesses = mcu_.accesses();
}

void UnicornRunner::on_interrupt(uint32_t intno) {
    if (halted_) return;
    if (intno == kIntExceptionExit) {
        return_from_exception();
        return;
    }
    const uint32_t pc = reg(UC_ARM_REG_PC);
    switch (intno) {
        case kIntBreakpoint: halt("breakpoint at " + describe_code_address(pc)); return;
        case kIntSvc: halt("SVC at " + describe_code_address(pc - 2) + ": supervisor calls are not modelled"); return;
        default:
            halt(std::string(intno_meaning(intno)) + " at " + describe_code_address(pc) + " (emulator exception " +
                 std::to_string(intno) + ")");
            return;
    }
}

void UnicornRunner::on_invalid_memory(int type, uint32_t address, int size) {
    if (fault_) return;
    const bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
    const bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
    std::string what = "bus fault";
    if (type == UC_MEM_WRITE_PROT && address >= kFlashBase && address < kFlashBase + kFlashSize) what = "write to flash";
    if (type == UC_MEM_WRITE_PROT && address < kFlashSize) what = "write to flash (through its alias at 0)";
    if (fetch) what = "instruction fetch from an unmapped address";
    fault_ = BusFault{address, static_cast<unsigned>(size), write, what};
}

uint64_t UnicornRunner::mmio_read(uc_struct*, uint64_t offset, unsigned size, void* region) {
    auto* r = static_cast<MmioRegion*>(region);
    return r->runner->bus_read(r->base + static_cast<uint32_t>(offset), size);
}

void UnicornRunner::mmio_write(uc_struct*, uint64_t offset, unsigned size, uint64_t value, void* region) {
    auto* r = static_cast<MmioRegion*>(region);
    r->runner->bus_write(r->base + static_cast<uint32_t>(offset), static_cast<uint32_t>(value), size);
}

uint32_t UnicornRunner::bus_read(uint32_t address, unsigned size) {
    if (fault_ || halted_) return 0;
    if (debug_watches_chip_) note_chip_access(address, size, false);
    sync_time_for_access();
    uint32_t value = 0;
    if (!mcu_.read(address, size, value)) {
        fault_ = BusFault{address, size, false, "bus fault"};
        request_stop();
        return 0;
    }
    exception_check_needed_ = true;
    if (cycle_model_) charge(mcu_.bus_cycles(address));
    if (mcu_.hclk_hz() != hz_) rebase_time();
    update_threshold();
    return value;
}

void UnicornRunner::bus_write(uint32_t address, uint32_t value, unsigned size) {
    if (fault_ || halted_) return;
    if (debug_watches_chip_) note_chip_access(address, size, true);
    sync_time_for_access();
    if (!mcu_.write(address, value, size)) {
        fault_ = BusFault{address, size, true, "bus fault"};
        request_stop();
        return;
    }
    exception_check_needed_ = true;
    if (cycle_model_) charge(mcu_.bus_cycles(address));
    // FLASH_ACR: the wait states from the next block on.
    if (address - kFlashInterfaceBase < kFlashInterfaceSize) wait_states_ = mcu_.flash().latency();
    if (mcu_.hclk_hz() != hz_) rebase_time();
    update_threshold();
}

// ---------------------------------------------------------------------------
// Exceptions (PM0056 2.3.7): entry, return, tail-chaining.

// PRIMASK masks everything with a configurable priority, BASEPRI what is
// not above its level; both live in the CPU, read back as they stand.
bool UnicornRunner::masked_by_core(unsigned exception) {
    if (exception == Nvic::kNmiException || exception == Nvic::kHardFaultException) return false;
    if ((reg(UC_ARM_REG_PRIMASK) & 1U) != 0) return true;
    return nvic_.masked_by_basepri(exception, static_cast<uint8_t>(reg(UC_ARM_REG_BASEPRI)));
}

bool UnicornRunner::take_pending_exception(uint32_t return_address) {
    if (exception_check_needed_) {
        next_exception_ = nvic_.next_exception();
        exception_check_needed_ = false;
    }
    if (next_exception_ < 0) return false;
    const auto exception = static_cast<unsigned>(next_exception_);
    if (masked_by_core(exception)) return false;
    return enter_exception(exception, return_address);
}

std::optional<uint32_t> UnicornRunner::vector_of(unsigned exception) {
    const uint32_t entry = mcu_.scb().vtor() + 4 * exception;
    const std::optional<uint32_t> vector = read_word(entry);
    if (!vector) {
        halt("exception " + std::to_string(exception) + ": its vector at " + hex(entry) + " is not in memory");
        return std::nullopt;
    }
    if ((*vector & 1U) == 0) {
        halt("exception " + std::to_string(exception) + ": its vector at " + hex(entry) + " holds " + hex(*vector) +
             ", not a Thumb code address");
        return std::nullopt;
    }
    return *vector;
}

bool UnicornRunner::enter_exception(unsigned exception, uint32_t return_address) {
    poll_registers_known_ = false;
    int ids[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,   UC_ARM_REG_R3,     UC_ARM_REG_R12,
                 UC_ARM_REG_LR, UC_ARM_REG_SP, UC_ARM_REG_XPSR, UC_ARM_REG_CONTROL};
    uint32_t values[std::size(ids)] = {};
    void* pointers[std::size(ids)];
    for (size_t i = 0; i < std::size(ids); ++i) pointers[i] = &values[i];
    uc_reg_read_batch(uc_, ids, pointers, static_cast<int>(std::size(ids)));
    const uint32_t sp = values[6], xpsr = values[7], control = values[8];
    const bool from_thread = (xpsr & kIpsrMask) == 0;
    if (from_thread && (control & kControlSpsel) != 0) {
        halt("exception " + std::to_string(exception) + " taken on the process stack, which is not modelled");
        return false;
    }
    // The frame starts on an 8-byte boundary when CCR.STKALIGN is set; the
    // stacked xPSR remembers the padding word.
    const bool realign = mcu_.scb().stack_align_8() && (sp & 4U) != 0;
    const uint32_t frame = sp - 32 - (realign ? 4 : 0);
    uint8_t* memory = frame <= sp ? host_pointer(frame, 32) : nullptr;
    if (memory == nullptr || frame < kRamBase) {
        halt("stack overflow: exception " + std::to_string(exception) + " would stack its frame at " + hex(frame) +
             ", outside RAM (SP " + hex(sp) + ", interrupted at " + describe_code_address(return_address) + ")");
        return false;
    }
    const std::optional<uint32_t> first_vector = vector_of(exception);
    if (!first_vector) return false;
    const uint32_t stacked_xpsr = (xpsr & ~kStackAlignBit) | (realign ? kStackAlignBit : 0);
    const uint32_t frame_words[8] = {values[0], values[1], values[2], values[3], values[4], values[5],
                                     return_address & ~1U, stacked_xpsr};
    std::memcpy(memory, frame_words, sizeof frame_words);
    if (frame < lowest_sp_) lowest_sp_ = frame;

    // The stacking takes its cycles, overlapped with the fetches of the
    // vector and of the handler's first instruction (each paying its wait
    // states); what becomes pending meanwhile is seen at the vector fetch.
    const uint32_t entry = kEntryCycles + wait_states_at(mcu_.scb().vtor()) + wait_states_at(*first_vector);
    cycles_since_base_ += entry;
    cycles_ += entry;
    const unsigned requested = exception;
    if (cycle_model_) {
        // Late arrival: an exception that outranks this one and became
        // pending during the stacking gets the frame; this one stays pending.
        sync_time();
        const int late = nvic_.next_exception();
        if (late >= 0 && static_cast<unsigned>(late) != exception &&
            nvic_.outranks(static_cast<unsigned>(late), exception) && !masked_by_core(static_cast<unsigned>(late)))
            exception = static_cast<unsigned>(late);
    }
    const std::optional<uint32_t> vector = exception == requested ? first_vector : vector_of(exception);
    if (!vector) return false;

    // IPSR takes the exception, EPSR's IT state starts afresh; the flags stay.
    int entry_ids[] = {UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_XPSR, UC_ARM_REG_PC};
    const uint32_t entry_values[std::size(entry_ids)] = {
        frame, from_thread ? kExcReturnThread : kExcReturnHandler, (xpsr & kApsrMask) | kThumbBit | exception, *vector};
    write_registers(entry_ids, entry_values, std::size(entry_ids));

    mcu_.nvic().exception_entered(exception);
    activations_.push_back({exception, *vector, 0, entry});
    pending_instructions_ = 0;
    pending_cycles_ = 0;
    ++exception_changes_;
    fetch_paid_ = true;
    exception_check_needed_ = true;
    update_threshold();
    return true;
}

std::optional<UnicornRunner::Activation> UnicornRunner::finish_activation() {
    if (activations_.empty()) return std::nullopt;
    const Activation done = activations_.back();
    activations_.pop_back();
    return done;
}

void UnicornRunner::record_activation(const Activation& done) {
    HandlerFigures& figures = handler_figures_[done.exception];
    if (figures.name.empty()) {
        const std::optional<std::string> name = elf_->function_at(done.vector);
        figures.name = name ? *name : "exception " + std::to_string(done.exception);
    }
    if (figures.entries == 0 || done.instructions < figures.min_instructions) figures.min_instructions = done.instructions;
    figures.max_instructions = std::max(figures.max_instructions, done.instructions);
    figures.total_instructions += done.instructions;
    if (figures.entries == 0 || done.cycles < figures.min_cycles) figures.min_cycles = done.cycles;
    figures.max_cycles = std::max(figures.max_cycles, done.cycles);
    ++figures.entries;
}

void UnicornRunner::return_from_exception() {
    poll_registers_known_ = false;
    commit_pending();  // the handler's last block, which ended in the return
    int read_ids[] = {UC_ARM_REG_PC, UC_ARM_REG_XPSR, UC_ARM_REG_SP};
    uint32_t read_values[std::size(read_ids)] = {};
    read_registers(read_ids, read_values, std::size(read_ids));
    const uint32_t exc_return = read_values[0] | 1U;
    const uint32_t xpsr = read_values[1];
    const unsigned exception = xpsr & kIpsrMask;
    if (exc_return == kExcReturnThreadProcess) {
        halt("exception " + std::to_string(exception) + " returns to the process stack, which is not modelled");
        return;
    }
    if (exc_return != kExcReturnThread && exc_return != kExcReturnHandler) {
        halt("exception " + std::to_string(exception) + " returns with the invalid EXC_RETURN " + hex(exc_return));
        return;
    }
    std::optional<Activation> done = finish_activation();
    mcu_.nvic().exception_returned(exception);
    exception_check_needed_ = true;
    ++exception_changes_;
    fetch_paid_ = true;
    const bool to_thread = exc_return == kExcReturnThread;
    if (to_thread != activations_.empty()) {
        if (done) record_activation(*done);
        halt("exception " + std::to_string(exception) + " returns to " + (to_thread ? "thread" : "handler") +
             " mode with " + std::to_string(activations_.size()) + " other exceptions active");
        return;
    }

    // Tail-chaining: a pending exception that may preempt what we return to
    // is taken at once, on the frame already stacked; its cycles are the new
    // handler's entry.
    const int next = mcu_.nvic().next_exception();
    exception_check_needed_ = false;
    next_exception_ = next;
    const bool masked = next >= 0 && masked_by_core(static_cast<unsigned>(next));
    if (next >= 0 && !masked) {
        if (done) record_activation(*done);
        const std::optional<uint32_t> vector = vector_of(static_cast<unsigned>(next));
        if (!vector) return;
        set_reg(UC_ARM_REG_LR, exc_return);
        set_reg(UC_ARM_REG_XPSR, (xpsr & kApsrMask) | kThumbBit | static_cast<uint32_t>(next));
        set_reg(UC_ARM_REG_PC, *vector);
        mcu_.nvic().exception_entered(static_cast<unsigned>(next));
        activations_.push_back({static_cast<unsigned>(next), *vector, 0, 0});
        charge(kTailChainCycles + wait_states_at(mcu_.scb().vtor()) + wait_states_at(*vector));
        exception_check_needed_ = true;
        return;
    }

    const uint32_t sp = read_values[2];
    const uint8_t* memory = host_pointer(sp, 32);
    if (memory == nullptr || sp < kRamBase) {
        if (done) record_activation(*done);
        halt("exception " + std::to_string(exception) + " returns with SP " + hex(sp) + ", outside RAM");
        return;
    }
    uint32_t frame[8];
    std::memcpy(frame, memory, sizeof frame);
    const uint32_t stacked_ipsr = frame[7] & kIpsrMask;
    const unsigned expected_ipsr = activations_.empty() ? 0 : activations_.back().exception;
    if (stacked_ipsr != expected_ipsr) {
        if (done) record_activation(*done);
        halt("exception " + std::to_string(exception) + " returns to a frame at " + hex(sp) +
             " whose stacked xPSR says exception " + std::to_string(stacked_ipsr) + ", not " +
             std::to_string(expected_ipsr) + " (a corrupted stack?)");
        return;
    }
    const uint32_t restored_sp = sp + 32 + ((frame[7] & kStackAlignBit) != 0 ? 4 : 0);
    int ids[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,   UC_ARM_REG_R12,
                 UC_ARM_REG_LR, UC_ARM_REG_SP, UC_ARM_REG_XPSR, UC_ARM_REG_PC};
    const uint32_t values[std::size(ids)] = {frame[0], frame[1],    frame[2], frame[3],
                                             frame[4], frame[5],    restored_sp,
                                             (frame[7] & ~kStackAlignBit) | kThumbBit, frame[6] | 1U};
    write_registers(ids, values, std::size(ids));
    // The unstacking overlaps the fetch at the return address.
    const uint32_t closing = kReturnCycles + wait_states_at(frame[6]);
    if (done) {
        done->cycles += closing;
        record_activation(*done);
    }
    // Not the handler returned to: its own cycles go on after this.
    cycles_since_base_ += closing;
    cycles_ += closing;
}

// ---------------------------------------------------------------------------
// Time.

Time UnicornRunner::current_time() const { return time_base_ + clock_.time_of(cycles_since_base_); }

// The emulator does not say which instruction of the block makes an access:
// the k-th access of a block is taken to come k cycles after its start (as
// far as the block goes), so that accesses in one block never share a clock
// cycle.
void UnicornRunner::sync_time_for_access() {
    const uint32_t offset = std::min(block_accesses_, pending_cycles_ > 0 ? pending_cycles_ - 1 : 0);
    ++block_accesses_;
    const uint64_t cycles = cycles_since_base_ + offset;
    const Time now = time_base_ + clock_.time_of(cycles);
    // Short of the threshold no event is due: only the clock moves.
    if (cycles < threshold_) {
        Scheduler& scheduler = mcu_.scheduler();
        if (now > scheduler.now()) scheduler.set_now(now);
        return;
    }
    advance_scheduler(now);
}

void UnicornRunner::sync_time() { advance_scheduler(current_time()); }

void UnicornRunner::advance_scheduler(Time now) {
    Scheduler& scheduler = mcu_.scheduler();
    if (now <= scheduler.now()) return;
    const std::optional<Time> next = scheduler.next_event_time();
    if (next && *next <= now) {
        scheduler.advance_to(now);
        exception_check_needed_ = true;
    } else {
        scheduler.set_now(now);
    }
}

void UnicornRunner::rebase_time() {
    time_base_ = mcu_.scheduler().now();
    cycles_since_base_ = 0;
    hz_ = std::max<uint32_t>(mcu_.hclk_hz(), 1);
    clock_.set_hz(hz_);
    update_threshold();
}

void UnicornRunner::work_out_threshold(Time target) {
    threshold_target_ = target;
    threshold_base_ = time_base_;
    threshold_hz_ = hz_;
    if (target <= time_base_) {
        threshold_ = 0;
        return;
    }
    threshold_ = first_cycle_reaching(target);
}

// The first cycle count whose time reaches `target` (after time_base_).
uint64_t UnicornRunner::first_cycle_reaching(Time target) const {
    if (target <= time_base_) return 0;
    // From below; in 64 bits while the product fits (targets under a
    // quarter of a second away at 72 MHz), which is nearly always.
    const Time span = target - time_base_;
    uint64_t cycles = span <= UINT64_MAX / hz_
                          ? span * hz_ / 1000000000000ULL
                          : static_cast<uint64_t>(static_cast<unsigned __int128>(span) * hz_ / 1000000000000ULL);
    while (time_base_ + clock_.time_of(cycles) < target) ++cycles;
    return cycles;
}

void UnicornRunner::wait_for_interrupt() {
    // Sleeps until an exception is pending that could be taken (PRIMASK
    // does not keep the core asleep), or until the deadline.
    Scheduler& scheduler = mcu_.scheduler();
    sync_time();
    const auto basepri = static_cast<uint8_t>(reg(UC_ARM_REG_BASEPRI));
    while (!mcu_.nvic().wake_pending(basepri)) {
        if (scheduler.now() >= deadline_) return;
        Time target = deadline_;
        if (const std::optional<Time> next = scheduler.next_event_time(); next && *next < target) target = *next;
        scheduler.advance_to(std::max(target, scheduler.now()));
        rebase_time();
    }
    sleeping_ = false;
    exception_check_needed_ = true;
    update_threshold();
}

// ---------------------------------------------------------------------------
// Memory and registers.

uint8_t* UnicornRunner::host_pointer(uint32_t address, uint32_t size) {
    auto inside = [&](uint32_t base, uint32_t length) {
        return address >= base && size <= length && address - base <= length - size;
    };
    if (inside(kFlashBase, kFlashSize)) return flash_.data() + (address - kFlashBase);
    if (inside(kAliasBase, kFlashSize)) return flash_.data() + (address - kAliasBase);
    if (inside(kRamBase, kRamSize)) return ram_.data() + (address - kRamBase);
    return nullptr;
}

std::optional<uint32_t> UnicornRunner::read_word(uint32_t address) {
    const uint8_t* memory = host_pointer(address, 4);
    if (memory == nullptr) return std::nullopt;
    uint32_t value;
    std::memcpy(&value, memory, 4);
    return value;
}

uint32_t UnicornRunner::instruction_size(uint32_t address) {
    const uint8_t* code = host_pointer(address, 2);
    return code != nullptr && is_wide(static_cast<uint16_t>(code[0] | code[1] << 8)) ? 4 : 2;
}

// The block ran up to `end` (a stop inside it): that part is charged, and
// the core goes on from there without a branch.
void UnicornRunner::commit_part_of_block(uint32_t end) {
    const BlockTiming timing = time_code(block_start_, end - block_start_);
    commit(timing.instructions, cycle_model_ ? timing.cycles_at(wait_states_) : timing.instructions);
    pending_instructions_ = 0;
    pending_cycles_ = 0;
    fall_through_ = end;
}

BlockTiming UnicornRunner::time_code(uint32_t address, uint32_t size) {
    const uint8_t* code = host_pointer(address, size);
    if (code == nullptr) {
        BlockTiming unknown;
        unknown.instructions = (size + 1) / 2;
        unknown.cycles = unknown.instructions;
        return unknown;
    }
    return time_thumb_block(code, address, size);
}

const UnicornRunner::BlockCost& UnicornRunner::work_out_cost(uint32_t address, uint32_t size) {
    const BlockTiming timing = time_code(address, size);
    auto fits = [](uint32_t value) { return value <= 0xFFFF; };
    BlockCost cost;
    const bool exact = fits(size) && fits(timing.instructions) && fits(timing.cycles) && fits(timing.flash_lines);
    cost.size = static_cast<uint16_t>(size);
    cost.instructions = static_cast<uint16_t>(std::min<uint32_t>(timing.instructions, 0xFFFF));
    cost.cycles = static_cast<uint16_t>(std::min<uint32_t>(timing.cycles, 0xFFFF));
    cost.flash_lines = static_cast<uint16_t>(std::min<uint32_t>(timing.flash_lines, 0xFFFF));
    const uint32_t slot = (address - kFlashBase) / 2;
    if (exact && address >= kFlashBase && slot < block_costs_.size()) {
        block_costs_[slot] = cost;
        return block_costs_[slot];
    }
    uncached_cost_ = cost;
    return uncached_cost_;
}

uint32_t UnicornRunner::reg(int id) {
    uint32_t value = 0;
    uc_reg_read(uc_, id, &value);
    return value;
}

void UnicornRunner::set_reg(int id, uint32_t value) { uc_reg_write(uc_, id, &value); }

void UnicornRunner::read_registers(int* ids, uint32_t* values, size_t count) {
    void* pointers[16];
    for (size_t i = 0; i < count && i < std::size(pointers); ++i) pointers[i] = &values[i];
    uc_reg_read_batch(uc_, ids, pointers, static_cast<int>(std::min(count, std::size(pointers))));
}

void UnicornRunner::write_registers(int* ids, const uint32_t* values, size_t count) {
    void* pointers[16];
    for (size_t i = 0; i < count && i < std::size(pointers); ++i) pointers[i] = const_cast<uint32_t*>(&values[i]);
    uc_reg_write_batch(uc_, ids, pointers, static_cast<int>(std::min(count, std::size(pointers))));
}

bool UnicornRunner::read_symbol(const std::string& symbol, void* destination, size_t size) {
    const ElfFile::Symbol* found = elf_->symbol(symbol);
    if (found == nullptr || size > kRamSize) return false;
    const uint8_t* memory = host_pointer(found->value, static_cast<uint32_t>(size));
    if (memory == nullptr) return false;
    std::memcpy(destination, memory, size);
    return true;
}

bool UnicornRunner::read_string_table(const std::string& symbol, size_t count, std::vector<std::string>& strings,
                                      size_t max_length) {
    const ElfFile::Symbol* found = elf_->symbol(symbol);
    if (found == nullptr || count > kRamSize / 4) return false;
    const uint8_t* table = host_pointer(found->value, static_cast<uint32_t>(count * 4));
    if (table == nullptr) return false;
    strings.clear();
    for (size_t i = 0; i < count; ++i) {
        uint32_t address = 0;
        std::memcpy(&address, table + 4 * i, 4);
        std::string text;
        if (address != 0) {
            for (; text.size() < max_length; ++address) {
                const uint8_t* c = host_pointer(address, 1);
                if (c == nullptr) return false;
                if (*c == 0) break;
                text.push_back(static_cast<char>(*c));
            }
        }
        strings.push_back(std::move(text));
    }
    return true;
}

std::string UnicornRunner::describe_code_address(uint32_t address) const {
    const std::optional<std::string> where = elf_->locate(address);
    return hex(address) + (where ? " (" + *where + ")" : "");
}

// ---------------------------------------------------------------------------
// Faults.

void UnicornRunner::halt_on_fault(const BusFault& fault) {
    const uint32_t sp = reg(UC_ARM_REG_SP);
    std::string reason;
    if (fault.what.rfind("instruction fetch", 0) == 0) {
        reason = fault.what + " " + hex(fault.address) + " (after the block at " + describe_code_address(block_start_) +
                 ")";
    } else {
        reason = fault.what + ": " + (fault.write ? "write" : "read") + " of " + std::to_string(fault.size) +
                 " bytes at " + hex(fault.address);
        if (const std::optional<uint32_t> pc = locate_faulting_instruction(fault)) {
            reason += " by the instruction at " + describe_code_address(*pc);
            set_reg(UC_ARM_REG_PC, *pc | 1U);  // where a debugger finds the core
        } else
            reason += " in the block at " + describe_code_address(block_start_);
    }
    if (sp < kRamBase || sp > kRamBase + kRamSize) reason = "stack overflow: SP " + hex(sp) + " is outside RAM; " + reason;
    halt(reason);
}

// The emulator leaves the registers as they were before the faulting
// instruction but the PC at the start of its block. Each instruction of the
// block is executed alone, from that state, on a scratch core that knows
// nothing but flash and a copy of RAM: the first to touch the faulting
// address the same way is the culprit.
std::optional<uint32_t> UnicornRunner::locate_faulting_instruction(const BusFault& fault) {
    static constexpr int kIds[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                                   UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                                   UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,
                                   UC_ARM_REG_XPSR};
    uint32_t values[std::size(kIds)];
    for (size_t i = 0; i < std::size(kIds); ++i) values[i] = reg(kIds[i]);

    uc_engine* scratch = nullptr;
    if (uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &scratch) != UC_ERR_OK)
        return std::nullopt;
    std::vector<uint8_t> ram_copy;
    struct Probe {
        bool seen = false;
        uint32_t address = 0;
        bool write = false;
    } probe;
    uc_ctl_set_cpu_model(scratch, UC_CPU_ARM_CORTEX_M3);
    uc_mem_map_ptr(scratch, kAliasBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data());
    uc_mem_map_ptr(scratch, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data());
    ram_copy = ram_;
    uc_mem_map_ptr(scratch, kRamBase, kRamSize, UC_PROT_ALL, ram_copy.data());
    uc_hook hook;
    auto invalid = +[](uc_engine*, uc_mem_type type, uint64_t address, int, int64_t, void* user) {
        auto* p = static_cast<Probe*>(user);
        if (!p->seen) {
            p->seen = true;
            p->address = static_cast<uint32_t>(address);
            p->write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
        }
        return false;
    };
    uc_hook_add(scratch, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(invalid), &probe, 1, 0);

    std::optional<uint32_t> culprit;
    for (uint32_t pc = block_start_; pc < block_start_ + block_size_; pc += instruction_size(pc)) {
        std::copy(ram_.begin(), ram_.end(), ram_copy.begin());
        for (size_t i = 0; i < std::size(kIds); ++i) uc_reg_write(scratch, kIds[i], &values[i]);
        probe = Probe{};
        uc_emu_start(scratch, pc | 1U, kNoEnd, 0, 1);
        if (probe.seen && probe.address == fault.address && probe.write == fault.write) {
            culprit = pc;
            break;
        }
    }
    uc_close(scratch);
    return culprit;
}

// ---------------------------------------------------------------------------
// Figures.

void UnicornRunner::scan_stack_pattern() {
    if (booted_) lowest_sp_ = deepest_stack_word(ram_, stack_floor_, lowest_sp_);
}

std::string UnicornRunner::figures_file(const std::string& path) {
    // A directory gets one file per process, so that test programs run side
    // by side never write into one file.
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
        return path + "/figures-" + std::to_string(::getpid()) + ".txt";
    return path;
}

// One record per run: "run", then key-value lines, a handler per line.
void UnicornRunner::append_figures(const std::string& path) const {
    const Figures f = figures();
    FILE* file = std::fopen(path.c_str(), "a");
    if (file == nullptr) return;
    std::fprintf(file, "run %s\nstack_top 0x%08X\nlowest_sp 0x%08X\ninstructions %llu\ncycles %llu\n",
                 image_path_.c_str(), f.stack_top, f.lowest_sp, static_cast<unsigned long long>(f.instructions),
                 static_cast<unsigned long long>(f.cycles));
    for (const auto& [exception, h] : f.handlers)
        std::fprintf(file, "handler %u %s %llu %llu %llu %llu %llu %llu\n", exception, h.name.c_str(),
                     static_cast<unsigned long long>(h.entries), static_cast<unsigned long long>(h.min_instructions),
                     static_cast<unsigned long long>(h.max_instructions),
                     static_cast<unsigned long long>(h.total_instructions),
                     static_cast<unsigned long long>(h.min_cycles), static_cast<unsigned long long>(h.max_cycles));
    std::fclose(file);
}

UnicornRunner::Figures UnicornRunner::figures() const {
    Figures result;
    result.stack_top = stack_top_;
    result.lowest_sp = booted_ ? deepest_stack_word(ram_, stack_floor_, lowest_sp_) : lowest_sp_;
    result.instructions = instructions_;
    result.cycles = cycles_;
    result.handlers = handler_figures_;
    return result;
}

}  // namespace sim
