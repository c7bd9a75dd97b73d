# tailsum_seal(): the build rule around tailsum-pack (the imported
# tailsum::pack). Included by the package's configuration file.

cmake_policy(VERSION 3.16)

# Stops the configuration with "tailsum_seal(<name>): text".
function(_tailsum_seal_refuse name text)
    message(FATAL_ERROR "tailsum_seal(${name}): ${text}")
endfunction()

# Refuses what cmake_parse_arguments(PARSE_ARGV 1 <prefix> ...) let through
# in the calling function, whose "${ARGN}" is arguments: arguments it did
# not know, and a keyword given with nothing or an empty string after it,
# which it drops as if the keyword were absent. 0, N, off or x-NOTFOUND are
# values like any other.
function(_tailsum_seal_check_arguments name prefix keywords arguments)
    if(DEFINED ${prefix}_UNPARSED_ARGUMENTS)
        _tailsum_seal_refuse(${name} "unknown arguments: ${${prefix}_UNPARSED_ARGUMENTS}")
    endif()
    if(DEFINED ${prefix}_KEYWORDS_MISSING_VALUES)
        _tailsum_seal_refuse(${name} "${${prefix}_KEYWORDS_MISSING_VALUES} given without a value")
    endif()
    foreach(keyword IN LISTS keywords)
        list(FIND arguments "${keyword}" at)
        if(NOT at EQUAL -1 AND "${${prefix}_${keyword}}" STREQUAL "")
            _tailsum_seal_refuse(${name} "${keyword} given without a value")
        endif()
    endforeach()
endfunction()

# Sets var to the value of text, given for keyword, by tailsum-pack's rule:
# decimal without a leading zero, or 0x hexadecimal, of at most 64 bits;
# anything else stops the configuration. A value beyond CMake's signed
# 64-bit math is set to its largest number, which exceeds every limit here.
function(_tailsum_seal_number var name keyword text)
    set(digits "")
    if(text MATCHES "^(0|[1-9][0-9]*)$")
        set(digits "${text}")
        string(LENGTH "${digits}" length)
        set(fits 18)
        set(too_long FALSE)
        if(length GREATER 20 OR (length EQUAL 20 AND text STRGREATER "18446744073709551615"))
            set(too_long TRUE)
        endif()
    elseif(text MATCHES "^0[xX]0*([0-9a-fA-F]+)$")
        set(digits "0x${CMAKE_MATCH_1}")
        string(LENGTH "${CMAKE_MATCH_1}" length)
        set(fits 15)
        set(too_long FALSE)
        if(length GREATER 16)
            set(too_long TRUE)
        endif()
    endif()
    if(digits STREQUAL "" OR too_long)
        _tailsum_seal_refuse(${name} "${keyword} must be a number, decimal or 0x hexadecimal of at most 64 bits, not '${text}'")
    endif()
    if(length GREATER fits)
        set(value 9223372036854775807)
    else()
        math(EXPR value "${digits}")
    endif()
    set(${var} ${value} PARENT_SCOPE)
endfunction()

