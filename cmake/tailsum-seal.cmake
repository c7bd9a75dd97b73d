# Runs tailsum for tailsum_seal:
#   cmake -DTAILSUM=... -DINPUT=... -DOUTPUT=... [-DMAX_SIZE=bytes] -P tailsum-seal.cmake
# tailsum exits with 1 when the image was sealed. It seals into a new file
# beside OUTPUT, renamed over OUTPUT only when the image is complete and no
# larger than MAX_SIZE, so OUTPUT is never partial and two builds at once
# cannot double a trailer. On any failure the new file and a stale OUTPUT
# are removed, never a file that is INPUT, and the build stops with what
# tailsum printed.
#
# Included by the package's configuration, it only defines
# _tailsum_real_path(), which both use to tell whether OUTPUT is INPUT.

# Sets var to path with every symbolic link resolved, that of its folder
# too when the file itself does not exist yet.
function(_tailsum_real_path var path)
    get_filename_component(folder "${path}" DIRECTORY)
    get_filename_component(name "${path}" NAME)
    get_filename_component(folder "${folder}" REALPATH)
    get_filename_component(real "${folder}/${name}" REALPATH)
    set(${var} "${real}" PARENT_SCOPE)
endfunction()

if(NOT CMAKE_SCRIPT_MODE_FILE)
    return()
endif()

foreach(var TAILSUM INPUT OUTPUT)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "tailsum-seal.cmake: -D${var}=... is required")
    endif()
endforeach()

_tailsum_real_path(input_real "${INPUT}")
_tailsum_real_path(output_real "${OUTPUT}")
if(input_real STREQUAL output_real)
    message(FATAL_ERROR "tailsum_seal: OUTPUT ${OUTPUT} is the INPUT file ${INPUT}; nothing was sealed")
endif()

# Removes the new file and a stale OUTPUT, unless OUTPUT has come to lead to
# INPUT since the check above, then stops the build with text.
function(fail_seal text)
    file(REMOVE "${sealing}")
    _tailsum_real_path(output_now "${OUTPUT}")
    _tailsum_real_path(input_now "${INPUT}")
    if(NOT input_now STREQUAL output_now)
        file(REMOVE "${OUTPUT}")
    endif()
    message(FATAL_ERROR "${text}")
endfunction()

get_filename_component(output_dir "${OUTPUT}" DIRECTORY)
get_filename_component(output_name "${OUTPUT}" NAME)
file(MAKE_DIRECTORY "${output_dir}")
string(RANDOM LENGTH 12 suffix)
set(sealing "${output_dir}/.${output_name}.${suffix}.sealing")

execute_process(
    COMMAND "${TAILSUM}" "${INPUT}" "${sealing}"
    RESULT_VARIABLE status
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
if(NOT status STREQUAL "1")
    fail_seal("tailsum could not seal ${INPUT} (status ${status}):\n${out}${err}")
endif()
if(DEFINED MAX_SIZE AND NOT MAX_SIZE STREQUAL "")
    file(SIZE "${sealing}" size)
    if(size GREATER MAX_SIZE)
        fail_seal("tailsum_seal: the sealed image of ${INPUT} is ${size} bytes, more than MAX_SIZE ${MAX_SIZE} bytes")
    endif()
endif()
file(RENAME "${sealing}" "${OUTPUT}")
