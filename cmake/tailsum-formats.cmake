# The firmware steps of tailsum_seal around the seal itself, one per run of
#   cmake -DSTEP=<step> -DSOURCE=... -DOUTPUT=... -DHEX=... -DELF=... <more> -P tailsum-formats.cmake
# where SOURCE is the INPUT file or TARGET's linked file, and HEX and ELF are
# empty when not written. Numbers are decimal.
#   binary (-DKIND=TARGET|INPUT [-DBINARY=... -DOBJCOPY=... -DFILL=byte] [-DPAD_TO=bytes]):
#       before sealing, makes the image to seal in BINARY, from TARGET's file
#       (objcopy -O binary, gaps filled with FILL) or the INPUT, padded with
#       FILL to PAD_TO less the trailer; removes the HEX and ELF of an earlier
#       image; warns when an INPUT is an ELF file.
#   hex (-DADDRESS=...): after sealing, writes OUTPUT as Intel HEX at ADDRESS.
#   elf (-DADDRESS=... -DOBJCOPY=... -DOBJDUMP=... -DLINKER=...): after
#       sealing, writes OUTPUT as an ELF executable of TARGET's format and
#       machine with one loadable segment of exactly OUTPUT's bytes at ADDRESS.
# Each file is written beside its final name and renamed over it once
# complete. Any failure removes the new file and every output of the rule
# (OUTPUT, HEX, ELF), so that the next build runs the whole rule again and no
# file of an earlier image is left beside a failed one; nothing is removed
# while an output leads to SOURCE, and no file is renamed over another of the
# rule.
cmake_policy(VERSION 3.16)
include("${CMAKE_CURRENT_LIST_DIR}/tailsum-seal.cmake")

# A generator expression may have given SOURCE relative to the source
# folder, where the build runs this.
if(NOT "${SOURCE}" STREQUAL "")
    get_filename_component(SOURCE "${SOURCE}" ABSOLUTE)
endif()

# Sets var to the file among SOURCE, OUTPUT, HEX and ELF, other than the
# output named file, that writing to file would reach; empty when none.
function(file_it_reaches var file)
    set(${var} "" PARENT_SCOPE)
    foreach(other IN ITEMS "${SOURCE}" "${OUTPUT}" "${HEX}" "${ELF}")
        if(NOT other STREQUAL "" AND NOT other STREQUAL file)
            _tailsum_is_same_file(same "${other}" "${file}")
            if(same)
                set(${var} "${other}" PARENT_SCOPE)
            endif()
        endif()
    endforeach()
endfunction()

# Removes the files this step was writing and every output of the rule,
# the files that they lead to, unless one has come to be SOURCE; then stops
# the build with text.
function(fail_step text)
    file(REMOVE ${writing})
    foreach(file IN ITEMS "${OUTPUT}" "${HEX}" "${ELF}" "${BINARY}")
        if(NOT file STREQUAL "")
            _tailsum_final_path(file "${file}")
            set(same FALSE)
            if(NOT "${SOURCE}" STREQUAL "")
                _tailsum_is_same_file(same "${SOURCE}" "${file}")
            endif()
            if(NOT same AND NOT IS_DIRECTORY "${file}")
                file(REMOVE "${file}")
            endif()
        endif()
    endforeach()
    message(FATAL_ERROR "${text}")
endfunction()

# Sets var to a new file for writing file (the file it leads to, should it
# be a symbolic link): beside it, created and locked, and added to writing.
function(begin_writing var file)
    _tailsum_final_path(final "${file}")
    _tailsum_begin_sealing(new "${final}" "${SOURCE}" "${OUTPUT}")
    set(${var} "${new}" PARENT_SCOPE)
    set(writing ${writing} "${new}" PARENT_SCOPE)
endfunction()

