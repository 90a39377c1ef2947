#include "verify.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chunk/chunk_index.h"
#include "compress/zstd_frames.h"
#include "hash/sha256.h"
#include "install/pack_index.h"
#include "net/http.h"
#include "objects.h"
#include "progress.h"
#include "settings/settings.h"
#include "update/manifest.h"
#include "update/object_layout.h"
#include "update/signature.h"

namespace fs = std::filesystem;

namespace ostrel::publish {

namespace {

// One file the manifest names: how the launcher reaches it below downloads/, and what it must be.
struct Expected {
    std::string name;  // "ostrel-client-2.3.0" for a build, "assets/{file}" for an asset
    std::string path;  // below {source}/downloads/
    std::string sha256;
    std::uint64_t size = 0;
    // The chunk index the record names, below {source}/downloads/ like the file, and its digest.
    std::optional<std::string> chunks_path{};
    std::optional<std::string> chunks_sha256{};
    // The compressed form and its frame table, when the record names them.
    std::optional<std::string> zst_path{};
    std::optional<std::uint64_t> zst_size{};
    std::optional<std::string> zst_sha256{};
    std::optional<std::string> frames_path{};
    std::optional<std::string> frames_sha256{};
};

// What the launcher would make of a record's chunk keys: the index's path below downloads/, or
// the problem that keeps it from being used (it then downloads the file whole, so the release
// still works, but not as published).
struct IndexName {
    std::optional<std::string> path;
    std::optional<std::string> problem;
};

IndexName index_name(const std::string& name, const std::string& file_path, const Channel& record) {
    if (!record.chunks && !record.chunks_sha256) return {};
    if (!record.chunks || !record.chunks_sha256) {
        return {std::nullopt, name + ": names a chunk index without both chunks and chunks_sha256"};
    }
    if (!is_valid_asset_path(*record.chunks)) {
        return {std::nullopt,
                name + ": the launcher refuses its chunk index name '" + *record.chunks + "'"};
    }
    const std::size_t slash = file_path.rfind('/');
    const std::string directory = slash == std::string::npos ? "" : file_path.substr(0, slash + 1);
    return {directory + *record.chunks, std::nullopt};
}

using Clock = std::chrono::steady_clock;

// When the whole run must end, and the --timeout that set it, for the message.
struct Deadline {
    Clock::time_point at;
    std::chrono::seconds limit;

    bool passed() const { return Clock::now() >= at; }
    std::string message() const {
        return "not read to the end within the --timeout of " + std::to_string(limit.count()) +
               " s";
    }
};

bool is_url(std::string_view source) {
    return source.starts_with("http://") || source.starts_with("https://");
}

std::string size_problem(const Expected& file, std::uint64_t got) {
    return file.name + ": " + std::to_string(got) + " bytes, the manifest says " +
           std::to_string(file.size);
}

std::string digest_problem(const std::string& name, const std::string& got,
                           const std::string& wanted) {
    return name + ": SHA-256 " + got + ", the manifest says " + to_lower_ascii(wanted);
}

// A file's bytes as they arrive: its length, its digest and, when it has an index, the digest of
// every chunk at the offset the index gives it, which is what a launcher rebuilding the file
// trusts each fetched range by.
class FileCheck {
  public:
    FileCheck(const Expected& file, const std::optional<chunk::ChunkIndex>& index)
        : file_(file), index_(index) {
        if (index_ && !index_->chunks.empty()) {
            chunk_digest_.emplace();
            chunk_end_ = index_->chunks[0].length;
        }
    }

