# The Debian package: the two programs, the desktop entry with its link schemes and the icons
# (cmake/desktop.cmake), installed under /usr. `cpack -G DEB` in a build folder makes it;
# scripts/package builds a release folder and does that.
include(GNUInstallDirs)
install(TARGETS quvo-ai RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(TARGETS quvo-bridge-extension LIBRARY DESTINATION "lib/${QUVO_BRIDGE_EXTENSION_FOLDER}")
install(TARGETS quvo-ai-install-update RUNTIME DESTINATION "libexec/quvo-ai")
# pkexec asks for the helper's own polkit action, with its own message, by the helper's path.
configure_file(packaging/dev.morlu.desktop.install-update.policy.in
               "${CMAKE_BINARY_DIR}/packaging/dev.morlu.desktop.install-update.policy" @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/packaging/dev.morlu.desktop.install-update.policy"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/polkit-1/actions")
if(TARGET quvo-node)
  install(TARGETS quvo-node RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
endif()

# What Debian asks of every package: the copyright, a changelog and a manual page for each program,
# compressed the way dpkg tools do it (gzip -9n, so the bytes do not depend on the build time).
set(QUVO_PACKAGE_DOCS "${CMAKE_BINARY_DIR}/package-docs")
configure_file(packaging/changelog.in "${QUVO_PACKAGE_DOCS}/changelog" @ONLY)
set(quvo_compressed_docs)
foreach(doc IN ITEMS "${QUVO_PACKAGE_DOCS}/changelog" "${CMAKE_SOURCE_DIR}/packaging/quvo-ai.1"
                     "${CMAKE_SOURCE_DIR}/packaging/quvo-node.1")
  get_filename_component(name "${doc}" NAME)
  add_custom_command(OUTPUT "${QUVO_PACKAGE_DOCS}/${name}.gz"
    COMMAND gzip -9nc "${doc}" > "${QUVO_PACKAGE_DOCS}/${name}.gz"
    DEPENDS "${doc}" VERBATIM)
  list(APPEND quvo_compressed_docs "${QUVO_PACKAGE_DOCS}/${name}.gz")
endforeach()
add_custom_target(package-docs ALL DEPENDS ${quvo_compressed_docs})
install(FILES packaging/copyright "${QUVO_PACKAGE_DOCS}/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/quvo-ai")
install(FILES "${QUVO_PACKAGE_DOCS}/quvo-ai.1.gz" "${QUVO_PACKAGE_DOCS}/quvo-node.1.gz"
        DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quvo-ai)
set(CPACK_PACKAGE_VENDOR "Quvo AI")
set(CPACK_PACKAGE_CONTACT "Quvo AI <support@morlu.ai>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Quvo AI assistant for the desktop")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Shows the Quvo AI web client in native windows, runs the local companion
program quvo-node, guards what it may do on this computer, keeps the
client's secrets and updates itself from a signed feed.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://morlu.ai")
set(CPACK_STRIP_FILES ON)
# Linked libraries come from dpkg-shlibdeps; the ones opened at run time are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libx11-6, libxi6")
# The tray, the updater's installation step, native confirmation and the Secret Service.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libayatana-appindicator3-1, pkexec, polkitd, gnome-keyring")
include(CPack)
