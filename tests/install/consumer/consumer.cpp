// A host developer's first program against an installed Sonvelt: the framework's
// headers and identifier texts, found through find_package(Sonvelt) or pkg-config.
// Prints the output interface identifier and checks the plug-in module is where the
// package says.
#include <cstdio>
#include <string>

#include <sys/stat.h>

#include "framework/component_interface.h"
#include "framework/plugin.h"

int main()
{
    const std::string id = QAV::OutputInterfaceId.str();
    std::printf("%s\n", id.c_str());
    struct stat info {};
    if (stat(SONVELT_PLUGIN_PATH, &info) != 0) {
        std::fprintf(stderr, "no plug-in module at %s\n", SONVELT_PLUGIN_PATH);
        return 1;
    }
    const GetPluginFunction entry = nullptr;  // the type a host resolves _getPlugin to
    (void)entry;
    return id.empty() ? 1 : 0;
}
