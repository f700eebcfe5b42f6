# What `cmake --install` puts where, besides the executables (src/ installs those into bin):
#   bin/halvora-dev-hub          tools/dev-hub, the development hub
#   bin/halvora-install-host     scripts/install-host, the host manifest installer
#   share/man/man1/*.1           one page per installed program
#   share/doc/halvora-relay/     LICENSE (with the third-party notices), CHANGELOG.md, README.md,
#                                protocol.md (docs/protocol.md, the protocol reference) and
#                                examples/extension/, the minimal extension to try the relay with
include(GNUInstallDirs)
# Every directory the install makes is readable by everyone, whatever the umask of whoever runs
# it (files get their modes from install() itself); CPack's staging tree takes the same, so the
# packages do not depend on the builder's umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/dev-hub
  DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME halvora-dev-hub)

# Installed as PREFIX/bin/halvora-install-host, the installer names the relay beside it
# (PREFIX/bin/halvora-relay) wherever the tree is installed, unpacked or linked to (a .deb in
# /usr, a tarball anywhere, a Homebrew prefix); from the source tree it names /usr/local's.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/install-host
  DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME halvora-install-host)

install(FILES
  ${PROJECT_SOURCE_DIR}/man/halvora-relay.1
  ${PROJECT_SOURCE_DIR}/man/halvora-relay-doctor.1
  ${PROJECT_SOURCE_DIR}/man/halvora-hub-check.1
  ${PROJECT_SOURCE_DIR}/man/halvora-dev-hub.1
  ${PROJECT_SOURCE_DIR}/man/halvora-install-host.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES
  ${PROJECT_SOURCE_DIR}/LICENSE
  ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  ${PROJECT_SOURCE_DIR}/README.md
  ${PROJECT_SOURCE_DIR}/docs/protocol.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The example extension works as it is installed, in Chromium-family browsers and Firefox: load
# it (its README says how), install the host for its fixed IDs with halvora-install-host, start
# halvora-dev-hub, and it says hello through the relay.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/extension
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
