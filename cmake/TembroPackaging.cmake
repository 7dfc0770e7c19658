# Debian packages with CPack, one per install component:
#   tembro        the firmware component (daemon, unit, libstowage, plug-in)
#   tembro-tools  the devtools component
#   cpack -G DEB   (in a build tree; `make package` configures one for /usr)
# Native builds take their dependencies from dpkg-shlibdeps. A cross build
# cannot (the host's package database knows no libraries of the target), so
# its packages depend on the C and C++ runtimes of the cross toolchain that
# built them, at its versions; a musl build (Zig, libc++ linked into every
# binary) on musl, whose loader its programs were tested under.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tembro)
set(CPACK_PACKAGE_VENDOR "Tembro")
set(CPACK_PACKAGE_CONTACT "Tembro firmware team <firmware@tembro.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL firmware devtools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# As Debian ships programs: without their debugging symbols.
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_FIRMWARE_PACKAGE_NAME tembro)
set(CPACK_DEBIAN_FIRMWARE_PACKAGE_SECTION misc)
set(CPACK_COMPONENT_FIRMWARE_DESCRIPTION
    "Co-processor link daemon and spectrum effect of the Tembro lighting controller\n\
tembrocommd owns the serial line to the controller's co-processor and bridges\n\
it to five local client processes over unix datagram sockets; it comes with a\n\
systemd unit and runs as the system user tembro. Also: the flag store library\n\
libstowage and its command line, the client library libtembrolink for the\n\
daemon's client processes, and the retrobarspectrum effect plug-in.")
set(CPACK_DEBIAN_FIRMWARE_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm
    ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)
set(CPACK_DEBIAN_FIRMWARE_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# The maintainer scripts handle the unit with Debian's helpers.
set(_tembro_firmware_depends "init-system-helpers (>= 1.54~)")
# The shared libraries with a versioned SONAME (tembro's libstowage.so.1 and
# libtembrolink.so.1) are told in a shlibs file, so that packages built
# against them depend on the package, which asks for ldconfig by trigger.
# They stay in the firmware's package rather than in packages of their own
# (see packaging/debian/tembro.lintian-overrides). tembro-tools has no
# library in the loader's directories (libFxHostUtils is private), so it
# needs no trigger, and CPack writes it no maintainer scripts.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_DEVTOOLS_PACKAGE_NAME tembro-tools)
set(CPACK_DEBIAN_DEVTOOLS_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_DEVTOOLS_DESCRIPTION
    "Tools to work without the hardware of the Tembro lighting controller\n\
tembrosim plays the co-processor on a pseudo-terminal, tembroclient stands in\n\
for any of the daemon's local clients, tembroreplay plays a recorded capture of\n\
the link against the daemon and tells where its outcomes differ now, and fxhost\n\
loads effect plug-ins the way the controller's effect host does (with\n\
libFxHostUtils and example layouts), from synthetic signals, sound files, live\n\
audio or recordings, and shows them live in a web browser. Also the kit to\n\
build effect plug-ins: the host interface header FxHost.h, a pkg-config file\n\
and a CMake package; the kit to build client processes of the daemon:\n\
tembrolink.h, its pkg-config file and CMake package, and its Python 3 module\n\
tembrolink; and the flag store's header stowage.h and pkg-config file.")
# The tools talk to the daemon and run the plug-in, but need neither. The
# client library's Python module is for Debian's Python 3.
set(CPACK_DEBIAN_DEVTOOLS_PACKAGE_SUGGESTS tembro)
set(_tembro_devtools_depends "python3:any")

if(CMAKE_CROSSCOMPILING)
    if(CMAKE_SYSTEM_PROCESSOR STREQUAL "mipsel")
        set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE mipsel)
    else()
        set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})
    endif()
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
    set(_tembro_runtime_depends "")
    if(TEMBRO_TARGET_LIBC STREQUAL "musl")
        set(_tembro_runtimes musl)
        set(_tembro_installed_as ":${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
    else()
        set(_tembro_runtimes libc6 libstdc++6 libgcc-s1)
        set(_tembro_installed_as "-${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}-cross")
    endif()
    foreach(_package ${_tembro_runtimes})
        execute_process(
            COMMAND dpkg-query -W -f=\${Version} ${_package}${_tembro_installed_as}
            OUTPUT_VARIABLE _version ERROR_QUIET RESULT_VARIABLE _rc)
        string(REGEX MATCH "^[0-9]+(\\.[0-9]+)*" _version "${_version}")
        if(_rc EQUAL 0 AND _version)
            list(APPEND _tembro_runtime_depends "${_package} (>= ${_version})")
        else()
            list(APPEND _tembro_runtime_depends "${_package}")
        endif()
    endforeach()
    string(REPLACE ";" ", " _tembro_runtime_depends "${_tembro_runtime_depends}")
    set(CPACK_DEBIAN_FIRMWARE_PACKAGE_DEPENDS "${_tembro_runtime_depends}, ${_tembro_firmware_depends}")
    set(CPACK_DEBIAN_DEVTOOLS_PACKAGE_DEPENDS
        "${_tembro_runtime_depends}, ${_tembro_devtools_depends}")
else()
    # With what dpkg-shlibdeps finds.
    set(CPACK_DEBIAN_DEVTOOLS_PACKAGE_DEPENDS "${_tembro_devtools_depends}")
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_FIRMWARE_PACKAGE_DEPENDS "${_tembro_firmware_depends}")
    # The project's own libraries, for dpkg-shlibdeps to find.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
endif()

include(CPack)
