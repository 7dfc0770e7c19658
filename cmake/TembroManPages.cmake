# Manual pages, written in Markdown (docs/man/NAME.SECTION.md, which read as
# pages of docs/ on the forge too) and made into man pages by pandoc at build
# time, then compressed as Debian installs them.
#   tembro_man_page(NAME.SECTION COMPONENT [PROGRAM NAME [HELP ARGS...]]
#                   [MESSAGES DIR] [HEADER FILE])
# installs the page with COMPONENT. The tests hold each page against what it
# describes (tests/docs): PROGRAM, a program's target, whose options as its
# answers to each HELP (default --help) list them must appear in the page; MESSAGES, a source folder whose format strings (what the program
# prints) must appear in the page, and the page's lines in them; HEADER, a
# C header whose functions must appear in the page. Every page's source
# goes into the global property TEMBRO_MAN_PAGES, one line a page.
option(TEMBRO_BUILD_MAN_PAGES "Build and install the manual pages (needs pandoc)" ON)
if(TEMBRO_BUILD_MAN_PAGES)
    find_program(TEMBRO_PANDOC pandoc)
    find_program(TEMBRO_GZIP gzip REQUIRED)
    if(NOT TEMBRO_PANDOC)
        message(FATAL_ERROR "pandoc makes the manual pages: install it (scripts/install-deps.sh), "
                            "or configure with -DTEMBRO_BUILD_MAN_PAGES=OFF")
    endif()
    # The date in each page's footer: the build's, which honours
    # SOURCE_DATE_EPOCH as the daemon's build details do.
    string(TIMESTAMP TEMBRO_MAN_DATE "%Y-%m-%d" UTC)
    add_custom_target(man_pages ALL)
endif()

function(tembro_man_page page component)
    cmake_parse_arguments(M "" "PROGRAM;MESSAGES;HEADER" "HELP" ${ARGN})
    set(source ${CMAKE_CURRENT_SOURCE_DIR}/${page}.md)
    if(M_PROGRAM AND NOT M_HELP)
        set(M_HELP --help)
    endif()
    string(REPLACE ";" "|" help "${M_HELP}")
    set(messages "")
    if(M_MESSAGES)
        set(messages ${PROJECT_SOURCE_DIR}/${M_MESSAGES})
    endif()
    set(header "")
    if(M_HEADER)
        set(header ${PROJECT_SOURCE_DIR}/${M_HEADER})
    endif()
    set_property(GLOBAL APPEND PROPERTY TEMBRO_MAN_PAGES
                 "${source}\t${M_PROGRAM}\t${help}\t${messages}\t${header}")
    if(NOT TEMBRO_BUILD_MAN_PAGES)
        return()
    endif()

    string(REGEX MATCH "[^.]+$" section "${page}")
    set(built ${CMAKE_CURRENT_BINARY_DIR}/${page})
    set(filter ${PROJECT_SOURCE_DIR}/cmake/TembroManPage.lua)
    add_custom_command(OUTPUT ${built}.gz
        COMMAND ${TEMBRO_PANDOC} --standalone --from markdown-smart --to man
                --lua-filter ${filter} --metadata hyphenate=false --variable adjusting=l
                --metadata "footer=tembro ${PROJECT_VERSION}" --metadata date=${TEMBRO_MAN_DATE}
                --output ${built} ${source}
        COMMAND ${TEMBRO_GZIP} -9nf ${built}
        DEPENDS ${source} ${filter}
        COMMENT "Manual page ${page}"
        VERBATIM)
    string(REPLACE "." "_" target "man_${page}")
    add_custom_target(${target} DEPENDS ${built}.gz)
    add_dependencies(man_pages ${target})
    install(FILES ${built}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
            COMPONENT ${component})
endfunction()
