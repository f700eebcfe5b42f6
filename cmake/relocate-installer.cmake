# cmake -DSOURCE=scripts/install-host -DTARGET=FILE -P relocate-installer.cmake
# Writes the installed copy of the host installer, named halvora-install-host: its default prefix
# "/usr/local" becomes the directory above the one the copy lies in, so that PREFIX/bin/halvora-install-host defaults to
# PREFIX/bin/halvora-relay. The path is taken as the program was called, links unresolved: a
# Homebrew link in /opt/homebrew/bin names /opt/homebrew/bin/halvora-relay, which outlives an
# upgrade.
file(READ "${SOURCE}" text)
set(default "\"/usr/local\"")
string(FIND "${text}" "${default}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${SOURCE} no longer holds its default prefix ${default}; "
                      "cmake/relocate-installer.cmake has nothing to replace")
endif()
string(REPLACE "${default}" "os.path.dirname(os.path.dirname(os.path.abspath(__file__)))" text "${text}")
# The texts that name the default or the program follow it (those absent are left alone).
string(REPLACE "(default /usr/local)" "(default: the directory above this program's)" text "${text}")
string(REPLACE "PREFIX /usr/local unless" "PREFIX the directory above this program's unless" text "${text}")
string(REPLACE "scripts/install-host" "halvora-install-host" text "${text}")
file(WRITE "${TARGET}" "${text}")
file(CHMOD "${TARGET}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