# Sets var to TRUE when file is, as the configuration finds it, an output
# that tailsum-pack writes as a stream (see tailsum-pack(1)): a name of one of
# the program's own descriptors (/dev/stdout, /dev/fd/N, /proc/self/fd/N, or
# a link that leads to one), a device, a FIFO or a socket; on a Windows host
# a device name (NUL, CON, COM1, nul.txt in any folder, a \\.\ path).
function(_tailsum_seal_is_stream var file)
    set(${var} FALSE PARENT_SCOPE)
    get_filename_component(name "${file}" NAME)
    if(CMAKE_HOST_WIN32)
        string(TOUPPER "${name}" name)
        if(name MATCHES "^(NUL|CON|PRN|AUX|COM[1-9]|LPT[1-9]|CONIN[$]|CONOUT[$])([.].*)?$" OR
                file MATCHES "^[/\\][/\\][.][/\\][^/\\]+$" OR file MATCHES "^[/\\][/\\][.][/\\][Pp][Ii][Pp][Ee][/\\]")
            set(${var} TRUE PARENT_SCOPE)
        endif()
        return()
    endif()
    # The links are followed one by one, as the program follows them: a name
    # in a descriptor folder (/proc/<pid>/fd, which /dev/fd and /proc/self/fd
    # resolve to) on the way is a descriptor's.
    set(path "${file}")
    foreach(hop RANGE 40)
        get_filename_component(folder "${path}" DIRECTORY)
        get_filename_component(folder "${folder}" REALPATH)
        get_filename_component(name "${path}" NAME)
        if("${folder}/${name}" MATCHES "^/proc/[0-9]+(/task/[0-9]+)?/fd/[0-9]+$")
            set(${var} TRUE PARENT_SCOPE)
            return()
        endif()
        if(NOT IS_SYMLINK "${path}")
            break()
        endif()
        file(READ_SYMLINK "${path}" target)
        if(NOT IS_ABSOLUTE "${target}")
            set(target "${folder}/${target}")
        endif()
        set(path "${target}")
    endforeach()
    if(EXISTS "${path}" AND NOT IS_DIRECTORY "${path}")
        # CMake tells no other kind of file from a regular one; test says 1
        # for a file that is not one (and anything else when it cannot run).
        execute_process(COMMAND test -f "${path}" RESULT_VARIABLE not_regular)
        if(not_regular STREQUAL "1")
            set(${var} TRUE PARENT_SCOPE)
        endif()
    endif()
endfunction()

# Sets var to the file that the build of target makes, where the properties
# tell it without generator expressions in a single-configuration build, or
# to "" where they do not.
function(_tailsum_seal_linked_file var target)
    set(${var} "" PARENT_SCOPE)
    get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
    get_target_property(type ${target} TYPE)
    get_target_property(imported ${target} IMPORTED)
    set(kinds EXECUTABLE RUNTIME STATIC_LIBRARY ARCHIVE SHARED_LIBRARY LIBRARY MODULE_LIBRARY LIBRARY)
    list(FIND kinds "${type}" at)
    if(multi_config OR imported OR at EQUAL -1)
        return()
    endif()
    math(EXPR at "${at} + 1")
    list(GET kinds ${at} kind)
    string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
    string(REPLACE "_LIBRARY" "" variable_kind "${type}")
    get_target_property(folder ${target} BINARY_DIR)
    set(base "${target}")
    set(prefix "${CMAKE_${variable_kind}_LIBRARY_PREFIX}")
    set(suffix "${CMAKE_${variable_kind}_LIBRARY_SUFFIX}")
    if(type STREQUAL "EXECUTABLE")
        set(prefix "")
        set(suffix "${CMAKE_EXECUTABLE_SUFFIX}")
    endif()
    set(postfix "")
    foreach(property IN ITEMS ${kind}_OUTPUT_DIRECTORY ${kind}_OUTPUT_DIRECTORY_${config})
        get_target_property(value ${target} ${property})
        if(value)
            get_target_property(target_folder ${target} BINARY_DIR)
            get_filename_component(folder "${value}" ABSOLUTE BASE_DIR "${target_folder}")
        endif()
    endforeach()
    foreach(property IN ITEMS OUTPUT_NAME ${kind}_OUTPUT_NAME OUTPUT_NAME_${config}
            ${kind}_OUTPUT_NAME_${config} PREFIX SUFFIX ${config}_POSTFIX)
        get_target_property(value ${target} ${property})
        if(NOT value MATCHES "-NOTFOUND$")
            if(property MATCHES "NAME")
                set(base "${value}")
            elseif(property MATCHES "POSTFIX")
                set(postfix "${value}")
            else()
                string(TOLOWER "${property}" property)
                set(${property} "${value}")
            endif()
        endif()
    endforeach()
    set(file "${folder}/${prefix}${base}${postfix}${suffix}")
    if(NOT file MATCHES "[$]<")
        set(${var} "${file}" PARENT_SCOPE)
    endif()
