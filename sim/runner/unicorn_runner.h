// Runs the board image itself, the .elf that gets flashed, on an emulated
// Cortex-M3 (Unicorn, Thumb-2) against the same chip and board models as the
// host build. Flash, its alias at 0 and RAM are plain memory; the system
// memory, the peripherals and the core's system space reach the chip model
// (Stm32f103::read/write) at the current simulated time.
//
// Unicorn executes instructions only; the Cortex-M3 exception model is done
// here: entry between translation blocks (stacking, 8-byte realignment when
// CCR.STKALIGN asks for it, EXC_RETURN, IPSR), return at the EXC_RETURN
// branch, tail-chaining, PRIMASK and BASEPRI read back from the CPU.
// Wait-for-interrupt moves simulated time to the next event. FAULTMASK, the
// process stack and SVC are not modelled: the firmware uses none of them.
//
// Time: a cycle model of the Cortex-M3 at the current HCLK (72 MHz once the
// firmware has set up its clock tree), leaning pessimistic where the manual
// gives a range:
// - each translated block costs the cycles of its instructions from the
//   Technical Reference Manual's timings (thumb_timing.h has the table and
//   what it leaves out), worked out once per block;
// - flash wait states are FLASH_ACR's LATENCY as the firmware sets it, and
//   the prefetch buffer is counted conservatively: a taken branch's target
//   fetched from flash, and every data read from flash (literals, tables,
//   constants: each word read, as it happens, flash_data_reads.h tells
//   how), pay them, the data reads one cycle more for their contention
//   with the fetch; a block spanning several flash lines takes at least
//   the time the flash needs to deliver them;
// - a taken branch (or any other change of flow between blocks) costs a
//   pipeline refill of kRefillCycles (the manual's 1 to 3: the worst);
// - a register access pays its bus's cycles (Stm32f103::bus_cycles: two
//   PCLK cycles behind the APB bridge, with the bus's divider);
// - exception entry costs kEntryCycles, return kReturnCycles, tail-chaining
//   kTailChainCycles, each plus the wait states of its flash fetches (the
//   vector, the first instruction); an exception of higher group priority
//   that becomes pending during the entry is taken in its place
//   (late arrival), the first one staying pending to be tail-chained.
// CYCCNT, SysTick and every model that keeps time read simulated time, so
// they follow the charged cycles. Runs are deterministic: time follows the
// code executed only. Unless time is exact (FirmwareRunner::set_exact_time),
// the passes of the platform's status polls in which nothing can change are
// skipped, counted as if they had run.
//
// Faults (a bus fault on an unmapped or unmodelled address, a write to flash,
// an undefined instruction, a stack that runs out of RAM, a handler that
// branches to itself forever) stop the firmware for good with the address and
// the faulting instruction in halt_reason(); the board keeps running. With a
// debugger attached (attach_debugger, unicorn_debug.cpp) a fault stops in
// the debugger instead, at the faulting instruction.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/mcu/dwt.h"
#include "sim/mcu/stm32f103.h"
#include "sim/runner/cycle_clock.h"
#include "sim/runner/debug_target.h"
#include "sim/runner/direct_ram_stores.h"
#include "sim/runner/elf_file.h"
#include "sim/runner/flash_data_reads.h"
#include "sim/runner/firmware_runner.h"
#include "sim/runner/thumb_timing.h"

struct uc_struct;
struct uc_context;

namespace sim {

class UnicornRunner : public FirmwareRunner, public DebugTarget {
public:
    // The memory map of the STM32F103RC as the application sees it.
    static constexpr uint32_t kFlashBase = 0x08000000;
    static constexpr uint32_t kFlashSize = 256 * 1024;
    // The DFU bootloader owns the first 8 KiB; the application follows.
    static constexpr uint32_t kApplicationBase = 0x08002000;
    static constexpr uint32_t kRamBase = 0x20000000;
    static constexpr uint32_t kRamSize = 48 * 1024;
    // RAM holds this at every reset until the image's start-up code
    // initialises it, so that a start-up bug shows (and a pointer read from
    // uninitialised RAM faults).
    static constexpr uint8_t kRamFill = 0xA5;