    // False once more bytes came than the manifest promises: the rest need not be read.
    bool take(std::span<const std::byte> bytes) {
        if (bytes.size() > file_.size - got_) {
            too_long_ = true;
            return false;
        }
        digest_.update(bytes);
        while (chunk_digest_ && !bytes.empty()) {
            const std::size_t part =
                static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), chunk_end_ - got_));
            chunk_digest_->update(bytes.first(part));
            got_ += part;
            bytes = bytes.subspan(part);
            if (got_ == chunk_end_) finish_chunk();
        }
        got_ += bytes.size();
        return true;
    }

    std::vector<std::string> problems() {
        if (too_long_) {
            return {file_.name + ": more than the " + std::to_string(file_.size) +
                    " bytes the manifest says"};
        }
        if (got_ != file_.size) return {size_problem(file_, got_)};
        const std::string hex = digest_.finish_hex();
        if (hex != to_lower_ascii(file_.sha256))
            return {digest_problem(file_.name, hex, file_.sha256)};
        if (bad_chunk_) {
            const chunk::ChunkRecord& record = index_->chunks[*bad_chunk_];
            return {*file_.chunks_path + ": chunk " + std::to_string(*bad_chunk_ + 1) + " (" +
                    std::to_string(record.length) + " bytes at " + std::to_string(bad_offset_) +
                    ") does not match " + file_.name};
        }
        return {};
    }

  private:
    void finish_chunk() {
        const std::size_t at = chunk_;
        const chunk::ChunkRecord& record = index_->chunks[at];
        if (chunk_digest_->finish() != record.sha256 && !bad_chunk_) {
            bad_chunk_ = at;
            bad_offset_ = chunk_end_ - record.length;
        }
        if (++chunk_ == index_->chunks.size() || bad_chunk_) {
            chunk_digest_.reset();  // one named mismatch is enough; the rest is hashed whole only
            return;
        }
        chunk_digest_.emplace();
        chunk_end_ += index_->chunks[chunk_].length;
    }

    const Expected& file_;
    const std::optional<chunk::ChunkIndex>& index_;
    Sha256 digest_;
    std::uint64_t got_ = 0;
    bool too_long_ = false;
    std::optional<Sha256> chunk_digest_;
    std::size_t chunk_ = 0;
    std::uint64_t chunk_end_ = 0;
    std::optional<std::size_t> bad_chunk_;
    std::uint64_t bad_offset_ = 0;
};

// What stands where a published file should be, in a release manager's words.
std::string kind_of(const fs::file_status& status) {
    switch (status.type()) {
        case fs::file_type::directory:
            return "a directory";
        case fs::file_type::fifo:
            return "a named pipe";
        case fs::file_type::socket:
            return "a socket";
        case fs::file_type::block:
            return "a block device";
        case fs::file_type::character:
            return "a character device";
        default:
            return "neither a file nor a folder";
    }
}

// Where a release's bytes come from: a live server or a published directory.
class Source {
  public:
    Source(const std::string& source, const Deadline& deadline)
        : source_(source), deadline_(deadline) {
        if (is_url(source)) http_.emplace();
    }

    // Streams downloads/`path` into `take` (which may stop it); the error text, or nullopt.
    std::optional<std::string> read(const std::string& path,
                                    const std::function<bool(std::span<const std::byte>)>& take) {
        if (deadline_.passed()) return deadline_.message();
        if (http_) {
            net::Limits limits;
            // A little past the deadline: a body still arriving is stopped at the deadline by the
            // sink below, and curl's own time-out then only ends a transfer that has gone quiet,
            // after the deadline, so both are reported as the --timeout.
            limits.total =
                std::min(limits.total,
                         std::chrono::ceil<std::chrono::milliseconds>(deadline_.at - Clock::now()) +
                             std::chrono::milliseconds(250));
            limits.connect = std::min(limits.connect, limits.total);
            bool stopped = false;
            bool late = false;
            const net::GetResult result = http_->get(join_url(source_, "downloads/" + path), limits,
                                                     [&](std::span<const std::byte> bytes) {
                                                         if (deadline_.passed()) {
                                                             late = true;
                                                             return net::BodyControl::Stop;
                                                         }
                                                         if (take(bytes))
                                                             return net::BodyControl::Continue;
                                                         stopped = true;
                                                         return net::BodyControl::Stop;
                                                     });
            if (late || (result.kind != net::GetResult::Kind::Complete && deadline_.passed())) {
                return deadline_.message();
            }
            if (stopped || result.kind == net::GetResult::Kind::Complete) return std::nullopt;
            return result.error;
        }
        const fs::path file = fs::path(source_) / "downloads" / path;
        std::error_code error;
        const fs::file_status status = fs::status(file, error);
        if (!fs::is_regular_file(status)) {
            if (fs::exists(status)) return "not a regular file (" + kind_of(status) + ")";
            return error ? error.message()
                         : std::make_error_code(std::errc::no_such_file_or_directory).message();
        }
        std::ifstream in(file, std::ios::binary);
        if (!in) return "cannot be read";
        std::vector<char> buffer(1U << 20U);
        while (in) {
            if (deadline_.passed()) return deadline_.message();
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            const auto got = static_cast<std::size_t>(in.gcount());
            if (got > 0 && !take(std::as_bytes(std::span(buffer.data(), got)))) return std::nullopt;
        }
        if (in.bad()) return "cannot be read";
        return std::nullopt;
    }

