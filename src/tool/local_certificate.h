// The local and file certificates: the agent's certificate, found by its account in the registry,
// or a certificate file named on the command line. Answers whether that certificate can be loaded.
#pragma once

#include <memory>

#include "core/types.h"
#include "net/ssl/certificate.h"

namespace Tool {

std::unique_ptr<Network::CertificateObject> GetCertificateObjectLocal(const Common::WString& mode);
Common::WString GetCertificateFromRegistry();
std::unique_ptr<Network::CertificateObject> GetCertificateObjectFromPath(const Common::WString& path);

} // namespace Tool
