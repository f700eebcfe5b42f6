# What `cmake --install` puts where, besides the two executables (src/ installs those into bin):
#   bin/halvora-dev-hub          tools/dev-hub, the development hub
#   bin/halvora-install-host     scripts/install-host, the host manifest installer
#   share/man/man1/*.1           one page per installed program
#   share/doc/halvora-relay/     LICENSE (with the third-party notices), CHANGELOG.md, README.md
include(GNUInstallDirs)

install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/dev-hub
  DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME halvora-dev-hub)

# In the source tree the installer's manifests name PREFIX/bin/halvora-relay with PREFIX
# /usr/local. The installed copy takes PREFIX from where it lies itself (PREFIX/bin), so that it
# names the relay beside it wherever the tree is installed, unpacked or linked to (a .deb in
# /usr, a tarball anywhere, a Homebrew prefix). The copy is made at build time.
set(HALVORA_INSTALLED_INSTALLER ${PROJECT_BINARY_DIR}/installed/halvora-install-host)
add_custom_command(OUTPUT ${HALVORA_INSTALLED_INSTALLER}
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR}/scripts/install-host
          -DTARGET=${HALVORA_INSTALLED_INSTALLER} -P ${PROJECT_SOURCE_DIR}/cmake/relocate-installer.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/scripts/install-host ${PROJECT_SOURCE_DIR}/cmake/relocate-installer.cmake
  COMMENT "Making the installed copy of scripts/install-host")
add_custom_target(halvora_installed_installer ALL DEPENDS ${HALVORA_INSTALLED_INSTALLER})
install(PROGRAMS ${HALVORA_INSTALLED_INSTALLER} DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES
  ${PROJECT_SOURCE_DIR}/man/halvora-relay.1
  ${PROJECT_SOURCE_DIR}/man/halvora-relay-doctor.1
  ${PROJECT_SOURCE_DIR}/man/halvora-dev-hub.1
  ${PROJECT_SOURCE_DIR}/man/halvora-install-host.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES
  ${PROJECT_SOURCE_DIR}/LICENSE
  ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
