# What `cmake --install` puts beside the program for the desktop: the entry that names the program
# and its link schemes, and the program's icon in the hicolor theme.
include(GNUInstallDirs)

install(CODE "
  set(QUVO_DESKTOP_TEMPLATE \"${CMAKE_SOURCE_DIR}/desktop/quvo-ai.desktop.in\")
  set(QUVO_DESKTOP_OUT \"${CMAKE_BINARY_DIR}/desktop/quvo-ai.desktop\")
  set(QUVO_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(QUVO_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
")
install(SCRIPT cmake/desktop_entry.cmake)
foreach(size 32 64 128 256)
  install(FILES "icons/${size}x${size}.png" DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps"
          RENAME quvo-ai.png)
endforeach()

# The tray image, compiled into the program: the tray draws its status dot into a copy of it.
file(READ "${CMAKE_SOURCE_DIR}/icons/tray.png" quvo_tray_hex HEX)
string(REGEX REPLACE "(..)" "0x\\1," QUVO_TRAY_PNG_BYTES "${quvo_tray_hex}")
configure_file(cmake/tray_image.cpp.in "${CMAKE_BINARY_DIR}/generated/tray/tray_image.cpp" @ONLY)
target_sources(quvo_generated_config PRIVATE "${CMAKE_BINARY_DIR}/generated/tray/tray_image.cpp")
