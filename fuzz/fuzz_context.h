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

}  // namespace vemo::fuzz
