/*
 * Works out where the plug-in module lies and binds its entry point; a failed load leaves both
 * pointers null and a sentence for the caller.
 */
#include "plugin_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace sonvelt::player {

std::string defaultPluginPath()
{
    char exe[PATH_MAX];
    // readlink writes no terminating zero, so the string below is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0)
        return "sonvelt.so";
    std::string path(exe, static_cast<std::size_t>(n));
    const auto slash = path.rfind('/');
    // For /opt/s/bin/play the directory is /opt/s/bin, giving /opt/s/bin/../lib/sonvelt.so.
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    return dir + "/../lib/sonvelt.so";
}

bool PluginModule::load(const std::string& path, std::string& error)
{
    // A bare name would send dlopen through the library search path; a host names
    // the file it means.
    const std::string name = path.find('/') == std::string::npos ? "./" + path : path;
    handle_ = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = ::dlerror();
        error = "cannot load the plug-in module '" + path + "': " + (why ? why : "unknown error");
        return false;
    }
    entry_ = reinterpret_cast<GetPluginFunction>(::dlsym(handle_, "_getPlugin"));
    if (entry_ == nullptr) {
        error = "'" + path + "' is not a plug-in module: it has no _getPlugin";
        ::dlclose(handle_);
        handle_ = nullptr;
        return false;
    }
    return true;
}

}  // namespace sonvelt::player
