// Test executables stand in for the tool: its catalogue constants, and its catalogue (compiled
// into the test support library) installed as the built-in catalogue before main.
#include "core/catalogue.h"

extern const unsigned char kEmbeddedToolCatalogue[];
extern const unsigned long kEmbeddedToolCatalogueSize;

namespace Common {

const char kMessageCatalogueName[] = "kestrin_tool.msg";
const uint32_t kMessageCatalogueStamp = 1664;

} // namespace Common

namespace {

[[maybe_unused]] const bool g_installed = [] {
    Common::SetBuiltinCatalogue(kEmbeddedToolCatalogue, kEmbeddedToolCatalogueSize);
    return true;
}();

} // namespace
