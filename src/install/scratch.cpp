/*
 * Turns a destination into its three scratch paths by path arithmetic and one hash, never touching
 * the disk, so a later run with the same paths finds the same names.
 */
#include "install/scratch.h"

#include <span>

#include "hash/sha256.h"

namespace fs = std::filesystem;

namespace ostrel {

fs::path scratch_dir(const fs::path& install_root) {
    return install_root / ".ostrel" / "tmp";
}

std::string scratch_key(const fs::path& install_root, const fs::path& dest) {
    const fs::path normal = dest.lexically_normal();
    fs::path relative = normal.lexically_relative(install_root.lexically_normal());
    // The empty test must come first, since an empty path has no first element to read; `/a/x`
    // under root `/a/b` gives `../x`, so `/a/x` is hashed.
    if (relative.empty() || *relative.begin() == "..") relative = normal;
    const std::string& text = relative.native();
    return to_hex(sha256_of(std::as_bytes(std::span(text.data(), text.size()))));
}

ScratchNames scratch_names(const fs::path& install_root, const fs::path& dest) {
    const fs::path dir = scratch_dir(install_root);
    const std::string key = scratch_key(install_root, dest);
    return {dir / (key + ".download"), dir / (key + ".resume"), dir / (key + ".old")};
}

}  // namespace ostrel
