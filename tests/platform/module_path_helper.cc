// Prints the program's own path and folder as the platform layer finds them, one per line.
#include <cstdio>

#include "platform/module_path.h"

int main() {
    std::printf("%s\n%s\n", Platform::GetExecutablePath().c_str(),
                Platform::GetExecutableDirectory().c_str());
    return 0;
}
