// Only the built-in key lives here. A test build of the launcher compiles this file again with
// another key and links its own copy before the library's, so this must stay the file's only
// definition.

#include "build_config.h"
#include "update/signature.h"

namespace ostrel {

std::optional<PublicKey> built_in_release_key() {
    const std::string_view text = build::kReleaseKey;
    if (text.empty()) return std::nullopt;
    // The configure step refuses a malformed key, so this never fails; should it ever, a key
    // that matches no signature keeps the launcher closed rather than open.
    return parse_public_key(text).value_or(PublicKey{});
}

}  // namespace ostrel
