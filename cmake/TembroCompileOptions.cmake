# Warnings and sanitizers for every target of the project (not for the
# third-party sources of GoogleTest, which are added afterwards).
add_compile_options(-Wall -Wextra)
if(TEMBRO_WERROR)
    add_compile_options(-Werror)
endif()

if(TEMBRO_SANITIZE)
    add_compile_options(-fsanitize=${TEMBRO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${TEMBRO_SANITIZE})
endif()

# Every target is built with coverage instrumentation for libFuzzer; only the
# fuzz programs link its runtime (-fsanitize=fuzzer, see fuzz/).
if(TEMBRO_BUILD_FUZZERS)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "TEMBRO_BUILD_FUZZERS needs clang (CC=clang CXX=clang++)")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Exported symbols are chosen explicitly; everything else stays inside its library.
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

find_package(Threads REQUIRED)
