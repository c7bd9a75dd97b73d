# Runs tailsum for tailsum_seal: cmake -DTAILSUM=... -DINPUT=... -DOUTPUT=...
# -P tailsum-seal.cmake. tailsum exits with 1 when the image was sealed;
# any other status removes OUTPUT, so that no partial or stale image is left
# for a later step, and stops the build with what tailsum printed.
foreach(var TAILSUM INPUT OUTPUT)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "tailsum-seal.cmake: -D${var}=... is required")
    endif()
endforeach()
execute_process(
    COMMAND "${TAILSUM}" "${INPUT}" "${OUTPUT}"
    RESULT_VARIABLE status
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
if(NOT status STREQUAL "1")
    file(REMOVE "${OUTPUT}")
    message(FATAL_ERROR "tailsum could not seal ${INPUT} (status ${status}):\n${out}${err}")
endif()
