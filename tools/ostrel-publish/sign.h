#pragma once

// Signing a release with a minisign secret key, so that `minisign -V` and the launcher's built-in
// key both accept the result. Key material is wiped from memory when it is no longer needed and
// never appears in a message.

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::publish {

// Asked only when the key file is encrypted; nullopt when no password can be had.
using PasswordSource = std::function<std::optional<std::string>()>;

class SecretKey {
  public:
    ~SecretKey();
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;

    // The key in `file` (minisign's format, plain or encrypted with a password), or why not in
    // `error`.
    static std::unique_ptr<SecretKey> load(const std::filesystem::path& file,
                                           const PasswordSource& password, std::string& error);

    // The key id as minisign shows it.
    std::string key_id() const;

    // A complete .minisig text over `message`: the prehashed algorithm, and `trusted_comment`
    // under the global signature.
    std::string sign(std::string_view message, std::string_view trusted_comment) const;

  private:
    SecretKey() = default;
    std::array<unsigned char, 8> key_id_{};
    std::array<unsigned char, 64> secret_{};  // libsodium's Ed25519 secret key: seed, public key
};

// The password for an encrypted key: OSTREL_SIGN_PASSWORD when set, otherwise asked on the
// terminal without echo; nullopt when neither is possible.
std::optional<std::string> password_from_environment_or_terminal();

}  // namespace ostrel::publish
