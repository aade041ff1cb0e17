// The one codec context of a fuzz process. It is 21 MiB: creating it per
// input would cost more than most runs of the codec.
#pragma once

#include "fuzz_check.h"
#include "vemo/vemo.hpp"

namespace vemo::fuzz {

inline Context& sharedContext() {
    static Context* const context = createContext();
    FUZZ_CHECK(context != nullptr);
    return *context;
}

}  // namespace vemo::fuzz