    static constexpr uint32_t kEntryCycles = 12;
    static constexpr uint32_t kReturnCycles = 10;
    static constexpr uint32_t kTailChainCycles = 6;
    static constexpr uint32_t kRefillCycles = 3;

    // The cycle model is on unless switched off here, before the first run:
    // then every instruction costs one cycle and exception entry, return and
    // tail-chaining their 12, 10 and 6, nothing else (no wait states,
    // refills or bus cycles, no late arrival), as before the model.
    void set_cycle_model(bool on) { cycle_model_ = on; }
    bool cycle_model() const { return cycle_model_; }
    // Data reads from flash are counted by marks on flash's pages where the
    // emulator allows it (flash_data_reads.h), else by a memory read hook,
    // which sends every load and store through the emulator's slow path;
    // the hook can be chosen here, before the first run, to compare the two.
    void count_flash_reads_with_hook(bool on) { flash_read_hook_ = on; }
    bool flash_reads_by_marks() const { return flash_reads_by_marks_; }

    // Throws std::runtime_error when the image cannot be read, is not an ARM
    // executable, or does not fit the application's flash.
    UnicornRunner(Stm32f103& mcu, const std::string& image_path);
    ~UnicornRunner() override;
    UnicornRunner(const UnicornRunner&) = delete;
    UnicornRunner& operator=(const UnicornRunner&) = delete;

    void run_until(Time until) override;
    bool halted() const override { return halted_; }
    const std::string& halt_reason() const override { return halt_reason_; }
    bool read_symbol(const std::string& symbol, void* destination, size_t size) override;
    bool read_string_table(const std::string& symbol, size_t count, std::vector<std::string>& strings,
                           size_t max_length) override;

    // True for an ARM ELF file (a board image), false for anything else
    // (a host firmware module, say); a file that cannot be read counts as an
    // image when its name ends in .elf.
    static bool is_board_image(const std::string& path);

    // What stands in for the bootloader at 0x08000000: a vector table whose
    // reset entry loads the stack pointer and the reset vector from the
    // application's table at 0x08002000 and jumps, as the bootloader does
    // when it starts the application.
    static std::vector<uint8_t> handover_image();

    struct HandlerFigures {
        std::string name;  // the vector's symbol
        uint64_t entries = 0;
        // Instructions executed per entry, from the first of the handler to
        // its return, preempting handlers excluded.
        uint64_t min_instructions = 0;
        uint64_t max_instructions = 0;
        uint64_t total_instructions = 0;
        // Cycles per entry: its entry (or tail-chain), the handler and its
        // return (none when it tail-chains into the next), preempting
        // handlers excluded.
        uint64_t min_cycles = 0;
        uint64_t max_cycles = 0;
    };
    struct Figures {
        uint32_t stack_top = 0;  // the application's initial stack pointer
        uint32_t lowest_sp = 0;  // the lowest the stack reached, over every boot
        uint64_t instructions = 0;
        uint64_t cycles = 0;
        std::map<unsigned, HandlerFigures> handlers;  // by exception number
        uint32_t stack_bytes() const { return stack_top - lowest_sp; }
    };
    Figures figures() const;
    uint64_t instructions_executed() const { return instructions_; }
    // Core cycles charged so far (at whatever clock each ran).
    uint64_t cycles_charged() const { return cycles_; }
    // Whether RAM takes its stores directly now (see direct_ram_stores.h).
    bool direct_ram_stores() const { return direct_stores_.enabled() && direct_stores_.engaged(); }

    // When the environment names a file in WIRROW_TARGET_FIGURES, each
    // runner appends its figures there as it ends; when it names a
    // directory, to a file of this process's own in it
    // (tools/target_figures.py collects them over the scenario tests).
    static constexpr const char* kFiguresVariable = "WIRROW_TARGET_FIGURES";
    void append_figures(const std::string& path) const;
    static std::string figures_file(const std::string& path);

