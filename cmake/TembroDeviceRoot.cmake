# The target device_root of a musl build: this build's install, both
# components with the prefix /usr, staged under TEMBRO_DEVICE_ROOT together
# with musl's dynamic loader at /lib/ld-musl-mipsel.so.1, so that the tree
# runs as it is as the root of a MIPS system (the emulated controller copies
# it into its image). Its programs find the project's libraries through
# their run paths ($ORIGIN/../lib), and need nothing else but the kernel.
set(TEMBRO_DEVICE_ROOT "${CMAKE_BINARY_DIR}/device-root"
    CACHE PATH "Where the target device_root stages the install and musl's loader")

get_filename_component(_tembro_loader_name "${TEMBRO_MUSL_LOADER}" NAME)
add_custom_target(device_root
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${TEMBRO_DEVICE_ROOT}
    COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${TEMBRO_DEVICE_ROOT}
            ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix /usr
    # The loader is musl's libc.so itself; a copy of the file, not the link.
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TEMBRO_DEVICE_ROOT}/lib
    COMMAND ${CMAKE_COMMAND} -E copy ${TEMBRO_MUSL_LOADER} ${TEMBRO_DEVICE_ROOT}/lib/${_tembro_loader_name}
    COMMENT "Staging the install and musl's loader in ${TEMBRO_DEVICE_ROOT}"
    VERBATIM)
# What the install puts in place.
add_dependencies(device_root
    tembrocommd stowage stowage_cli retrobarspectrum
    tembrosim tembroclient fxhost FxHostUtils tembrolink)
