#pragma once

// Release signatures in the minisign format: a public key line is base64 of "Ed", an 8-byte key
// id and 32 bytes of Ed25519 key; a signature file is an untrusted comment, the signature line
// ("ED" with BLAKE2b-512 of the file signed, or the legacy "Ed" with the file itself signed), a
// trusted comment and a global signature over the signature and the trusted comment.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

inline constexpr std::size_t kKeyIdBytes = 8;
inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;

struct PublicKey {
    std::array<unsigned char, kKeyIdBytes> key_id{};
    std::array<unsigned char, kPublicKeyBytes> key{};
    bool operator==(const PublicKey&) const = default;
};

// The second line of a minisign.pub file, surrounding whitespace allowed; nullopt when it is not
// an Ed25519 public key.
std::optional<PublicKey> parse_public_key(std::string_view base64_line);

// The key id as minisign shows it: 16 upper-case hexadecimal digits.
std::string key_id_text(const std::array<unsigned char, kKeyIdBytes>& key_id);

enum class SignatureCheck {
    Valid,
    Malformed,      // not a signature file, or an algorithm this reader does not know
    OtherKey,       // a well-formed signature made with another key
    Mismatch,       // made with the key, but not over these bytes
    CommentForged,  // the file signature holds, the trusted comment was changed
};

// Checks `signature_file` (the text of a .minisig) over exactly `message` with `key`. The key id
// is compared before any cryptography runs.
SignatureCheck verify_signature(const PublicKey& key, std::string_view message,
                                std::string_view signature_file);

// The launcher's built-in release key; nullopt in a build without one, which trusts the update
// server as it is. Kept in a file of its own, so a test build of the launcher can link in another.
std::optional<PublicKey> built_in_release_key();

}  // namespace ostrel
