// The library's large allocations: aligned to a huge page, usable to the
// last byte, and on Linux advised for transparent huge pages, which the
// predictor's random reads rely on for their speed.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "system/system_memory.h"
#include "vemo/vemo.h"

namespace vemo {
namespace {

bool hugePageAligned(const void* memory) {
    return reinterpret_cast<std::uintptr_t>(memory) % system::kHugePageSize == 0;
}

TEST(SystemMemory, IsAlignedToAHugePageAndUsableToItsEnd) {
    const std::size_t sizes[] = {
        1, 4095, 4096, system::kHugePageSize - 1, system::kHugePageSize + 1, vemo_context_size()};
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        auto* memory = static_cast<unsigned char*>(system::allocateLarge(size));
        ASSERT_NE(memory, nullptr);
        EXPECT_TRUE(hugePageAligned(memory));
        std::memset(memory, 0xA5, size);
        EXPECT_EQ(memory[size - 1], 0xA5);
        system::freeLarge(memory);
    }
    system::freeLarge(nullptr);
}

TEST(SystemMemory, ContextsComeFromIt) {
    vemo_context* context = vemo_create_context();
    ASSERT_NE(context, nullptr);
    EXPECT_TRUE(hugePageAligned(context));
    vemo_destroy_context(context);
}

#if defined(__linux__)
// Whether the mapping holding `address` carries the kernel's flag for
// MADV_HUGEPAGE ("hg" among its VmFlags); false when it cannot be read.
bool advisedForHugePages(const void* address) {
    std::ifstream maps("/proc/self/smaps");
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::string line;
    bool inside = false;
    while (std::getline(maps, line)) {
        unsigned long long start = 0;
        unsigned long long end = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx ", &start, &end) == 2) {
            inside = start <= at && at < end;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line.find(" hg") != std::string::npos;
        }
    }
    return false;
}

TEST(SystemMemory, IsAdvisedForHugePagesOnLinux) {
#if defined(VEMO_TESTS_EMULATED)
    GTEST_SKIP() << "under an emulator the mappings seen are the emulator's own";
#endif
    std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string modes;
    if (!std::getline(setting, modes) || modes.find("madvise") == std::string::npos) {
        GTEST_SKIP() << "this kernel takes no advice for transparent huge pages";
    }
    vemo_context* context = vemo_create_context();
    ASSERT_NE(context, nullptr);
    // The context's first byte and one in its last whole page.
    const auto* bytes = reinterpret_cast<const unsigned char*>(context);
    EXPECT_TRUE(advisedForHugePages(bytes));
    EXPECT_TRUE(advisedForHugePages(bytes + (vemo_context_size() / 4096 - 1) * 4096));
    vemo_destroy_context(context);
}
#endif

}  // namespace
}  // namespace vemo
