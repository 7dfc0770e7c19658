# 32-bit little-endian MIPS with Debian's cross compiler (glibc).
# Tests run under qemu-user through CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)

set(TEMBRO_CROSS_PREFIX "mipsel-linux-gnu-" CACHE STRING "Cross compiler prefix")
set(TEMBRO_CROSS_SYSROOT "/usr/mipsel-linux-gnu" CACHE PATH "Target root for libraries and qemu")

set(CMAKE_C_COMPILER ${TEMBRO_CROSS_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${TEMBRO_CROSS_PREFIX}g++)

# Relocations made read-only once resolved, as Debian's native compiler links
# by default and its packages are checked for; the cross compiler does not.
foreach(kind EXE SHARED MODULE)
    set(CMAKE_${kind}_LINKER_FLAGS_INIT "-Wl,-z,relro")
endforeach()

set(CMAKE_FIND_ROOT_PATH ${TEMBRO_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel -L ${TEMBRO_CROSS_SYSROOT})
