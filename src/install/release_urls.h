#pragma once

// Where a run fetches each thing a manifest names. Every URL a run builds comes from here, one
// function per kind, all below one base: the update server today, any source that serves the same
// layout otherwise. With the manifest's `objects` key, everything comes from its content-addressed
// name (update/object_layout.h), which a cache may keep for ever; without it, from the names
// every launcher has always used.

#include <optional>
#include <string>
#include <string_view>

#include "update/manifest.h"

namespace ostrel {

// One file's URLs: its bytes, and the forms and indexes its record names (each only when the
// record names it in a form that can be fetched).
struct FileUrls {
    std::string file;
    // The file's own name (`downloads/{file}`, `downloads/assets/{file}`) when `file` is its
    // object: the one other place its bytes are, for a copy at `file` that proves broken.
    std::optional<std::string> plain;
    std::optional<std::string> zst;
    std::optional<std::string> frames;
    std::optional<std::string> chunks;
};

class ReleaseUrls {
  public:
    ReleaseUrls(std::string base, bool objects) : base_(std::move(base)), objects_(objects) {}

    const std::string& base() const { return base_; }
    bool objects() const { return objects_; }

    // A client build, the launcher's own build: downloads/{file}.
    FileUrls build(const Channel& record) const;
    // An asset: downloads/assets/{file}.
    FileUrls asset(const Channel& record) const;
    // A pack index the manifest names at `path` (below downloads/) with `sha256`.
    std::string pack_index(std::string_view path, std::string_view sha256) const;
    // A pack of an index the manifest names at `index_path`: its object when its digest is known
    // (version 2 of the index names every pack's), else its name beside the index.
    std::string pack(std::string_view index_path, std::string_view name, std::string_view sha256,
                     bool compressed) const;

  private:
    FileUrls file(std::string_view plain_path, const Channel& record) const;

    std::string base_;
    bool objects_ = false;
};

}  // namespace ostrel
