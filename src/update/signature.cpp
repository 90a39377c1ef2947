/*
 * Verifies minisign signatures over a message with libsodium, and reads and prints the keys they
 * belong to. verify_signature splits the signature file into its four lines, compares algorithm
 * and key id, then checks two signatures: one over the message, one over the first signature
 * together with the trusted comment. Valid is returned only after both hold. Keys and signatures
 * share one binary layout, algorithm, key id, then payload, and one strict base64 decoder, whose
 * exact lengths the later slicing relies on.
 */
#include "update/signature.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace ostrel {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kAlgorithmBytes = 2;
constexpr std::size_t kSignatureLineBytes = kAlgorithmBytes + kKeyIdBytes + kSignatureBytes;
constexpr std::size_t kPublicKeyLineBytes = kAlgorithmBytes + kKeyIdBytes + kPublicKeyBytes;

// Every entry point calls this first; after the first call it only reads a flag.
bool sodium_ready() {
    // sodium_init returns 0 the first time, 1 when it is already done and -1 on failure.
    return ::sodium_init() >= 0;
}

std::string_view trim_whitespace(std::string_view text) {
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// Exactly `size` bytes of standard, padded base64; nothing else on the line.
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text, std::size_t size) {
    // The spare byte lets input that is one byte too long decode and then fail the length
    // comparison; longer input already fails in the decoder.
    std::vector<unsigned char> bytes(size + 1);
    std::size_t length = 0;
    const char* end = nullptr;
    if (::sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                            &end, sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    // Given an end pointer, the decoder stops at the first foreign character without failing, so
    // trailing text has to be caught here.
    if (end != text.data() + text.size() || length != size) return std::nullopt;
    bytes.resize(size);
    return bytes;
}

// trusted_comment points into the text given to parse_signature_file, so that text must outlive
// this struct.
struct SignatureFile {
    std::string algorithm;
    std::array<unsigned char, kKeyIdBytes> key_id{};
    std::array<unsigned char, kSignatureBytes> signature{};
    std::string_view trusted_comment;
    std::array<unsigned char, kSignatureBytes> global_signature{};
};

// Splits off the next line, without its "\n" and a "\r" before it.
std::string_view next_line(std::string_view& text) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // Without a newline the rest is taken as the last line and the text becomes empty. Further
    // calls then give empty lines, so a file cut short fails the checks in parse_signature_file
    // instead of reading past its end.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

std::optional<SignatureFile> parse_signature_file(std::string_view text) {
    // Each call consumes a line, so these four must stay in file order.
    const std::string_view untrusted = next_line(text);
    const std::string_view signature_line = next_line(text);
    const std::string_view trusted = next_line(text);
    const std::string_view global_line = next_line(text);
    if (!untrusted.starts_with(kUntrustedPrefix) || !trusted.starts_with(kTrustedPrefix)) {
        return std::nullopt;
    }
    // What is left after the fourth line may only be whitespace.
    if (!trim_whitespace(text).empty()) return std::nullopt;

    const auto signature = decode_base64(trim_whitespace(signature_line), kSignatureLineBytes);
    const auto global = decode_base64(trim_whitespace(global_line), kSignatureBytes);
    if (!signature || !global) return std::nullopt;

    SignatureFile file;
    // The fixed offsets are in range because decode_base64 returned exactly kSignatureLineBytes.
    file.algorithm.assign(signature->begin(), signature->begin() + kAlgorithmBytes);
    std::copy_n(signature->begin() + kAlgorithmBytes, kKeyIdBytes, file.key_id.begin());
    std::copy_n(signature->begin() + kAlgorithmBytes + kKeyIdBytes, kSignatureBytes,
                file.signature.begin());
    file.trusted_comment = trusted.substr(kTrustedPrefix.size());
    std::copy(global->begin(), global->end(), file.global_signature.begin());
    return file;
}

bool ed25519_verify(const std::array<unsigned char, kSignatureBytes>& signature,
                    const unsigned char* message, std::size_t size, const PublicKey& key) {
    return ::crypto_sign_verify_detached(signature.data(), message, size, key.key.data()) == 0;
}

}  // namespace

std::optional<PublicKey> parse_public_key(std::string_view base64_line) {
    if (!sodium_ready()) return std::nullopt;
    const auto bytes = decode_base64(trim_whitespace(base64_line), kPublicKeyLineBytes);
    // A public key carries "Ed" whichever way its signatures are made; "ED" occurs only in
    // signatures.
    if (!bytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::nullopt;
    PublicKey key;
    std::copy_n(bytes->begin() + kAlgorithmBytes, kKeyIdBytes, key.key_id.begin());
    std::copy_n(bytes->begin() + kAlgorithmBytes + kKeyIdBytes, kPublicKeyBytes, key.key.begin());
    return key;
}

std::string key_id_text(const std::array<unsigned char, kKeyIdBytes>& key_id) {
    // minisign shows the id as a little-endian number, so the last byte comes first.
    std::string text;
    // Testing before the decrement lets the unsigned index run from the last byte down to 0
    // without wrapping. Bytes ending in 0x0A, 0xFF start the text with "FF0A".
    for (std::size_t i = kKeyIdBytes; i-- > 0;) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", key_id[i]);
        text += digits;
    }
    return text;
}

SignatureCheck verify_signature(const PublicKey& key, std::string_view message,
                                std::string_view signature_file) {
    if (!sodium_ready()) return SignatureCheck::Malformed;
    const std::optional<SignatureFile> file = parse_signature_file(signature_file);
    if (!file) return SignatureCheck::Malformed;
    // "ED" signs the BLAKE2b hash of the message, "Ed" the message itself. The case of one letter
    // thus decides which bytes are verified below.
    const bool prehashed = file->algorithm == "ED";
    if (!prehashed && file->algorithm != "Ed") return SignatureCheck::Malformed;
    // The id is only a label, compared early so that a different key is reported as such and not
    // as a mismatch. It proves nothing about the message.
    if (file->key_id != key.key_id) return SignatureCheck::OtherKey;

    const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
    if (prehashed) {
        // The hash must be the full 64 bytes and unkeyed, as minisign makes it, or no prehashed
        // signature would match.
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
        ::crypto_generichash(digest.data(), digest.size(), bytes, message.size(), nullptr, 0);
        if (!ed25519_verify(file->signature, digest.data(), digest.size(), key)) {
            return SignatureCheck::Mismatch;
        }
    } else if (!ed25519_verify(file->signature, bytes, message.size(), key)) {
        return SignatureCheck::Mismatch;
    }

    // The second signature covers the raw signature bytes followed by the comment without its
    // prefix. This ties the comment to this one signature, so a comment taken from another signed
    // file does not verify.
    std::vector<unsigned char> global_message(file->signature.begin(), file->signature.end());
    global_message.insert(global_message.end(), file->trusted_comment.begin(),
                          file->trusted_comment.end());
    if (!ed25519_verify(file->global_signature, global_message.data(), global_message.size(),
                        key)) {
        return SignatureCheck::CommentForged;
    }
    return SignatureCheck::Valid;
}

}  // namespace ostrel
