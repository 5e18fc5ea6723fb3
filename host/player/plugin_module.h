// Loads the plug-in module like any host: dlopen, then its one export _getPlugin. Used
// by the player's control thread. The module stays loaded until the process ends (the
// plug-in's process-wide logger lives that long).
#pragma once

#include <string>

#include "framework/plugin.h"

namespace sonvelt::player {

// The module installed beside the program: ../lib/sonvelt.so relative to the
// executable's own directory.
std::string defaultPluginPath();

class PluginModule {
public:
    // False with a sentence in `error` when the module cannot be loaded or lacks the
    // entry point.
    bool load(const std::string& path, std::string& error);
    GetPluginFunction entry() const { return entry_; }

private:
    void* handle_ = nullptr;
    GetPluginFunction entry_ = nullptr;
};

}  // namespace sonvelt::player