    // The debug interface (unicorn_debug.cpp). Attach before the first run;
    // the debugger outlives the runner's runs.
    void attach_debugger(Debugger* debugger);

    // The bootloader's programming (unicorn_flash.cpp).
    bool load_application(uint32_t address, std::span<const uint8_t> bytes) override;
    std::vector<uint8_t> flash_contents() const override { return flash_; }
    static constexpr const char* kKilledReason = "killed by the debugger";
    uint32_t read_register(DebugRegister r) override;
    void write_register(DebugRegister r, uint32_t value) override;
    bool read_memory(uint32_t address, uint8_t* data, size_t size) override;
    bool write_memory(uint32_t address, const uint8_t* data, size_t size) override;
    bool insert_breakpoint(uint32_t address, bool hardware) override;
    void remove_breakpoint(uint32_t address, bool hardware) override;
    bool insert_watchpoint(uint32_t address, uint32_t size, WatchKind kind) override;
    void remove_watchpoint(uint32_t address, uint32_t size, WatchKind kind) override;
    void remove_all_points() override;
    void reset_system() override;

private:
    struct DebugSession;
    // Debug hooks: where the run loop, the block hook and the chip accesses
    // hand over to the debug session (all no-ops without a debugger).
    void add_debug_hooks();
    bool serve_debugger();  // false: the run is to end
    bool finish_debug_stop();
    void note_chip_access(uint32_t address, unsigned size, bool write);

    struct Activation {
        unsigned exception;
        uint32_t vector;
        uint64_t instructions;
        uint64_t cycles;
    };
    struct BusFault {
        uint32_t address;
        unsigned size;
        bool write;
        std::string what;  // "bus fault", "write to flash", ...
    };
    struct Hint {
        uint32_t address;
        uint32_t size;
        bool wait_for_interrupt;  // WFI; otherwise WFE or YIELD
    };
    struct MmioRegion {
        UnicornRunner* runner;
        uint32_t base;
    };
    // A status poll's loop head (platform_poll_until_equal_pass,
    // platform_poll_until_any_pass) as the core last reached it.
    struct PollPass {
        uint32_t head = 0;  // 0: none
        uint64_t call = 0;  // poll_calls_ then
        uint64_t cycles = 0;  // cycles_since_base_ at the head
        uint64_t instructions = 0;
        Time time_base = 0;
        uint32_t hz = 0;
        uint64_t events = 0;
        uint64_t accesses = 0;
        uint64_t exception_changes = 0;
        // The pass that ended at the head, where it was whole (the same
        // call and clock, its two reads alone, no exception entered or
        // returned): what one pass of this call takes; 0 otherwise.
        uint64_t pass_cycles = 0;
        uint64_t pass_instructions = 0;
    };

    void load_image(const std::string& path);
    void open_engine();
    void power_on();
    void reset_cpu();
    void perform_reset(ResetKind kind);
    void execute();
    void finish_after_stop(int error);

    // Hooks.
    void on_block(uint32_t address, uint32_t size);
    void on_hint(uint32_t address);
    void add_poll_hooks();
    void at_poll_site(uint32_t address);
    void on_poll_head(uint32_t address, bool any);
    void skip_poll_passes(uint64_t pass_cycles, uint64_t pass_instructions, const std::array<uint32_t, 6>& registers);
    void on_interrupt(uint32_t intno);
    void on_invalid_memory(int type, uint32_t address, int size);
    void on_flash_read(uint32_t reads) {
        if (cycle_model_) charge(reads * (wait_states_ + 1));
    }
    uint32_t bus_read(uint32_t address, unsigned size);
    void bus_write(uint32_t address, uint32_t value, unsigned size);
    static uint64_t mmio_read(uc_struct* uc, uint64_t offset, unsigned size, void* region);
    static void mmio_write(uc_struct* uc, uint64_t offset, unsigned size, uint64_t value, void* region);

