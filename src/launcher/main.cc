// kestrin_packed: the self-extracting launcher of kestrin_tool.
#include <cstdint>

#include "core/catalogue.h"
#include "core/error.h"
#include "launcher/launcher.h"
#include "module/module_archive.h"

namespace Common {
const char kMessageCatalogueName[] = "kestrin_packed.msg";
const uint32_t kMessageCatalogueStamp = 452;
#ifdef NDEBUG
const char kModuleBuildName[] = "kestrin_packed_release_s_31346";
#else
const char kModuleBuildName[] = "kestrin_packed_debug_s_31346";
#endif
} // namespace Common

int main(int argc, char** argv) {
    // The catalogue comes from the program's own archive.
    Common::SetMessageCatalogueReader(&Common::ReadModuleResource);
    return Launcher::Main(argc, argv);
}
