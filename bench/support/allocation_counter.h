// Counts every heap allocation of a benchmark program, so that a benchmark can report how many
// its loop makes per iteration.
#pragma once

namespace halvora::bench {

// Allocations made so far by the whole program.
long allocations();

}  // namespace halvora::bench
