// What the relay gives up once it has its hub connection and its stream threads, before it
// reads a byte from the browser: it can then only go on with the descriptors and threads it
// has. If a parser were ever tricked into running code of an attacker's, that code could open
// no file, make no socket or descriptor, start no process or thread and gain no privilege.
#pragma once

#include <string_view>

namespace halvora {

// The signal dispositions of the whole run, set first thing at start, while they can still be
// set (confined, the process can change none):
//   SIGPIPE, SIGXFSZ  ignored: a write to a peer that has gone, or past the size limit of a file
//                     the output goes to, fails with an error (EPIPE, EFBIG) that ends the run
//                     as any output error does, instead of ending the process;
//   SIGABRT           the default, whatever the parent left: an abort then ends the process by
//                     SIGABRT. The C library's abort cannot reset an ignored SIGABRT once
//                     confined, and would end it by a crash instead.
void set_signal_dispositions();

// Confines the whole process, every thread of it, for the rest of its life:
//   everywhere  no new descriptors and no new processes (resource limits);
//   Linux       no new privileges, and a seccomp filter that lets through only the system
//               calls a connected relay makes; any other call fails with EPERM (clone3 with
//               ENOSYS, so that the C library falls back to clone, which fails), never a signal;
//   macOS       the system's pure-computation sandbox profile.
// A part the system does not offer (an older kernel, a build with the sandbox off) is left out
// and the relay goes on: the confinement is a second line behind the checks of every message.
// Reads no environment and writes nothing.
void enter_sandbox();

// How this build confines the relay, in a few words ("seccomp-bpf, rlimits"), or "off".
std::string_view sandbox_implementation();

}  // namespace halvora