    // The whole of downloads/`path` when it is at most `cap` bytes long.
    struct Whole {
        std::string bytes;
        std::optional<std::string> error;
        bool too_big = false;
    };
    Whole read_whole(const std::string& path, std::size_t cap) {
        Whole whole;
        whole.error = read(path, [&whole, cap](std::span<const std::byte> part) {
            if (part.size() > cap - whole.bytes.size()) {
                whole.too_big = true;
                return false;
            }
            whole.bytes.append(reinterpret_cast<const char*>(part.data()), part.size());
            return true;
        });
        return whole;
    }

    bool is_server() const { return http_.has_value(); }

    // A published file's size, read before its bytes so that a longer file is told by its size;
    // nullopt for a server (its answer is read instead) or a file that cannot be looked at.
    std::optional<std::uint64_t> size_on_disk(const std::string& path) const {
        if (http_) return std::nullopt;
        std::error_code error;
        const std::uint64_t size = fs::file_size(fs::path(source_) / "downloads" / path, error);
        if (error) return std::nullopt;
        return size;
    }

  private:
    std::string source_;
    Deadline deadline_;
    std::optional<net::HttpClient> http_;
};

// The file's index, checked as the launcher checks it before a rebuild; problems go to `problems`.
std::optional<chunk::ChunkIndex> load_index(Source& source, const Expected& file,
                                            std::vector<std::string>& problems) {
    const Source::Whole read = source.read_whole(*file.chunks_path, chunk::kMaxIndexBytes);
    if (read.too_big) {
        problems.push_back(*file.chunks_path + ": larger than any chunk index may be");
        return std::nullopt;
    }
    if (read.error) {
        problems.push_back(*file.chunks_path + ": " + *read.error);
        return std::nullopt;
    }
    const std::string& bytes = read.bytes;
    const std::string hex = to_hex(sha256_of(std::as_bytes(std::span(bytes.data(), bytes.size()))));
    if (hex != to_lower_ascii(*file.chunks_sha256)) {
        problems.push_back(digest_problem(*file.chunks_path, hex, *file.chunks_sha256));
        return std::nullopt;
    }
    std::optional<chunk::ChunkIndex> index =
        chunk::read_chunk_index(std::as_bytes(std::span(bytes.data(), bytes.size())));
    if (!index) {
        problems.push_back(*file.chunks_path + ": not a chunk index the launcher can read");
        return std::nullopt;
    }
    if (index->file_size != file.size) {
        problems.push_back(*file.chunks_path + ": describes " + std::to_string(index->file_size) +
                           " bytes, the manifest says " + std::to_string(file.size));
        return std::nullopt;
    }
    return index;
}

// The frame table named beside a compressed form, read as the launcher reads it before a rebuild.
std::optional<compress::FrameTable> load_frame_table(Source& source, const Expected& file,
                                                     std::vector<std::string>& problems) {
    const std::string& path = *file.frames_path;
    const Source::Whole read = source.read_whole(path, compress::kMaxTableBytes);
    if (read.too_big || read.error) {
        problems.push_back(path + ": " +
                           (read.error ? *read.error : "larger than any frame table"));
        return std::nullopt;
    }
    const auto bytes = std::as_bytes(std::span(read.bytes.data(), read.bytes.size()));
    const std::string hex = to_hex(sha256_of(bytes));
    if (!file.frames_sha256 || hex != to_lower_ascii(*file.frames_sha256)) {
        problems.push_back(digest_problem(path, hex, file.frames_sha256.value_or("(none)")));
        return std::nullopt;
    }
    std::optional<compress::FrameTable> table = compress::read_frame_table(bytes);
    if (!table) {
        problems.push_back(path + ": not a frame table the launcher can read");
        return std::nullopt;
    }
    if (table->raw_size != file.size || table->compressed_size != file.zst_size) {
        problems.push_back(path + ": describes " + std::to_string(table->raw_size) + " bytes in " +
                           std::to_string(table->compressed_size) + ", the manifest says " +
                           std::to_string(file.size) + " in " +
                           std::to_string(file.zst_size.value_or(0)));
        return std::nullopt;
    }
    return table;
}