    // Exceptions.
    bool take_pending_exception(uint32_t return_address);
    bool masked_by_core(unsigned exception);
    bool enter_exception(unsigned exception, uint32_t return_address);
    void return_from_exception();
    std::optional<uint32_t> vector_of(unsigned exception);
    std::optional<Activation> finish_activation();
    void record_activation(const Activation& done);

    // Time.
    Time current_time() const;
    void sync_time();
    void sync_time_for_access();
    void advance_scheduler(Time now);
    void rebase_time();
    // threshold_ must be current whenever the core runs: every access and
    // every block rely on it to tell that no event is due yet.
    void update_threshold() {
        Time target = deadline_;
        if (const std::optional<Time> next = mcu_.scheduler().next_event_time(); next && *next < target) target = *next;
        // Asked after every register access, while the target mostly stays put.
        if (target != threshold_target_ || time_base_ != threshold_base_ || hz_ != threshold_hz_)
            work_out_threshold(target);
    }
    void work_out_threshold(Time target);
    uint64_t first_cycle_reaching(Time target) const;
    void charge(uint32_t cycles) {
        cycles_since_base_ += cycles;
        cycles_ += cycles;
        if (!activations_.empty()) activations_.back().cycles += cycles;
    }
    void commit(uint32_t instructions, uint32_t cycles) {
        charge(cycles);
        instructions_ += instructions;
        if (!activations_.empty()) activations_.back().instructions += instructions;
    }
    void commit_pending() {
        if (pending_instructions_ == 0) return;
        commit(pending_instructions_, pending_cycles_);
        pending_instructions_ = 0;
        pending_cycles_ = 0;
    }
    // The wait states of a fetch or read at `address`.
    uint32_t wait_states_at(uint32_t address) const {
        return cycle_model_ && is_flash_address(address) ? wait_states_ : 0;
    }
    void wait_for_interrupt();

    // Memory as the runner sees it (flash, its alias, RAM); null elsewhere.
    uint8_t* host_pointer(uint32_t address, uint32_t size);
    std::optional<uint32_t> read_word(uint32_t address);
    struct BlockCost {
        uint16_t size = 0;  // 0: not worked out yet
        uint16_t instructions = 0;
        uint16_t cycles = 0;
        uint16_t flash_lines = 0;
    };
    const BlockCost& cost_of(uint32_t address, uint32_t size) {
        // Flash never changes: its blocks are worked out once.
        const uint32_t slot = (address - kFlashBase) / 2;
        if (slot < block_costs_.size() && block_costs_[slot].size == size) return block_costs_[slot];
        return work_out_cost(address, size);
    }
    uint32_t cycles_of(const BlockCost& cost) const {
        if (!cycle_model_) return cost.instructions;
        const BlockTiming timing{cost.instructions, cost.cycles, cost.flash_lines};
        return timing.cycles_at(wait_states_);
    }
    const BlockCost& work_out_cost(uint32_t address, uint32_t size);
    BlockTiming time_code(uint32_t address, uint32_t size);
    void commit_part_of_block(uint32_t end);
    uint32_t instruction_size(uint32_t address);
    uint32_t reg(int id);
    void set_reg(int id, uint32_t value);
    // Several registers in one call, in the order given (at most 16).
    void read_registers(int* ids, uint32_t* values, size_t count);
    void write_registers(int* ids, const uint32_t* values, size_t count);
    void request_stop();
    void halt(std::string reason);
    void halt_on_fault(const BusFault& fault);
    std::optional<uint32_t> locate_faulting_instruction(const BusFault& fault);
    std::string describe_code_address(uint32_t address) const;
    void scan_stack_pattern();

