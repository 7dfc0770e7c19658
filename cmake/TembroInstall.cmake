# Where an install puts things, and in which component.
#   firmware  what goes on the device: tembrocommd with its service unit and
#             system user, libstowage with its command line, libtembrolink,
#             and the effect plug-in
#   devtools  what works without the hardware: tembrosim, tembroclient, fxhost
#             with libFxHostUtils and the example layouts, and the kits to
#             build against the libraries (headers, the unversioned links,
#             pkg-config files, CMake packages, the client library's Python
#             module tembrolink); a device image leaves it out
#             (cmake --install BUILD --component firmware)
# Each program's and library's manual page goes with it (docs/man).
# Debian keeps a system's libraries in its multiarch directory, under /usr and
# /usr/local alike (the loader looks in both), where GNUInstallDirs takes it
# for /usr alone: so an install for any prefix, the test trees' /usr/local
# among them, is laid out as the packages of make package are.
if(NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE AND EXISTS /etc/debian_version)
    set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}"
        CACHE PATH "Object code libraries (lib)")
endif()
include(GNUInstallDirs)

set(TEMBRO_INSTALL_PLUGINDIR "${CMAKE_INSTALL_LIBDIR}/tembro/plugins"
    CACHE STRING "Directory of the effect plug-ins, under the prefix unless absolute")
# libFxHostUtils stands in for the controller's effect host library, which
# plug-ins link by its unversioned name: a library for fxhost and the
# plug-ins it loads, not for the loader's search path, so it lives beside
# them rather than in the library directory.
set(TEMBRO_INSTALL_PRIVATE_LIBDIR "${CMAKE_INSTALL_LIBDIR}/tembro")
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

# tembro_install(TARGET COMPONENT DESTINATION [NAMELINK_COMPONENT COMPONENT])
# Installs a program or a shared library. It finds the project's libraries
# relative to itself (RPATH $ORIGIN/..., the library directory and the
# private one), so a staged (DESTDIR) or moved tree runs as it is. A
# versioned library's unversioned link, which only a build against it
# needs, goes into NAMELINK_COMPONENT. Where the toolchain links a program statically unless it
# links a shared library (TEMBRO_STATIC_UNLESS_SHARED: Zig for musl), such a
# program has no dynamic section to hold a run path, and is given none: call
# this after the target's target_link_libraries.
function(tembro_install target component destination)
    cmake_parse_arguments(I "" "NAMELINK_COMPONENT" "" ${ARGN})
    if(NOT I_NAMELINK_COMPONENT)
        set(I_NAMELINK_COMPONENT ${component})
    endif()
    if(IS_ABSOLUTE "${destination}")
        set(from "${destination}")
    else()
        set(from "${CMAKE_INSTALL_PREFIX}/${destination}")
    endif()
    set(rpath "")
    foreach(dir "${CMAKE_INSTALL_FULL_LIBDIR}"
                "${CMAKE_INSTALL_PREFIX}/${TEMBRO_INSTALL_PRIVATE_LIBDIR}")
        file(RELATIVE_PATH rel "${from}" "${dir}")
        string(REGEX REPLACE "/$" "" rel "${rel}")
        if(rel STREQUAL "")
            list(APPEND rpath "$ORIGIN")
        else()
            list(APPEND rpath "$ORIGIN/${rel}")
        endif()
    endforeach()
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
            LIBRARY DESTINATION ${destination} COMPONENT ${component}
                    NAMELINK_COMPONENT ${I_NAMELINK_COMPONENT})
endfunction()
