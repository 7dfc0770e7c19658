# 32-bit little-endian MIPS with musl, as on the device, built with Zig's
# clang, which brings musl, libc++ and compiler-rt for the target (see
# toolchain/zig: installed from a lock file by scripts/install-deps.sh).
#
# The project's libraries are shared, as with glibc: the effect host loads the
# plug-in with dlopen. Zig links libc++ statically into every program and
# shared library. A program that links a shared library is linked dynamically,
# against musl's libc.so, and runs under musl's dynamic loader,
# /lib/ld-musl-mipsel.so.1 from Debian's musl package for mipsel, which
# scripts/install-deps.sh installs; tests run under qemu-user, which finds it
# there. A program that links none Zig links statically, whatever it is told
# (-dynamic, a dynamic linker named to the linker): it has no dynamic section,
# so the install sets no run path on it (TEMBRO_STATIC_UNLESS_SHARED, see
# cmake/TembroInstall.cmake).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)

get_filename_component(_tembro_zig_dir "${CMAKE_CURRENT_LIST_DIR}/../../toolchain/zig" ABSOLUTE)
set(CMAKE_C_COMPILER ${_tembro_zig_dir}/zig-cc)
set(CMAKE_CXX_COMPILER ${_tembro_zig_dir}/zig-c++)
# Zig archives and indexes itself; CMake's defaults would look for a host ar.
set(CMAKE_AR ${_tembro_zig_dir}/zig-ar)
set(CMAKE_RANLIB ${_tembro_zig_dir}/zig-ranlib)

# Position-independent code everywhere (-fPIE in programs). Code that is not
# reaches a data symbol of libc.so (stderr) through a copy relocation, and
# where libc++ reaches the same symbol through the GOT, Zig's linker numbers
# the MIPS GOT apart from the symbol order the loader fills it by: calls land
# in the wrong functions (operator new's call to malloc in snprintf).
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

set(TEMBRO_TARGET_LIBC musl)
set(TEMBRO_STATIC_UNLESS_SHARED ON)
set(TEMBRO_MUSL_LOADER "/lib/ld-musl-mipsel.so.1" CACHE FILEPATH
    "musl's dynamic loader for the target, copied into the device root")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel)