    Stm32f103& mcu_;
    Nvic& nvic_;
    std::string image_path_;
    std::unique_ptr<ElfFile> elf_;
    std::vector<uint8_t> flash_;
    std::vector<uint8_t> ram_;
    std::vector<Hint> hint_sites_;
    struct PollSites {
        std::array<uint32_t, 2> entries{};  // platform_poll_until_equal, _any; 0: none
        uint32_t equal_head = 0, any_head = 0;
        bool any() const { return (entries[0] | entries[1] | equal_head | any_head) != 0; }
    };
    PollSites poll_sites_;  // none with exact time
    PollPass poll_pass_;
    uint64_t poll_calls_ = 0;  // entries into the poll functions
    std::array<uint32_t, 6> poll_registers_{};  // r0-r4, r12 at the current call's head
    bool poll_registers_known_ = false;
    std::vector<BlockCost> block_costs_;  // by the block's halfword in flash
    BlockCost uncached_cost_;  // the last block outside flash
    const Dwt& dwt_;
    uint32_t cycle_counter_address_;        // DWT_CYCCNT
    std::vector<std::unique_ptr<MmioRegion>> mmio_regions_;
    uc_struct* uc_ = nullptr;
    uc_context* power_on_context_ = nullptr;

    bool booted_ = false;
    bool halted_ = false;
    std::string halt_reason_;
    std::optional<ResetKind> reset_request_;
    std::unique_ptr<DebugSession> debug_;
    bool poll_hooks_valid_ = true;       // the polls' code is still the image's
    void find_hint_sites(uint32_t begin, uint32_t end);
    void add_hint_hook(uint32_t address);
    bool debug_break_ = false;          // stop at the next block for the debugger
    bool debug_watches_chip_ = false;   // a watchpoint on the chip's registers

    // The run in progress.
    bool stop_requested_ = false;
    std::optional<uint32_t> resume_address_;  // a block abandoned by a stop
    std::optional<Hint> hint_;
    std::optional<BusFault> fault_;
    uint32_t block_start_ = 0;
    uint32_t block_size_ = 0;
    uint32_t pending_instructions_ = 0;  // of the block being executed
    uint32_t pending_cycles_ = 0;
    uint32_t fall_through_ = 0;  // where the last block executed ends
    bool fetch_paid_ = true;     // the next block's fetch is part of an entry, return or reset
    uint32_t wait_states_ = 0;   // FLASH_ACR LATENCY
    bool cycle_model_ = true;
    bool flash_read_hook_ = false;
    bool flash_reads_by_marks_ = false;
    void add_flash_read_counting();
    uint32_t block_accesses_ = 0;  // chip accesses made by it so far
    bool sleeping_ = false;
    bool ran_from_ram_ = false;  // since the last reset
    DirectRamStores direct_stores_{kRamBase, kRamSize};
    FlashDataReads flash_reads_{[](void* self, uint32_t reads) { static_cast<UnicornRunner*>(self)->on_flash_read(reads); },
                                this};

    // Exceptions.
    std::vector<Activation> activations_;
    bool exception_check_needed_ = true;
    int next_exception_ = -1;
    uint64_t exception_changes_ = 0;  // entries, returns and tail-chains so far

    // Time: time_base_ plus cycles_since_base_ at hz_.
    Time deadline_ = 0;
    Time time_base_ = 0;
    uint64_t cycles_since_base_ = 0;
    uint32_t hz_ = 8000000;
    CycleClock clock_{8000000};  // at hz_
    uint64_t threshold_ = 0;  // cycles_since_base_ at which the next event or the deadline is due
    Time threshold_target_ = 0, threshold_base_ = 0;  // what threshold_ was worked out for
    uint32_t threshold_hz_ = 0;

    // Figures.
    uint64_t instructions_ = 0;
    uint64_t cycles_ = 0;
    uint32_t stack_top_ = 0;
    uint32_t lowest_sp_ = 0xFFFFFFFF;
    uint32_t stack_floor_ = 0;  // the lowest address of the stack's reserve; 0: not known
    std::map<unsigned, HandlerFigures> handler_figures_;
};

}  // namespace sim
