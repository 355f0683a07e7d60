// Handing freed memory back to the system.
#pragma once

namespace tidewell::platform {

// Returns the memory the process has freed but its allocator still holds: jemalloc's
// arenas are purged when jemalloc is the process allocator, glibc's are trimmed otherwise.
// Costs a walk over the allocator's free memory: call it rarely, after a crowd has gone.
void ReturnFreedMemory();

}  // namespace tidewell::platform
