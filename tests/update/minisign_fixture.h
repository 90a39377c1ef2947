#pragma once

// Keys and signatures made by the real minisign tool, for the tests that must interoperate with
// it. Each key pair is unencrypted unless a test encrypts one on purpose.

#include <sodium.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/child.h"

namespace ostrel::testing {

inline std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_whole(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// The second line of a key file.
inline std::string second_line(const std::string& text) {
    const std::size_t first = text.find('\n');
    const std::size_t second = text.find('\n', first + 1);
    return text.substr(first + 1, second - first - 1);
}

struct MinisignKeys {
    std::filesystem::path public_file;
    std::filesystem::path secret_file;
    std::string public_line;  // what OSTREL_RELEASE_KEY takes
};

// A fresh key pair from `minisign -G -W` in `dir`; the public line is empty when it failed.
inline MinisignKeys make_minisign_keys(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    MinisignKeys keys{dir / "minisign.pub", dir / "minisign.key", {}};
    const ChildResult made = run_child(
        "/usr/bin/minisign",
        {"-G", "-W", "-f", "-p", keys.public_file.string(), "-s", keys.secret_file.string()});
    if (made.exit_code == 0) keys.public_line = second_line(read_whole(keys.public_file));
    return keys;
}

// `minisign -S` over `message` (written to `dir`/signed), prehashed or `legacy`; the .minisig
// text, empty when minisign failed.
inline std::string minisign_sign(const MinisignKeys& keys, const std::string& message,
                                 const std::filesystem::path& dir, bool legacy = false,
                                 const std::string& trusted_comment = "release for the tests") {
    const std::filesystem::path file = dir / "signed";
    write_whole(file, message);
    std::vector<std::string> args = {
        "-S", "-s", keys.secret_file.string(), "-m", file.string(), "-t", trusted_comment};
    if (legacy) args.emplace_back("-l");
    const ChildResult signed_ = run_child("/usr/bin/minisign", args);
    if (signed_.exit_code != 0) return {};
    return read_whole(file.string() + ".minisig");
}

// `minisign -V` of `file` against the public key line; its result.
inline ChildResult minisign_verify(const std::string& public_line,
                                   const std::filesystem::path& file,
                                   const std::filesystem::path& signature) {
    return run_child("/usr/bin/minisign",
                     {"-V", "-P", public_line, "-m", file.string(), "-x", signature.string()});
}

// The plain secret key file of `keys` encrypted with `password` as minisign encrypts keys
// (scrypt, the stream XORed over the key id, the key and its checksum), but with small scrypt
// limits: minisign's own take a gigabyte and many seconds. minisign itself reads the limits from
// the file, so it accepts the result as readily as one it made.
inline std::string encrypt_minisign_key(const std::string& plain_file_text,
                                        const std::string& password) {
    const std::string line = second_line(plain_file_text);
    std::vector<unsigned char> raw(158);
    std::size_t length = 0;
    if (::sodium_init() < 0 ||
        ::sodium_base642bin(raw.data(), raw.size(), line.data(), line.size(), nullptr, &length,
                            nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != raw.size()) {
        return {};
    }
    constexpr std::size_t kSalt = 6;
    constexpr std::size_t kLimits = kSalt + 32;
    constexpr std::size_t kSealed = kLimits + 16;
    std::memcpy(raw.data() + 2, "Sc", 2);
    ::randombytes_buf(raw.data() + kSalt, 32);
    const std::uint64_t opslimit = 32768;
    const std::uint64_t memlimit = 1U << 20U;
    for (int i = 0; i < 8; ++i) {
        raw[kLimits + i] = static_cast<unsigned char>(opslimit >> (8U * i));
        raw[kLimits + 8 + i] = static_cast<unsigned char>(memlimit >> (8U * i));
    }
    // The checksum of algorithm, key id and key, which minisign's plain keys leave empty.
    crypto_generichash_state state;
    ::crypto_generichash_init(&state, nullptr, 0, 32);
    ::crypto_generichash_update(&state, raw.data(), 2);
    ::crypto_generichash_update(&state, raw.data() + kSealed, 8 + 64);
    ::crypto_generichash_final(&state, raw.data() + kSealed + 8 + 64, 32);
    std::array<unsigned char, 104> stream{};
    if (::crypto_pwhash_scryptsalsa208sha256(stream.data(), stream.size(), password.data(),
                                             password.size(), raw.data() + kSalt, opslimit,
                                             memlimit) != 0) {
        return {};
    }
    for (std::size_t i = 0; i < stream.size(); ++i) raw[kSealed + i] ^= stream[i];
    std::string encoded(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL),
                        '\0');
    ::sodium_bin2base64(encoded.data(), encoded.size(), raw.data(), raw.size(),
                        sodium_base64_VARIANT_ORIGINAL);
    encoded.resize(std::strlen(encoded.c_str()));
    return "untrusted comment: minisign encrypted secret key\n" + encoded + "\n";
}

}  // namespace ostrel::testing
