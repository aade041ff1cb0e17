// The library's memory on POSIX systems (Linux, the BSDs, macOS).
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "system/system_memory.h"

namespace vemo::system {

void* allocateLarge(std::size_t size) noexcept {
    void* memory = nullptr;
    if (posix_memalign(&memory, kHugePageSize, size) != 0) {
        return nullptr;
    }
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Advice only: where it is refused, nothing changes but speed. It
    // covers the whole 4 KiB pages of the memory.
    (void)madvise(memory, size / 4096 * 4096, MADV_HUGEPAGE);
#endif
    return memory;
}

void* allocateSequential(std::size_t size) noexcept {
    void* memory = nullptr;
    return posix_memalign(&memory, 4096, size) == 0 ? memory : nullptr;
}

void freeLarge(void* memory) noexcept { std::free(memory); }

}  // namespace vemo::system
