// What the library needs of the operating system, in one place: today the
// memory of its contexts. One implementation per system lives beside this
// header (system_memory_posix.cpp, system_memory_windows.cpp) and the build picks one.
// The library never uses the programs' platform layer (src/app), which
// prints, opens files and handles signals: nothing here does.
#pragma once

#include <cstddef>

namespace vemo::system {

// The alignment of allocateLarge's memory: a huge page of x86-64 and ARM64.
inline constexpr std::size_t kHugePageSize = std::size_t{2} << 20;

// `size` bytes aligned to kHugePageSize, or nullptr when there is not that
// much memory. Meant for tables read at random, such as the predictor's
// 4 MiB table and the 16 MiB block: on Linux the memory is also offered to
// the kernel for transparent huge pages, since with 4 KiB pages nearly
// every such read would also miss the TLB. The advice changes only speed,
// never what the memory holds. Freed with freeLarge.
void* allocateLarge(std::size_t size) noexcept;

// `size` bytes aligned to a 4 KiB page, without the huge page advice: for
// buffers written and read in order, such as a worker's blocks, whose
// first touch is the cost that matters. A busy system often has no free
// huge page and compacts memory to make one, which can make the first
// write of a fresh buffer several times slower than with small pages.
// Freed with freeLarge.
void* allocateSequential(std::size_t size) noexcept;

// Frees what allocateLarge or allocateSequential returned; nothing for
// nullptr.
void freeLarge(void* memory) noexcept;

}  // namespace vemo::system
