#include "coding/cpu_features.h"

#include "coding/machine.h"

#if defined(VEMO_SIMD_X86)
#include <cpuid.h>
#endif

namespace vemo::coding {
namespace {

#if defined(VEMO_SIMD_X86)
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
#endif

}  // namespace

CpuFeatures detectCpuFeatures() {
    CpuFeatures features;
#if defined(VEMO_SIMD_X86)
    const CpuidRegisters basic = cpuid(1);
    // AVX needs the processor's support and the system's saving of the
    // wide registers (OSXSAVE, then XCR0), before AVX2 may be used at all.
    const bool avx = bit(basic.ecx, 27) && bit(basic.ecx, 28) && (savedRegisterState() & 6u) == 6u;
    const CpuidRegisters extended = cpuid(7);
    features.avx2 = avx && bit(extended.ebx, 5);
    features.bmi2 = bit(extended.ebx, 3) && bit(extended.ebx, 8);
    features.lzcnt = bit(cpuid(0x80000001u).ecx, 5);
#endif
    return features;
}

}  // namespace vemo::coding
