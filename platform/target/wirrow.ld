/* STM32F103RC as the application sees it: flash above the 8 KiB DFU
 * bootloader, all of the 48 KiB of SRAM. */

MEMORY
{
    FLASH (rx)  : ORIGIN = 0x08002000, LENGTH = 248K
    RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 48K
}

/* The part of RAM kept free for the stack: static data may not reach into
 * it (checked below) and the heap stops short of it (_sbrk). */
_min_stack_size = 4K;

ENTRY(reset_handler)

SECTIONS
{
    /* First in the image: the bootloader takes the stack pointer and the
     * reset vector from the first two words at 0x08002000. */
    .vectors :
    {
        _vector_table_start = .;
        KEEP(*(.vectors))
    } > FLASH

    .text :
    {
        *(.text .text.*)
        *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
        *(.rodata .rodata.*)
        . = ALIGN(4);
    } > FLASH

    /* Unwind tables that library code carries even without exceptions. */
    .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > FLASH
    .ARM.exidx :
    {
        __exidx_start = .;
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
        __exidx_end = .;
    } > FLASH

    /* Constructors, run by the reset handler in this order. */
    .preinit_array :
    {
        . = ALIGN(4);
        __preinit_array_start = .;
        KEEP(*(.preinit_array))
        __preinit_array_end = .;
    } > FLASH
    .init_array :
    {
        . = ALIGN(4);
        __init_array_start = .;
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array))
        __init_array_end = .;
    } > FLASH
    /* main never returns, so destructors never run. */
    /DISCARD/ : { *(.fini_array .fini_array.*) }

    /* Initialised data: lives in RAM, its initial image follows the code in
     * flash and is copied by the reset handler. */
    .data : ALIGN(4)
    {
        _sdata = .;
        *(.data .data.*)
        . = ALIGN(4);
        _edata = .;
    } > RAM AT > FLASH
    _sidata = LOADADDR(.data);

    .bss (NOLOAD) : ALIGN(4)
    {
        _sbss = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4);
        _ebss = .;
    } > RAM

    /* The heap: from the end of static RAM up to the stack reserve. */
    . = ALIGN(8);
    _heap_start = .;
    _stack_top = ORIGIN(RAM) + LENGTH(RAM);
    _heap_end = _stack_top - _min_stack_size;
}

ASSERT(_vector_table_start == ORIGIN(FLASH), "the vector table must open the image")
ASSERT(SIZEOF(.vectors) > 0, "no vector table linked")
ASSERT(_heap_start <= _heap_end, "static RAM leaves less than the minimum stack reserve")
