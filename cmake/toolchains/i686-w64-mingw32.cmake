# Cross build for 32-bit x86 Windows with Debian's g++-mingw-w64-i686-posix:
# the -posix compilers give std::thread and pthreads. The programs are
# linked statically (the C and C++ runtimes and winpthread), so an .exe
# needs no DLL beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# The tests run under wine: on Debian 12 the wine command runs 64-bit
# programs with wine64 and 32-bit ones with wine32:i386.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
