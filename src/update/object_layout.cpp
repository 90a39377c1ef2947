/*
 * Builds the path of an object from its SHA-256 and its kind, letting only a checked, lower-case
 * digest into the path. object_path adds just the leading directory to the result of
 * object_path_in_downloads, so both follow one layout.
 */
#include "update/object_layout.h"

#include "update/manifest.h"

namespace ostrel {

std::string_view object_suffix(ObjectKind kind) {
    switch (kind) {
        case ObjectKind::Raw:
            return "";
        case ObjectKind::Compressed:
            return ".zst";
        case ObjectKind::Frames:
            return ".frames";
        case ObjectKind::Chunks:
            return ".chunks";
        case ObjectKind::Pack:
            return ".pack";
        case ObjectKind::CompressedPack:
            return ".pack.zst";
        case ObjectKind::PackIndex:
            return ".index";
        case ObjectKind::Patch:
            return ".patch";
    }
    // Reached only by a value outside the enumeration. Without a default label, the compiler can
    // warn about a new kind that has no case.
    return "";
}

bool objects_published(const Manifest& manifest) {
    // An absent key compares unequal, so it counts as not published.
    return manifest.objects == kObjectsValue;
}

bool is_object_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::optional<std::string> object_path_in_downloads(std::string_view sha256_hex, ObjectKind kind) {
    const std::string digest = to_lower_ascii(sha256_hex);
    // Lower-casing comes first because this check refuses upper-case digits.
    if (!is_object_digest(digest)) return std::nullopt;
    std::string path = "objects/";
    path += digest.substr(0, 2);
    path += '/';
    path += digest;
    path += object_suffix(kind);
    return path;
}

std::optional<std::string> object_path(std::string_view sha256_hex, ObjectKind kind) {
    std::optional<std::string> inside = object_path_in_downloads(sha256_hex, kind);
    if (!inside) return std::nullopt;
    return "downloads/" + *inside;
}

}  // namespace ostrel
