/*
 * Checks a release's packs by streaming them, so that a raw pack is hashed without being held
 * whole in memory. check_packs runs check_pack_index twice, first for the raw index and then for
 * the compressed one, sharing one Source and one read_packs map. An index must pass its digest,
 * its parsing and the comparison with the manifest before a pack it names is read. Faults are
 * appended to problems as text, and whether that list has grown also decides how a pack's own
 * digest is treated afterwards.
 */
#include <algorithm>
#include <map>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>

#include "compress/zstd_frames.h"
#include "hash/sha256.h"
#include "install/pack_index.h"
#include "settings/settings.h"
#include "update/object_layout.h"
#include "verify.h"
#include "verify_detail.h"

namespace ostrel::publish::verify_detail {

namespace {

// A compressed pack: its length and digest, and each member's frame decompressed alone to
// exactly its file's bytes.
void check_compressed_pack(
    Source& from, const std::string& path, const Pack& pack,
    const std::function<bool(const PackMember&, const std::string&)>& matches,
    std::vector<std::string>& problems) {
    // `at` is the pack offset of the current chunk's first byte, `member` the first one not yet
    // finished, and `frame` that member's bytes so far. The cursor only moves forward, so members
    // must be in order of zst_offset.
    std::uint64_t at = 0;
    std::size_t member = 0;
    std::string frame;
    Sha256 digest;
    const std::size_t problems_before = problems.size();
    const std::optional<std::string> error = from.read(path, [&](std::span<const std::byte> bytes) {
        digest.update(bytes);
        const std::uint64_t end = at + bytes.size();
        while (member < pack.members.size()) {
            const PackMember& current = pack.members[member];
            const std::uint64_t stop = current.zst_offset + current.zst_size;
            if (current.zst_offset >= end) break;
            // The part of this chunk that belongs to the frame. With a frame at offset 600 of size
            // 700 and chunks of 1000 bytes, the first chunk gives bytes 600 to 1000 and the second
            // gives 1000 to 1300, which completes it.
            const std::uint64_t from_byte = std::max(at, current.zst_offset);
            const std::uint64_t to_byte = std::min(end, stop);
            frame.append(reinterpret_cast<const char*>(bytes.data()) + (from_byte - at),
                         static_cast<std::size_t>(to_byte - from_byte));
            // The frame goes on in the next chunk: `frame` and `member` stay as they are until
            // then.
            if (to_byte < stop) break;
            const std::optional<std::vector<std::byte>> raw = compress::decompress_exact(
                std::as_bytes(std::span(frame.data(), frame.size())), current.size);
            if (!raw) {
                problems.push_back(path + ": the frame of assets/" + printable(current.file) +
                                   " does not decompress to its " + std::to_string(current.size) +
                                   " bytes");
            } else if (!matches(current, to_hex(sha256_of(*raw)))) {
                problems.push_back(path + ": the frame of assets/" + printable(current.file) +
                                   " does not match its SHA-256");
            }
            // Emptied on failure too, so that one bad frame does not spoil the check of the next.
            frame.clear();
            ++member;
        }
        at = end;
        // False once the pack runs past its stated size. Source::read does not count such a stop
        // as an error, so the excess is reported by the length comparison below.
        return at <= pack.zst_size;
    });
    if (error) {
        problems.push_back(path + ": " + *error);
    } else if (at != pack.zst_size) {
        problems.push_back(path + ": " + std::to_string(at) + " bytes, the index says " +
                           std::to_string(pack.zst_size));
    } else if (problems.size() == problems_before && digest.finish_hex() != pack.zst_sha256) {
        // Compared only when no frame has failed, since a damaged frame would change this digest
        // as well and the same fault would be told twice.
        problems.push_back(path + ": does not match the SHA-256 its index gives");
    }
}

// The release's packs, checked as a launcher meets them: the index against the manifest's digest
// and its assets, each pack's length, and every member's span against its file's SHA-256. For the
// compressed packs' index also each pack's and compressed pack's digest, and every member's frame
// decompressed alone.
void check_pack_index(Source& from, const Manifest& manifest,
                      const std::optional<std::string>& index_name,
                      const std::optional<std::string>& index_sha256, bool compressed,
                      std::map<std::string, std::string>& read_packs,
                      std::vector<std::string>& problems) {
    // Naming neither is allowed and leaves nothing to check; naming just one is a fault.
    if (!index_name && !index_sha256) return;
    if (!index_name || !index_sha256) {
        problems.emplace_back(
            std::string("manifest.json: names a ") +
            (compressed ? "compressed packs' index" : "pack index") +
            " without its SHA-256 or the other way round; launchers fetch every file on its own");
        return;
    }
    const std::string& name = *index_name;
    if (!is_valid_asset_path(name)) {
        problems.push_back(printable(name) + ": the launcher refuses this pack index path");
        return;
    }
    Source::Whole whole = from.read_whole(name, kMaxPackIndexBytes);
    if (whole.too_big) {
        problems.push_back(printable(name) + ": larger than any pack index may be");
        return;
    }
    if (whole.error) {
        problems.push_back(printable(name) + ": " + *whole.error);
        return;
    }
    const std::string hex =
        to_hex(sha256_of(std::as_bytes(std::span(whole.bytes.data(), whole.bytes.size()))));
    // The digest is compared before the index is parsed. to_hex output is compared with the
    // manifest's value in lower case, so capitals in the manifest are no mismatch.
    if (hex != to_lower_ascii(*index_sha256)) {
        problems.push_back(digest_problem(printable(name), hex, *index_sha256));
        return;
    }
    std::string problem;
    const std::optional<PackIndex> index = read_pack_index(whole.bytes, problem);
    // An index that parses but is of the other kind is refused here too; `problem` is used only
    // when parsing itself failed.
    if (!index || index->compressed != compressed) {
        problems.push_back(
            printable(name) + ": not a pack index the launcher can read (" +
            (index ? std::string(compressed ? "version 1 under zst_packs" : "version 2 under packs")
                   : problem) +
            ")");
        return;
    }
    if (std::optional<std::string> lie = pack_index_problem(*index, manifest.assets)) {
        problems.push_back(printable(name) + ": " + printable(*lie));
        return;
    }
    // Keys and pointers refer into manifest.assets, which must stay unchanged while this map is in
    // use.
    std::unordered_map<std::string_view, const Channel*> assets;
    for (const Channel& asset : manifest.assets) assets.emplace(asset.file, &asset);
    const auto matches = [&](const PackMember& member, const std::string& got) {
        // at() throws for a file that is not in the map, so this lookup relies on the index having
        // been held against manifest.assets above.
        return got == to_lower_ascii(assets.at(member.file)->sha256);
    };
    for (const Pack& pack : index->packs) {
        const std::string path = beside(name, pack.name);
        if (compressed) {
            check_compressed_pack(from, beside(name, pack.zst_name), pack, matches, problems);
        }
        // Both indexes name the same raw packs: each is read once, and its faults told once.
        if (const auto read = read_packs.find(path); read != read_packs.end()) {
            // An empty value marks a pack whose faults were already reported. Otherwise the stored
            // digest from the earlier read stands in for reading the pack again.
            if (compressed && !read->second.empty() && read->second != pack.sha256) {
                problems.push_back(path + ": does not match the SHA-256 its index gives");
            }
            continue;
        }
        std::uint64_t at = 0;
        std::size_t member = 0;
        // Null between members; set while a member's span is being hashed, which may last over
        // several chunks.
        std::unique_ptr<Sha256> digest;
        Sha256 whole_pack;
        const std::size_t problems_before = problems.size();
        const auto close_member = [&] {
            const PackMember& done = pack.members[member++];
            const std::string got = digest->finish_hex();
            digest.reset();
            if (!matches(done, got)) {
                problems.push_back(path + ": the span of assets/" + printable(done.file) +
                                   " does not match its SHA-256");
            }
        };
        const std::optional<std::string> error =
            from.read(path, [&](std::span<const std::byte> bytes) {
                whole_pack.update(bytes);
                const std::uint64_t end = at + bytes.size();
                while (member < pack.members.size()) {
                    const PackMember& current = pack.members[member];
                    const std::uint64_t stop = current.offset + current.size;
                    if (current.offset >= end) break;
                    const std::uint64_t from_byte = std::max(at, current.offset);
                    const std::uint64_t to_byte = std::min(end, stop);
                    // Made even when the span is empty, because close_member uses the digest
                    // without testing it.
                    if (!digest) digest = std::make_unique<Sha256>();
                    // Offsets in the pack become offsets in the chunk by taking off `at`. For a
                    // chunk covering 1000 to 1400 and a member at 1200 of size 300, this hashes
                    // 200 bytes from position 200, and the last 100 come with the next chunk.
                    digest->update(bytes.subspan(static_cast<std::size_t>(from_byte - at),
                                                 static_cast<std::size_t>(to_byte - from_byte)));
                    if (to_byte < stop) break;
                    close_member();
                }
                at = end;
                return at <= pack.size;
            });
        if (error) {
            problems.push_back(path + ": " + *error);
        } else if (at != pack.size) {
            problems.push_back(path + ": " + std::to_string(at) + " bytes, the index says " +
                               std::to_string(pack.size));
        }
        if (problems.size() != problems_before) {
            // The empty string records that this pack was read and found faulty, so a second index
            // naming it adds nothing.
            read_packs.emplace(path, "");
        } else {
            const std::string hex = whole_pack.finish_hex();
            read_packs.emplace(path, hex);
            if (compressed && hex != pack.sha256) {
                problems.push_back(path + ": does not match the SHA-256 its index gives");
            }
        }
    }
}

}  // namespace

// The second call reuses digests left in read_packs by the first. If the first index was absent or
// refused, the map is empty and the second call reads the raw packs itself.
void check_packs(const std::string& source, const Deadline& deadline, const Manifest& manifest,
                 std::vector<std::string>& problems) {
    Source from(source, deadline);
    std::map<std::string, std::string> read_packs;  // raw pack -> its SHA-256
    check_pack_index(from, manifest, manifest.packs, manifest.packs_sha256, false, read_packs,
                     problems);
    check_pack_index(from, manifest, manifest.zst_packs, manifest.zst_packs_sha256, true,
                     read_packs, problems);
}

}  // namespace ostrel::publish::verify_detail
