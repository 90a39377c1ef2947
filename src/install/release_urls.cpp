/*
 * Builds the addresses of a release's files, indexes and packs under one base. When objects_ is
 * set and object_path accepts the digest, the address comes from the digest; otherwise it comes
 * from the path under "downloads/". Each lookup falls back by itself, so one release can mix both
 * kinds.
 */
#include "install/release_urls.h"

#include "install/chunk_rebuild.h"
#include "install/pack_index.h"
#include "settings/settings.h"
#include "update/object_layout.h"

namespace ostrel {

FileUrls ReleaseUrls::file(std::string_view plain_path, const Channel& record) const {
    FileUrls urls;
    const std::string plain = join_url(base_, plain_path);
    // A form or index is named by its object when the record gives its digest, else beside the
    // file as the record names it (never leaving the file's directory).
    const auto named = [&](const std::optional<std::string>& relative,
                           const std::optional<std::string>& sha256,
                           ObjectKind kind) -> std::optional<std::string> {
        // A form the record does not name gets no address, even if a digest is given.
        if (!relative) return std::nullopt;
        if (objects_ && sha256) {
            if (std::optional<std::string> path = object_path(*sha256, kind)) {
                return join_url(base_, *path);
            }
        }
        return chunk_index_url(plain, *relative);
    };
    std::optional<std::string> object =
        objects_ ? object_path(record.sha256, ObjectKind::Raw) : std::nullopt;
    // With an object address the path address is kept as well, in `plain`; without one, `file`
    // already is the path address and `plain` is left alone.
    if (object) {
        urls.file = join_url(base_, *object);
        urls.plain = plain;
    } else {
        urls.file = plain;
    }
    urls.zst = named(record.zst, record.zst_sha256, ObjectKind::Compressed);
    urls.frames = named(record.zst_frames, record.zst_frames_sha256, ObjectKind::Frames);
    urls.chunks = named(record.chunks, record.chunks_sha256, ObjectKind::Chunks);
    return urls;
}

FileUrls ReleaseUrls::build(const Channel& record) const {
    return file("downloads/" + record.file, record);
}

FileUrls ReleaseUrls::asset(const Channel& record) const {
    return file("downloads/assets/" + record.file, record);
}

std::string ReleaseUrls::pack_index(std::string_view path, std::string_view sha256) const {
    if (objects_) {
        if (std::optional<std::string> object = object_path(sha256, ObjectKind::PackIndex)) {
            return join_url(base_, *object);
        }
    }
    return join_url(base_, "downloads/" + std::string(path));
}

std::string ReleaseUrls::pack(std::string_view index_path, std::string_view name,
                              std::string_view sha256, bool compressed) const {
    if (objects_) {
        // The digest and name passed in must be those of the copy that `compressed` selects.
        const ObjectKind kind = compressed ? ObjectKind::CompressedPack : ObjectKind::Pack;
        if (std::optional<std::string> object = object_path(sha256, kind)) {
            return join_url(base_, *object);
        }
    }
    // Resolved against the index's path, not its object address: index "x/idx" and name "p1" lead
    // to "downloads/x/p1".
    return beside(join_url(base_, "downloads/" + std::string(index_path)), name);
}

}  // namespace ostrel
