/*
 * Turns text into Base64 of a Blowfish encryption and back, and does the same for raw blocks
 * without Base64. A text goes through prefixing, splitting into bytes, Crypt and Base64; the way
 * back runs these steps in reverse and cuts the prefix off. The factory checks the parameter sizes
 * before it builds an object, and the other methods rely on that check. Calls share only the key
 * schedule, the initialisation vector and the prefix, which stay unchanged after construction, so
 * the order of calls does not matter.
 */
#include "formats/obscurer.h"

#include "formats/base64.h"

// Blowfish is only offered through OpenSSL's low-level interface, deprecated in 3.0.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>

#ifndef KESTRIN_OBSCURER_KEY
#error "KESTRIN_OBSCURER_KEY comes from the build settings"
#endif

namespace Serialization {

namespace {

constexpr size_t kKeyLength = 16;
constexpr size_t kPrefixLength = 11;

class BlowfishObscurer : public Obscurer {
public:
    // Expands the key once into m_key, which Crypt then only reads. The zero is part of the key:
    // passing 16 bytes instead of 17 gives another schedule, and texts obscured before could not
    // be read back.
    explicit BlowfishObscurer(const ObscurerParameters& parameters)
        : m_iv(parameters.InitialVector), m_prefix(parameters.Prefix) {
        // The key text and its terminating zero.
        BF_set_key(&m_key, static_cast<int>(parameters.Key.size() + 1),
                   reinterpret_cast<const unsigned char*>(parameters.Key.c_str()));
    }

    Common::WString Obscure(const Common::WString& text) const override {
        const Common::WString plain = m_prefix + text;
        std::vector<uint8_t> bytes;
        bytes.reserve(plain.size() * 2);
        // Low byte first on every platform: u'A' (0x0041) becomes 41 00. Deobscure joins the pairs
        // in the same order.
        for (const Common::WChar c : plain) {
            bytes.push_back(static_cast<uint8_t>(c));
            bytes.push_back(static_cast<uint8_t>(c >> 8));
        }
        const std::vector<uint8_t> encrypted = Crypt(bytes, BF_ENCRYPT);
        const std::string base64 = Common::Base64Encode(
            std::string_view(reinterpret_cast<const char*>(encrypted.data()), encrypted.size()));
        return Common::WString(base64.begin(), base64.end());
    }

    Common::WString Deobscure(const Common::WString& text) const override {
        if (text.empty()) return {};
        std::string narrow;
        narrow.reserve(text.size());
        for (const Common::WChar c : text) narrow.push_back(static_cast<char>(c & 0xFF));
        const auto decoded = Common::Base64Decode(narrow, Common::kBase64ReverseTable, true);
        if (!decoded || decoded->empty()) return {};
        const std::vector<uint8_t> plain =
            Crypt(std::vector<uint8_t>(decoded->begin(), decoded->end()), BF_DECRYPT);
        // An odd count cannot be 16-bit characters, and an even one keeps plain[i + 1] below in
        // range. At least 12 characters (24 bytes) are needed; an obscured empty text has only the
        // prefix's 22 bytes, so it too comes back empty from here.
        if (plain.size() % 2 != 0 || plain.size() / 2 < kPrefixLength + 1) return {};
        Common::WString result;
        for (size_t i = kPrefixLength * 2; i < plain.size(); i += 2)
            result.push_back(static_cast<Common::WChar>(plain[i] | plain[i + 1] << 8));
        return result;
    }

    std::vector<uint8_t> Obscure(const std::vector<uint8_t>& block) const override {
        return Crypt(block, BF_ENCRYPT);
    }
    std::vector<uint8_t> Deobscure(const std::vector<uint8_t>& block) const override {
        return Crypt(block, BF_DECRYPT);
    }

private:
    // CFB-64 with a fresh copy of the initialisation vector and the byte counter at 0.
    std::vector<uint8_t> Crypt(const std::vector<uint8_t>& in, int direction) const {
        // Cipher feedback needs no padding, so the output is exactly as long as the input.
        std::vector<uint8_t> out(in.size());
        if (in.empty()) return out;
        // The cipher call writes its feedback state into both iv and position. Working on m_iv
        // itself would make each result depend on the calls before it, and decryption would no
        // longer start where encryption did.
        std::array<uint8_t, 8> iv = m_iv;
        int position = 0;
        BF_cfb64_encrypt(in.data(), out.data(), static_cast<long>(in.size()), &m_key, iv.data(), &position,
                         direction);
        return out;
    }

    BF_KEY m_key{};
    std::array<uint8_t, 8> m_iv;
    Common::WString m_prefix;
};

} // namespace

ObscurerParameters GetDefaultObscurerParameters() {
    return {KESTRIN_OBSCURER_KEY, {0x4b, 0x65, 0x73, 0x74, 0x72, 0x69, 0x6e, 0x21}, u"Obscured:v1"};
}

std::unique_ptr<Obscurer> MakeBlowfishObscurer() {
    return MakeBlowfishObscurer(GetDefaultObscurerParameters());
}

std::unique_ptr<Obscurer> MakeBlowfishObscurer(const ObscurerParameters& parameters) {
    // Deobscure skips kPrefixLength characters, not m_prefix.size(), so a prefix of another length
    // would shift the recovered text.
    if (parameters.Key.size() != kKeyLength || parameters.Prefix.size() != kPrefixLength) return nullptr;
    return std::make_unique<BlowfishObscurer>(parameters);
}

} // namespace Serialization
