# Run by `cmake --install` and by cpack: writes the desktop entry for the program's installed path,
# which only the install step knows (a package installs under another prefix than the build was
# configured with). QUVO_DESKTOP_TEMPLATE, QUVO_DESKTOP_OUT, QUVO_BINDIR and QUVO_DATADIR come from
# the install code before it.
foreach(dir BINDIR DATADIR)
  if(IS_ABSOLUTE "${QUVO_${dir}}")
    set(full_${dir} "${QUVO_${dir}}")
  else()
    set(full_${dir} "${CMAKE_INSTALL_PREFIX}/${QUVO_${dir}}")
  endif()
endforeach()

# The Exec value quotes the installed path the way desktop entries read it: '"', '`', '$' and '\'
# escaped inside double quotes, '%' doubled; the key-file format then doubles each backslash.
set(QUVO_DESKTOP_TRYEXEC "${full_BINDIR}/quvo-ai")
string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" quvo_exec "${QUVO_DESKTOP_TRYEXEC}")
string(REPLACE "%" "%%" quvo_exec "${quvo_exec}")
string(REPLACE "\\" "\\\\" quvo_exec "\"${quvo_exec}\"")
# GLib looks for the program before it turns "%%" back into "%": such a path goes through env.
if(QUVO_DESKTOP_TRYEXEC MATCHES "%")
  set(quvo_exec "env ${quvo_exec}")
endif()
set(QUVO_DESKTOP_EXEC "${quvo_exec}")
string(REPLACE "\\" "\\\\" QUVO_DESKTOP_TRYEXEC "${QUVO_DESKTOP_TRYEXEC}")
configure_file("${QUVO_DESKTOP_TEMPLATE}" "${QUVO_DESKTOP_OUT}" @ONLY)
file(INSTALL "${QUVO_DESKTOP_OUT}" DESTINATION "${full_DATADIR}/applications")
