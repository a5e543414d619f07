// Small text helpers shared by the REST, XML-RPC and registration-server clients.
#pragma once

#include <initializer_list>
#include <string>

#include "core/catalogue.h"
#include "core/types.h"

namespace CloudText {

// The catalogue's text of `key` (empty when the catalogue has none).
Common::WString CatalogueText(Common::MessageKey key);
// The catalogue's text of `key` with each "{N}" replaced by argument N in one pass: text that an
// argument brings in (a server's answer, for one) is never read as a placeholder.
Common::WString ExpandCatalogue(Common::MessageKey key, std::initializer_list<Common::WString> arguments);
// Each character cut to its low byte.
std::string NarrowBytes(const Common::WString& text);
// True when `url` names a scheme ("scheme://...") other than https, in any letter case.
bool NamesSchemeOtherThanHttps(const std::string& url);

} // namespace CloudText
