// The library's memory on Windows. Its C runtime has no aligned_alloc or
// posix_memalign; _aligned_malloc's memory needs _aligned_free. Large pages
// there need a privilege that a user rarely holds, so no advice is given.
#include <malloc.h>

#include "system/system_memory.h"

namespace vemo::system {

void* allocateLarge(std::size_t size) noexcept { return _aligned_malloc(size, kHugePageSize); }

void* allocateSequential(std::size_t size) noexcept { return _aligned_malloc(size, 4096); }

void freeLarge(void* memory) noexcept { _aligned_free(memory); }

}  // namespace vemo::system
