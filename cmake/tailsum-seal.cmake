# Runs tailsum for tailsum_seal:
#   cmake -DTAILSUM=... -DINPUT=... -DOUTPUT=... [-DMAX_SIZE=bytes] -P tailsum-seal.cmake
# tailsum exits with 1 when the image was sealed. OUTPUT's final target (the
# file behind a symbolic link, the link itself staying) is sealed into a new
# file beside it, .<name>.<random>.sealing, which is synced and renamed over
# the target only when the image is complete and no larger than MAX_SIZE;
# the folder is synced after. So OUTPUT is never partial and two builds at
# once cannot double a trailer. Such files that a killed build left for the
# same target are removed first; on any failure the new file and a stale
# target are removed and the build stops with what tailsum printed. A file
# that is INPUT, by any path, is never removed, renamed over or written.
#
# Included by the package's configuration and by tailsum-formats.cmake, it
# only defines the functions below; tailsum_seal() checks its arguments and
# refuses an OUTPUT that is INPUT with them before the build.

cmake_policy(VERSION 3.16)

# Sets var to path with every symbolic link of its last part followed and
# its folder resolved: the file that writing to path would reach, whether or
# not it exists yet. A chain of more than 40 links is left at a link.
function(_tailsum_final_path var path)
    set(hops 0)
    while(IS_SYMLINK "${path}" AND hops LESS 40)
        file(READ_SYMLINK "${path}" link)
        if(NOT IS_ABSOLUTE "${link}")
            get_filename_component(folder "${path}" DIRECTORY)
            set(link "${folder}/${link}")
        endif()
        set(path "${link}")
        math(EXPR hops "${hops} + 1")
    endwhile()
    get_filename_component(folder "${path}" DIRECTORY)
    get_filename_component(name "${path}" NAME)
    get_filename_component(folder "${folder}" REALPATH)
    set(${var} "${folder}/${name}" PARENT_SCOPE)
endfunction()

# Sets var to the list "device;inode;size;mtime;ctime" of what path leads
# to, or to "" when it cannot be seen. CMake has no stat of its own.
function(_tailsum_identity var path)
    execute_process(COMMAND stat -L -c "%d;%i;%s;%.9Y;%.9Z" -- "${path}"
        RESULT_VARIABLE status OUTPUT_VARIABLE identity ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT status STREQUAL "0")
        set(identity "")
    endif()
    set(${var} "${identity}" PARENT_SCOPE)
endfunction()

# Sets var to TRUE when the two identities are one file: the same device and
# inode (a hard link, a bind mount), or on an overlay, which shows a lower
# file under another device, the same inode, size and times.
function(_tailsum_same_identity var first second)
    list(GET first 0 first_device)
    list(GET second 0 second_device)
    list(REMOVE_AT first 0)
    list(REMOVE_AT second 0)
    list(GET first 0 first_inode)
    list(GET second 0 second_inode)
    if(first_device STREQUAL second_device AND first_inode STREQUAL second_inode)
        set(${var} TRUE PARENT_SCOPE)
    elseif(first STREQUAL second)
        set(${var} TRUE PARENT_SCOPE)
    else()
        set(${var} FALSE PARENT_SCOPE)
    endif()
endfunction()

# Sets var to TRUE when writing to second would reach the file first, by any
# path: the same name, symbolic links, hard links, bind mounts. A file that
# is not there yet is the other one when their folders are one folder and
# their names the same. Where identity cannot be seen, contents are compared.
function(_tailsum_is_same_file var first second)
    _tailsum_final_path(first "${first}")
    _tailsum_final_path(second "${second}")
    set(same FALSE)
    if(first STREQUAL second)
        set(same TRUE)
    elseif(EXISTS "${first}" AND EXISTS "${second}")
        _tailsum_identity(first_identity "${first}")
        _tailsum_identity(second_identity "${second}")
        if(first_identity AND second_identity)
            _tailsum_same_identity(same "${first_identity}" "${second_identity}")
        elseif(NOT IS_DIRECTORY "${first}" AND NOT IS_DIRECTORY "${second}")
            file(SHA256 "${first}" first_hash)
            file(SHA256 "${second}" second_hash)
            if(first_hash STREQUAL second_hash)
                set(same TRUE)
            endif()
        endif()
    else()
        get_filename_component(first_name "${first}" NAME)
        get_filename_component(second_name "${second}" NAME)
        get_filename_component(first_folder "${first}" DIRECTORY)
        get_filename_component(second_folder "${second}" DIRECTORY)
        if(first_name STREQUAL second_name AND IS_DIRECTORY "${first_folder}" AND IS_DIRECTORY "${second_folder}")
            _tailsum_identity(first_identity "${first_folder}")
            _tailsum_identity(second_identity "${second_folder}")
            if(first_identity AND second_identity)
                _tailsum_same_identity(same "${first_identity}" "${second_identity}")
            endif()
        endif()
    endif()
    set(${var} ${same} PARENT_SCOPE)
