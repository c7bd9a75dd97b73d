/* The application's layout in its slot on mps2-an385: the vector table,
 * then the header with the length field, the code, a table aligned to 256
 * bytes and the initial values of the thread-local data and of .data; data
 * and stack in RAM. */
MEMORY
{
    FLASH (rx) : ORIGIN = 0x00010000, LENGTH = 0xFFFC
    RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 4M
}

ENTRY(reset_handler)

SECTIONS
{
    .vectors : { KEEP(*(.vectors)) } > FLASH
    .image_header : { KEEP(*(.image_header)) } > FLASH
    .text :
    {
        *(.text .text.*)
        *(.rodata .rodata.*)
        KEEP(*(.init))
        KEEP(*(.fini))
        . = ALIGN(4);
    } > FLASH
    .table : ALIGN(256) { KEEP(*(.table)) } > FLASH
    .ARM.exidx : { *(.ARM.exidx* .gnu.linkonce.armexidx.*) } > FLASH
    .init_array :
    {
        __init_array_start = .;
        KEEP(*(.init_array*))
        __init_array_end = .;
        __fini_array_start = .;
        KEEP(*(.fini_array*))
        __fini_array_end = .;
    } > FLASH
    .tdata : { *(.tdata .tdata.*) } > RAM AT > FLASH
    .tbss : { *(.tbss .tbss.*) } > RAM
    .data :
    {
        . = ALIGN(4);
        __data_start = .;
        *(.data .data.*)
        . = ALIGN(4);
        __data_end = .;
    } > RAM AT > FLASH
    __data_load = LOADADDR(.data);
    .bss (NOLOAD) :
    {
        . = ALIGN(4);
        __bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        __bss_end = .;
    } > RAM
    end = .;
    __stack_top = ORIGIN(RAM) + LENGTH(RAM);
}
