/*
 * Reads published files either from a web server or from a local directory, in both cases from
 * below downloads/. Source::read hands a file's bytes to a callback in chunks and watches the
 * deadline; read_whole builds on it to collect a file up to a cap, and fetch_manifest builds on
 * that to get manifest.json. Failures come back as text for the caller to report.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>
#include <utility>

#include "settings/settings.h"
#include "update/object_layout.h"
#include "verify_detail.h"

namespace fs = std::filesystem;

namespace ostrel::publish::verify_detail {

namespace {

// The match is case-sensitive, and whatever fails it is treated as a directory path.
bool is_url(std::string_view source) {
    return source.starts_with("http://") || source.starts_with("https://");
}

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

}  // namespace

std::string size_problem(const Expected& file, std::uint64_t got) {
    return file.name + ": " + std::to_string(got) + " bytes, the manifest says " +
           std::to_string(file.size);
}

// `wanted` is put in lower case so that the two digests can be compared by eye.
std::string digest_problem(const std::string& name, const std::string& got,
                           const std::string& wanted) {
    return name + ": SHA-256 " + got + ", the manifest says " + to_lower_ascii(wanted);
}

Source::Source(const std::string& source, const Deadline& deadline)
    : source_(source), deadline_(deadline) {
    // Whether http_ is set decides the mode for the object's later calls: server if set, disk if
    // not.
    if (is_url(source)) http_.emplace();
}

// An empty result means that the file was read to its end or that `take` returned false. A caller
// that stops early must therefore keep its own note of why.
std::optional<std::string> Source::read(
    const std::string& path, const std::function<bool(std::span<const std::byte>)>& take) {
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
        // Connecting may not be given longer than the whole transfer.
        limits.connect = std::min(limits.connect, limits.total);
        // Both flags end the transfer with Stop, so they are needed to tell the caller's own stop
        // from the deadline's.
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
        // Tested before `stopped`, so the deadline takes precedence. A body that arrived complete
        // is still accepted if the deadline passes just afterwards.
        if (late || (result.kind != net::GetResult::Kind::Complete && deadline_.passed())) {
            return deadline_.message();
        }
        if (stopped || result.kind == net::GetResult::Kind::Complete) return std::nullopt;
        return result.error;
    }
    const fs::path file = fs::path(source_) / "downloads" / path;
    std::error_code error;
    const fs::file_status status = fs::status(file, error);
    // The type is checked before opening, since opening a named pipe could block where no deadline
    // is looked at. status() follows symbolic links, so a link to a regular file passes.
    if (!fs::is_regular_file(status)) {
        if (fs::exists(status)) return "not a regular file (" + kind_of(status) + ")";
        // A missing file may be told by the status alone with `error` left clear, so its message
        // is then made here.
        return error ? error.message()
                     : std::make_error_code(std::errc::no_such_file_or_directory).message();
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) return "cannot be read";
    std::vector<char> buffer(1U << 20U);
    while (in) {
        if (deadline_.passed()) return deadline_.message();
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read usually comes up short and sets the fail state, yet its bytes count: a
        // file of 1.5 MiB arrives as 1 MiB and then 0.5 MiB. For an empty file `take` is not
        // called.
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got > 0 && !take(std::as_bytes(std::span(buffer.data(), got)))) return std::nullopt;
    }
    // Reaching the end also sets failbit, so only badbit is taken as a read error.
    if (in.bad()) return "cannot be read";
    return std::nullopt;
}

Source::Whole Source::read_whole(const std::string& path, std::size_t cap) {
    Whole whole;
    whole.error = read(path, [&whole, cap](std::span<const std::byte> part) {
        // Written as a subtraction so that it cannot overflow; bytes.size() never exceeds cap.
        // With a cap of 65536 and 65000 bytes held, a part of 536 fits and one of 537 sets
        // too_big.
        if (part.size() > cap - whole.bytes.size()) {
            whole.too_big = true;
            return false;
        }
        whole.bytes.append(reinterpret_cast<const char*>(part.data()), part.size());
        return true;
    });
    // When too_big is set, `error` can be empty and `bytes` incomplete, so callers need to test
    // too_big as well.
    return whole;
}

// Empty for a server, and also for a path whose size cannot be read, whatever the reason.
std::optional<std::uint64_t> Source::size_on_disk(const std::string& path) const {
    if (http_) return std::nullopt;
    std::error_code error;
    const std::uint64_t size = fs::file_size(fs::path(source_) / "downloads" / path, error);
    if (error) return std::nullopt;
    return size;
}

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
        // These cases keep the read error's own text. The hint about /downloads is left out once
        // the deadline has passed, as the address need not be the cause.
        if (from.is_server() || deadline.passed()) {
            return {std::nullopt, "manifest.json: " + *read.error +
                                      (ends_in_downloads && !deadline.passed()
                                           ? "; give the base URL, without /downloads"
                                           : "")};
        }
        // Shows the full path tried: a source of out/downloads gives
        // out/downloads/downloads/manifest.json, which makes the doubled folder visible.
        return {std::nullopt,
                "manifest.json: cannot be read at " +
                    (fs::path(source) / "downloads/manifest.json").string() +
                    (ends_in_downloads ? "; give the directory above downloads/" : "")};
    }
    return {std::move(read.bytes), {}};
}

}  // namespace ostrel::publish::verify_detail
