// The CA bundle that the tool's REST client trusts: "cert_bundle.pem" of the module archive,
// extracted into a temporary folder of its own for as long as the object lives (the transport
// library reads CA certificates from a file). This belongs to the tool; it sits here beside the
// temporary resources it is made of.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/types.h"
#include "module/temporary_directory.h"

// The bundle member of the module archive.
extern const char kCaBundleMemberName[];

class CaBundle : public Common::NonCopyable {
public:
    // Mode 0: the bundle file. Any other mode: the files listed in "resource.xml"
    // ("number_of_certificates", "certificate_<i>_name" for i from 1). Throws Common::Error when
    // the folder cannot be made or a member cannot be extracted.
    explicit CaBundle(uint32_t mode = 0);
    ~CaBundle() override;

    // Mode 0: the extracted bundle's path; list mode: the folder's path (with its separator).
    // UTF-8.
    std::string GetPath() const;

private:
    uint32_t m_mode;
    std::unique_ptr<EnterpriseInstaller::TemporaryResources> m_resources;
};
