// The poll primitive of the register seam (platform/mmio.h) on the board:
// two loops written by hand, so that their shape is fixed whatever the
// compiler does. The emulated core's runner finds each loop's head by its
// label (`..._pass`, a plain label on the load of the polled register) and
// relies on this contract there:
//
//   live and constant for the whole call: r0 the register's address, r1 the
//   mask, r2 the match (unused by _any), r3 the timeout in cycles,
//   r4 = &DWT_CYCCNT, r12 = CYCCNT at the start;
//   r5, r6 and the flags are written in a pass before they are read;
//   the loop stores nothing to memory.
//
// A pass: load the register, test it, leave if done; load CYCCNT, subtract
// the start, compare with the timeout, branch back while below: eight
// instructions (seven for _any). r4 holds DWT_CYCCNT's address
// (0xE0001004, platform/dwt.h). The unsigned difference is right across the counter's wrap.
// The value last read of the register is returned.

#include "platform/dwt.h"

static_assert(DWT_CYCCNT == 0xE0001004, "the loops load r4 with DWT_CYCCNT's address");

__asm__(R"(
    .pushsection .text.platform_poll, "ax", %progbits
    .syntax unified
    .thumb

    .global platform_poll_until_equal
    .global platform_poll_until_equal_pass
    .type platform_poll_until_equal, %function
    .thumb_func
platform_poll_until_equal:
    push    {r4, r5, r6, lr}
    movw    r4, #0x1004
    movt    r4, #0xE000
    ldr     r12, [r4]
platform_poll_until_equal_pass:
    ldr     r5, [r0]
    and     r6, r5, r1
    cmp     r6, r2
    beq     1f
    ldr     r6, [r4]
    sub     r6, r6, r12
    cmp     r6, r3
    blo     platform_poll_until_equal_pass
1:
    mov     r0, r5
    pop     {r4, r5, r6, pc}
    .size platform_poll_until_equal, . - platform_poll_until_equal

    .global platform_poll_until_any
    .global platform_poll_until_any_pass
    .type platform_poll_until_any, %function
    .thumb_func
platform_poll_until_any:
    push    {r4, r5, r6, lr}
    movw    r4, #0x1004
    movt    r4, #0xE000
    ldr     r12, [r4]
platform_poll_until_any_pass:
    ldr     r5, [r0]
    tst     r5, r1
    bne     1f
    ldr     r6, [r4]
    sub     r6, r6, r12
    cmp     r6, r3
    blo     platform_poll_until_any_pass
1:
    mov     r0, r5
    pop     {r4, r5, r6, pc}
    .size platform_poll_until_any, . - platform_poll_until_any
    .popsection
)");
