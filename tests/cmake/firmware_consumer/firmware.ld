/* A host executable laid out as firmware: 0x40 bytes of code at 0x10000,
 * a gap, and 0x20 bytes of constants at 0x10080, so that its raw binary is
 * always 160 bytes whatever the compiler, with a gap to fill. */
ENTRY(_start)
SECTIONS
{
    .text 0x10000 : { *(.text .text.*) . = 0x40; }
    .rodata 0x10080 : { *(.rodata .rodata.*) . = 0x20; }
    /DISCARD/ : { *(.eh_frame* .note* .comment .bss* COMMON) }
}