endfunction()

# Sets var to why value, given for keyword, is not a number of bytes, or to
# "" when it is one.
function(_tailsum_bytes_error var keyword value)
    if(value STREQUAL "")
        set(${var} "${keyword} given without a value" PARENT_SCOPE)
    elseif(NOT value MATCHES "^[1-9][0-9]*$")
        set(${var} "${keyword} must be a number of bytes, not '${value}'" PARENT_SCOPE)
    else()
        set(${var} "" PARENT_SCOPE)
    endif()
endfunction()

# Sets var to ".<name>.", the start of the temporary names for a target
# called name. A name too long to take the 22 bytes more that a temporary
# name adds is cut to 224 bytes and a hash of the whole, so that any name a
# folder holds can be sealed and each target's names stay apart.
function(_tailsum_sealing_prefix var name)
    string(LENGTH "${name}" length)
    if(length GREATER 233)
        string(MD5 hash "${name}")
        string(SUBSTRING "${hash}" 0 8 hash)
        string(SUBSTRING "${name}" 0 224 name)
        set(name "${name}~${hash}")
    endif()
    set(${var} ".${name}." PARENT_SCOPE)
endfunction()

# Sets var to TRUE when a process holds a lock on the file path leads to, as
# Linux lists in /proc/locks. Taking a lock to see would not do: file(LOCK)
# empties the file first.
function(_tailsum_is_locked var path)
    set(locked FALSE)
    _tailsum_identity(identity "${path}")
    if(identity AND EXISTS "/proc/locks")
        list(GET identity 1 inode)
        file(READ "/proc/locks" locks)
        if(locks MATCHES ":${inode} ")
            set(locked TRUE)
        endif()
    endif()
    set(${var} ${locked} PARENT_SCOPE)
endfunction()

# Sets var to a new temporary file beside target, created and locked for the
# rest of this process, and removes the temporary files of target that no
# running build holds: those a killed build left. The files named after the
# target are never removed.
function(_tailsum_begin_sealing var target)
    get_filename_component(folder "${target}" DIRECTORY)
    get_filename_component(name "${target}" NAME)
    _tailsum_sealing_prefix(prefix "${name}")
    file(MAKE_DIRECTORY "${folder}")
    foreach(try RANGE 9)
        string(RANDOM LENGTH 12 suffix)
        set(sealing "${folder}/${prefix}${suffix}.sealing")
        if(NOT EXISTS "${sealing}" AND NOT IS_SYMLINK "${sealing}")
            break()
        endif()
    endforeach()
    # The lock tells other builds that this file is in use, where locks work.
    file(LOCK "${sealing}" GUARD PROCESS TIMEOUT 0 RESULT_VARIABLE lock_result)

    string(LENGTH "${prefix}" prefix_length)
    # ls, as a folder's name may hold what a glob would take as a pattern.
    execute_process(COMMAND ls -A -1 --quoting-style=literal -- "${folder}"
        OUTPUT_VARIABLE candidates ERROR_QUIET)
    string(REPLACE "\n" ";" candidates "${candidates}")
    foreach(candidate_name IN LISTS candidates)
        set(candidate "${folder}/${candidate_name}")
        if(NOT candidate_name MATCHES "[.]sealing$" OR IS_DIRECTORY "${candidate}")
            continue()
        endif()
        # .<name>.<random>.sealing, the random part without a dot: that of
        # a target whose name goes on after this one's has one.
        string(LENGTH "${candidate_name}" length)
        math(EXPR random_length "${length} - ${prefix_length} - 8")
        if(random_length LESS 1 OR candidate STREQUAL sealing)
            continue()
        endif()
        string(SUBSTRING "${candidate_name}" 0 ${prefix_length} head)
        string(SUBSTRING "${candidate_name}" ${prefix_length} ${random_length} random)
        if(NOT head STREQUAL prefix OR NOT random MATCHES "^[A-Za-z0-9_-]+$")
            continue()
        endif()
        set(protected FALSE)
        foreach(file IN LISTS ARGN)
            _tailsum_is_same_file(same "${file}" "${candidate}")
            if(same)
                set(protected TRUE)
            endif()
        endforeach()
        if(protected)
            continue()
        endif()
        _tailsum_is_locked(locked "${candidate}")
        if(NOT locked)
            file(REMOVE "${candidate}")
        endif()
    endforeach()
    set(${var} "${sealing}" PARENT_SCOPE)
