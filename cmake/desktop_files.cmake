# The program's icon and menu entry. data/vestrel.png is rendered from data/vestrel.svg
# (gdk-pixbuf-thumbnailer -s 256 vestrel.svg vestrel.png).
install(FILES ${PROJECT_SOURCE_DIR}/data/vestrel.desktop DESTINATION share/applications)
install(FILES ${PROJECT_SOURCE_DIR}/data/vestrel.svg
        DESTINATION share/icons/hicolor/scalable/apps)
install(FILES ${PROJECT_SOURCE_DIR}/data/vestrel.png
        DESTINATION share/icons/hicolor/256x256/apps)
# A program run from the build folder finds its icon in data/ beside it.
foreach(icon vestrel.svg vestrel.png)
  configure_file(${PROJECT_SOURCE_DIR}/data/${icon} ${PROJECT_BINARY_DIR}/data/${icon} COPYONLY)
endforeach()
