@ Thread-mode code whose registers, flags and stack pointer must come
@ through an exception unchanged; written in assembly so that the compiler
@ cannot keep anything in memory instead.

    .syntax unified
    .cpu cortex-m3
    .thumb

@ uint32_t entry_probe(volatile uint32_t* ispr, uint32_t bit)
@ Pends an interrupt with known values in r0-r3, r12 and the flags N and C
@ set. The interrupt is taken after the store at the earliest and before
@ entry_probe_taken at the latest. Returns a mask of what came back changed:
@ bits 0-3 r0-r3, bit 4 r12, bit 5 the flags.
    .global entry_probe, entry_probe_pended, entry_probe_taken
    .thumb_func
entry_probe:
    push {r4-r7, lr}
    mov r4, r0
    mov r5, r1
    ldr r0, =0x10101010
    ldr r1, =0x21212121
    ldr r2, =0x32323232
    ldr r3, =0x43434343
    ldr r12, =0x5C5C5C5C
    mov r6, #0xA0000000
    msr APSR_nzcvq, r6
    str r5, [r4]
entry_probe_pended:
    dsb
    isb
entry_probe_taken:
    mrs r7, APSR
    movs r6, #0
    ldr r4, =0x10101010
    cmp r0, r4
    it ne
    orrne r6, r6, #1
    ldr r4, =0x21212121
    cmp r1, r4
    it ne
    orrne r6, r6, #2
    ldr r4, =0x32323232
    cmp r2, r4
    it ne
    orrne r6, r6, #4
    ldr r4, =0x43434343
    cmp r3, r4
    it ne
    orrne r6, r6, #8
    ldr r4, =0x5C5C5C5C
    cmp r12, r4
    it ne
    orrne r6, r6, #16
    and r7, r7, #0xF8000000
    cmp r7, #0xA0000000
    it ne
    orrne r6, r6, #32
    mov r0, r6
    pop {r4-r7, pc}
    .ltorg

@ One round of arithmetic over r0-r11 whose result depends on every
@ register and on the carry passed from one instruction to the next; r11
@ counts the rounds.
.macro mix
    adds r0, r0, r1
    adcs r1, r1, r2
    eors r2, r2, r3
    sbcs r3, r3, r4
    add r4, r4, r5, ror #7
    subs r5, r5, r6
    adcs r6, r6, r7
    add r7, r7, r8
    adcs r8, r8, r9
    eor r9, r9, r10, lsl #3
    sbcs r10, r10, r9
    add r11, r11, #1
.endm

@ void preserve_interrupted(uint32_t state[12], volatile uint32_t* ticks)
@ Mixes until *ticks reaches 4096 (r12 holds the counter's address, lr is
@ scratch: both are in the exception frame too); leaves r0-r11 in state.
    .global preserve_interrupted
    .thumb_func
preserve_interrupted:
    push {r4-r11, lr}
    push {r0}
    mov r12, r1
    ldm r0, {r0-r11}
1:  mix
    ldr lr, [r12]
    cmp lr, #4096
    blo 1b
    ldr lr, [sp]
    stm lr, {r0-r11}
    add sp, sp, #4
    pop {r4-r11, pc}

@ void preserve_reference(uint32_t state[12], uint32_t rounds)
@ The same mix for a given number of rounds, to be run with interrupts masked.
    .global preserve_reference
    .thumb_func
preserve_reference:
    push {r4-r11, lr}
    push {r0}
    mov r12, r1
    ldm r0, {r0-r11}
1:  mix
    subs r12, r12, #1
    bne 1b
    ldr lr, [sp]
    stm lr, {r0-r11}
    add sp, sp, #4
    pop {r4-r11, pc}

@ uint32_t realign_probe(volatile uint32_t* ispr, uint32_t bit, uint32_t misalign, uint32_t* sp_at_pend)
@ Pends an interrupt with SP moved down by one word when misalign is set;
@ stores that SP and returns 1 when SP came back unchanged.
    .global realign_probe
    .thumb_func
realign_probe:
    push {r4-r6, lr}
    mov r4, sp
    cbz r2, 1f
    sub sp, sp, #4
1:  mov r5, sp
    str r5, [r3]
    str r1, [r0]
    dsb
    isb
    mov r6, sp
    mov sp, r4
    cmp r5, r6
    ite eq
    moveq r0, #1
    movne r0, #0
    pop {r4-r6, pc}