endfunction()

# Checks the target whose file the call name seals (recorded by
# tailsum_seal): that it exists, that a TARGET is an executable, and that no
# file the call writes is the target's own file.
function(_tailsum_seal_check_target name)
    get_property(target GLOBAL PROPERTY _tailsum_seal_target:${name})
    get_property(keyword GLOBAL PROPERTY _tailsum_seal_target_keyword:${name})
    get_property(named GLOBAL PROPERTY _tailsum_seal_written:${name})
    get_property(where GLOBAL PROPERTY _tailsum_seal_where:${name})
    if(NOT TARGET ${target})
        _tailsum_seal_refuse(${name} "${keyword} names ${target}, which is not a target of the project (called in ${where})")
    endif()
    get_target_property(type ${target} TYPE)
    if(keyword STREQUAL "TARGET" AND NOT type STREQUAL "EXECUTABLE")
        _tailsum_seal_refuse(${name} "TARGET ${target} is a ${type}, not an executable (called in ${where})")
    endif()
    _tailsum_seal_linked_file(linked ${target})
    while(named AND linked)
        list(POP_FRONT named written_keyword file)
        if(file STREQUAL linked)
            _tailsum_seal_refuse(${name} "${written_keyword} ${file} is the file that ${target} is linked into, which ${keyword} reads (called in ${where})")
        endif()
    endwhile()
endfunction()

# Runs the target checks of every call, once every target of the project
# has been declared.
function(_tailsum_seal_check_targets)
    get_property(names GLOBAL PROPERTY _tailsum_seal_deferred)
    foreach(name IN LISTS names)
        _tailsum_seal_check_target(${name})
    endforeach()
endfunction()