# Makes new, complete, the file that file leads to, durably: synced,
# renamed over it, its folder synced. Refuses should file have come to be
# another file of the rule.
function(finish_writing new file)
    file_it_reaches(other "${file}")
    if(NOT other STREQUAL "")
        fail_step("tailsum_seal: ${file} is ${other}, which it must not replace")
    endif()
    _tailsum_final_path(final "${file}")
    get_filename_component(folder "${final}" DIRECTORY)
    run_tool("syncing ${new}" sync -- "${new}")
    run_tool("renaming ${new} to ${final}" mv -f -T -- "${new}" "${final}")
    run_tool("syncing ${folder}" sync -- "${folder}")
endfunction()

# Runs a tool; a failure stops the build with what it printed.
function(run_tool what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status STREQUAL "0")
        string(REPLACE ";" " " command "${ARGN}")
        fail_step("tailsum_seal: ${what} failed (status ${status}): ${command}\n${out}${err}")
    endif()
endfunction()

# Sets var to value in digits hexadecimal digits, upper case and
# zero-padded.
macro(hex_digits var value digits)
    math(EXPR _padded "${value} + (1 << (4 * ${digits}))" OUTPUT_FORMAT HEXADECIMAL)
    string(SUBSTRING "${_padded}" 3 ${digits} _padded)
    string(TOUPPER "${_padded}" ${var})
endmacro()

# Appends to var one Intel HEX record of type (0, 1 or 4) at the 16-bit
# offset, holding bytes (upper case hexadecimal digits), with its count and
# checksum.
macro(append_hex_record var offset type bytes)
    string(LENGTH "${bytes}" _digits)
    math(EXPR _count "${_digits} / 2")
    string(REGEX REPLACE "(..)" "+0x\\1" _sum "${bytes}")
    math(EXPR _check "(0x100 - ((${_count} + (${offset} >> 8) + (${offset} & 0xFF) + ${type}${_sum}) & 0xFF)) & 0xFF")
    hex_digits(_count "${_count}" 2)
    hex_digits(_offset "${offset}" 4)
    hex_digits(_check "${_check}" 2)
    string(APPEND ${var} ":${_count}${_offset}0${type}${bytes}${_check}\r\n")
endmacro()

set(writing "")

if(STEP STREQUAL "binary")
    foreach(file IN ITEMS "${OUTPUT}" "${HEX}" "${ELF}")
        if(NOT file STREQUAL "")
            file_it_reaches(other "${file}")
            if(NOT other STREQUAL "")
                message(FATAL_ERROR "tailsum_seal: ${file} is ${other}, which it must not replace; nothing was sealed")
            endif()
        endif()
    endforeach()
    # From here the HEX and ELF of the last image would be stale.
    foreach(file IN ITEMS "${HEX}" "${ELF}")
        if(NOT file STREQUAL "")
            _tailsum_final_path(final "${file}")
            if(NOT IS_DIRECTORY "${final}")
                file(REMOVE "${final}")
            endif()
        endif()
    endforeach()
    if(KIND STREQUAL "INPUT" AND EXISTS "${SOURCE}" AND NOT IS_DIRECTORY "${SOURCE}")
        file(READ "${SOURCE}" magic LIMIT 4 HEX)
        if(magic STREQUAL "7f454c46")
            message(WARNING "tailsum_seal: INPUT ${SOURCE} is an ELF file; it is sealed as it is, headers and all, "
                "which no device starts. To seal the program's binary image, give its executable target as "
                "TARGET <target> instead of INPUT.")
        endif()
    endif()
    if(BINARY STREQUAL "")
        return() # the INPUT is sealed as it is, by the next step
    endif()
    begin_writing(raw "${BINARY}")
    begin_writing(padded "${BINARY}")
    if(KIND STREQUAL "INPUT")
        if(NOT EXISTS "${SOURCE}" OR IS_DIRECTORY "${SOURCE}")
            fail_step("tailsum_seal: INPUT ${SOURCE} is not a file; nothing was sealed")
        endif()
        set(image "${SOURCE}")
    else()
        run_tool("objcopy -O binary of ${SOURCE}" "${OBJCOPY}" -O binary --gap-fill "${FILL}" "${SOURCE}" "${raw}")
        set(image "${raw}")
    endif()
    file(SIZE "${image}" size)
    if(size EQUAL 0)
        fail_step("tailsum_seal: the image of ${KIND} ${SOURCE} is empty; nothing was sealed")
    endif()
    if(PAD_TO STREQUAL "")
        finish_writing("${raw}" "${BINARY}")
        file(REMOVE "${padded}")
        return()
    endif()
    math(EXPR room "${PAD_TO} - 4")
    if(size GREATER room)
        fail_step("tailsum_seal: the image of ${KIND} ${SOURCE} is ${size} bytes, more than the ${room} bytes that PAD_TO ${PAD_TO} leaves before the 4-byte trailer; nothing was sealed")
    endif()
    run_tool("padding ${SOURCE}" "${OBJCOPY}" -I binary -O binary --gap-fill "${FILL}" --pad-to "${room}"
        "${image}" "${padded}")
    file(SIZE "${padded}" padded_size)
    if(NOT padded_size EQUAL room)
        fail_step("tailsum_seal: padding ${SOURCE} to ${room} bytes gave ${padded_size} bytes")
    endif()
    file(REMOVE "${raw}")
    finish_writing("${padded}" "${BINARY}")
