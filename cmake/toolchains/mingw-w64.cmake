# What both Windows cross builds share, for the Debian -posix compilers of
# TAILSUM_MINGW_TRIPLET (the toolchain file that includes this sets it):
# std::thread and pthreads come with them, and the programs are linked
# statically (the C and C++ runtimes and winpthread), so an .exe needs no
# DLL beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${TAILSUM_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAILSUM_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TAILSUM_MINGW_TRIPLET}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${TAILSUM_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# The tests run under wine: on Debian 12 the wine command runs 64-bit
# programs with wine64 and 32-bit ones with wine32:i386.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
