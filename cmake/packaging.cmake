# CPack: a .deb (Linux) and a .tar.gz of the installed tree. scripts/package builds both in a
# build directory of its own, configured with CMAKE_INSTALL_PREFIX=/usr.
set(CPACK_PACKAGE_NAME halvora-relay)
set(CPACK_PACKAGE_VENDOR "The halvora-relay authors")
set(CPACK_PACKAGE_CONTACT "The halvora-relay authors <maintainers@halvora.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "native-messaging host between a browser extension and the Halvora hub")
# Debian shows the description as it is: lines of at most 80 characters.
set(CPACK_PACKAGE_DESCRIPTION
  "halvora-relay is the program a web browser starts for the Halvora
extension. It finds the desktop hub's socket, checks that it belongs to
the user, connects, and relays a small JSON protocol both ways, parsing,
validating and rebuilding every message. The package also holds
halvora-relay-doctor, which says why the relay would not connect,
halvora-hub-check, which talks to a hub as the relay does and says what
the extension would receive, the development hub halvora-dev-hub, and
halvora-install-host, which writes the browsers' host manifests.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
string(TOLOWER "${CMAKE_SYSTEM_NAME}" HALVORA_SYSTEM)
set(CPACK_PACKAGE_FILE_NAME
  "${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${HALVORA_SYSTEM}-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_GENERATOR TGZ)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  list(APPEND CPACK_GENERATOR DEB)
endif()

# `make package_source` (scripts/package uses `git archive` of the commit instead): the tree
# without build directories, installed npm packages or Git's own files.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}")
# (CPack writes these into CPackSourceConfig.cmake as they are, and reads them back from there:
# the backslash of a regular expression is doubled once more for that second reading.)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git" "/build[^/]*/" "/node_modules/" "/__pycache__/")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # halvora-relay_0.1.0-1_amd64.deb
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies come from the shared libraries the binaries really link (dpkg-shlibdeps);
# python3 runs the development hub and the host installer.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS python3)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A Debian package carries its man pages compressed, its copyright and changelog in
# /usr/share/doc/halvora-relay/ under Debian's names; the script does that in CPack's staging tree.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian-layout.cmake)
set(HALVORA_DEBIAN_CHANGELOG_DATE "Fri, 18 Dec 2026 12:00:00 +0000" CACHE INTERNAL "")
set(CPACK_HALVORA_CHANGELOG_DATE "${HALVORA_DEBIAN_CHANGELOG_DATE}")
set(CPACK_HALVORA_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_HALVORA_DOCDIR "${CMAKE_INSTALL_DOCDIR}")
set(CPACK_HALVORA_MANDIR "${CMAKE_INSTALL_MANDIR}")

# A vendor's package: HALVORA_ALLOWED_EXTENSIONS names the extensions that may start the relay
# (Chromium-family origins chrome-extension://ID/ or bare ids, Firefox add-on ids). The .deb then
# carries the system-wide host manifests for them, written into the staged tree by the staged
# halvora-install-host; those in /etc are conffiles, so dpkg removes every one of them when the
# package is purged.
set(HALVORA_ALLOWED_EXTENSIONS "" CACHE STRING
  "Extensions whose system-wide host manifests the .deb carries (a list; empty: none)")
# (CMake's expressions have no {n}: a Chromium ID is checked for its letters and its length, a
# GUID by the shape left when each hexadecimal digit is written as h.)
foreach(extension IN LISTS HALVORA_ALLOWED_EXTENSIONS)
  string(REGEX REPLACE "^chrome-extension://(.*)/$" "\\1" chromium_id "${extension}")
  string(LENGTH "${chromium_id}" length)
  string(REGEX REPLACE "[0-9A-Fa-f]" "h" shape "${extension}")
  if(NOT (chromium_id MATCHES "^[a-p]+$" AND length EQUAL 32)
     AND NOT extension MATCHES "^[A-Za-z0-9._-]*@[A-Za-z0-9._-]+$"
     AND NOT shape STREQUAL "{hhhhhhhh-hhhh-hhhh-hhhh-hhhhhhhhhhhh}")
    message(FATAL_ERROR "HALVORA_ALLOWED_EXTENSIONS: \"${extension}\" is neither a Chromium "
      "extension (chrome-extension://ID/ or ID, 32 letters a to p) nor a Firefox add-on id "
      "(name@domain or {GUID})")
  endif()
endforeach()
set(CPACK_HALVORA_ALLOWED_EXTENSIONS "${HALVORA_ALLOWED_EXTENSIONS}")
if(HALVORA_ALLOWED_EXTENSIONS)
  # A vendor's package is not the plain one of the same release: its Debian revision says so
  # and names the list it was made for (halvora-relay_0.1.0-1+allow.1a2b3c4d_amd64.deb), so
  # that neither is mistaken for, or overwrites, the other.
  string(SHA256 allowed_digest "${HALVORA_ALLOWED_EXTENSIONS}")
  string(SUBSTRING "${allowed_digest}" 0 8 allowed_digest)
  set(CPACK_DEBIAN_PACKAGE_RELEASE "1+allow.${allowed_digest}")
  # Written by cmake/debian-layout.cmake once the manifests are staged.
  set(CPACK_HALVORA_CONFFILES "${PROJECT_BINARY_DIR}/debian-control/conffiles")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CPACK_HALVORA_CONFFILES}")
endif()

include(CPack)
