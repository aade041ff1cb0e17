// The processor features that choose between the compiled forms of the
// codec, read in one place. A Codec reads them once, when it is made, and
// its one dispatch (lzp_codec.cpp) reads its copy.
#pragma once

namespace vemo::coding::x86 {

struct CpuFeatures {
    bool avx2 = false;    // AVX2, with the system saving the 256-bit registers
    bool bmi2 = false;    // BMI1 and BMI2
    bool lzcnt = false;   // LZCNT
    bool popcnt = false;  // POPCNT

    // Whether the functions compiled with VEMO_TARGET_AVX2 (avx2.h), which
    // may use all four, can run here.
    bool avx2Forms() const { return avx2 && bmi2 && lzcnt && popcnt; }
};

// The features of the processor this runs on. Asks the processor each
// time: call it once and keep the answer.
CpuFeatures detectCpuFeatures();

}  // namespace vemo::coding::x86
