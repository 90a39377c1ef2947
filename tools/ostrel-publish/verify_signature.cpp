/*
 * Checks the manifest's detached signature against the given key, then two manifest fields that
 * matter to launchers, its sequence and its expiry. The signature is fetched through Source, and a
 * missing one is told apart from one that could not be read. The field checks run whatever the
 * signature's outcome, so one run can report several problems.
 */
#include <ctime>

#include "verify_detail.h"

namespace ostrel::publish::verify_detail {

void check_signature(const std::string& source, const Deadline& deadline, const std::string& body,
                     const Manifest& manifest, const PublicKey& key,
                     std::vector<std::string>& problems) {
    constexpr const char* kName = "manifest.json.minisig";
    // A signature file is a few hundred bytes; what is cut off at the cap is no signature and
    // reads as malformed.
    Source from(source, deadline);
    const Source::Whole signature = from.read_whole(kName, 64U * 1024U);
    const std::optional<std::string>& error = signature.error;
    // Source::read gives failures only as text, so on a server absence is recognised by how the
    // message ends; rewording it there would turn a missing signature into a plain read error. On
    // disk, having no size counts as absent.
    const bool absent = error && (from.is_server() ? error->ends_with("status code 404") ||
                                                         error->ends_with("status code 410")
                                                   : !from.size_on_disk(kName).has_value());
    if (absent) {
        problems.push_back(std::string(kName) +
                           ": the release is not signed, and --key asks for a signature");
    } else if (error) {
        problems.push_back(std::string(kName) + ": " + *error);
    } else {
        // Stays null for a valid signature, and then nothing is reported.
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
    // The second named in `expires` already counts as expired: with 1000, a clock at 999 passes
    // and one at 1000 does not. A manifest without the field is not tested.
    if (manifest.expires && *manifest.expires <= static_cast<std::int64_t>(std::time(nullptr))) {
        problems.emplace_back("manifest.json: the release has expired");
    }
}

}  // namespace ostrel::publish::verify_detail
