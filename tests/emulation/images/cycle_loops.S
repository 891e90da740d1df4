@ Loops whose cycles per round are worked out by hand in cycle_test.cpp.
@ Each is void loop(uint32_t rounds, uint32_t a, uint32_t b): r0 counts the
@ rounds down, r1 and r2 are the loop's operands. Every loop head sits on an
@ 8-byte boundary (a flash line), so that each round is the same block.
    .syntax unified
    .thumb
    .text

    .macro loop_function name
    .global \name
    .thumb_func
    .p2align 3
\name:
    .endm

loop_function alu_loop
1:  adds r1, #1
    adds r2, #1
    adds r3, #1
    adds r1, #1
    subs r0, #1
    bne 1b
    bx lr
    .global alu_loop_end
alu_loop_end:

loop_function stack_loads
    sub sp, #8
    .p2align 3
1:  ldr r2, [sp]
    ldr r3, [sp, #4]
    subs r0, #1
    bne 1b
    add sp, #8
    bx lr

loop_function stack_stores
    sub sp, #8
    .p2align 3
1:  str r1, [sp]
    str r2, [sp, #4]
    subs r0, #1
    bne 1b
    add sp, #8
    bx lr

loop_function literal_loads
1:  ldr r2, =0x12345678
    ldr r3, =0x9ABCDEF0
    subs r0, #1
    bne 1b
    bx lr
    .ltorg

@ r1: a table of two words, in RAM or in flash.
loop_function pointer_loads
1:  ldr r2, [r1]
    ldr r3, [r1, #4]
    subs r0, #1
    bne 1b
    bx lr

@ r1: the start of a 1 KiB page in flash. Reads of every kind the core
@ makes from flash, aligned or not, within the page and across its start,
@ and through the alias at 0 (the emulator splits some of them).
loop_function flash_read_kinds
    push {r4}
    sub r4, r1, #0x08000000
    .p2align 3
1:  ldr.w r2, [r1, #-2]
    ldr.w r2, [r1, #1]
    ldrh.w r2, [r1, #3]
    ldrb r2, [r1, #5]
    ldm r1, {r2, r3}
    ldrd r2, r3, [r1, #8]
    ldr r2, [r4, #4]
    mov r3, r1
    ldrh r2, [r3], #2
    ldrh r2, [r3], #2
    subs r0, #1
    bne 1b
    pop {r4}
    bx lr

@ r1: flash. One instruction reads consecutive halfwords, round by round.
loop_function flash_halfword_walk
1:  ldrh r2, [r1], #2
    subs r0, #1
    bne 1b
    bx lr

loop_function dependent_load
1:  mov r1, sp
    ldr r2, [r1]
    subs r0, #1
    bne 1b
    bx lr

loop_function independent_load
1:  mov r1, sp
    subs r0, #1
    ldr r2, [r1]
    bne 1b
    bx lr

@ r1: a register's address.
loop_function register_read
1:  ldr r2, [r1]
    subs r0, #1
    bne 1b
    bx lr

loop_function register_write
1:  str r2, [r1]
    subs r0, #1
    bne 1b
    bx lr

loop_function push_pop
    push {r4-r8}
    .p2align 3
1:  push.w {r1-r8}
    pop.w {r1-r8}
    subs r0, #1
    bne 1b
    pop {r4-r8}
    bx lr

loop_function mul_mla
1:  muls r3, r1, r3
    mla r2, r1, r3, r2
    subs r0, #1
    bne 1b
    bx lr

@ r1 / r2
loop_function divide
1:  udiv r3, r1, r2
    subs r0, #1
    bne 1b
    bx lr

loop_function long_multiply
1:  umull r3, r12, r1, r2
    subs r0, #1
    bne 1b
    bx lr

loop_function it_block
1:  cmp r1, r1
    ite eq
    moveq r2, #1
    movne r2, #2
    subs r0, #1
    bne 1b
    bx lr

loop_function not_taken
1:  subs r0, #1
    beq 2f
    b 1b
2:  bx lr

@ Eight 32-bit instructions: more bytes than the flash delivers in their
@ cycles once it has wait states. Kept inside one 1 KiB page, where the
@ emulator translates it as one block.
    .p2align 6
loop_function wide_code
1:  add.w r1, r1, #1
    add.w r1, r1, #1
    add.w r1, r1, #1
    add.w r1, r1, #1
    add.w r1, r1, #1
    add.w r1, r1, #1
    add.w r1, r1, #1
    add.w r1, r1, #1
    subs r0, #1
    bne 1b
    bx lr

@ r1: NVIC_ISPR0, r2: the bits to pend. The barrier lets the pended
@ interrupts in right after the store, before the count goes on.
loop_function pend_interrupts
1:  str r2, [r1]
    isb
    subs r0, #1
    bne 1b
    bx lr

    .global empty_handler
    .thumb_func
empty_handler:
    bx lr

@ Late arrival: r0 SYST_CSR, r1 the value that starts SysTick, r2
@ NVIC_ISPR0, r3 the bit of the lower interrupt to pend right after.
loop_function late_arrival_probe
    str r1, [r0]
    str r3, [r2]
    isb
    nop
    bx lr

@ SysTick's handler for it: keeps its EXC_RETURN and NVIC_IABR0 (which
@ interrupts are active), and stops SysTick.
    .global systick_probe
    .thumb_func
systick_probe:
    ldr r0, =late_exc_return
    str lr, [r0]
    ldr r0, =0xE000E300
    ldr r1, [r0]
    ldr r0, =late_active
    str r1, [r0]
    ldr r0, =0xE000E010
    movs r1, #0
    str r1, [r0]
    bx lr
    .ltorg

@ A handler that runs for a while (about 250 cycles), for SysTick to preempt.
    .global slow_handler
    .thumb_func
slow_handler:
    movs r0, #50
1:  subs r0, #1
    bne 1b
    bx lr
