# Desktop integration of plisset: the launcher entry and its icon, in the places the
# freedesktop menus and icon themes look.
install(FILES "${CMAKE_SOURCE_DIR}/resources/desktop/plisset.desktop" DESTINATION share/applications)
install(FILES "${CMAKE_SOURCE_DIR}/resources/desktop/plisset.svg"
        DESTINATION share/icons/hicolor/scalable/apps)
