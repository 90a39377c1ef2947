#include "settings/packaging.h"

// Alone in its file, so that the package's build can replace it with a copy compiled otherwise.
#ifndef OSTREL_PACKAGED
#define OSTREL_PACKAGED 0
#endif

namespace ostrel {

bool is_packaged_build() {
    return OSTREL_PACKAGED != 0;
}

}  // namespace ostrel
