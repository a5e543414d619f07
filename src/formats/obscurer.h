// The string obscurer: Blowfish in 64-bit cipher feedback mode under a key from the build's
// settings. It hides text from a casual look; it does not protect secrets (the key ships with
// every build, and the fixed initialisation vector makes equal prefixes encrypt equally).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/types.h"

namespace Serialization {

class Obscurer {
public:
    virtual ~Obscurer() = default;
    // The Base64 text of the encryption of a fixed prefix followed by the text.
    virtual Common::WString Obscure(const Common::WString& text) const = 0;
    // The text back; empty for anything that is not such a text.
    virtual Common::WString Deobscure(const Common::WString& text) const = 0;
    // The plain encryption and decryption of a block (no prefix, no Base64).
    virtual std::vector<uint8_t> Obscure(const std::vector<uint8_t>& block) const = 0;
    virtual std::vector<uint8_t> Deobscure(const std::vector<uint8_t>& block) const = 0;
};

// The cipher parameters: a 16-character key text (used with its terminating zero as a 17-byte
// key), an 8-byte initialisation vector and an 11-character prefix.
struct ObscurerParameters {
    std::string Key;
    std::array<uint8_t, 8> InitialVector{};
    Common::WString Prefix;
};

// The parameters of this build: the key from the KESTRIN_OBSCURER_KEY setting.
ObscurerParameters GetDefaultObscurerParameters();

// An obscurer under this build's parameters, or under the given ones (the key must hold 16
// characters and the prefix 11; otherwise null).
std::unique_ptr<Obscurer> MakeBlowfishObscurer();
std::unique_ptr<Obscurer> MakeBlowfishObscurer(const ObscurerParameters& parameters);

} // namespace Serialization
