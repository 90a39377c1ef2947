/*
 * Reads a minisign secret key file into a SecretKey and signs messages with it, giving the text of
 * a minisign signature. Loading decodes the key line into one fixed-size buffer, decrypts its
 * sealed part in place when the header asks for it, and hands out a key only after its checksum
 * and public half agree. The password source is asked only for an encrypted key; the function at
 * the end can serve as one. Signing needs nothing but the loaded key, because loading has already
 * started libsodium.
 */
#include "sign.h"

#include <fcntl.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "update/signature.h"

namespace ostrel::publish {

namespace {

// The decoded secret key line: algorithm "Ed", key derivation ("Sc" for scrypt, zeros for none),
// checksum algorithm "B2", the scrypt salt and limits, then the 104 bytes that a password
// encrypts: key id, secret key and a BLAKE2b-256 checksum.
constexpr std::size_t kSaltBytes = crypto_pwhash_scryptsalsa208sha256_SALTBYTES;
constexpr std::size_t kKeyIdBytes = 8;
constexpr std::size_t kSecretBytes = crypto_sign_SECRETKEYBYTES;
constexpr std::size_t kChecksumBytes = 32;
constexpr std::size_t kHeaderBytes = 2 + 2 + 2 + kSaltBytes + 8 + 8;
constexpr std::size_t kSealedBytes = kKeyIdBytes + kSecretBytes + kChecksumBytes;
// 54 header bytes and 104 sealed bytes make 158; load turns down a key line that decodes to any
// other length.
constexpr std::size_t kKeyFileBytes = kHeaderBytes + kSealedBytes;

// Bytes that are wiped when they go.
class Wiped {
  public:
    // The size is fixed here and the vector never grows, so no reallocation can leave an unwiped
    // copy behind.
    explicit Wiped(std::size_t size) : bytes_(size) {}
    ~Wiped() { ::sodium_memzero(bytes_.data(), bytes_.size()); }
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    unsigned char* data() { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    unsigned char& operator[](std::size_t i) { return bytes_[i]; }

  private:
    std::vector<unsigned char> bytes_;
};

// Zeroes before clearing, since clear() only resets the length and would leave the characters in
// memory.
void wipe(std::string& text) {
    ::sodium_memzero(text.data(), text.size());
    text.clear();
}

// Goes from the highest byte down, so the result does not depend on the host's byte order: 01 02
// followed by six zeros gives 0x0201, or 513.
std::uint64_t load_le64(const unsigned char* bytes) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8U) | bytes[i];
    return value;
}

std::string to_base64(const unsigned char* bytes, std::size_t size) {
    // The macro counts a terminating NUL, which the resize below drops: 74 bytes need 101
    // characters here and end as 100.
    std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    ::sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    text.resize(std::strlen(text.c_str()));
    return text;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::strchr(" \t\r\n", text.front()) != nullptr) text.remove_prefix(1);
    while (!text.empty() && std::strchr(" \t\r\n", text.back()) != nullptr) text.remove_suffix(1);
    return text;
}

}  // namespace

// Only the secret is wiped; the key id is no secret, as sign writes it out in clear.
SecretKey::~SecretKey() {
    ::sodium_memzero(secret_.data(), secret_.size());
}

