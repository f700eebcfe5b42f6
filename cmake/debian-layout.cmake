# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on its staging tree, before a package is made from it.
# For the .deb only: executables without the sections nobody reads (as Debian's own tools strip
# them), man pages and documents compressed with gzip -9n (the example extension stays as it is,
# to be loaded from there), the licence as /usr/share/doc/halvora-relay/copyright,
# a Debian changelog beside the project's own, and the lintian overrides, each explained.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
find_program(GZIP gzip REQUIRED)
find_program(STRIP strip REQUIRED)
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
if(NOT IS_DIRECTORY "${root}/bin")
  message(FATAL_ERROR "debian-layout: no staged tree at ${root}")
endif()

foreach(program halvora-relay halvora-relay-doctor halvora-hub-check)
  execute_process(COMMAND ${STRIP} --remove-section=.comment --remove-section=.note
                          "${root}/bin/${program}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()

file(GLOB pages "${root}/${CPACK_HALVORA_MANDIR}/man1/*.1")
foreach(page ${pages})
  execute_process(COMMAND ${GZIP} -9nf "${page}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()

set(doc "${root}/${CPACK_HALVORA_DOCDIR}")
file(RENAME "${doc}/LICENSE" "${doc}/copyright")
file(WRITE "${doc}/changelog.Debian"
"${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}) unstable; urgency=medium

  * Package made by CPack from release ${CPACK_PACKAGE_VERSION}; see changelog.gz.

 -- ${CPACK_PACKAGE_CONTACT}  ${CPACK_HALVORA_CHANGELOG_DATE}
")
file(RENAME "${doc}/CHANGELOG.md" "${doc}/changelog")
foreach(name changelog.Debian changelog README.md protocol.md)
  execute_process(COMMAND ${GZIP} -9nf "${doc}/${name}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()

# A vendor's package carries the system-wide manifests for the extensions it names
# (cmake/packaging.cmake), staged by the staged installer as a vendor would stage them; the
# installer itself checks each id.
if(CPACK_HALVORA_ALLOWED_EXTENSIONS)
  find_program(PYTHON3 python3 REQUIRED)
  set(ids)
  foreach(extension IN LISTS CPACK_HALVORA_ALLOWED_EXTENSIONS)
    # (Each MATCHES sets CMAKE_MATCH_1 anew, so they are tried one at a time.)
    if(extension MATCHES "^chrome-extension://([a-p]+)/$")
      list(APPEND ids --chrome-extension-id "${CMAKE_MATCH_1}")
    elseif(extension MATCHES "^[a-p]+$")
      list(APPEND ids --chrome-extension-id "${extension}")
    else()
      list(APPEND ids --firefox-extension-id "${extension}")
    endif()
  endforeach()
  execute_process(COMMAND ${PYTHON3} "${root}/bin/halvora-install-host" --system --platform linux
                          --root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}"
                          --prefix "${CPACK_PACKAGING_INSTALL_PREFIX}" --all-browsers ${ids}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB_RECURSE in_etc RELATIVE "${CPACK_TEMPORARY_INSTALL_DIRECTORY}"
       "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/etc/*")
  list(SORT in_etc)
  set(conffiles "")
  foreach(file IN LISTS in_etc)
    string(APPEND conffiles "/${file}\n")
  endforeach()
  file(WRITE "${CPACK_HALVORA_CONFFILES}" "${conffiles}")
endif()

# (file(INSTALL) would put DESTDIR, CPack's staging root, in front a second time.)
file(READ "${CPACK_HALVORA_SOURCE_DIR}/packaging/debian/lintian-overrides" overrides)
if(IS_DIRECTORY "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/etc/opt")
  string(APPEND overrides "
# Google Chrome and Microsoft Edge are installed below /opt by their makers, and read the host
# manifests for every user only from /etc/opt/chrome and /etc/opt/edge: a vendor's package that
# lets them start the relay puts its manifests there.
halvora-relay: dir-or-file-in-etc-opt [etc/opt/*]
")
endif()
file(WRITE "${root}/share/lintian/overrides/${CPACK_PACKAGE_NAME}" "${overrides}")
