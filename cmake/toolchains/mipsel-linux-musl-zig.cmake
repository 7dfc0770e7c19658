# 32-bit little-endian MIPS with musl, as on the device, built with Zig's
# clang, which brings musl, libc++ and compiler-rt for the target (see
# toolchain/zig: installed from a lock file by scripts/install-deps.sh).
#
# Every program is linked statically and the project's libraries are static
# (TEMBRO_STATIC_PROGRAMS). Zig 0.11 cannot give MIPS a working C++ shared
# library or dynamically linked C++ program: its clang writes the personality
# and exception-table pointers of .eh_frame as absolute addresses, which its
# linker refuses in a shared library ("relocation R_MIPS_32 cannot be used
# against symbol 'DW.ref.__gxx_personality_v0'") and which, allowed as text
# relocations, musl's loader cannot apply; and a thrown exception crashes a
# dynamically linked optimised program. Static programs have no dlopen on
# musl, so the plug-in is linked into the program that renders with it.
# Tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)

get_filename_component(_tembro_zig_dir "${CMAKE_CURRENT_LIST_DIR}/../../toolchain/zig" ABSOLUTE)
set(CMAKE_C_COMPILER ${_tembro_zig_dir}/zig-cc)
set(CMAKE_CXX_COMPILER ${_tembro_zig_dir}/zig-c++)
# Zig archives and indexes itself; CMake's defaults would look for a host ar.
set(CMAKE_AR ${_tembro_zig_dir}/zig-ar)
set(CMAKE_RANLIB ${_tembro_zig_dir}/zig-ranlib)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

set(TEMBRO_TARGET_LIBC musl)
set(TEMBRO_STATIC_PROGRAMS ON)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel)
