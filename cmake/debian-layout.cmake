# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on its staging tree, before a package is made from it.
# For the .deb only: executables without the sections nobody reads (as Debian's own tools strip
# them), man pages compressed with gzip -9n, the licence as /usr/share/doc/halvora-relay/copyright,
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

foreach(program halvora-relay halvora-relay-doctor)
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
foreach(name changelog.Debian changelog README.md)
  execute_process(COMMAND ${GZIP} -9nf "${doc}/${name}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()

# (file(INSTALL) would put DESTDIR, CPack's staging root, in front a second time.)
file(READ "${CPACK_HALVORA_SOURCE_DIR}/packaging/debian/lintian-overrides" overrides)
file(WRITE "${root}/share/lintian/overrides/${CPACK_PACKAGE_NAME}" "${overrides}")