// The compressed form decompresses to the file's bytes, within the file's size; with a frame
// table, each frame alone decompresses to exactly the chunks the table says it holds.
std::vector<std::string> check_compressed(Source& source, const Expected& file,
                                          const std::optional<chunk::ChunkIndex>& index) {
    std::vector<std::string> problems;
    if (!file.zst_path) return problems;
    const std::string& path = *file.zst_path;
    if (!file.zst_size || !file.zst_sha256) {
        problems.push_back(file.name + ": names a compressed form without zst_size and zst_sha256");
        return problems;
    }
    std::optional<compress::FrameTable> table;
    if (file.frames_path) table = load_frame_table(source, file, problems);
    std::vector<std::uint64_t> chunk_ends;  // of each frame, in the index, when both are known
    if (table && index) {
        std::size_t chunk = 0;
        for (const compress::Frame& frame : table->frames) {
            std::uint64_t run = 0;
            for (std::uint32_t k = 0; k < frame.chunk_count && chunk < index->chunks.size(); ++k) {
                run += index->chunks[chunk++].length;
            }
            if (run != frame.raw_size) {
                problems.push_back(*file.frames_path + ": frame " +
                                   std::to_string(chunk_ends.size() + 1) +
                                   " does not hold whole chunks of the index");
                table.reset();
                break;
            }
            chunk_ends.push_back(chunk);
        }
        if (table && chunk_ends.back() != index->chunks.size()) {
            problems.push_back(*file.frames_path + ": its frames hold " +
                               std::to_string(chunk_ends.back()) + " chunks, the index " +
                               std::to_string(index->chunks.size()));
            table.reset();
        }
    }

    Sha256 form_digest;
    Sha256 raw_digest;
    std::uint64_t form_bytes = 0;
    std::optional<std::string> failure;
    compress::FrameDecoder decoder(file.size, *file.zst_size);
    // With a table, frames are cut out by it and decompressed one by one.
    std::string pending;
    std::size_t frame = 0;
    std::size_t chunk = 0;
    const auto take_frame = [&](std::span<const std::byte> bytes) {
        const compress::Frame& claimed = table->frames[frame];
        const std::optional<std::vector<std::byte>> raw =
            compress::decompress_exact(bytes, claimed.raw_size);
        if (!raw) {
            failure = "frame " + std::to_string(frame + 1) + " does not decompress to the " +
                      std::to_string(claimed.raw_size) + " bytes its table says";
            return false;
        }
        raw_digest.update(*raw);
        if (!chunk_ends.empty()) {
            std::size_t at = 0;
            for (; chunk < chunk_ends[frame]; ++chunk) {
                const chunk::ChunkRecord& record = index->chunks[chunk];
                if (sha256_of(std::span(*raw).subspan(at, record.length)) != record.sha256) {
                    failure = "frame " + std::to_string(frame + 1) + " does not hold chunk " +
                              std::to_string(chunk + 1) + " of the index";
                    return false;
                }
                at += record.length;
            }
        }
        ++frame;
        return true;
    };
    const std::optional<std::string> error =
        source.read(path, [&](std::span<const std::byte> bytes) {
            form_bytes += bytes.size();
            if (form_bytes > *file.zst_size) {
                failure = "longer than the manifest's " + std::to_string(*file.zst_size) + " bytes";
                return false;
            }
            form_digest.update(bytes);
            if (table) {
                pending.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                std::size_t used = 0;
                while (frame < table->frames.size() &&
                       pending.size() - used >= table->frames[frame].compressed_size) {
                    const std::size_t length = table->frames[frame].compressed_size;
                    if (!take_frame(std::as_bytes(std::span(pending.data() + used, length))))
                        return false;
                    used += length;
                }
                pending.erase(0, used);
                return true;
            }
            const auto status = decoder.feed(bytes, [&](std::span<const std::byte> raw) {
                raw_digest.update(raw);
                return true;
            });
            if (status == compress::FrameDecoder::Status::TooLarge) {
                failure =
                    "decompresses to more than the file's " + std::to_string(file.size) + " bytes";
            } else if (status != compress::FrameDecoder::Status::Ok) {
                failure = "not a run of zstd frames";
            }
            return !failure;
        });
    if (error) {
        problems.push_back(path + ": " + *error);
        return problems;
    }
    if (failure) {
        problems.push_back(path + ": " + *failure);
        return problems;
    }
    if (form_bytes != *file.zst_size) {
        problems.push_back(path + ": " + std::to_string(form_bytes) + " bytes, the manifest says " +
                           std::to_string(*file.zst_size));
        return problems;
    }
    const std::string form_hex = form_digest.finish_hex();
    if (form_hex != to_lower_ascii(*file.zst_sha256)) {
        problems.push_back(digest_problem(path, form_hex, *file.zst_sha256));
        return problems;
    }
    if (!table && (!decoder.at_frame_end() || decoder.bytes_out() != file.size)) {
        problems.push_back(path + ": decompresses to " + std::to_string(decoder.bytes_out()) +
                           " bytes, the manifest says " + std::to_string(file.size));
        return problems;
    }
    const std::string raw_hex = raw_digest.finish_hex();
    if (raw_hex != to_lower_ascii(file.sha256)) {
        problems.push_back(path + ": decompresses to SHA-256 " + raw_hex + ", the manifest says " +
                           to_lower_ascii(file.sha256));
    }
    return problems;
}