elseif(STEP STREQUAL "hex")
    file(SIZE "${OUTPUT}" size)
    math(EXPR end "${ADDRESS} + ${size}")
    if(end GREATER 4294967296)
        math(EXPR end_hex "${end}" OUTPUT_FORMAT HEXADECIMAL)
        fail_step("tailsum_seal: ${OUTPUT} at ADDRESS ${ADDRESS} ends at ${end_hex}, beyond the 4 GiB that Intel HEX addresses")
    endif()
    # Read and written in pieces: CMake copies a whole variable to read or
    # to extend it.
    begin_writing(new "${HEX}")
    file(WRITE "${new}" "")
    set(piece "")
    set(piece_start 0)
    set(piece_end 0)
    # Data records of 16 bytes, none across a 64 KiB boundary, each 64 KiB
    # but the first (at 0) announced by an extended linear address record.
    set(text "")
    set(upper 0)
    set(done 0)
    set(address ${ADDRESS})
    while(done LESS size)
        math(EXPR high "${address} >> 16")
        math(EXPR low "${address} & 0xFFFF")
        if(NOT high EQUAL upper)
            hex_digits(high_digits ${high} 4)
            append_hex_record(text 0 4 "${high_digits}")
            set(upper ${high})
        endif()
        math(EXPR count "${size} - ${done}")
        if(count GREATER 16)
            set(count 16)
        endif()
        math(EXPR room "0x10000 - ${low}")
        if(count GREATER room)
            set(count ${room})
        endif()
        math(EXPR record_end "${done} + ${count}")
        if(record_end GREATER piece_end)
            file(APPEND "${new}" "${text}")
            set(text "")
            file(READ "${OUTPUT}" piece OFFSET ${done} LIMIT 4096 HEX)
            string(TOUPPER "${piece}" piece)
            set(piece_start ${done})
            math(EXPR piece_end "${done} + 4096")
        endif()
        math(EXPR first_digit "(${done} - ${piece_start}) * 2")
        math(EXPR digits "${count} * 2")
        string(SUBSTRING "${piece}" ${first_digit} ${digits} bytes)
        append_hex_record(text ${low} 0 "${bytes}")
        math(EXPR done "${done} + ${count}")
        math(EXPR address "${address} + ${count}")
    endwhile()
    string(APPEND text ":00000001FF\r\n")
    file(APPEND "${new}" "${text}")
    finish_writing("${new}" "${HEX}")
