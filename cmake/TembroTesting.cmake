# GoogleTest is built from Debian's sources so that it gets the same compiler,
# sanitizers and target architecture as the code under test.
set(TEMBRO_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "GoogleTest sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${TEMBRO_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(target gtest gtest_main gmock gmock_main)
    if(TARGET ${target})
        target_compile_options(${target} PRIVATE -w)
    endif()
endforeach()

include(GoogleTest)

# Command prefix for tests that start the project's own programs: empty on a
# native build, the emulator on a cross build (it runs the target's binaries).
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
    string(REPLACE ";" " " TEMBRO_TEST_LAUNCHER "${CMAKE_CROSSCOMPILING_EMULATOR}")
else()
    set(TEMBRO_TEST_LAUNCHER "")
endif()

# tembro_add_gtest(NAME name SOURCES ... [LIBRARIES ...] [LABELS ...] [PROPERTIES ...])
# One test executable, each of its test cases registered with CTest. PROPERTIES
# are extra CTest properties, e.g. RESOURCE_LOCK for tests that share the
# built-in device and socket paths.
function(tembro_add_gtest)
    cmake_parse_arguments(T "" "NAME" "SOURCES;LIBRARIES;LABELS;PROPERTIES" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBRARIES} GTest::gtest_main GTest::gmock
                                            Threads::Threads)
    target_compile_definitions(${T_NAME} PRIVATE
        TEMBRO_TEST_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
        TEMBRO_TEST_LIB_DIR="${CMAKE_BINARY_DIR}/lib"
        TEMBRO_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
        TEMBRO_TEST_LAUNCHER="${TEMBRO_TEST_LAUNCHER}")
    gtest_discover_tests(${T_NAME}
        DISCOVERY_TIMEOUT 120
        PROPERTIES TIMEOUT 300 LABELS "${T_LABELS}" ${T_PROPERTIES})
endfunction()
