// Compiled in every build, and empty where the build has no x86 forms
// (other processors, a portable build).
#include "coding/machine.h"

#if defined(VEMO_SIMD_X86)
#include "coding/x86/cpu_features.h"

#include <cpuid.h>

namespace vemo::coding::x86 {
namespace {

struct CpuidRegisters {
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
};

// CPUID leaf `leaf`, subleaf 0; all zero where the leaf does not exist.
CpuidRegisters cpuid(unsigned leaf) {
    CpuidRegisters r;
    if (static_cast<unsigned>(__get_cpuid_max(leaf & 0x80000000u, nullptr)) < leaf) {
        return r;
    }
    __cpuid_count(leaf, 0, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}

// The register state the system saves on a switch (XCR0); bits 1 and 2 are
// the SSE and AVX registers.
unsigned long long savedRegisterState() {
    unsigned eax = 0;
    unsigned edx = 0;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<unsigned long long>(edx) << 32) | eax;
}

bool bit(unsigned word, int n) { return ((word >> n) & 1u) != 0; }

}  // namespace

CpuFeatures detectCpuFeatures() {
    CpuFeatures features;
    const CpuidRegisters basic = cpuid(1);
    // AVX needs the processor's support and the system's saving of the
    // wide registers (OSXSAVE, then XCR0), before AVX2 may be used at all.
    const bool avx = bit(basic.ecx, 27) && bit(basic.ecx, 28) && (savedRegisterState() & 6u) == 6u;
    const CpuidRegisters extended = cpuid(7);
    features.avx2 = avx && bit(extended.ebx, 5);
    features.bmi2 = bit(extended.ebx, 3) && bit(extended.ebx, 8);
    features.lzcnt = bit(cpuid(0x80000001u).ecx, 5);
    features.popcnt = bit(basic.ecx, 23);
    return features;
}

}  // namespace vemo::coding::x86

#endif
