#pragma once

// The release directory's objects: every file any kept release names, once, under the name of its
// own SHA-256 (update/object_layout.h), served as downloads/objects/ by every tree. They are hard
// links to the store, so they cost no space of their own, and a name once published is never
// written again: a cache may keep every object for ever.

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "history.h"

namespace ostrel::publish {

// The object's path below downloads/, "objects/ab/ab12….zst"; empty when the digest is not one.
std::string object_name(const PublishedFile& file);

// Links each file (already in the store) under its object name, unless that name is already
// there, and flushes the new names to disk: they must be there before a manifest naming them goes
// live. Throws filesystem_error.
void publish_objects(const Layout& layout, const std::vector<PublishedFile>& files);

// Makes `downloads/objects` of the tree at `tree` the release directory's objects.
void link_objects_into(const Layout& layout, const std::filesystem::path& tree);

// Removes every object whose digest is not in `kept`; with `dry_run` only counts them. The number
// of objects and their bytes (bytes the store frees as well, since they share their data).
struct ObjectsPruned {
    std::size_t count = 0;
    std::uint64_t bytes = 0;
};
ObjectsPruned prune_objects(const Layout& layout, const std::set<std::string>& kept, bool dry_run);

}  // namespace ostrel::publish

namespace ostrel::publish {

// Fetches every object the manifest `body` names from `source` (a base URL or a published
// directory) by its object name, until `deadline`: each must hash to the digest it is named by,
// which is the one the manifest gives. One line per problem into `problems`; the number of objects
// read right into `checked`.
void check_objects(const std::string& source, std::string_view body,
                   std::chrono::steady_clock::time_point deadline, std::size_t& checked,
                   std::vector<std::string>& problems);

}  // namespace ostrel::publish

namespace ostrel::publish {

class ReleaseFiles;

// What publishing `new_release` over `old_release` adds below downloads/objects/: "objects: N new
// of M, B bytes to upload", or empty when the new release publishes no objects.
std::string new_objects_line(ReleaseFiles& old_release, ReleaseFiles& new_release);

}  // namespace ostrel::publish
