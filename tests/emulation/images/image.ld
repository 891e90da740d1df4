/* The emulation test images: linked where the application sits (above the
 * bootloader's 8 KiB) and kept within 8 KiB of flash and 8 KiB of RAM, so
 * that the same file also runs on QEMU's stm32vldiscovery board. */

MEMORY
{
    FLASH (rx)  : ORIGIN = 0x08002000, LENGTH = 8K
    RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 8K
}

ENTRY(reset_handler)

SECTIONS
{
    .vectors : { KEEP(*(.vectors)) } > FLASH
    .text : { *(.text .text.*) *(.rodata .rodata.*) . = ALIGN(4); } > FLASH
    .data : ALIGN(4) { _sdata = .; *(.data .data.*) . = ALIGN(4); _edata = .; } > RAM AT > FLASH
    _sidata = LOADADDR(.data);
    .bss (NOLOAD) : ALIGN(4) { _sbss = .; *(.bss .bss.*) *(COMMON) . = ALIGN(4); _ebss = .; } > RAM
    /* Left as the reset found it: shows what RAM holds before start-up. */
    .noinit (NOLOAD) : ALIGN(4) { *(.noinit) } > RAM
    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.attributes) }
    _stack_top = ORIGIN(RAM) + LENGTH(RAM);
}
