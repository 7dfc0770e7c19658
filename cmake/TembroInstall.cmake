# Where an install puts things, and in which component.
#   firmware  what goes on the device: tembrocommd with its service unit and
#             system user, libstowage (library, C header, pkg-config file) with
#             its command line, and the effect plug-in
#   devtools  what works without the hardware: tembrosim, tembroclient, fxhost
#             with libFxHostUtils and the example layouts, the plug-in kit
#             (FxHost.h, tembro-fxhost.pc, the CMake package TembroFxHost),
#             and the client library's kit (tembrolink.h, tembrolink.pc, the
#             CMake package TembroLink, the Python module tembrolink); a
#             device image leaves it out (cmake --install BUILD --component
#             firmware)
include(GNUInstallDirs)

set(TEMBRO_INSTALL_PLUGINDIR "${CMAKE_INSTALL_LIBDIR}/tembro/plugins"
    CACHE STRING "Directory of the effect plug-ins, under the prefix unless absolute")
set(TEMBRO_INSTALL_UNITDIR "lib/systemd/system"
    CACHE STRING "Directory of systemd units, under the prefix unless absolute")
set(TEMBRO_INSTALL_SYSUSERSDIR "lib/sysusers.d"
    CACHE STRING "Directory of systemd-sysusers files, under the prefix unless absolute")
# Debian's Python 3 takes the modules of its packages from here, whichever
# its version.
set(TEMBRO_INSTALL_PYTHONDIR "lib/python3/dist-packages"
    CACHE STRING "Directory of Python 3 modules, under the prefix unless absolute")

# _tembro_links_shared(TARGET OUT): whether TARGET links a shared library,
# itself or through the libraries it links, as its targets stand now.
function(_tembro_links_shared target out)
    set(seen "")
    set(pending ${target})
    while(pending)
        list(POP_FRONT pending item)
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
        if(item IN_LIST seen)
            continue()
        endif()
        list(APPEND seen ${item})
        if(NOT TARGET ${item})
            # A library named by its file; a bare name (m, dl) is the C library's.
            if(item MATCHES "\\.so(\\.[0-9]+)*$")
                set(${out} TRUE PARENT_SCOPE)
                return()
            endif()
            continue()
        endif()
        get_target_property(type ${item} TYPE)
        if(type STREQUAL "SHARED_LIBRARY")
            set(${out} TRUE PARENT_SCOPE)
            return()
        endif()
        get_target_property(links ${item} INTERFACE_LINK_LIBRARIES)
        if(links)
            list(APPEND pending ${links})
        endif()
        if(NOT type STREQUAL "INTERFACE_LIBRARY")
            get_target_property(links ${item} LINK_LIBRARIES)
            if(links)
                list(APPEND pending ${links})
            endif()
        endif()
    endwhile()
    set(${out} FALSE PARENT_SCOPE)
endfunction()

# tembro_install(TARGET COMPONENT DESTINATION)
# Installs a program or a shared library. It finds the project's libraries
# relative to itself (RPATH $ORIGIN/...), so a staged (DESTDIR) or moved tree
# runs as it is. Where the toolchain links a program statically unless it
# links a shared library (TEMBRO_STATIC_UNLESS_SHARED: Zig for musl), such a
# program has no dynamic section to hold a run path, and is given none: call
# this after the target's target_link_libraries.
function(tembro_install target component destination)
    if(IS_ABSOLUTE "${destination}")
        set(from "${destination}")
    else()
        set(from "${CMAKE_INSTALL_PREFIX}/${destination}")
    endif()
    file(RELATIVE_PATH rel "${from}" "${CMAKE_INSTALL_FULL_LIBDIR}")
    string(REGEX REPLACE "/$" "" rel "${rel}")
    if(rel STREQUAL "")
        set(rpath "$ORIGIN")
    else()
        set(rpath "$ORIGIN/${rel}")
    endif()
    get_target_property(type ${target} TYPE)
    set(dynamic TRUE)
    if(TEMBRO_STATIC_UNLESS_SHARED AND type STREQUAL "EXECUTABLE")
        _tembro_links_shared(${target} dynamic)
    endif()
    if(dynamic)
        set_target_properties(${target} PROPERTIES INSTALL_RPATH "${rpath}")
    endif()
    install(TARGETS ${target}
            RUNTIME DESTINATION ${destination} COMPONENT ${component}
            LIBRARY DESTINATION ${destination} COMPONENT ${component})
endfunction()
