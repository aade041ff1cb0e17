// The one codec context of a fuzz process. It is 21 MiB: creating it per
// input would cost more than most runs of the codec.
#pragma once

#include "fuzz_check.h"
#include "vemo/vemo.h"

namespace vemo::fuzz {

inline vemo_context* sharedContext() {
    static vemo_context* const context = vemo_create_context();
    FUZZ_CHECK(context != nullptr);
    return context;
}

// A second context given two threads: its plain streams are parsed on a
// worker and coded on the calling thread, with the bytes of the first.
inline vemo_context* threadedContext() {
    static vemo_context* const context = [] {
        vemo_context* made = vemo_create_context();
        FUZZ_CHECK(made != nullptr && vemo_set_threads(made, 2) == 0);
        return made;
    }();
    return context;
}

}  // namespace vemo::fuzz