// The compressed form's names below downloads/, as the launcher joins them to the file's URL.
void add_compressed_names(Expected& file, const Channel& record,
                          std::vector<std::string>& problems) {
    if (!record.zst) return;
    const std::string directory = file.path.substr(0, file.path.rfind('/') + 1);
    if (!is_valid_asset_path(*record.zst) ||
        (record.zst_frames && !is_valid_asset_path(*record.zst_frames))) {
        problems.push_back(file.name + ": the launcher refuses the name of its compressed form");
        return;
    }
    file.zst_path = directory + *record.zst;
    file.zst_size = record.zst_size;
    file.zst_sha256 = record.zst_sha256;
    if (record.zst_frames) file.frames_path = directory + *record.zst_frames;
    file.frames_sha256 = record.zst_frames_sha256;
}

std::vector<std::string> check_file(Source& source, const Expected& file) {
    std::vector<std::string> problems;
    std::optional<chunk::ChunkIndex> index;
    if (file.chunks_path) index = load_index(source, file, problems);
    if (const auto size = source.size_on_disk(file.path); size && *size != file.size) {
        problems.insert(problems.begin(), size_problem(file, *size));
        return problems;
    }
    FileCheck check(file, index);
    const std::optional<std::string> error =
        source.read(file.path, [&](std::span<const std::byte> bytes) { return check.take(bytes); });
    if (error) {
        problems.insert(problems.begin(), file.name + ": " + *error);
        return problems;
    }
    std::vector<std::string> found = check.problems();
    problems.insert(problems.begin(), found.begin(), found.end());
    const std::vector<std::string> compressed = check_compressed(source, file, index);
    problems.insert(problems.end(), compressed.begin(), compressed.end());
    return problems;
}

// The manifest's body, or the problem line that says why there is none.
struct ManifestBody {
    std::optional<std::string> body;
    std::string problem;
};

ManifestBody fetch_manifest(const std::string& source, const Deadline& deadline) {
    Source from(source, deadline);
    Source::Whole read = from.read_whole("manifest.json", kMaxManifestBytes);
    if (read.too_big) return {std::nullopt, "manifest.json: larger than any manifest may be"};
    if (read.error) {
        // The launcher is given the base, and downloads/ is added to it: a source that already
        // ends in downloads is the commonest wrong one.
        std::string trimmed = source;
        while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
        const bool ends_in_downloads = trimmed.ends_with("/downloads") || trimmed == "downloads";
        if (from.is_server() || deadline.passed()) {
            return {std::nullopt, "manifest.json: " + *read.error +
                                      (ends_in_downloads && !deadline.passed()
                                           ? "; give the base URL, without /downloads"
                                           : "")};
        }
        return {std::nullopt,
                "manifest.json: cannot be read at " +
                    (fs::path(source) / "downloads/manifest.json").string() +
                    (ends_in_downloads ? "; give the directory above downloads/" : "")};
    }
    return {std::move(read.bytes), {}};
}

