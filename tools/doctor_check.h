// The doctor's --check-request and --check-reply: reads the messages, prints what the checker
// finds, and gives the exit status. Kept beside the doctor's entry, which only dispatches here.
#pragma once

#include <string>

#include "doctor/checker.h"

// Every message passes; one fails; the input cannot be read or holds no message.
inline constexpr int CHECK_ALL_PASS = 0;
inline constexpr int CHECK_SOME_FAIL = 1;
inline constexpr int CHECK_UNREADABLE = 2;

// Checks the messages of `file` ("-": standard input), as lines or as frames, and prints one
// line (or with `json` one object) per message on standard output.
int run_check(halvora::CheckDirection direction, const std::string& file, bool frames, bool json);
