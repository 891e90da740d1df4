// System control block and NVIC against PM0056 4.3 and 4.4: identification,
// the AIRCR key and reset requests, ICSR's view of the exception state,
// priorities and preemption, level-sensitive interrupt lines.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "sim/mcu/nvic.h"
#include "sim/mcu/scb.h"

namespace {

using sim::CoreAuxiliary;
using sim::Nvic;
using sim::ResetKind;
using sim::Scb;
using sim::SoftwareTriggerInterrupt;

// Drives the system control block and the NVIC model through register reads and writes at their
// offsets, and checks the outcome both in registers and by direct calls on the NVIC. The fixture
// builds the SCB on top of the NVIC, so a bit written to ICSR or a priority in SHPR3 turns up as
// NVIC state, and exceptions moved by hand in the NVIC turn up in ICSR and SHCSR. No core runs
// here: the tests play its part, calling exception_entered and exception_returned where it would
// take and leave a handler.
constexpr uint32_t CPUID = 0x00, ICSR = 0x04, VTOR = 0x08, AIRCR = 0x0C, SCR = 0x10, CCR = 0x14, SHPR2 = 0x1C,
                   SHPR3 = 0x20, SHCSR = 0x24, CFSR = 0x28, BFAR = 0x38;
constexpr uint32_t ICSR_RETTOBASE = 1u << 11, ICSR_ISRPENDING = 1u << 22, ICSR_PENDSTCLR = 1u << 25,
                   ICSR_PENDSTSET = 1u << 26, ICSR_PENDSVCLR = 1u << 27, ICSR_PENDSVSET = 1u << 28,
                   ICSR_NMIPENDSET = 1u << 31;
constexpr uint32_t AIRCR_VECTRESET = 1u << 0, AIRCR_SYSRESETREQ = 1u << 2;
// The key fills AIRCR's upper half, so key(0x05FA) is 0x05FA0000 and the fields or'ed in keep the
// low 16 bits.
constexpr uint32_t key(uint32_t k) { return k << 16; }
constexpr uint32_t SHCSR_PENDSVACT = 1u << 10, SHCSR_SYSTICKACT = 1u << 11, SHCSR_BUSFAULTENA = 1u << 17;
// NVIC offsets from 0xE000E100.
constexpr uint32_t ISER0 = 0x000, ICER0 = 0x080, ISPR0 = 0x100, ICPR0 = 0x180, IABR0 = 0x200, IPR0 = 0x300;
// One interrupt in each of the first two register words: TIM2 is bit 28 of word 0, USART1 is bit
// 37 - 32 = 5 of word 1, hence the + 4 on USART1's offsets.
constexpr unsigned kUsart1 = 37, kTim2 = 28;
// Interrupt 0 is exception 16 on this architecture, so USART1 is exception 53 and TIM2 is 44.
constexpr unsigned exception_of(unsigned irq) { return Nvic::kFirstIrqException + irq; }

class ScbNvicTest : public ::testing::Test {
protected:
    ScbNvicTest() {
        // Requests are only recorded, in order of arrival, so a test can go on using the registers
        // after asking for a reset.
        scb.on_reset_request([this](ResetKind kind) { requests.push_back(kind); });
    }
    uint32_t read(uint32_t offset) { return scb.read(offset, 4); }
    void write(uint32_t offset, uint32_t value) { scb.write(offset, value, 4); }
    void nvic_write(uint32_t offset, uint32_t value) { nvic.write(offset, value, 4); }
    uint32_t nvic_read(uint32_t offset) { return nvic.read(offset, 4); }
    // ISER sets where a 1 is written and ignores zeros, so enabling one interrupt leaves the
    // others enabled; no read is needed first.
    void enable_irq(unsigned irq) { nvic_write(ISER0 + 4 * (irq / 32), 1u << (irq % 32)); }