std::unique_ptr<SecretKey> SecretKey::load(const std::filesystem::path& file,
                                           const PasswordSource& password, std::string& error) {
    if (::sodium_init() < 0) {
        error = "the cryptography library could not start";
        return nullptr;
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream read;
    read << in.rdbuf();
    std::string text = read.str();
    // This catches a file that did not open. An empty one gets past it and is refused below for
    // having no newline.
    if (!in) {
        error = "cannot read the secret key file " + file.string();
        wipe(text);
        return nullptr;
    }
    const std::string not_a_key =
        file.string() + " is not a minisign secret key (made with minisign -G)";

    // An untrusted comment line, then the key line.
    const std::size_t newline = text.find('\n');
    const std::string_view comment = std::string_view(text).substr(0, newline);
    if (newline == std::string::npos || !comment.starts_with("untrusted comment: ")) {
        error = not_a_key;
        wipe(text);
        return nullptr;
    }
    const std::string_view rest = std::string_view(text).substr(newline + 1);
    // A last line without a newline works too, and trimming takes off the carriage return of a
    // CRLF file. Later lines are ignored.
    const std::string_view line = trim(rest.substr(0, rest.find('\n')));
    // The spare byte lets a line of 159 bytes decode and then fail the length test; a longer one
    // makes the decoder itself fail.
    Wiped raw(kKeyFileBytes + 1);
    std::size_t length = 0;
    // Given an end pointer, the decoder stops at the first character it cannot use without
    // reporting an error, so the end must be compared with that of the line.
    const char* end = nullptr;
    const bool decoded =
        ::sodium_base642bin(raw.data(), raw.size(), line.data(), line.size(), nullptr, &length,
                            &end, sodium_base64_VARIANT_ORIGINAL) == 0 &&
        end == line.data() + line.size() && length == kKeyFileBytes;
    // Has to come after decoding: comment, rest and line are views into this text and must not be
    // used from here on.
    wipe(text);
    if (!decoded || std::memcmp(raw.data(), "Ed", 2) != 0 ||
        std::memcmp(raw.data() + 4, "B2", 2) != 0) {
        error = not_a_key;
        return nullptr;
    }

    // Points into raw, so what is decrypted here is wiped together with it on every return.
    unsigned char* sealed = raw.data() + kHeaderBytes;
    const bool encrypted = std::memcmp(raw.data() + 2, "Sc", 2) == 0;
    if (encrypted) {
        std::optional<std::string> secret_word = password ? password() : std::nullopt;
        if (!secret_word) {
            error = "the secret key is encrypted: set OSTREL_SIGN_PASSWORD or run on a terminal";
            return nullptr;
        }
        const unsigned char* salt = raw.data() + 6;
        // The salt takes bytes 6 to 37, this limit starts at 38 and the memory limit at 46, which
        // ends the header at 54.
        const std::uint64_t opslimit = load_le64(raw.data() + 6 + kSaltBytes);
        const std::uint64_t memlimit = load_le64(raw.data() + 6 + kSaltBytes + 8);
        Wiped stream(kSealedBytes);
        const int derived = ::crypto_pwhash_scryptsalsa208sha256(
            stream.data(), stream.size(), secret_word->data(), secret_word->size(), salt,
            static_cast<unsigned long long>(opslimit), static_cast<std::size_t>(memlimit));
        // Done before looking at the result, so the password is cleared on failure as well.
        wipe(*secret_word);
        if (derived != 0) {
            error = "cannot derive the key's password hash (not enough memory?)";
            return nullptr;
        }
        // A wrong password raises no error here; it yields garbage that the checks below refuse.
        for (std::size_t i = 0; i < kSealedBytes; ++i) sealed[i] ^= stream[i];
    } else if (std::memcmp(raw.data() + 2, "\0\0", 2) != 0) {
        error = not_a_key;
        return nullptr;
    }

    // The checksum covers the algorithm, the key id and the secret key. A key stored without a
    // password may carry none (all zero); the public half of the secret key is checked instead.
    std::array<unsigned char, kChecksumBytes> checksum{};
    // Takes in 2 + 8 + 64 = 74 bytes, and is wiped afterwards because the secret key passed
    // through it.
    crypto_generichash_state state;
    ::crypto_generichash_init(&state, nullptr, 0, checksum.size());
    ::crypto_generichash_update(&state, raw.data(), 2);
    ::crypto_generichash_update(&state, sealed, kKeyIdBytes + kSecretBytes);
    ::crypto_generichash_final(&state, checksum.data(), checksum.size());
    ::sodium_memzero(&state, sizeof state);
    const unsigned char* stored_checksum = sealed + kKeyIdBytes + kSecretBytes;
    const bool no_checksum = ::sodium_is_zero(stored_checksum, kChecksumBytes) == 1;
    const bool checksum_ok =
        ::sodium_memcmp(checksum.data(), stored_checksum, kChecksumBytes) == 0 ||
        (!encrypted && no_checksum);

    // Filled before the verdict: if a check fails, the pointer destroys the key and its destructor
    // wipes the secret.
    std::unique_ptr<SecretKey> key(new SecretKey());
    std::memcpy(key->key_id_.data(), sealed, kKeyIdBytes);
    std::memcpy(key->secret_.data(), sealed + kKeyIdBytes, kSecretBytes);
    // An Ed25519 secret key is a 32-byte seed followed by the public key. This takes the stored
    // public key, and from_seed computes it anew from the seed, so damage to either half shows as
    // a mismatch.
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_half{};
    ::crypto_sign_ed25519_sk_to_pk(public_half.data(), key->secret_.data());
    Wiped seed_secret(kSecretBytes);
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> from_seed{};
    ::crypto_sign_seed_keypair(from_seed.data(), seed_secret.data(), key->secret_.data());
    if (!checksum_ok || from_seed != public_half) {
        // With an encrypted key, damage and a wrong password look the same from here, so the
        // message names the likelier cause.
        error = encrypted ? "wrong password for the secret key " + file.string()
                          : "the secret key " + file.string() + " is damaged";
        return nullptr;
    }
    return key;
}

std::string SecretKey::key_id() const {
    return key_id_text(key_id_);
}

// Signs the 64-byte BLAKE2b digest rather than the message, which is what "ED" tells a verifier.
// The trusted comment becomes one line of the result verbatim, so it must not contain a newline.
std::string SecretKey::sign(std::string_view message, std::string_view trusted_comment) const {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    ::crypto_generichash(digest.data(), digest.size(),
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         nullptr, 0);
    // "ED", the key id, the signature of the digest.
    std::array<unsigned char, 2 + kKeyIdBytes + crypto_sign_BYTES> line{'E', 'D'};
    std::memcpy(line.data() + 2, key_id_.data(), kKeyIdBytes);
    unsigned char* signature = line.data() + 2 + kKeyIdBytes;
    ::crypto_sign_detached(signature, nullptr, digest.data(), digest.size(), secret_.data());

    // The second signature covers the first one's 64 bytes plus the comment, which ties them
    // together: changing the comment or moving it to another signature breaks it.
    std::vector<unsigned char> global_message(signature, signature + crypto_sign_BYTES);
    global_message.insert(global_message.end(), trusted_comment.begin(), trusted_comment.end());
    std::array<unsigned char, crypto_sign_BYTES> global{};
    ::crypto_sign_detached(global.data(), nullptr, global_message.data(), global_message.size(),
                           secret_.data());

    return "untrusted comment: signature from ostrel-publish secret key\n" +
           to_base64(line.data(), line.size()) +
           "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
           to_base64(global.data(), global.size()) + "\n";
}

std::optional<std::string> password_from_environment_or_terminal() {
    // A variable that is set wins even when empty, and nothing is prompted.
    if (const char* given = std::getenv("OSTREL_SIGN_PASSWORD")) return std::string(given);
    // Opens the controlling terminal itself, so the prompt works with standard input and output
    // redirected. Without a terminal the result is nullopt, which load reports as a missing
    // password.
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (tty < 0) return std::nullopt;
    termios saved{};
    if (::tcgetattr(tty, &saved) != 0) {
        ::close(tty);
        return std::nullopt;
    }
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // The newline is still echoed, so later output starts on a line of its own.
    quiet.c_lflag |= ECHONL;
    constexpr std::string_view kPrompt = "Password for the secret key: ";
    (void)!::write(tty, kPrompt.data(), kPrompt.size());
    ::tcsetattr(tty, TCSAFLUSH, &quiet);
    std::string typed;
    char c = 0;
    while (::read(tty, &c, 1) == 1 && c != '\n') typed.push_back(c);
    ::tcsetattr(tty, TCSAFLUSH, &saved);
    ::close(tty);
    if (typed.ends_with('\r')) typed.pop_back();
    return typed;
}

}  // namespace ostrel::publish
