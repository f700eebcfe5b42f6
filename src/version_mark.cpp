// The version mark in the relay's file (version_mark.h). Nothing refers to it: it is kept by the
// compiler (used) and, on ELF, by a linker that drops unreferenced sections (retain). It is
// constant data the loader maps with the rest and never touches, so it costs the start-up nothing.
#include "version_mark.h"

#if defined(__ELF__) && defined(__has_attribute)
#if __has_attribute(retain)
#define HALVORA_KEEP __attribute__((used, retain))
#endif
#endif
// CMake names the version; a compile of the sources by hand, without it, marks none.
#ifndef HALVORA_VERSION
#define HALVORA_VERSION "unknown"
#endif

#ifndef HALVORA_KEEP
#define HALVORA_KEEP __attribute__((used))
#endif

HALVORA_KEEP static const char version_mark[] = HALVORA_VERSION_MARK_PREFIX HALVORA_VERSION;