// The signature over the manifest's exact bytes, and what a launcher holding `key` would refuse
// in the manifest besides. A missing sequence is refused by every launcher that accepted a release
// before, so it counts too.
void check_signature(const std::string& source, const Deadline& deadline, const std::string& body,
                     const Manifest& manifest, const PublicKey& key,
                     std::vector<std::string>& problems) {
    constexpr const char* kName = "manifest.json.minisig";
    // A signature file is a few hundred bytes; what is cut off at the cap is no signature and
    // reads as malformed.
    Source from(source, deadline);
    const Source::Whole signature = from.read_whole(kName, 64U * 1024U);
    const std::optional<std::string>& error = signature.error;
    const bool absent = error && (from.is_server() ? error->ends_with("status code 404") ||
                                                         error->ends_with("status code 410")
                                                   : !from.size_on_disk(kName).has_value());
    if (absent) {
        problems.push_back(std::string(kName) +
                           ": the release is not signed, and --key asks for a signature");
    } else if (error) {
        problems.push_back(std::string(kName) + ": " + *error);
    } else {
        const char* why = nullptr;
        switch (verify_signature(key, body, signature.bytes)) {
            case SignatureCheck::Valid:
                break;
            case SignatureCheck::Malformed:
                why = "not a signature this launcher reads";
                break;
            case SignatureCheck::OtherKey:
                why = "made with another key";
                break;
            case SignatureCheck::Mismatch:
                why = "made over other bytes than manifest.json";
                break;
            case SignatureCheck::CommentForged:
                why = "its trusted comment was changed";
                break;
        }
        if (why != nullptr) {
            problems.push_back(std::string(kName) +
                               ": the release is not signed by its publisher (" + why + ")");
        }
    }
    if (!manifest.sequence) {
        problems.emplace_back(
            "manifest.json: no sequence: launchers that accepted a release refuse it");
    }
    if (manifest.expires && *manifest.expires <= static_cast<std::int64_t>(std::time(nullptr))) {
        problems.emplace_back("manifest.json: the release has expired");
    }
}

}  // namespace

