# Compiles resources/po/<language>.po into resources/mo/<language>/LC_MESSAGES/folvane.mo,
# where the program finds its catalogues at run time (the mo folder is not tracked).
find_program(MSGFMT msgfmt REQUIRED)
file(GLOB po_files CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/resources/po/*.po")
set(mo_files)
foreach(po IN LISTS po_files)
  get_filename_component(lang ${po} NAME_WE)
  set(mo "${FOLVANE_RESOURCE_DIR}/mo/${lang}/LC_MESSAGES/folvane.mo")
  add_custom_command(OUTPUT ${mo}
    COMMAND ${CMAKE_COMMAND} -E make_directory "${FOLVANE_RESOURCE_DIR}/mo/${lang}/LC_MESSAGES"
    COMMAND ${MSGFMT} --check -o ${mo} ${po}
    DEPENDS ${po}
    COMMENT "Compiling ${lang} translations")
  list(APPEND mo_files ${mo})
endforeach()
add_custom_target(translations ALL DEPENDS ${mo_files})

# A relocatable install: programs in bin/, the resource directory in share/folvane.
install(DIRECTORY "${FOLVANE_RESOURCE_DIR}/" DESTINATION share/folvane PATTERN "po" EXCLUDE PATTERN "desktop" EXCLUDE
        PATTERN "package" EXCLUDE)
