// The relay takes no arguments and prints nothing, so it cannot be asked which version it is.
// Instead its file carries one mark, HALVORA_VERSION_MARK_PREFIX followed by the version and a
// NUL, which the doctor finds by reading the file named in a browser's manifest, without starting
// it.
#pragma once

#define HALVORA_VERSION_MARK_PREFIX "halvora-relay-version-mark:"