# tailsum_seal(<name>
#              INPUT <file> | TARGET <executable target>
#              OUTPUT <file>
#              [MAX_SIZE <bytes>]
#              [PAD_TO <bytes> [FILL <byte>]]
#              [ADDRESS <address> [RELOCATE] [HEX <file>] [SREC <file>] [ELF <file>]]
#              [SECTIONS <section>...]
#              [LENGTH_SYMBOL <symbol>] [MANIFEST <file>])
#
# Adds the target <name>, built by default, whose rule runs tailsum-pack
# (the imported tailsum::pack) to seal INPUT, or TARGET's linked file, into
# OUTPUT: again whenever that file or the program changes, and not otherwise.
#
# INPUT <file>    sealed as the bytes it holds (tailsum-pack --raw), relative
#                 to the current source folder. It may be a generator
#                 expression such as $<TARGET_FILE:payload>; the target it
#                 names is built first. An ELF file given as INPUT is sealed
#                 headers and all, with a warning that names TARGET.
# TARGET <t>      seals the binary image of executable t's linked file
#                 (--input-type elf): its loadable segments placed by their
#                 load addresses, gaps filled with FILL, as objcopy -O binary
#                 makes it; sealed again whenever t is relinked.
# OUTPUT <file>   the sealed image, relative to the current binary folder.
#                 Its folder is created; a symbolic link gets the image at
#                 the file it leads to and stays a link.
# MAX_SIZE <n>    a sealed image larger than n bytes fails the build.
# PAD_TO <n>      pads the image with FILL to n - 4 bytes and seals it, so
#                 OUTPUT is exactly n bytes, the whole slot (5 to 2147483647,
#                 as tailsum-pack takes it: a sealed image stays below 2^31
#                 bytes; implies MAX_SIZE n).
# FILL <byte>     gaps and padding, 0 to 255; 0xFF (erased flash) unless
#                 given. Needs TARGET or PAD_TO.
# ADDRESS <a>     where OUTPUT's first byte sits in the device's memory; for
#                 TARGET it must be the ELF file's lowest load address,
#                 unless RELOCATE is given (an image stored in an update slot
#                 other than where it runs).
# HEX <file>      also writes OUTPUT as Intel HEX at ADDRESS.
# SREC <file>     also writes OUTPUT as Motorola S-records at ADDRESS (S1,
#                 S2 or S3 data records as the highest address needs, the
#                 start address in the termination record: TARGET's entry
#                 point, else ADDRESS).
# ELF <file>      also writes OUTPUT as an ELF executable for a debugger:
#                 TARGET's file whole (its symbols, debug information and
#                 sections at their addresses) with OUTPUT's bytes in its
#                 loadable sections and segments, so that a debugger's load
#                 writes exactly OUTPUT; with RELOCATE, one loadable segment
#                 holding exactly OUTPUT at ADDRESS. Needs TARGET.
# SECTIONS <s>... takes only these sections of TARGET's file (as objcopy -j).
# LENGTH_SYMBOL <s>  writes OUTPUT's size into the 4-byte symbol s of
#                 TARGET's file, in its byte order, before sealing: a length
#                 field for the bootloader. Needs TARGET.
# MANIFEST <file> also writes the release's facts as JSON (the files, named
#                 from the manifest's folder where they lie in it or below
#                 it, the sizes, ADDRESS, FILL, the CRC, the entry point, the
#                 SHA-256 of OUTPUT, HEX, SREC and ELF). Needs a tailsum
#                 built with SHA-256 (the default).
#
# Numbers are decimal or 0x hexadecimal, as tailsum-pack reads them. When
# configuring, these are refused: an unknown or empty argument (a misspelt
# variable, say), a number that is not one, HEX, SREC or ELF without ADDRESS,
# FILL without TARGET or PAD_TO, LENGTH_SYMBOL without TARGET, a MAX_SIZE
# below PAD_TO, an ADDRESS from which a HEX or SREC image would reach beyond
# 4 GiB, a ';' in a file name, two of INPUT, OUTPUT, HEX, SREC, ELF and
# MANIFEST that are one path, a file that another tailsum_seal call writes
# too, and, once the whole project is read (before CMake 3.19: at the call,
# for a target declared before it), a TARGET that is not an executable and
# an OUTPUT, HEX, SREC, ELF or MANIFEST that is the file TARGET or INPUT's
# target is linked into (tailsum-pack refuses a static library TARGET that
# it reaches when the build runs). When the build runs, tailsum-pack refuses
# an output that is the input by any other path (a symbolic or hard link, a
# bind mount, an overlay), and fails on an image too large for the slot,
# naming both sizes. Every file appears whole or not at all, and a failure
# leaves none of OUTPUT, HEX, SREC, ELF and MANIFEST (see tailsum-pack(1)).
#
# An OUTPUT, HEX, SREC, ELF or MANIFEST that is a stream when configuring (a
# device such as /dev/null, a FIFO, a socket, or /dev/stdout, /dev/fd/N,
# /proc/self/fd/N and links to them: the program's own descriptor, such as
# the build's log; on Windows NUL, CON and the other device names) is written
# in place each time the rule runs, after the files are ready, and is not one
# of the rule's outputs: it never makes the rule run again, a clean never
# removes it, and other calls may write to it too (see tailsum-pack(1)).
function(tailsum_seal name)
    set(keywords INPUT TARGET OUTPUT MAX_SIZE PAD_TO FILL ADDRESS HEX SREC ELF LENGTH_SYMBOL MANIFEST)
    cmake_parse_arguments(PARSE_ARGV 1 arg "RELOCATE" "${keywords}" "SECTIONS")
    _tailsum_seal_check_arguments(${name} arg "${keywords}" "${ARGN}")
    if(DEFINED arg_INPUT AND DEFINED arg_TARGET)
        _tailsum_seal_refuse(${name} "INPUT and TARGET are both given; seal one of them")
    endif()
    if((NOT DEFINED arg_INPUT AND NOT DEFINED arg_TARGET) OR NOT DEFINED arg_OUTPUT)
        _tailsum_seal_refuse(${name} "INPUT (or TARGET) and OUTPUT are both required")
    endif()

    set(options "")
    if(DEFINED arg_MAX_SIZE)
        _tailsum_seal_number(max_size ${name} MAX_SIZE "${arg_MAX_SIZE}")
        if(max_size LESS 5)
            _tailsum_seal_refuse(${name} "MAX_SIZE must be at least 5 bytes, the smallest sealed image, not ${arg_MAX_SIZE}")
        endif()
        list(APPEND options --max-size "${arg_MAX_SIZE}")
    endif()
    set(size 5) # the smallest sealed image
    if(DEFINED arg_PAD_TO)
        _tailsum_seal_number(size ${name} PAD_TO "${arg_PAD_TO}")
        # At least one byte and its 4-byte trailer; tailsum-pack's --pad-to
        # keeps the sealed image below 2^31 bytes.
        if(size LESS 5 OR size GREATER 2147483647)
            _tailsum_seal_refuse(${name} "PAD_TO must be 5 to 2147483647 bytes (the image and its 4-byte trailer, below 2^31 bytes), not ${arg_PAD_TO}")
        endif()
        if(DEFINED arg_MAX_SIZE AND max_size LESS size)
            _tailsum_seal_refuse(${name} "MAX_SIZE ${arg_MAX_SIZE} is less than PAD_TO ${arg_PAD_TO}, the size of every image it pads")
        endif()
        list(APPEND options --pad-to "${arg_PAD_TO}")
    endif()
    if(DEFINED arg_FILL)
        if(NOT DEFINED arg_TARGET AND NOT DEFINED arg_PAD_TO)
            _tailsum_seal_refuse(${name} "FILL fills gaps of a TARGET's image and the padding of PAD_TO; neither is given")
        endif()
        _tailsum_seal_number(fill ${name} FILL "${arg_FILL}")
        if(fill GREATER 255)
            _tailsum_seal_refuse(${name} "FILL must be a byte, 0 to 255, not ${arg_FILL}")
        endif()
        list(APPEND options --fill "${arg_FILL}")
    endif()
    if(DEFINED arg_ADDRESS)
        _tailsum_seal_number(address ${name} ADDRESS "${arg_ADDRESS}")
        list(APPEND options --address "${arg_ADDRESS}")
    elseif(DEFINED arg_HEX OR DEFINED arg_SREC OR DEFINED arg_ELF)
        _tailsum_seal_refuse(${name} "HEX, SREC and ELF need ADDRESS, where OUTPUT's first byte sits in the device's memory")
    endif()
    if(arg_RELOCATE)
        if(NOT DEFINED arg_TARGET OR NOT DEFINED arg_ADDRESS)
            _tailsum_seal_refuse(${name} "RELOCATE lets ADDRESS differ from TARGET's load address; it needs TARGET and ADDRESS")
        endif()
        list(APPEND options --relocate)
    endif()
    math(EXPR last "4294967296 - ${size}")
    if(DEFINED arg_HEX AND address GREATER last)
        _tailsum_seal_refuse(${name} "Intel HEX addresses 4 GiB; ADDRESS ${arg_ADDRESS} and an image of ${size} bytes reach beyond")
    endif()
    if(DEFINED arg_SREC AND address GREATER last)
        _tailsum_seal_refuse(${name} "S-records address 4 GiB; ADDRESS ${arg_ADDRESS} and an image of ${size} bytes reach beyond")
    endif()
    if(DEFINED arg_ELF AND NOT DEFINED arg_TARGET)
        _tailsum_seal_refuse(${name} "ELF needs TARGET, whose file gives the ELF's class, machine and entry point")
    endif()
    if(DEFINED arg_LENGTH_SYMBOL)
        if(NOT DEFINED arg_TARGET)
            _tailsum_seal_refuse(${name} "LENGTH_SYMBOL names a symbol of TARGET's file; INPUT is sealed as the bytes it holds")
        endif()
        list(APPEND options --length-symbol "${arg_LENGTH_SYMBOL}")
    endif()
    if(DEFINED arg_SECTIONS)
        if(NOT DEFINED arg_TARGET)
            _tailsum_seal_refuse(${name} "SECTIONS selects sections of TARGET's file; INPUT is sealed as the bytes it holds")
        endif()
        foreach(section IN LISTS arg_SECTIONS)
            list(APPEND options --section "${section}")
        endforeach()
    endif()

    # The files, each an absolute path without ';', which CMake would take
    # as two files. A plain INPUT is compared too; a generator expression's
    # file is known when the build runs, from the source folder.
    set(named_keywords "")
    set(named_files "")
    foreach(keyword IN ITEMS INPUT OUTPUT HEX SREC ELF MANIFEST)
        if(DEFINED arg_${keyword})
            if(arg_${keyword} MATCHES ";")
                _tailsum_seal_refuse(${name} "${keyword} ${arg_${keyword}} holds a ';', which CMake takes as a list separator; name the file without one")
            endif()
            set(base "${CMAKE_CURRENT_BINARY_DIR}")
            if(keyword STREQUAL "INPUT")
                set(base "${CMAKE_CURRENT_SOURCE_DIR}")
            endif()
            set(file "${arg_${keyword}}")
            string(GENEX_STRIP "${file}" plain)
            if(plain STREQUAL file)
                get_filename_component(file "${file}" ABSOLUTE BASE_DIR "${base}")
                list(FIND named_files "${file}" at)
                if(NOT at EQUAL -1)
                    list(GET named_keywords ${at} other_keyword)
                    _tailsum_seal_refuse(${name} "${keyword} ${arg_${keyword}} is the ${other_keyword} file ${file}")
                endif()
                list(APPEND named_keywords ${keyword})
                list(APPEND named_files "${file}")
            elseif(NOT keyword STREQUAL "INPUT")
                _tailsum_seal_refuse(${name} "${keyword} may not be a generator expression: ${file}")
            endif()
            set(${keyword} "${file}")
        endif()
    endforeach()

    # One file, one writer: another call's OUTPUT, HEX, SREC, ELF or MANIFEST
    # is refused. A stream is written in place by the rule and is none of its
    # outputs: no generator cleans it or dates the rule by it, and any number
    # of rules may write to it.
    set(written "")
    set(outputs "")
    set(folders "")
    foreach(keyword IN ITEMS OUTPUT HEX SREC ELF MANIFEST)
        if(DEFINED ${keyword})
            list(APPEND written ${keyword} "${${keyword}}")
            _tailsum_seal_is_stream(stream "${${keyword}}")
            if(stream)
                continue()
            endif()
            get_property(other GLOBAL PROPERTY "_tailsum_seal_file:${${keyword}}")
            if(other)
                _tailsum_seal_refuse(${name} "${keyword} ${${keyword}} is also written by ${other}; each file may have one writer")
            endif()
            set_property(GLOBAL PROPERTY "_tailsum_seal_file:${${keyword}}"
                "tailsum_seal(${name}) as its ${keyword} (called in ${CMAKE_CURRENT_LIST_FILE})")
            list(APPEND outputs "${${keyword}}")
            get_filename_component(folder "${${keyword}}" DIRECTORY)
            list(APPEND folders "${folder}")
        endif()
    endforeach()
    # The current binary folder is there; others are made as the rule runs.
    list(REMOVE_DUPLICATES folders)
    list(REMOVE_ITEM folders "${CMAKE_CURRENT_BINARY_DIR}")
    set(make_folders "")
    if(folders)
        set(make_folders COMMAND "${CMAKE_COMMAND}" -E make_directory ${folders})
    endif()
    if(DEFINED arg_HEX)
        list(APPEND options --hex "${HEX}")
    endif()
    if(DEFINED arg_SREC)
        list(APPEND options --srec "${SREC}")
    endif()
    if(DEFINED arg_ELF)
        list(APPEND options --elf "${ELF}")
    endif()
    if(DEFINED arg_MANIFEST)
        list(APPEND options --manifest "${MANIFEST}")
    endif()

    # The target whose file is read: TARGET's, or the one a generator
    # expression that is the whole INPUT names. Once the whole project is
    # read where CMake can wait for it; now where it exists, otherwise.
    set(read_target "")
    if(DEFINED arg_TARGET)
        set(read_target "${arg_TARGET}")
        set(read_keyword TARGET)
        set(input "$<TARGET_FILE:${arg_TARGET}>")
        set(input_depends ${arg_TARGET})
        list(PREPEND options --input-type elf)
    else()
        set(input "${INPUT}")
        set(input_depends "${INPUT}")
        if(arg_INPUT MATCHES "^[$]<TARGET_FILE:([^>]+)>$")
            set(read_target "${CMAKE_MATCH_1}")
            set(read_keyword INPUT)
        endif()
        string(REGEX MATCHALL "[$]<TARGET_[A-Z_]*FILE[A-Z_]*:[A-Za-z0-9_.+-]+(::[A-Za-z0-9_.+-]+)*>" expressions "${arg_INPUT}")
        foreach(expression IN LISTS expressions)
            string(REGEX REPLACE "^[$]<[A-Z_]+:(.*)>$" "\\1" expression_target "${expression}")
            list(APPEND input_depends "${expression_target}")
        endforeach()
        list(PREPEND options --raw)
    endif()
    if(NOT read_target STREQUAL "")
        set_property(GLOBAL PROPERTY _tailsum_seal_target:${name} "${read_target}")
        set_property(GLOBAL PROPERTY _tailsum_seal_target_keyword:${name} ${read_keyword})
        set_property(GLOBAL PROPERTY _tailsum_seal_written:${name} "${written}")
        set_property(GLOBAL PROPERTY _tailsum_seal_where:${name} "${CMAKE_CURRENT_LIST_FILE}")
        if(NOT CMAKE_VERSION VERSION_LESS 3.19)
            get_property(deferred GLOBAL PROPERTY _tailsum_seal_deferred)
            if(NOT deferred)
                cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _tailsum_seal_check_targets)
            endif()
            set_property(GLOBAL APPEND PROPERTY _tailsum_seal_deferred ${name})
        elseif(TARGET ${read_target})
            _tailsum_seal_check_target(${name})
        endif()
    endif()

    # The stamp is the rule's first output, written once the program has
    # succeeded: a make-based build runs the rule while it is missing or
    # older than the input, even when OUTPUT reaches the input by a hard
    # link or a mount and so looks up to date, and the program then refuses
    # it. Make's .DELETE_ON_ERROR removes only the stamp, never an output
    # that is another name for the input.
    set(stamp "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${name}.dir/seal.stamp")
    set(shown "INPUT ${arg_INPUT}")
    if(DEFINED arg_TARGET)
        set(shown "TARGET ${arg_TARGET}")
    endif()
    add_custom_command(
        OUTPUT "${stamp}" ${outputs}
        ${make_folders}
        COMMAND "$<TARGET_FILE:tailsum::pack>" ${options} "${input}" "${OUTPUT}"
        COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
        DEPENDS ${input_depends} "$<TARGET_FILE:tailsum::pack>"
        WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
        COMMENT "tailsum_seal(${name}): sealing ${shown} into ${arg_OUTPUT}"
        VERBATIM)
    add_custom_target(${name} ALL DEPENDS "${stamp}" ${outputs})
endfunction()
