// System control block of the Cortex-M3 r1p1 (PM0056 4.4), and the
// auxiliary registers at the start of the system control space
// (interrupt controller type, auxiliary control). Exception state lives in
// the NVIC model; the SCB shows and changes it through ICSR, SHPR and SHCSR.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/mcu/nvic.h"
#include "sim/mcu/peripheral.h"

namespace sim {

class Scb : public Peripheral {
public:
    static constexpr uint32_t kCpuid = 0x00, kIcsr = 0x04, kVtor = 0x08, kAircr = 0x0C, kScr = 0x10, kCcr = 0x14,
                              kShpr1 = 0x18, kShpr2 = 0x1C, kShpr3 = 0x20, kShcsr = 0x24, kCfsr = 0x28,
                              kHfsr = 0x2C, kDfsr = 0x30, kMmfar = 0x34, kBfar = 0x38, kAfsr = 0x3C;
    // ARM, variant 1, Cortex-M3 (0xC23), revision 1: r1p1.
    static constexpr uint32_t kCpuidValue = 0x411FC231;
    static constexpr uint32_t kVectKey = 0x05FA;      // AIRCR write key
    static constexpr uint32_t kVectKeyStat = 0xFA05;  // what AIRCR reads in the key field

    explicit Scb(Nvic& nvic) : nvic_(nvic) {}

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    uint32_t peek(uint32_t offset, unsigned size) override { return read(offset, size); }
    void reset() override;

    // AIRCR SYSRESETREQ (system) and VECTRESET (core). The handler runs
    // inside the write, after every register change of that write.
    void on_reset_request(std::function<void(ResetKind)> handler) { reset_request_ = std::move(handler); }
    // A reset from outside the core (the NRST pin), through the same handler.
    void request_reset(ResetKind kind) {
        if (reset_request_) reset_request_(kind);
    }

    uint32_t vtor() const { return vtor_; }
    bool sleep_deep() const { return (scr_ & (1U << 2)) != 0; }
    bool sleep_on_exit() const { return (scr_ & (1U << 1)) != 0; }
    // CCR STKALIGN: exception entry aligns the stack to 8 bytes.
    bool stack_align_8() const { return (ccr_ & (1U << 9)) != 0; }
    // SHCSR MEMFAULTENA/BUSFAULTENA/USGFAULTENA for exceptions 4, 5, 6.
    bool fault_enabled(unsigned exception) const;
    // For the runner: a precise data bus fault at `address` (BFSR PRECISERR
    // and BFARVALID, BFAR).
    void record_bus_fault(uint32_t address);

private:
    uint32_t read_register(uint32_t offset) const;
    void write_register(uint32_t offset, uint32_t value, uint32_t lanes);

    Nvic& nvic_;
    std::function<void(ResetKind)> reset_request_;
    uint32_t vtor_ = 0, scr_ = 0, ccr_ = 0, shcsr_enables_ = 0, cfsr_ = 0, hfsr_ = 0, dfsr_ = 0, mmfar_ = 0,
             bfar_ = 0;
};

// ICTR (offset 4) and ACTLR (offset 8).
class CoreAuxiliary : public Peripheral {
public:
    static constexpr uint32_t kIctr = 0x4, kActlr = 0x8;

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    uint32_t peek(uint32_t offset, unsigned size) override { return read(offset, size); }
    void reset() override { actlr_ = 0; }

private:
    uint32_t actlr_ = 0;
};

}  // namespace sim
