# Where an install puts things, and in which component.
#   firmware  what goes on the device: tembrocommd with its service unit and
#             system user, libstowage (library, C header, pkg-config file) with
#             its command line, and the effect plug-in
#   devtools  what works without the hardware: tembrosim, tembroclient, fxhost
#             with libFxHostUtils and the example layouts, and the plug-in kit
#             (FxHost.h, tembro-fxhost.pc, the CMake package TembroFxHost); a
#             device image leaves it out (cmake --install BUILD --component
#             firmware)
include(GNUInstallDirs)

set(TEMBRO_INSTALL_PLUGINDIR "${CMAKE_INSTALL_LIBDIR}/tembro/plugins"
    CACHE STRING "Directory of the effect plug-ins, under the prefix unless absolute")
set(TEMBRO_INSTALL_UNITDIR "lib/systemd/system"
    CACHE STRING "Directory of systemd units, under the prefix unless absolute")
set(TEMBRO_INSTALL_SYSUSERSDIR "lib/sysusers.d"
    CACHE STRING "Directory of systemd-sysusers files, under the prefix unless absolute")

# tembro_install(TARGET COMPONENT DESTINATION)
# Installs a program or a shared library. It finds the project's libraries
# relative to itself (RPATH $ORIGIN/...), so a staged (DESTDIR) or moved tree
# runs as it is.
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
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "${rpath}")
    install(TARGETS ${target}
            RUNTIME DESTINATION ${destination} COMPONENT ${component}
            LIBRARY DESTINATION ${destination} COMPONENT ${component})
endfunction()
