#pragma once

// Where a release's objects lie below a base URL. Every object is named by the SHA-256 of its own
// bytes, so a URL never serves other bytes and any cache may keep it for ever; only the manifest
// and its signature move. docs/object-layout.md describes the layout.

#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

// What an object is, for the suffix its name carries (for people and content types only: the
// digest alone decides which bytes a name holds).
enum class ObjectKind {
    Raw,             // a file as installed: an asset, a client build, the launcher's own build
    Compressed,      // a file's compressed form                              .zst
    Frames,          // the frame table of a compressed form                  .frames
    Chunks,          // a chunk index                                         .chunks
    Pack,            // a pack of small files                                 .pack
    CompressedPack,  // its compressed copy                                   .pack.zst
    PackIndex,       // a pack index, of either version                       .index
    Patch,           // a binary patch between two releases of a file         .patch
};

std::string_view object_suffix(ObjectKind kind);

// The value the manifest's optional top-level key `objects` takes when the release's objects are
// published; a launcher that knows it fetches every file by object_path.
inline constexpr std::string_view kObjectsKey = "objects";
inline constexpr std::string_view kObjectsValue = "objects";

struct Manifest;

// Whether the manifest's `objects` key says its objects are published.
bool objects_published(const Manifest& manifest);

// Whether `text` is 64 lower-case hex digits.
bool is_object_digest(std::string_view text);

// The object's path relative to a base URL, "downloads/objects/ab/ab12….zst"; join it with
// join_url(base, path). nullopt when `sha256_hex` is not a digest (upper case is taken and
// written lower).
std::optional<std::string> object_path(std::string_view sha256_hex, ObjectKind kind);

// The same path relative to downloads/ ("objects/ab/ab12….zst"), as the publisher lays it out.
std::optional<std::string> object_path_in_downloads(std::string_view sha256_hex, ObjectKind kind);

}  // namespace ostrel
