// A caller of the child-process library for the tests: starts the helper's "sleep", bound to the
// caller's life, from a thread that ends at once, says the child's id ("child:<pid>") and waits
// to be killed.
//
//   child_starter HELPER
#include <cstdio>
#include <memory>
#include <thread>
#include <unistd.h>

#include "core/error.h"
#include "core/text_conversion.h"
#include "launcher/child_process.h"

int main(int argc, char** argv) {
    if (argc < 2) return 100;
    std::shared_ptr<ChildProcess::Control> control;
    std::thread starter([&] {
        ChildProcess::LaunchParameters parameters;
        parameters.Arguments = {Common::Utf8ToUnicode(argv[1]), u"sleep"};
        parameters.StdInput.Mode = ChildProcess::kStreamNull;
        parameters.StdOutput.Mode = ChildProcess::kStreamNull;
        parameters.StdError.Mode = ChildProcess::kStreamNull;
        parameters.EndWithCaller = true;
        try {
            control = ChildProcess::Start(parameters);
        } catch (const Common::Error&) {
        }
    });
    starter.join();
    if (!control) return 101;
    std::printf("child:%u\n", control->GetProcessId());
    std::fflush(stdout);
    for (;;) ::pause();
}