elseif(STEP STREQUAL "elf")
    execute_process(COMMAND "${OBJDUMP}" -f "${SOURCE}" RESULT_VARIABLE status OUTPUT_VARIABLE about ERROR_VARIABLE err)
    if(NOT status STREQUAL "0")
        fail_step("tailsum_seal: ${OBJDUMP} cannot read TARGET's file ${SOURCE} (status ${status}):\n${err}")
    endif()
    string(REGEX MATCH "file format ([^ \n]+)" _ "${about}")
    set(format "${CMAKE_MATCH_1}")
    string(REGEX MATCH "architecture: ([^,\n]+)" _ "${about}")
    set(arch "${CMAKE_MATCH_1}")
    string(REGEX MATCH "start address (0x[0-9a-fA-F]+)" _ "${about}")
    set(entry "${CMAKE_MATCH_1}")
    if(NOT format MATCHES "^elf" OR arch STREQUAL "" OR entry STREQUAL "")
        fail_step("tailsum_seal: TARGET's file ${SOURCE} is not an ELF executable (${OBJDUMP} -f says:\n${about})")
    endif()
    # All named before the tools write them: a tool that replaces a file
    # drops its lock.
    begin_writing(object "${ELF}")
    begin_writing(script "${ELF}")
    begin_writing(back "${ELF}")
    begin_writing(linked "${ELF}")
    # OUTPUT as one section of an object of TARGET's format and machine,
    # linked at ADDRESS into a single loadable segment without the headers.
    run_tool("objcopy -I binary of ${OUTPUT}" "${OBJCOPY}" -I binary -O "${format}" -B "${arch}"
        --rename-section .data=.image,alloc,load,readonly,code,contents "${OUTPUT}" "${object}")
    math(EXPR address_hex "${ADDRESS}" OUTPUT_FORMAT HEXADECIMAL)
    file(WRITE "${script}" "OUTPUT_FORMAT(\"${format}\")\nOUTPUT_ARCH(${arch})\n"
        "PHDRS { image PT_LOAD FLAGS(5); }\n"
        "SECTIONS\n{\n    .image ${address_hex} : AT(${address_hex}) { KEEP(*(.image)) } :image\n"
        "    /DISCARD/ : { *(*) }\n}\n")
    run_tool("linking ${ELF}" "${LINKER}" -nostdlib -s -z noexecstack --entry=${entry} -T "${script}"
        "${object}" -o "${linked}")
    # The linker decides the layout: check that it is the one asked for.
    file(SIZE "${OUTPUT}" size)
    execute_process(COMMAND "${OBJDUMP}" -p "${linked}" RESULT_VARIABLE status OUTPUT_VARIABLE headers ERROR_VARIABLE err)
    string(REGEX MATCHALL " off +0x[0-9a-fA-F]+ +vaddr" segments "${headers}")
    list(LENGTH segments segment_count)
    string(REGEX MATCH "LOAD off +0x[0-9a-fA-F]+ +vaddr (0x[0-9a-fA-F]+) +paddr (0x[0-9a-fA-F]+)[^\n]*\n +filesz (0x[0-9a-fA-F]+) +memsz (0x[0-9a-fA-F]+)" _ "${headers}")
    set(layout_ok FALSE)
    if(status STREQUAL "0" AND segment_count EQUAL 1 AND NOT CMAKE_MATCH_4 STREQUAL "")
        math(EXPR vaddr "${CMAKE_MATCH_1}")
        math(EXPR paddr "${CMAKE_MATCH_2}")
        math(EXPR filesz "${CMAKE_MATCH_3}")
        math(EXPR memsz "${CMAKE_MATCH_4}")
        if(vaddr EQUAL ADDRESS AND paddr EQUAL ADDRESS AND filesz EQUAL size AND memsz EQUAL size)
            set(layout_ok TRUE)
        endif()
    endif()
    if(NOT layout_ok)
        fail_step("tailsum_seal: the linked ${ELF} does not hold one loadable segment of ${size} bytes at ${address_hex}:\n${headers}${err}")
    endif()
    run_tool("reading ${ELF} back" "${OBJCOPY}" -O binary "${linked}" "${back}")
    execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${back}" "${OUTPUT}" RESULT_VARIABLE differ)
    if(NOT differ STREQUAL "0")
        fail_step("tailsum_seal: the segment of the linked ${ELF} differs from ${OUTPUT}")
    endif()
    file(REMOVE "${object}" "${script}" "${back}")
    finish_writing("${linked}" "${ELF}")
else()
    message(FATAL_ERROR "tailsum-formats.cmake: -DSTEP=binary, hex or elf is required")
endif()
