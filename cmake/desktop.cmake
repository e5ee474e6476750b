# Desktop integration of plisset: the launcher entry, its icon and its AppStream data, in
# the places the freedesktop menus, icon themes and software centres look.
install(FILES "${CMAKE_SOURCE_DIR}/resources/desktop/plisset.desktop" DESTINATION share/applications)
install(FILES "${CMAKE_SOURCE_DIR}/resources/desktop/plisset.svg"
        DESTINATION share/icons/hicolor/scalable/apps)
install(FILES "${CMAKE_SOURCE_DIR}/resources/desktop/plisset.metainfo.xml" DESTINATION share/metainfo)
