// `ostrel-publish rollback`: a release from the history put live again under a new sequence.

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "history.h"
#include "history_internal.h"
#include "progress.h"
#include "publish.h"
#include "sign.h"
#include "update/manifest.h"
#include "verify.h"
#include "words.h"

namespace fs = std::filesystem;

namespace ostrel::publish {

namespace {

std::string sequence_text(const Release& release) {
    return "v" + release.version + " (sequence " + std::to_string(release.sequence) + ")";
}

}  // namespace

// Every refusal comes before fresh_tree, so a rollback that is turned down leaves no tree behind.
// After that the tree is filled with links into the store, the manifest is rewritten and written
// beside them, and make_live does the switch as for any publish. The caller holds the lock and
// passes a `sequence` from next_sequence. `summary` is set only on success; file system and JSON
// errors are thrown.
std::optional<std::string> roll_back(const Layout& layout, const std::string& asked,
                                     std::uint64_t sequence, const SecretKey* key,
                                     UnsignedRollback unsigned_rollback, std::string& summary) {
    // Run before the history is read, so that a release which went live but was never recorded can
    // be found in it.
    settle(layout);
    const std::vector<Release> history = read_history(layout);
    if (history.empty()) {
        return "no release history in " + layout.out.string() + ": publish into it first";
    }
    // The history is oldest first, so the last match is the newest release of that version. The
    // pointer leads into `history`, which must stay unchanged while `chosen` is in use.
    const auto newest_of = [&history](const std::string& version) -> const Release* {
        const Release* found = nullptr;
        for (const Release& release : history) {
            if (release.version == version) found = &release;
        }
        return found;
    };
    // Versions are printed with a "v" before them, and so are often asked for with one.
    std::string version = asked;
    // The text is tried exactly as given first, so a version that really begins with "v" wins.
    // "v1.4.0" otherwise becomes "1.4.0" on the second try; the length check keeps a lone "v" from
    // turning into an empty version.
    const Release* chosen = newest_of(version);
    if (chosen == nullptr && version.size() > 1 && (version[0] == 'v' || version[0] == 'V')) {
        version = asked.substr(1);
        chosen = newest_of(version);
    }
    if (chosen == nullptr) {
        std::vector<std::string> versions;
        for (const Release& release : history) {
            const std::string named = "v" + printable(release.version);
            // A version published several times is listed once, at the place of its oldest
            // release.
            if (std::find(versions.begin(), versions.end(), named) == versions.end()) {
                versions.push_back(named);
            }
        }
        std::string holds;
        for (const std::string& named : versions) holds += (holds.empty() ? "" : ", ") + named;
        return "no release v" + printable(asked) + " in the history of " + layout.out.string() +
               "; it holds " + holds + " (ostrel-publish history " + layout.out.string() +
               " lists them)";
    }
    const std::optional<std::vector<PublishedFile>> files =
        published_files(chosen->manifest, reader_in_store(layout));
    if (!files) return "the manifest of " + sequence_text(*chosen) + " cannot be read";
    // All files are checked before any is linked, so a partly pruned release is refused whole,
    // naming the first file that is gone.
    for (const PublishedFile& file : *files) {
        std::error_code error;
        if (!fs::is_regular_file(layout.stored(file.sha256), error)) {
            return "cannot roll back to " + sequence_text(*chosen) + ": it was pruned, '" +
                   file.path + "' is no longer stored";
        }
    }
    // A signature covers the manifest's exact bytes, and the new sequence changes them, so the
    // stored signature cannot be reused. --allow-unsigned does not lift this refusal.
    if (chosen->signature && key == nullptr) {
        return sequence_text(*chosen) +
               " was signed: give --sign-key to sign it again under its new sequence";
    }
    std::error_code error;
    // Only an unsigned release without a key gets this far. Whether the live one is signed is
    // judged by the signature file being there.
    if (key == nullptr && unsigned_rollback == UnsignedRollback::Refuse &&
        fs::is_regular_file(layout.downloads() / kSignature, error)) {
        return "the live release in " + layout.downloads().string() + " is signed, and " +
               sequence_text(*chosen) +
               " is not: launchers built with the key refuse it. Give --sign-key to sign it, or "
               "--allow-unsigned if an unsigned release is meant";
    }
    // The ordered variant keeps the fields in their original order, and fields this code does not
    // know are carried over as they are.
    nlohmann::ordered_json manifest = nlohmann::ordered_json::parse(chosen->manifest);
    if (manifest.contains("expires") && manifest["expires"].is_string()) {
        const std::optional<std::int64_t> expires =
            parse_rfc3339(manifest["expires"].get<std::string>());
        // The expiry date is carried over unchanged, so an expired release would go live already
        // expired. The very second of expiry counts as expired.
        if (expires && *expires <= static_cast<std::int64_t>(std::time(nullptr))) {
            return "cannot roll back to " + sequence_text(*chosen) + ": it expired at " +
                   manifest["expires"].get<std::string>() + "; publish it anew";
        }
    }
    manifest["sequence"] = sequence;
    // Every file it names is in the store, so its objects are published whatever publisher wrote
    // it first: a release rolled back to is served from names no cache can hold stale.
    manifest[std::string(kObjectsKey)] = std::string(kObjectsValue);
    // This one string is both written to the tree and passed to make_live, so the list of files
    // made live comes from the same text that is served.
    const std::string text = manifest.dump(2) + "\n";

    // Anything left under this sequence is cleared first, so the tree holds only what is put in it
    // below.
    const fs::path tree = fresh_tree(layout, sequence);
    try {
        {
            std::uint64_t bytes = 0;
            std::error_code size_error;
            for (const PublishedFile& file : *files) {
                bytes += fs::file_size(layout.stored(file.sha256), size_error);
            }
            Progress progress("rolling back", files->size(), bytes);
            for (const PublishedFile& file : *files) {
                // File paths can be nested, as with assets, and a link needs its directory to
                // exist.
                fs::create_directories((tree / file.path).parent_path());
                // Linking takes no second copy of the bytes where the file system has hard links.
                link_over(layout.stored(file.sha256), tree / file.path);
                progress.file_done(fs::file_size(tree / file.path, size_error));
            }
        }
        // The manifest must be in the tree before make_live runs, because the history entry is
        // copied from there.
        write_manifest_into(tree, text, key);
        make_live(layout, sequence, text);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(tree, ignored);
        throw;
    }
    // `version` is the spelling that matched, so asking for "v1.4.0" does not print "vv1.4.0".
    summary = "rolled back to v" + version + " of sequence " + std::to_string(chosen->sequence) +
              ": live again as sequence " + std::to_string(sequence) + " in " +
              layout.downloads().string();
    if (key != nullptr) summary += ", signed with key " + key->key_id();
    return std::nullopt;
}

// Checks the command line, loads the key, and only then takes the lock and picks a sequence. Exit
// statuses are those of prune_main.
int rollback_main(int argc, const char* const* argv) {
    constexpr const char* kUsage =
        "usage: ostrel-publish rollback OUT --to VERSION [--sign-key FILE] [--allow-unsigned]\n";
    std::optional<std::string> out;
    std::optional<std::string> version;
    std::optional<std::string> key_file;
    UnsignedRollback unsigned_rollback = UnsignedRollback::Refuse;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--allow-unsigned") {
            unsigned_rollback = UnsignedRollback::Allow;
        } else if (arg == "--to" || arg == "--sign-key") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                return command_usage(kUsage, std::string(arg) + " needs a value");
            }
            // Both options share this branch; `slot` refers to the variable the option fills, so
            // one check catches either being given twice.
            std::optional<std::string>& slot = arg == "--to" ? version : key_file;
            if (slot) return command_usage(kUsage, std::string(arg) + " given twice");
            slot = argv[++i];
        } else if (!arg.starts_with("--") && !out && !arg.empty()) {
            out = std::string(arg);
        } else {
            return command_usage(kUsage, "unexpected argument '" + std::string(arg) + "'");
        }
    }
    if (!out || !version) return command_usage(kUsage, "OUT and --to VERSION are required");
    const Layout layout{*out};
    if (const std::optional<std::string> missing = missing_out(layout)) {
        std::fprintf(stderr, "ostrel-publish: %s\n", missing->c_str());
        return 1;
    }
    // The key is loaded before the lock is taken, so a password prompt does not hold up other
    // commands. It is declared outside the try block because roll_back only borrows it.
    std::unique_ptr<SecretKey> key;
    if (key_file) {
        std::string problem;
        key = SecretKey::load(*key_file, password_from_environment_or_terminal, problem);
        if (!key) {
            std::fprintf(stderr, "ostrel-publish: %s\n", problem.c_str());
            return 1;
        }
    }
    try {
        PublishLock lock;
        std::string problem;
        if (!lock.acquire(layout, problem)) {
            std::fprintf(stderr, "ostrel-publish: %s\n", problem.c_str());
            return 1;
        }
        std::string summary;
        // 0 asks for the current UNIX time, or one above the highest sequence if that is later:
        // with a highest of 1700000500 and a clock at 1700000000 it is 1700000501. It is chosen
        // under the lock, so no other publish can take the same number in between.
        const std::optional<std::uint64_t> sequence = next_sequence(layout, 0, problem);
        if (!sequence) {
            std::fprintf(stderr, "ostrel-publish: %s\n", problem.c_str());
            return 1;
        }
        if (const std::optional<std::string> failed =
                roll_back(layout, *version, *sequence, key.get(), unsigned_rollback, summary)) {
            std::fprintf(stderr, "ostrel-publish: %s\n", failed->c_str());
            return 1;
        }
        std::printf("%s\n", summary.c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ostrel-publish: %s\n", error.what());
        return 1;
    }
}

}  // namespace ostrel::publish
