# tembro_host_headers(TARGET SUBDIR PACKAGE)
# An interface target for a header-only library that Debian installs as
# /usr/include/SUBDIR (package PACKAGE). A cross build must not put all of
# /usr/include on its path (the host's libc headers would shadow the
# target's), so the target sees that one directory through a symlink in the
# build tree.
function(tembro_host_headers target subdir package)
    if(NOT EXISTS /usr/include/${subdir})
        message(FATAL_ERROR "/usr/include/${subdir} is missing: install ${package}")
    endif()
    set(dir ${CMAKE_BINARY_DIR}/host-headers/${target})
    file(MAKE_DIRECTORY ${dir})
    if(NOT EXISTS ${dir}/${subdir})
        file(CREATE_LINK /usr/include/${subdir} ${dir}/${subdir} SYMBOLIC)
    endif()
    add_library(${target} INTERFACE)
    target_include_directories(${target} SYSTEM INTERFACE ${dir})
endfunction()
