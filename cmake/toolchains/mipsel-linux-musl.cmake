# 32-bit little-endian MIPS with a vendor's musl toolchain, as on the device.
# Put the toolchain's bin directory on PATH and point TEMBRO_CROSS_SYSROOT at
# its sysroot, e.g.
#   cmake -S . -B build/musl \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mipsel-linux-musl.cmake \
#     -DTEMBRO_CROSS_SYSROOT=/opt/mipsel-linux-musl/mipsel-linux-musl
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)

set(TEMBRO_CROSS_PREFIX "mipsel-linux-musl-" CACHE STRING "Cross compiler prefix")
set(TEMBRO_CROSS_SYSROOT "" CACHE PATH "Sysroot of the musl toolchain")

set(CMAKE_C_COMPILER ${TEMBRO_CROSS_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${TEMBRO_CROSS_PREFIX}g++)

if(TEMBRO_CROSS_SYSROOT)
    set(CMAKE_SYSROOT ${TEMBRO_CROSS_SYSROOT})
    set(CMAKE_FIND_ROOT_PATH ${TEMBRO_CROSS_SYSROOT})
    set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel -L ${TEMBRO_CROSS_SYSROOT})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
