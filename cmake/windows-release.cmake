# The Windows release: one zip an operator unzips and runs from.
#   (cd build-win && cpack -G ZIP)   makes vantrel-<version>-win64.zip
# It holds one top folder vantrel-<version>-win64/ with the programs, README.txt, LICENSE.txt and
# the manuals as plain text (NAME.1.txt), every text file with CR LF ends so that Notepad shows it.
# The manuals are rendered here, on the build host, by groff into plain ASCII: they read the same
# in Notepad, in "type" or "more" on a console and in any editor, with no browser and no images
# beside them, and the operator gets them in the same form as the README.
#
# Run as a script (cmake -P), this file renders one text file for the zip:
#   cmake -DINPUT=FILE -DOUTPUT=FILE [-DGROFF=groff] -P windows-release.cmake
# with GROFF a manual page rendered to text, without it a text file copied; either way with CR LF.
if(CMAKE_SCRIPT_MODE_FILE)
    if(DEFINED GROFF)
        # ASCII only; -c -b -u -o: no escape sequences and no overstriking, plain characters.
        execute_process(
            COMMAND ${GROFF} -man -Tascii -P -c -P -b -P -u -P -o ${INPUT}
            OUTPUT_VARIABLE text
            RESULT_VARIABLE failed
            ERROR_VARIABLE errors)
        if(failed OR NOT errors STREQUAL "")
            message(FATAL_ERROR "${INPUT}: groff failed: ${errors}")
        endif()
    else()
        file(READ ${INPUT} text)
    endif()
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    file(WRITE ${OUTPUT} "${text}")
    return()
endif()

set(release_dir ${CMAKE_BINARY_DIR}/release)
set(release_texts)
# README.md and LICENSE as the operator's README.txt and LICENSE.txt.
foreach(pair IN ITEMS "README.md:README.txt" "LICENSE:LICENSE.txt")
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 source)
    list(GET pair 1 target)
    add_custom_command(
        OUTPUT ${release_dir}/${target}
        COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_SOURCE_DIR}/${source}
                -DOUTPUT=${release_dir}/${target} -P ${CMAKE_CURRENT_LIST_FILE}
        DEPENDS ${PROJECT_SOURCE_DIR}/${source} ${CMAKE_CURRENT_LIST_FILE}
        COMMENT "Writing ${target} with CR LF ends")
    list(APPEND release_texts ${release_dir}/${target})
endforeach()

# The manuals of the programs the zip holds (orlik-sim runs on the POSIX host only). Without
# groff the zip has no manuals, and the release check says so.
find_program(GROFF_PROGRAM groff)
if(GROFF_PROGRAM)
    string(TIMESTAMP VANTREL_MAN_DATE "%Y-%m-%d" UTC) # SOURCE_DATE_EPOCH fixes it when set
    foreach(page IN ITEMS vantrel orlik-gang orlik-image)
        configure_file(${PROJECT_SOURCE_DIR}/man/${page}.1.in ${CMAKE_BINARY_DIR}/man/${page}.1
                       @ONLY)
        add_custom_command(
            OUTPUT ${release_dir}/${page}.1.txt
            COMMAND ${CMAKE_COMMAND} -DGROFF=${GROFF_PROGRAM} -DINPUT=${CMAKE_BINARY_DIR}/man/${page}.1
                    -DOUTPUT=${release_dir}/${page}.1.txt -P ${CMAKE_CURRENT_LIST_FILE}
            DEPENDS ${CMAKE_BINARY_DIR}/man/${page}.1 ${CMAKE_CURRENT_LIST_FILE}
            COMMENT "Rendering ${page}(1) as text with CR LF ends")
        list(APPEND release_texts ${release_dir}/${page}.1.txt)
    endforeach()
else()
    message(WARNING "groff not found: the Windows release has no manuals")
endif()
add_custom_target(release_texts ALL DEPENDS ${release_texts})

# Everything in the top of the folder: the operator runs the programs from where they unzipped.
# orlik-gang.exe is there when the build makes it; the release check wants all three.
foreach(program IN ITEMS vantrel orlik-gang orlik-image)
    if(TARGET ${program})
        install(TARGETS ${program} RUNTIME DESTINATION .)
    endif()
endforeach()
install(FILES ${release_texts} DESTINATION .)

set(CPACK_PACKAGE_NAME vantrel)
set(CPACK_PACKAGE_VENDOR "vantrel developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME vantrel-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR ZIP)
include(CPack)