namespace {

// A compressed pack: its length and digest, and each member's frame decompressed alone to
// exactly its file's bytes.
void check_compressed_pack(
    Source& from, const std::string& path, const Pack& pack,
    const std::function<bool(const PackMember&, const std::string&)>& matches,
    std::vector<std::string>& problems) {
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
            const std::uint64_t from_byte = std::max(at, current.zst_offset);
            const std::uint64_t to_byte = std::min(end, stop);
            frame.append(reinterpret_cast<const char*>(bytes.data()) + (from_byte - at),
                         static_cast<std::size_t>(to_byte - from_byte));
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
            frame.clear();
            ++member;
        }
        at = end;
        return at <= pack.zst_size;
    });
    if (error) {
        problems.push_back(path + ": " + *error);
    } else if (at != pack.zst_size) {
        problems.push_back(path + ": " + std::to_string(at) + " bytes, the index says " +
                           std::to_string(pack.zst_size));
    } else if (problems.size() == problems_before && digest.finish_hex() != pack.zst_sha256) {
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
    if (hex != to_lower_ascii(*index_sha256)) {
        problems.push_back(digest_problem(printable(name), hex, *index_sha256));
        return;
    }
    std::string problem;
    const std::optional<PackIndex> index = read_pack_index(whole.bytes, problem);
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
    std::unordered_map<std::string_view, const Channel*> assets;
    for (const Channel& asset : manifest.assets) assets.emplace(asset.file, &asset);
    const auto matches = [&](const PackMember& member, const std::string& got) {
        return got == to_lower_ascii(assets.at(member.file)->sha256);
    };
    for (const Pack& pack : index->packs) {
        const std::string path = beside(name, pack.name);
        if (compressed) {
            check_compressed_pack(from, beside(name, pack.zst_name), pack, matches, problems);
        }
        // Both indexes name the same raw packs: each is read once, and its faults told once.
        if (const auto read = read_packs.find(path); read != read_packs.end()) {
            if (compressed && !read->second.empty() && read->second != pack.sha256) {
                problems.push_back(path + ": does not match the SHA-256 its index gives");
            }
            continue;
        }
        std::uint64_t at = 0;
        std::size_t member = 0;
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
                    if (!digest) digest = std::make_unique<Sha256>();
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

void check_packs(const std::string& source, const Deadline& deadline, const Manifest& manifest,
                 std::vector<std::string>& problems) {
    Source from(source, deadline);
    std::map<std::string, std::string> read_packs;  // raw pack -> its SHA-256
    check_pack_index(from, manifest, manifest.packs, manifest.packs_sha256, false, read_packs,
                     problems);
    check_pack_index(from, manifest, manifest.zst_packs, manifest.zst_packs_sha256, true,
                     read_packs, problems);
}

}  // namespace

VerifyReport verify_release(const std::string& source, const VerifyOptions& options) {
    VerifyReport report;
    const Deadline deadline{Clock::now() + options.timeout, options.timeout};
    ManifestBody fetched = fetch_manifest(source, deadline);
    if (!fetched.body) {
        report.problems.push_back(std::move(fetched.problem));
        return report;
    }
    const std::optional<Manifest> manifest = read_manifest(*fetched.body);
    if (!manifest) {
        report.problems.emplace_back("manifest.json: the launcher cannot read it");
        return report;
    }
    report.version = manifest->version;
    if (find_platform_build(*manifest) == nullptr) {
        report.problems.push_back("manifest.json: no " + std::string(kPlatform) + " build");
    }
    if (options.key) {
        check_signature(source, deadline, *fetched.body, *manifest, *options.key, report.problems);
        report.signature_checked = true;
    }

    std::vector<Expected> files;
    const auto expect = [&](std::string name, const Channel& record) {
        IndexName index = index_name(name, name, record);
        if (index.problem) report.problems.push_back(std::move(*index.problem));
        files.push_back({name, name, record.sha256, record.size, std::move(index.path),
                         index.path ? record.chunks_sha256 : std::nullopt});
        add_compressed_names(files.back(), record, report.problems);
    };
    // Platforms in byte order, so two runs print their problems alike.
    const std::map<std::string, Channel> builds(manifest->channels.begin(),
                                                manifest->channels.end());
    for (const auto& [platform, build] : builds) {
        // The launcher puts a build's name into its URL as it stands, and a directory joins it
        // below downloads/: a name that climbs out would be read from anywhere.
        if (!is_valid_asset_path(build.file)) {
            report.problems.push_back(build.file +
                                      ": a build name that leaves downloads/, so it is not read");
            continue;
        }
        expect(build.file, build);
    }
    for (const Channel& asset : manifest->assets) {
        if (!is_valid_asset_path(asset.file)) {
            report.problems.push_back("assets/" + asset.file +
                                      ": the launcher refuses this asset path");
            continue;
        }
        expect("assets/" + asset.file, asset);
    }
    // The launcher build is fetched below downloads/ by its name, as the launcher does.
    if (manifest->loader) {
        const Channel& loader = manifest->loader->build;
        if (!is_valid_asset_path(loader.file) || loader.file.find('/') != std::string::npos) {
            report.problems.push_back(loader.file +
                                      ": a launcher build name that launchers refuse to fetch");
        } else {
            expect(loader.file, loader);
        }
    }

    std::vector<std::vector<std::string>> found(files.size());
    std::vector<char> checked(files.size(), 0);
    std::atomic<std::size_t> next{0};
    {
        std::uint64_t bytes = 0;
        for (const Expected& file : files) bytes += file.size;
        Progress progress("verifying", files.size(), bytes);
        const auto work = [&] {
            Source from(source, deadline);
            for (std::size_t i = next++; i < files.size(); i = next++) {
                if (deadline.passed()) continue;
                found[i] = check_file(from, files[i]);
                checked[i] = 1;
                progress.file_done(files[i].size);
            }
        };
        std::vector<std::thread> workers;
        const std::size_t count =
            std::clamp<std::size_t>(options.jobs, 1, std::max<std::size_t>(files.size(), 1));
        for (std::size_t i = 0; i < count; ++i) workers.emplace_back(work);
        for (std::thread& worker : workers) worker.join();
    }

    std::size_t unchecked = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        for (std::string& problem : found[i]) report.problems.push_back(std::move(problem));
        if (checked[i] == 0) {
            ++unchecked;
            continue;
        }
        ++report.files_checked;
        if (files[i].chunks_path) ++report.indexes_checked;
        if (files[i].zst_path) ++report.forms_checked;
    }
    if (unchecked > 0) {
        report.problems.push_back(std::to_string(unchecked) + " file" +
                                  (unchecked == 1 ? "" : "s") + " not checked: the --timeout of " +
                                  std::to_string(options.timeout.count()) + " s was reached");
    }
    check_packs(source, deadline, *manifest, report.problems);
    if (objects_published(*manifest)) {
        check_objects(source, *fetched.body, deadline.at, report.objects_checked, report.problems);
    }
    return report;
}