    // Must stay declared before scb, which is constructed from it.
    Nvic nvic;
    Scb scb{nvic};
    std::vector<ResetKind> requests;
};

TEST_F(ScbNvicTest, IdentifiesACortexM3R1p1) {
    EXPECT_EQ(read(CPUID), 0x411FC231u);
    write(CPUID, 0);
    EXPECT_EQ(read(CPUID), 0x411FC231u);
    EXPECT_EQ(read(AIRCR), 0xFA050000u) << "reset value: VECTKEYSTAT, little endian, PRIGROUP 0";
    EXPECT_EQ(read(CCR), 0u);
    EXPECT_EQ(read(ICSR), ICSR_RETTOBASE) << "nothing active or pending";
}

TEST_F(ScbNvicTest, AircrWithoutTheKeyIsIgnored) {
    // No key at all, the value the field reads back as, and the right key with one bit wrong. The
    // second is what a read-modify-write sends when it forgets to replace the upper half.
    for (uint32_t wrong : {0u, 0xFA05u, 0x05FBu}) {
        write(AIRCR, key(wrong) | AIRCR_SYSRESETREQ | (3u << 8));
        write(AIRCR, key(wrong) | AIRCR_VECTRESET);
    }
    // A narrow write cannot carry the key either.
    scb.write(AIRCR, AIRCR_SYSRESETREQ, 1);
    EXPECT_TRUE(requests.empty());
    EXPECT_EQ(read(AIRCR), 0xFA050000u);
}

TEST_F(ScbNvicTest, AircrWithTheKeyRequestsResetsAndSetsPriorityGrouping) {
    // The key goes in as 0x05FA but reads back as 0xFA05, so the register never equals the word
    // just written.
    write(AIRCR, key(0x05FA) | (5u << 8));
    EXPECT_TRUE(requests.empty());
    EXPECT_EQ(read(AIRCR), 0xFA050500u);
    EXPECT_EQ(nvic.priority_grouping(), 5u);
    // PRIGROUP is repeated because a write with the key carries that field too.
    write(AIRCR, key(0x05FA) | (5u << 8) | AIRCR_SYSRESETREQ);
    write(AIRCR, key(0x05FA) | (5u << 8) | AIRCR_VECTRESET);
    EXPECT_EQ(requests, (std::vector<ResetKind>{ResetKind::system, ResetKind::core}));
    EXPECT_EQ(read(AIRCR), 0xFA050500u) << "the request bits read 0";
}

TEST_F(ScbNvicTest, IcsrSetsAndClearsSysTickAndPendSv) {
    write(ICSR, ICSR_PENDSTSET);
    EXPECT_TRUE(nvic.exception_pending(Nvic::kSysTickException));
    EXPECT_EQ(read(ICSR) & ICSR_PENDSTSET, ICSR_PENDSTSET);
    // The pending exception's number starts at bit 12. SysTick (15) shows until PendSV (14) is
    // pending as well.
    EXPECT_EQ((read(ICSR) >> 12) & 0x7F, Nvic::kSysTickException) << "VECTPENDING";
    write(ICSR, ICSR_PENDSVSET);
    EXPECT_EQ((read(ICSR) >> 12) & 0x7F, Nvic::kPendSvException) << "lower number first at equal priority";
    write(ICSR, ICSR_PENDSTCLR | ICSR_PENDSVCLR);
    EXPECT_FALSE(nvic.exception_pending(Nvic::kSysTickException));
    EXPECT_EQ(read(ICSR) & (ICSR_PENDSTSET | ICSR_PENDSVSET), 0u);
    write(ICSR, 0);  // writing 0 changes nothing
    EXPECT_EQ(nvic.next_exception(), -1);
}

TEST_F(ScbNvicTest, IcsrShowsActiveAndPendingInterrupts) {
    enable_irq(kUsart1);
    // Raising the line is enough to pend the interrupt; nothing is written to ISPR.
    nvic.set_irq_line(kUsart1, true);
    EXPECT_EQ(read(ICSR) & ICSR_ISRPENDING, ICSR_ISRPENDING);
    EXPECT_EQ((read(ICSR) >> 12) & 0x7F, exception_of(kUsart1));
    ASSERT_EQ(nvic.next_exception(), static_cast<int>(exception_of(kUsart1)));
    // Entering moves the exception from pending to active, which is what VECTACTIVE and IABR
    // report below.
    nvic.exception_entered(exception_of(kUsart1));
    EXPECT_EQ(read(ICSR) & 0x1FF, exception_of(kUsart1)) << "VECTACTIVE";
    EXPECT_EQ(read(ICSR) & ICSR_RETTOBASE, ICSR_RETTOBASE) << "the only active exception";
    EXPECT_EQ(nvic_read(IABR0 + 4) & (1u << (kUsart1 - 32)), 1u << (kUsart1 - 32));
}

TEST_F(ScbNvicTest, ShcsrReflectsActiveSystemHandlersAndKeepsEnables) {
    nvic.pend_exception(Nvic::kSysTickException);
    nvic.exception_entered(Nvic::kSysTickException);
    // The value has a 0 for SysTick's active bit, yet the read shows it set: that bit follows the
    // NVIC's state, while the enable is stored.
    write(SHCSR, SHCSR_BUSFAULTENA);
    EXPECT_EQ(read(SHCSR), SHCSR_SYSTICKACT | SHCSR_BUSFAULTENA);
    EXPECT_TRUE(scb.fault_enabled(Nvic::kBusFaultException));
    EXPECT_FALSE(scb.fault_enabled(Nvic::kUsageFaultException));
    nvic.exception_returned(Nvic::kSysTickException);
    EXPECT_EQ(read(SHCSR) & (SHCSR_SYSTICKACT | SHCSR_PENDSVACT), 0u);
}

TEST_F(ScbNvicTest, MaskedRegistersKeepOnlyTheirFields) {
    // All ones show which bits exist. VTOR drops bits 0 to 8, so a vector table starts on a
    // multiple of 512 bytes; 0x08002000 passes unchanged.
    write(VTOR, 0xFFFFFFFF);
    EXPECT_EQ(read(VTOR), 0x3FFFFE00u);
    write(VTOR, 0x08002000);
    EXPECT_EQ(scb.vtor(), 0x08002000u);
    write(SCR, 0xFFFFFFFF);
    EXPECT_EQ(read(SCR), 0x16u);
    // 0x31B includes bit 9, STKALIGN, which stack_align_8 reports.
    write(CCR, 0xFFFFFFFF);
    EXPECT_EQ(read(CCR), 0x31Bu);
    EXPECT_TRUE(scb.stack_align_8());
    write(SHPR2, 0xFFFFFFFF);
    EXPECT_EQ(read(SHPR2), 0xF0000000u) << "only SVCall's byte, 4 bits";
}

TEST_F(ScbNvicTest, FaultStatusIsWriteOneToClear) {
    // Bit 9 marks a precise data bus error and bit 15 says that BFAR holds its address. Clearing
    // the first leaves the second, because a 0 written changes nothing.
    scb.record_bus_fault(0x40007000);
    EXPECT_EQ(read(CFSR), (1u << 9) | (1u << 15));
    EXPECT_EQ(read(BFAR), 0x40007000u);
    write(CFSR, 1u << 9);
    EXPECT_EQ(read(CFSR), 1u << 15);
}

TEST_F(ScbNvicTest, EqualPrioritiesNeverPreemptAndLowestNumberGoesFirst) {
    enable_irq(kUsart1);
    enable_irq(kTim2);
    // Raised in the opposite order to the one expected, so arrival time cannot explain the result:
    // the numbers 15, 44 and 53 decide.
    nvic.set_irq_line(kUsart1, true);
    nvic.set_irq_line(kTim2, true);
    nvic.pend_exception(Nvic::kSysTickException);
    ASSERT_EQ(nvic.next_exception(), static_cast<int>(Nvic::kSysTickException));
    nvic.exception_entered(Nvic::kSysTickException);
    EXPECT_EQ(nvic.next_exception(), -1) << "no preemption at one level";
    EXPECT_FALSE(nvic.wake_pending());
    nvic.exception_returned(Nvic::kSysTickException);
    EXPECT_EQ(nvic.next_exception(), static_cast<int>(exception_of(kTim2)));
}

TEST_F(ScbNvicTest, HigherGroupPriorityPreempts) {
    enable_irq(kUsart1);
    enable_irq(kTim2);
    // Each interrupt has its own priority byte, so byte writes leave the neighbours alone. A
    // smaller value is more urgent: 0x40 preempts 0x80.
    nvic.write(IPR0 + kTim2, 0x80, 1);
    nvic.write(IPR0 + kUsart1, 0x4F, 1);  // the low nibble is not implemented
    EXPECT_EQ(nvic.read(IPR0 + kUsart1, 1), 0x40u);
    nvic.set_irq_line(kTim2, true);
    nvic.exception_entered(exception_of(kTim2));
    nvic.set_irq_line(kUsart1, true);
    EXPECT_EQ(nvic.next_exception(), static_cast<int>(exception_of(kUsart1)));
    nvic.exception_entered(exception_of(kUsart1));
    EXPECT_EQ(read(ICSR) & ICSR_RETTOBASE, 0u) << "TIM2 is preempted underneath";
    // With PRIGROUP 7 every priority is in one group: no preemption.
    nvic.exception_returned(exception_of(kUsart1));
    nvic.set_irq_line(kUsart1, false);
    nvic.set_priority_grouping(7);
    // TIM2 is still active at 0x80. Pending USART1 at 0x40 preempted it under grouping 0, but now
    // has to wait.
    nvic_write(ISPR0 + 4, 1u << (kUsart1 - 32));
    EXPECT_EQ(nvic.next_exception(), -1);
    // SysTick's priority comes from SHPR3.
    write(SHPR3, 0x40000000);
    EXPECT_EQ(nvic.system_priority(Nvic::kSysTickException), 0x40u);
}

// BASEPRI raises the execution priority to its own group priority (ARMv7-M
// B1.5.19): what it masks is neither taken nor wakes the core; 0 masks
// nothing; with PRIGROUP it compares group priorities only.
TEST_F(ScbNvicTest, BasepriMasksItsLevelAndBelowButNotAbove) {
    enable_irq(kUsart1);
    enable_irq(kTim2);
    nvic.write(IPR0 + kTim2, 0x00, 1);
    nvic.write(IPR0 + kUsart1, 0x80, 1);
    write(SHPR3, 0x90000000);  // SysTick below USART1
    // A priority is masked when its group value is at or above BASEPRI's. With 0x90 at PRIGROUP 4
    // only the top three bits count, so it compares as 0x80 and masks USART1 too; at PRIGROUP 0
    // the same value masks SysTick alone.
    const struct {
        unsigned prigroup;
        uint8_t basepri;
        bool tim2, usart1, systick;  // taken
    } cases[] = {
        {0, 0x00, true, true, true},   {0, 0x80, true, false, false}, {0, 0x90, true, true, false},
        {0, 0x8F, true, false, false},  // the low nibble is not implemented
        {0, 0x10, true, false, false}, {0, 0xF0, true, true, true},
        // Groups of two nibble values at PRIGROUP 4: 0x90 is in 0x80's group.
        {4, 0x90, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "PRIGROUP " << c.prigroup << " BASEPRI 0x" << std::hex << int(c.basepri));
        nvic.set_priority_grouping(c.prigroup);
        EXPECT_EQ(!nvic.masked_by_basepri(exception_of(kTim2), c.basepri), c.tim2);
        EXPECT_EQ(!nvic.masked_by_basepri(exception_of(kUsart1), c.basepri), c.usart1);
        EXPECT_EQ(!nvic.masked_by_basepri(Nvic::kSysTickException, c.basepri), c.systick);
        // Only the most urgent pending one counts for the wake-up.
        nvic.set_irq_line(kUsart1, true);
        EXPECT_EQ(nvic.wake_pending(c.basepri), c.usart1);
        nvic.set_irq_line(kUsart1, false);
        // The line has to drop first: clearing against an asserted line leaves the interrupt
        // pending, and dropping the line alone leaves the latch set for the next case.
        nvic.clear_pending(exception_of(kUsart1));
    }
    // NMI and HardFault have fixed priorities above every configurable one, so BASEPRI cannot
    // reach them.
    EXPECT_FALSE(nvic.masked_by_basepri(Nvic::kNmiException, 0x10));
    EXPECT_FALSE(nvic.masked_by_basepri(Nvic::kHardFaultException, 0x10));
}

TEST_F(ScbNvicTest, NmiPreemptsEverything) {
    nvic.pend_exception(Nvic::kSysTickException);
    nvic.exception_entered(Nvic::kSysTickException);
    write(ICSR, ICSR_NMIPENDSET);
    EXPECT_EQ(read(ICSR) & ICSR_NMIPENDSET, ICSR_NMIPENDSET);
    EXPECT_EQ(nvic.next_exception(), static_cast<int>(Nvic::kNmiException));
}

TEST_F(ScbNvicTest, LevelSensitiveLinePendsAgainAfterReturnAndAfterClearPending) {
    enable_irq(kUsart1);
    nvic.set_irq_line(kUsart1, true);
    nvic.exception_entered(exception_of(kUsart1));
    EXPECT_FALSE(nvic.irq_pending(kUsart1));
    // The return looks at the line again, so a handler that leaves its source asserted is entered
    // once more.
    nvic.exception_returned(exception_of(kUsart1));
    EXPECT_TRUE(nvic.irq_pending(kUsart1)) << "line still asserted";
    nvic_write(ICPR0 + 4, 1u << (kUsart1 - 32));
    EXPECT_TRUE(nvic.irq_pending(kUsart1)) << "clearing does not hold against the asserted line";
    nvic.set_irq_line(kUsart1, false);
    EXPECT_TRUE(nvic.irq_pending(kUsart1)) << "pending is latched";
    nvic_write(ICPR0 + 4, 1u << (kUsart1 - 32));
    EXPECT_FALSE(nvic.irq_pending(kUsart1));
}

TEST_F(ScbNvicTest, DisabledInterruptPendsButIsNotTaken) {
    nvic.set_irq_line(kUsart1, true);
    EXPECT_TRUE(nvic.irq_pending(kUsart1));
    EXPECT_EQ(nvic.next_exception(), -1);
    EXPECT_FALSE(nvic.wake_pending());
    enable_irq(kUsart1);
    EXPECT_EQ(nvic_read(ISER0 + 4), 1u << (kUsart1 - 32));
    EXPECT_TRUE(nvic.wake_pending());
    nvic_write(ICER0 + 4, 1u << (kUsart1 - 32));
    EXPECT_EQ(nvic_read(ISER0 + 4), 0u);
    EXPECT_EQ(nvic.next_exception(), -1);
}

TEST_F(ScbNvicTest, SoftwareTriggerPendsTheGivenInterrupt) {
    SoftwareTriggerInterrupt stir{nvic};
    // The value written is the interrupt number, not the exception number: 28 here, not 44.
    stir.write(0, kTim2, 4);
    EXPECT_TRUE(nvic.irq_pending(kTim2));
    EXPECT_FALSE(nvic.irq_pending(kUsart1));
}

TEST_F(ScbNvicTest, ResetClearsStateButAssertedLinesPendAgain) {
    enable_irq(kUsart1);
    nvic.set_irq_line(kUsart1, true);
    nvic.exception_entered(exception_of(kUsart1));
    // Reset drops the enable and the active state, but the line belongs to the peripheral and
    // stays high, so the interrupt is pending again at once.
    nvic.reset();
    EXPECT_FALSE(nvic.any_active());
    EXPECT_FALSE(nvic.irq_enabled(kUsart1));
    EXPECT_TRUE(nvic.irq_pending(kUsart1));
}

TEST_F(ScbNvicTest, AuxiliaryControlAndInterruptLineCount) {
    CoreAuxiliary aux;
    EXPECT_EQ(aux.read(CoreAuxiliary::kIctr, 4), 2u) << "INTLINESNUM: 65 to 96 lines";
    aux.write(CoreAuxiliary::kActlr, 0xFFFFFFFF, 4);
    EXPECT_EQ(aux.read(CoreAuxiliary::kActlr, 4), 0x7u);
}

}  // namespace
