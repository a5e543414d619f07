// kestrin_tool: checks whether this machine can work with the cloud backup service.
#include "core/catalogue.h"
#include "core/error.h"
#include "module/module_archive.h"
#include "net/http/machine_store.h"
#include "platform/account_home.h"
#include "platform/known_folders.h"
#include "tool/run.h"

namespace Common {

const char kMessageCatalogueName[] = "kestrin_tool.msg";
const uint32_t kMessageCatalogueStamp = 1664;
#ifdef NDEBUG
extern const char kModuleBuildName[] = "kestrin_tool_release_31346";
#else
extern const char kModuleBuildName[] = "kestrin_tool_debug_31346";
#endif

} // namespace Common

int main(int argc, char** argv) {
    // The catalogue comes from the program's own archive.
    Common::SetMessageCatalogueReader(&Common::ReadModuleResource);
    // Carried to a system that keeps its certificate store elsewhere, the TLS library is shown it.
    Http::NameMachineCertificateStore();
    // The tool runs on the C library it was built with: a user without $HOME has the home folder
    // the account database gives.
    Platform::SetHomeFolderLookup(&Platform::AccountHomeFolder);
    return Tool::ToolMain(argc, argv);
}
