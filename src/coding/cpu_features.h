// The processor features that choose between the compiled forms of the
// codec, read in one place. A Codec reads them once, when it is made, and
// every dispatch reads its copy.
#pragma once

namespace vemo::coding {

struct CpuFeatures {
    bool avx2 = false;   // AVX2, with the system saving the 256-bit registers
    bool bmi2 = false;   // BMI1 and BMI2
    bool lzcnt = false;  // LZCNT

    // Whether the functions compiled with VEMO_TARGET_AVX2 (machine.h),
    // which may use all three, can run here.
    bool avx2Forms() const { return avx2 && bmi2 && lzcnt; }
};

// The features of the processor this runs on; all false where the build
// has no form that uses them (other processors, a portable build). Asks the
// processor each time: call it once and keep the answer.
CpuFeatures detectCpuFeatures();

}  // namespace vemo::coding
