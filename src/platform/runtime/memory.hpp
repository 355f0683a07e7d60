// Handing freed memory back to the system.
#pragma once

#include <cstdint>

namespace tidewell::platform {

// Returns the memory the process has freed but its allocator still holds: jemalloc's
// arenas are purged when jemalloc is the process allocator, glibc's are trimmed otherwise.
// Costs a walk over the allocator's free memory: call it rarely, after a crowd has gone.
void ReturnFreedMemory();

// The memory the process may use, in bytes: the least of its cgroup's memory limit, its
// address-space limit and the machine's physical memory.
std::uint64_t UsableMemory();

}  // namespace tidewell::platform
