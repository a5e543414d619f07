#include "module/ca_bundle.h"

#include "core/strings.h"
#include "core/text_conversion.h"
#include "file/path_codec.h"
#include "module/xml_resource.h"

const char kCaBundleMemberName[] = "cert_bundle.pem";

namespace {

// The folder used when the temporary folder's path has no faithful UTF-8 form.
constexpr char16_t kFallbackBase[] = u"/tmp";

// True when the UTF-8 text handed to the transport names the folder itself: a native path with
// bytes that are not UTF-8 has none.
bool HasUtf8Path(const Common::WString& path) {
    std::string native;
    return WideToNativePath(path, native) && native == Common::UnicodeToUtf8(path);
}

} // namespace

CaBundle::CaBundle(uint32_t mode) : m_mode(mode) {
    m_resources = std::make_unique<EnterpriseInstaller::TemporaryResources>();
    if (!HasUtf8Path(m_resources->GetPath())) {
        // The first folder goes away with its object.
        m_resources = std::make_unique<EnterpriseInstaller::TemporaryResources>(kFallbackBase);
    }
    const Common::WString bundle = Common::Utf8ToUnicode(kCaBundleMemberName);
    if (m_mode == 0) {
        m_resources->Extract(bundle);
        return;
    }
    uint32_t count = 0;
    if (const Common::WChar* text = Common::GetResourceString("number_of_certificates"))
        Common::FromString(text, count);
    // 64-bit, so that a count of 0xFFFFFFFF ends.
    for (uint64_t i = 1; i <= count; ++i) {
        const std::string key = Common::FormatString("certificate_{0}_name", {std::to_string(i)});
        const Common::WChar* member = Common::GetResourceString(key.c_str());
        if (member != nullptr) m_resources->Extract(member);
    }
}

CaBundle::~CaBundle() = default;

std::string CaBundle::GetPath() const {
    std::string path = Common::UnicodeToUtf8(m_resources->GetPath());
    if (m_mode == 0) path += kCaBundleMemberName;
    return path;
}