namespace {

// The public key of `--key`: a minisign.pub file, or its second line given as it is.
std::optional<PublicKey> read_key_argument(const std::string& value) {
    if (const std::optional<PublicKey> line = parse_public_key(value)) return line;
    std::ifstream in(value);
    std::string line;
    if (!in || !std::getline(in, line) || !std::getline(in, line)) return std::nullopt;
    return parse_public_key(line);
}

}  // namespace

std::string printable(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto escaped = [](std::string& out, unsigned char byte) {
        out += "\\x";
        out += kHex[byte >> 4U];
        out += kHex[byte & 0xFU];
    };
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20U || byte == 0x7FU) {
            escaped(out, byte);
            ++i;
            continue;
        }
        if (byte < 0x80U) {
            out += text[i++];
            continue;
        }
        // One whole UTF-8 sequence, or its first byte escaped when it is not one.
        const std::size_t length = byte >= 0xF0U ? 4 : byte >= 0xE0U ? 3 : byte >= 0xC0U ? 2 : 1;
        const std::string_view sequence = text.substr(i, length);
        if (length == 1 || sequence.size() != length || !is_valid_utf8(sequence)) {
            escaped(out, byte);
            ++i;
            continue;
        }
        // U+0080 to U+009F are control characters too (CSI among them).
        if (byte == 0xC2U && static_cast<unsigned char>(sequence[1]) < 0xA0U) {
            out += "\\u00";
            out += kHex[static_cast<unsigned char>(sequence[1]) >> 4U];
            out += kHex[static_cast<unsigned char>(sequence[1]) & 0xFU];
        } else {
            out += sequence;
        }
        i += length;
    }
    return out;
}

int verify_main(int argc, const char* const* argv) {
    constexpr const char* kUsage =
        "usage: ostrel-publish verify [--key minisign.pub] [--timeout SECONDS] URL|DIR\n";
    VerifyOptions options;
    options.key = built_in_release_key();
    int arg = 0;
    bool have_key = false;
    bool have_timeout = false;
    while (arg < argc && argv[arg][0] == '-' && argv[arg][1] == '-') {
        const std::string_view flag(argv[arg]);
        if ((flag != "--key" && flag != "--timeout") || arg + 1 >= argc ||
            (flag == "--key" ? have_key : have_timeout)) {
            std::fputs(kUsage, stderr);
            return 2;
        }
        const char* value = argv[arg + 1];
        if (flag == "--key") {
            options.key = read_key_argument(value);
            if (!options.key) {
                std::fprintf(stderr, "ostrel-publish: --key: %s is not a minisign public key\n",
                             value);
                return 2;
            }
            have_key = true;
        } else {
            std::uint32_t seconds = 0;
            const std::string_view text(value);
            const auto [end, error] =
                std::from_chars(text.data(), text.data() + text.size(), seconds);
            if (error != std::errc() || end != text.data() + text.size() || seconds == 0) {
                std::fprintf(stderr,
                             "ostrel-publish: --timeout wants a positive number of seconds\n%s",
                             kUsage);
                return 2;
            }
            options.timeout = std::chrono::seconds(seconds);
            have_timeout = true;
        }
        arg += 2;
    }
    if (argc - arg != 1 || argv[arg][0] == '\0') {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const char* source = argv[arg];
    net::global_init();
    const VerifyReport report = verify_release(source, options);
    for (const std::string& problem : report.problems) {
        std::printf("%s\n", printable(problem).c_str());
    }
    if (!report.problems.empty()) {
        std::fprintf(stderr, "ostrel-publish: %zu problem%s in %s\n", report.problems.size(),
                     report.problems.size() == 1 ? "" : "s", printable(source).c_str());
        return 1;
    }
    std::string also;
    if (report.indexes_checked > 0) {
        also += ", " + std::to_string(report.indexes_checked) + " chunk index" +
                (report.indexes_checked == 1 ? "" : "es");
    }
    if (report.forms_checked > 0) {
        also += ", " + std::to_string(report.forms_checked) + " compressed form" +
                (report.forms_checked == 1 ? "" : "s");
    }
    if (report.objects_checked > 0) {
        also += ", " + std::to_string(report.objects_checked) + " object" +
                (report.objects_checked == 1 ? "" : "s");
    }
    if (report.signature_checked) {
        also += ", signed by key " + key_id_text(options.key->key_id);
    }
    std::printf("ostrel-publish: v%s: all %zu files served right%s\n",
                printable(report.version).c_str(), report.files_checked, also.c_str());
    return 0;
}

}  // namespace ostrel::publish
