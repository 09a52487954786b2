# What `cmake --install` puts beside the program for the desktop: the entry that names the program
# and its link schemes, and the program's icon in the hicolor theme.
include(GNUInstallDirs)

# The Exec value quotes the installed path the way desktop entries read it: '"', '`', '$' and '\'
# escaped inside double quotes, '%' doubled; the key-file format then doubles each backslash.
set(QUVO_DESKTOP_TRYEXEC "${CMAKE_INSTALL_FULL_BINDIR}/quvo-ai")
string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" quvo_exec "${QUVO_DESKTOP_TRYEXEC}")
string(REPLACE "%" "%%" quvo_exec "${quvo_exec}")
string(REPLACE "\\" "\\\\" quvo_exec "\"${quvo_exec}\"")
# GLib looks for the program before it turns "%%" back into "%": such a path goes through env.
if(QUVO_DESKTOP_TRYEXEC MATCHES "%")
  set(quvo_exec "env ${quvo_exec}")
endif()
set(QUVO_DESKTOP_EXEC "${quvo_exec}")
string(REPLACE "\\" "\\\\" QUVO_DESKTOP_TRYEXEC "${QUVO_DESKTOP_TRYEXEC}")
configure_file(desktop/quvo-ai.desktop.in "${CMAKE_BINARY_DIR}/desktop/quvo-ai.desktop" @ONLY)

install(FILES "${CMAKE_BINARY_DIR}/desktop/quvo-ai.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
foreach(size 32 64 128 256)
  install(FILES "icons/${size}x${size}.png" DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps"
          RENAME quvo-ai.png)
endforeach()
