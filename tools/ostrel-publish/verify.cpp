/*
 * Turns the manifest into a list of files, has a small pool of threads check them, and gathers
 * what is wrong as lines of text. A manifest that cannot be fetched or read ends the run, since it
 * names everything else; later problems are collected so that one run shows many. The list is
 * complete before the first thread starts, and each thread writes only to the result slots of the
 * files it claims. The command-line entry parses its flags, runs the check and escapes manifest
 * text before printing it.
 */
#include "verify.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "net/http.h"
#include "objects.h"
#include "progress.h"
#include "settings/settings.h"
#include "update/manifest.h"
#include "update/object_layout.h"
#include "update/signature.h"
#include "verify_detail.h"

namespace ostrel::publish {

using namespace verify_detail;

VerifyReport verify_release(const std::string& source, const VerifyOptions& options) {
    VerifyReport report;
    // Fixed once, before the first fetch, so time spent on the manifest and its signature counts
    // against the same limit as the files.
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
    // Not a reason to stop: the other platforms' files are still checked.
    if (find_platform_build(*manifest) == nullptr) {
        report.problems.push_back("manifest.json: no " + std::string(kPlatform) + " build");
    }
    if (options.key) {
        check_signature(source, deadline, *fetched.body, *manifest, *options.key, report.problems);
        report.signature_checked = true;
    }

    std::vector<Expected> files;
    // Callers accept the name first. A refused index name is reported, but the file is still
    // listed without an index, so its size and digest get checked.
    const auto expect = [&](std::string name, const Channel& record) {
        IndexName index = index_name(name, name, record);
        if (index.problem) report.problems.push_back(std::move(*index.problem));
        // Moving from an optional leaves it engaged, so the test of index.path after the move
        // still tells whether there is an index.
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

    // One slot per file, so the threads need no lock and problems come out in list order,
    // whichever file finishes first.
    std::vector<std::vector<std::string>> found(files.size());
    // char rather than bool: vector<bool> packs neighbours into shared bits, which two threads
    // could not write at once.
    std::vector<char> checked(files.size(), 0);
    std::atomic<std::size_t> next{0};
    {
        std::uint64_t bytes = 0;
        for (const Expected& file : files) bytes += file.size;
        Progress progress("verifying", files.size(), bytes);
        const auto work = [&] {
            Source from(source, deadline);
            // The counter hands each index to one thread. With three files and two threads, 0, 1
            // and 2 are claimed once each, then 3 and 4 end the two loops.
            for (std::size_t i = next++; i < files.size(); i = next++) {
                // Past the deadline the remaining indexes are drawn but not read, which leaves
                // their flags at 0 to be counted below.
                if (deadline.passed()) continue;
                found[i] = check_file(from, files[i]);
                checked[i] = 1;
                progress.file_done(files[i].size);
            }
        };
        std::vector<std::thread> workers;
        // jobs 0 becomes 1, and jobs 4 with two files becomes 2. The inner max keeps the upper
        // bound at 1 for an empty list, as clamp needs it no lower than the lower bound.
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
        // Files with problems count too: the totals say what was looked at, not what passed.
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
    // The value is tried as a key first, so a file is opened only when the text itself does not
    // parse.
    if (const std::optional<PublicKey> line = parse_public_key(value)) return line;
    std::ifstream in(value);
    std::string line;
    // The second getline overwrites the first line, which leaves the key. A file with a single
    // line gives nullopt.
    if (!in || !std::getline(in, line) || !std::getline(in, line)) return std::nullopt;
    return parse_public_key(line);
}

}  // namespace

// Each round moves forward by at least one byte, so the loop ends on malformed input too.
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
        // Unsigned, because plain char may be signed and a byte such as 0xC2 would then compare as
        // negative.
        const auto byte = static_cast<unsigned char>(text[i]);
        // Newline is below 0x20 too, so a name cannot spread its problem over several lines.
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
        // substr stops at the end of the text, so a sequence cut short there is smaller than
        // length. Only its first byte is escaped; the bytes after it are looked at afresh.
        const std::string_view sequence = text.substr(i, length);
        if (length == 1 || sequence.size() != length || !is_valid_utf8(sequence)) {
            escaped(out, byte);
            ++i;
            continue;
        }
        // U+0080 to U+009F are control characters too (CSI among them).
        if (byte == 0xC2U && static_cast<unsigned char>(sequence[1]) < 0xA0U) {
            // For C2 9B, which is U+009B, the second byte equals the code point's low byte, so its
            // digits 9 and b finish the escape.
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

// Returns 0 for no problems, 1 when problems were found, and 2 for wrong arguments, before
// anything is fetched.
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
        // Refuses an unknown flag, a flag without a value, and one given twice.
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
            // For 30s, from_chars stops after 30 with end short of the text, so it is refused. -5
            // and anything above 4294967295 come back as errors.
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
        // signature_checked is set only when options.key held a key, so the key can be read here.
        also += ", signed by key " + key_id_text(options.key->key_id);
    }
    std::printf("ostrel-publish: v%s: all %zu files served right%s\n",
                printable(report.version).c_str(), report.files_checked, also.c_str());
    return 0;
}

}  // namespace ostrel::publish
