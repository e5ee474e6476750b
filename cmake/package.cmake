# How the programs are installed and packaged: each program under its installed name, with
# a manual page made from its own --help and bash completion for its options, and the
# Debian package's documents. Included before the sources so that src/apps can call the
# functions; CPack's settings are at the end of the top-level CMakeLists.txt.

find_program(HELP2MAN help2man)
find_program(GZIP gzip REQUIRED)
if(NOT HELP2MAN)
  message(WARNING "help2man not found (scripts/install-deps installs it): no manual pages")
endif()

# The one-line descriptions of the manual pages' NAME sections, by name in the build tree.
set(FOLVANE_SUMMARY_plisset "finish typeset PDF files: watermark, overlay, colours, imposition and diff")
set(FOLVANE_SUMMARY_plisset-cli "finish typeset PDF files without a window")
set(FOLVANE_SUMMARY_glimmet "show a splash window described by a UI file")
set(FOLVANE_SUMMARY_pdfsig "impose PDF pages onto sheets in folded signatures")
set(FOLVANE_SUMMARY_pdfblender "stack the pages of a PDF onto one blank page")
set(FOLVANE_SUMMARY_pdfdiff "show the visual differences between two PDF files")
set(FOLVANE_SUMMARY_fixcol "convert the colours of a PDF file for one output")
set(FOLVANE_SUMMARY_pdfpreflight "report the colour spaces, images and fonts of a PDF file")
set(FOLVANE_SUMMARY_tarnel "convert and check USFM, USX and USJ Scripture texts")
set(FOLVANE_SUMMARY_tarnel-changes "apply a changes file to USFM texts")
set(FOLVANE_SUMMARY_tarnel-refs "parse, format and list Scripture references")
set(FOLVANE_SUMMARY_tarnel-versify "renumber the verses of a text from one versification to another")
set(FOLVANE_SUMMARY_tarnel-usfmparse "parse USFM with the grammar-driven validating parser")
set(FOLVANE_SUMMARY_tarnel-usxtousfm "convert USX to USFM through the grammar")

# Installs a built program as `name` in `dir`. install(PROGRAMS) copies the file as it is,
# so the stripping that `cmake --install --strip` and the package ask for is done here.
function(folvane_install_program target dir name)
  install(PROGRAMS "$<TARGET_FILE:${target}>" DESTINATION ${dir} RENAME ${name})
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded --remove-section=.comment --remove-section=.note
                          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dir}/${name}\")
endif()")
endfunction()

# Bash completion of a program's options: one script, installed under each program's
# name, that reads the options from the program's --help as it completes.
function(folvane_completion name)
  install(FILES "${CMAKE_SOURCE_DIR}/resources/package/completion.bash"
          DESTINATION share/bash-completion/completions RENAME ${name})
endfunction()

# The manual page of an installed program, made at build time from its --help, so that the
# two never disagree. The program runs through a link of its installed name, so the page
# names what the user types.
function(folvane_manpage target app name)
  if(NOT HELP2MAN)
    return()
  endif()
  set(dir "${CMAKE_BINARY_DIR}/man")
  set(page "${dir}/${name}.1")
  set(summary "${FOLVANE_SUMMARY_${app}}")
  if(NOT summary)
    set(summary "a program of Folvane")
  endif()
  add_custom_command(OUTPUT "${page}.gz"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}/bin"
    COMMAND ${CMAKE_COMMAND} -E create_symlink "$<TARGET_FILE:${target}>" "${dir}/bin/${name}"
    COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8 ASAN_OPTIONS=detect_leaks=0 NO_AT_BRIDGE=1
            "${HELP2MAN}" --no-info --section=1 --source=Folvane "--version-string=${PROJECT_VERSION}"
            "--name=${summary}" "--output=${page}" "${dir}/bin/${name}"
    COMMAND "${GZIP}" -9nf "${page}"
    DEPENDS ${target}
    COMMENT "Manual page of ${name}"
    VERBATIM)
  add_custom_target(man-${name} ALL DEPENDS "${page}.gz")
  install(FILES "${page}.gz" DESTINATION share/man/man1)
endfunction()

# The package's documents: the copyright file and the changelog, compressed as Debian has it.
set(changelog "${CMAKE_BINARY_DIR}/doc/changelog.Debian.gz")
add_custom_command(OUTPUT "${changelog}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/doc"
  COMMAND sh -c "\"$0\" -9nc \"$1\" > \"$2\"" "${GZIP}" "${CMAKE_SOURCE_DIR}/resources/package/changelog" "${changelog}"
  DEPENDS "${CMAKE_SOURCE_DIR}/resources/package/changelog"
  VERBATIM)
add_custom_target(changelog ALL DEPENDS "${changelog}")
install(FILES "${CMAKE_SOURCE_DIR}/resources/package/copyright" "${changelog}" DESTINATION share/doc/folvane)
install(FILES "${CMAKE_SOURCE_DIR}/resources/package/lintian-overrides" DESTINATION share/lintian/overrides
        RENAME folvane)