endfunction()

# Removes the new file and a stale target, unless the target has come to be
# INPUT, then stops the build with text. Uses the script's sealing, target
# and INPUT.
function(_tailsum_fail text)
    if(DEFINED sealing)
        file(REMOVE "${sealing}")
    endif()
    if(DEFINED target AND EXISTS "${target}" AND NOT IS_DIRECTORY "${target}")
        _tailsum_is_same_file(same "${INPUT}" "${target}")
        if(NOT same)
            file(REMOVE "${target}")
        endif()
    endif()
    message(FATAL_ERROR "${text}")
endfunction()

# Makes the complete image sealing the target, durably: the file is synced,
# renamed over the target, and the folder synced, so that after a crash the
# target is the old image or the new one, whole. Fails the build, removing
# both, should any step fail, or should the target have come to be INPUT.
function(_tailsum_finish_sealing sealing target)
    execute_process(COMMAND sync -- "${sealing}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status STREQUAL "0")
        _tailsum_fail("tailsum_seal: could not sync ${sealing} (${status}):\n${out}${err}")
    endif()
    _tailsum_is_same_file(same "${INPUT}" "${target}")
    if(same)
        file(REMOVE "${sealing}")
        message(FATAL_ERROR "tailsum_seal: OUTPUT ${OUTPUT} is the INPUT file ${INPUT}; nothing was sealed")
    endif()
    execute_process(COMMAND mv -f -T -- "${sealing}" "${target}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status STREQUAL "0")
        _tailsum_fail("tailsum_seal: could not rename ${sealing} to ${target} (${status}):\n${out}${err}")
    endif()
    get_filename_component(folder "${target}" DIRECTORY)
    execute_process(COMMAND sync -- "${folder}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status STREQUAL "0")
        _tailsum_fail("tailsum_seal: could not sync ${folder} (${status}):\n${out}${err}")
    endif()
endfunction()

if(NOT CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    return()
endif()

foreach(var TAILSUM INPUT OUTPUT)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "tailsum-seal.cmake: -D${var}=... is required")
    elseif("${${var}}" STREQUAL "")
        message(FATAL_ERROR "tailsum_seal: ${var} given without a value")
    endif()
endforeach()
if(DEFINED MAX_SIZE)
    _tailsum_bytes_error(error MAX_SIZE "${MAX_SIZE}")
    if(error)
        message(FATAL_ERROR "tailsum_seal: ${error}")
    endif()
endif()
# An INPUT that a generator expression gave may be relative: to the folder
# the build runs this in, the source folder.
get_filename_component(INPUT "${INPUT}" ABSOLUTE)
get_filename_component(OUTPUT "${OUTPUT}" ABSOLUTE)

_tailsum_final_path(target "${OUTPUT}")
_tailsum_is_same_file(same "${INPUT}" "${target}")
if(same)
    message(FATAL_ERROR "tailsum_seal: OUTPUT ${OUTPUT} is the INPUT file ${INPUT}; nothing was sealed")
endif()
if(IS_DIRECTORY "${target}")
    message(FATAL_ERROR "tailsum_seal: OUTPUT ${OUTPUT} is a folder; nothing was sealed")
endif()
if(IS_SYMLINK "${target}")
    message(FATAL_ERROR "tailsum_seal: OUTPUT ${OUTPUT} leads through too many symbolic links; nothing was sealed")
endif()

_tailsum_begin_sealing(sealing "${target}" "${INPUT}")
execute_process(
    COMMAND "${TAILSUM}" "${INPUT}" "${sealing}"
    RESULT_VARIABLE status
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
if(NOT status STREQUAL "1")
    _tailsum_fail("tailsum could not seal ${INPUT} (status ${status}):\n${out}${err}")
endif()
if(DEFINED MAX_SIZE)
    file(SIZE "${sealing}" size)
    if(size GREATER MAX_SIZE)
        _tailsum_fail("tailsum_seal: the sealed image of ${INPUT} is ${size} bytes, more than MAX_SIZE ${MAX_SIZE} bytes")
    endif()
endif()
_tailsum_finish_sealing("${sealing}" "${target}")
