/*
 * Writes and parses the text form of a pack index, and checks a parsed index against the release's
 * assets. Reading has two stages: read_pack_index judges the form of the lines alone, while
 * pack_index_problem judges whether names, sizes and offsets agree with the manifest and with each
 * other. A caller needs both before it uses the offsets for requests. The writer and the reader
 * share one field order, so a change to either has to be made in both.
 */
#include "install/pack_index.h"

#include <charconv>
#include <unordered_map>

namespace ostrel {

namespace {

// Accepts one spelling per number: "0" and "12" pass, while "", "012", "+12" and "12x" do not. A
// value too large for 64 bits is refused by from_chars rather than wrapped.
std::optional<std::uint64_t> parse_number(std::string_view digits) {
    if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// Splits off the text up to the first space; nullopt when there is none.
std::optional<std::string_view> word(std::string_view& line) {
    // Exactly one space is consumed, so a doubled space makes the next field empty, which the
    // number, digest and name checks refuse. The last field of a line has no space after it and is
    // not fetched with this; callers take what is left in `line`.
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view first = line.substr(0, space);
    line.remove_prefix(space + 1);
    return first;
}

// Exactly 64 lower-case hexadecimal digits.
bool is_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

// Spaces are refused too, which keeps a name to a single field in the version 2 pack line, where
// more fields follow it.
bool is_valid_pack_name(std::string_view name) {
    if (name.empty() || name.front() == '.' || name.size() > 255) return false;
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!plain) return false;
    }
    return true;
}

std::string beside(const std::string& index_url, std::string_view name) {
    // The slash itself is kept: "a/b/index" and "p1" give "a/b/p1". Without a slash the result is
    // the name alone.
    const std::size_t slash = index_url.rfind('/');
    return index_url.substr(0, slash == std::string::npos ? 0 : slash + 1) + std::string(name);
}

// Names and digests are written as they stand, unchecked, and packs and members keep their order.
// In version 1 a pack of 300 bytes named "base" gives "pack 300 base", and its first file of 120
// bytes gives "0 120 some file.txt". The file name comes last so that it may contain spaces.
std::string write_pack_index(const PackIndex& index) {
    std::string text(index.compressed ? kCompressedPackIndexHeader : kPackIndexHeader);
    text += '\n';
    for (const Pack& pack : index.packs) {
        text += "pack " + std::to_string(pack.size) + " ";
        // Version 2 puts the raw digest before the name and the three fields of the compressed
        // copy after it, the order in which read_pack_index takes them.
        if (index.compressed) text += pack.sha256 + " ";
        text += pack.name;
        if (index.compressed) {
            text +=
                " " + std::to_string(pack.zst_size) + " " + pack.zst_sha256 + " " + pack.zst_name;
        }
        text += "\n";
        for (const PackMember& member : pack.members) {
            text += std::to_string(member.offset) + " " + std::to_string(member.size) + " ";
            if (index.compressed) {
                text +=
                    std::to_string(member.zst_offset) + " " + std::to_string(member.zst_size) + " ";
            }
            text += member.file + "\n";
        }
    }
    return text;
}

std::optional<PackIndex> read_pack_index(std::string_view text, std::string& problem) {
    PackIndex index;
    std::size_t line_number = 0;
    const auto refuse = [&](std::string why) {
        problem = "line " + std::to_string(line_number) + ": " + std::move(why);
        return std::nullopt;
    };
    if (text.size() > kMaxPackIndexBytes) {
        problem = "larger than " + std::to_string(kMaxPackIndexBytes) + " bytes";
        return std::nullopt;
    }
    // The loop depends on this: with a final line break, every search for '\n' succeeds and `end +
    // 1` never goes past the text.
    if (text.empty() || text.back() != '\n') {
        problem = "does not end with a line break";
        return std::nullopt;
    }
    while (!text.empty()) {
        ++line_number;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (line_number == 1) {
            // The header settles the version before any other line is read, and with it how many
            // fields each later line must have.
            if (line == kCompressedPackIndexHeader) {
                index.compressed = true;
            } else if (line != kPackIndexHeader) {
                return refuse("not a pack index of a known version");
            }
            continue;
        }
        const std::optional<std::string_view> first = word(line);
        if (!first) return refuse("too few fields");
        // A file line starts with its offset, a number, so the word "pack" cannot be mistaken for
        // one; a file named "pack" is no trouble, as names come last.
        if (*first == "pack") {
            const std::optional<std::string_view> size = word(line);
            const std::optional<std::uint64_t> bytes = size ? parse_number(*size) : std::nullopt;
            if (!bytes) return refuse("a pack without a size");
            Pack pack{{}, *bytes, {}};
            if (index.compressed) {
                // The fields are all taken first and checked afterwards. Once word() finds no
                // space it leaves the line alone, so each later call fails as well and a short
                // line ends in one of the refusals below.
                const std::optional<std::string_view> sha256 = word(line);
                const std::optional<std::string_view> name = word(line);
                const std::optional<std::string_view> zst_size_text = word(line);
                const std::optional<std::uint64_t> zst_size =
                    zst_size_text ? parse_number(*zst_size_text) : std::nullopt;
                const std::optional<std::string_view> zst_sha256 = word(line);
                if (!sha256 || !is_digest(*sha256) || !zst_sha256 || !is_digest(*zst_sha256)) {
                    return refuse("a pack without its digests");
                }
                if (!zst_size) return refuse("a compressed pack without a size");
                // What remains of the line is the compressed copy's name; an extra field would
                // leave a space in it and be refused.
                if (!name || !is_valid_pack_name(*name) || !is_valid_pack_name(line)) {
                    return refuse("a pack name that is not plain");
                }
                pack.name = std::string(*name);
                pack.sha256 = std::string(*sha256);
                pack.zst_name = std::string(line);
                pack.zst_size = *zst_size;
                pack.zst_sha256 = std::string(*zst_sha256);
            } else {
                if (!is_valid_pack_name(line)) return refuse("a pack name that is not plain");
                pack.name = std::string(line);
            }
            index.packs.push_back(std::move(pack));
            continue;
        }
        // File lines belong to the pack line most recently read, so there must be one.
        if (index.packs.empty()) return refuse("a file before the first pack");
        const std::optional<std::uint64_t> offset = parse_number(*first);
        const std::optional<std::string_view> size_text = word(line);
        const std::optional<std::uint64_t> size =
            size_text ? parse_number(*size_text) : std::nullopt;
        if (!offset || !size) return refuse("a file without its offset and size");
        PackMember member{{}, *offset, *size};
        if (index.compressed) {
            const std::optional<std::string_view> zst_offset_text = word(line);
            const std::optional<std::uint64_t> zst_offset =
                zst_offset_text ? parse_number(*zst_offset_text) : std::nullopt;
            const std::optional<std::string_view> zst_size_text = word(line);
            const std::optional<std::uint64_t> zst_size =
                zst_size_text ? parse_number(*zst_size_text) : std::nullopt;
            if (!zst_offset || !zst_size) return refuse("a file without its frame");
            member.zst_offset = *zst_offset;
            member.zst_size = *zst_size;
        }
        // The name is the whole rest of the line, spaces included. Whether it is an asset of the
        // release is left to pack_index_problem.
        if (line.empty()) return refuse("a file without a name");
        member.file = std::string(line);
        index.packs.back().members.push_back(std::move(member));
    }
    if (line_number == 0) {
        problem = "empty";
        return std::nullopt;
    }
    return index;
}

// Takes the members in the order listed and stops at the first problem. The maps hold views into
// `assets` and `index`, which both outlive them.
std::optional<std::string> pack_index_problem(const PackIndex& index,
                                              const std::vector<Channel>& assets) {
    std::unordered_map<std::string_view, std::uint64_t> sizes;
    sizes.reserve(assets.size());
    for (const Channel& asset : assets) sizes.emplace(asset.file, asset.size);
    // Shared by all packs, unlike the two positions below, which start again at 0 for each pack: a
    // file may not lie in two packs either.
    std::unordered_map<std::string_view, bool> placed;
    placed.reserve(sizes.size());
    for (const Pack& pack : index.packs) {
        std::uint64_t next_free = 0;
        std::uint64_t next_frame = 0;
        for (const PackMember& member : pack.members) {
            const auto found = sizes.find(member.file);
            if (found == sizes.end()) return "'" + member.file + "' is no asset of the release";
            // An empty member is refused even if its asset is empty: PackFetch describes spans by
            // their last byte, which an empty one does not have.
            if (found->second != member.size || member.size == 0) {
                return "'" + member.file + "' has another size than the manifest gives";
            }
            // Gaps between members are allowed. After a member at 0 of size 120 the next may start
            // at 120 or later, but not at 119.
            if (member.offset < next_free) return "'" + member.file + "' overlaps the file before";
            // Compared by subtraction, because offset + size could overflow with numbers read from
            // the index. In a pack of 100 bytes, offset 90 leaves 10, so a member of 20 is
            // refused. Passing this also means the sum for next_free cannot overflow.
            if (member.offset > pack.size || pack.size - member.offset < member.size) {
                return "'" + member.file + "' lies past the end of " + pack.name;
            }
            // Frames follow the same rules as the raw spans, measured against the compressed
            // copy's size, so their order must match that of the files.
            if (index.compressed) {
                if (member.zst_size == 0) return "'" + member.file + "' has an empty frame";
                if (member.zst_offset < next_frame) {
                    return "'" + member.file + "' has a frame that overlaps the one before";
                }
                if (member.zst_offset > pack.zst_size ||
                    pack.zst_size - member.zst_offset < member.zst_size) {
                    return "'" + member.file + "' has a frame past the end of " + pack.zst_name;
                }
                next_frame = member.zst_offset + member.zst_size;
            }
            if (!placed.emplace(member.file, true).second) {
                return "'" + member.file + "' lies in two places";
            }
            next_free = member.offset + member.size;
        }
    }
    return std::nullopt;
}

}  // namespace ostrel
