// The plug-in module's one export. Called by: a host thread, once per renderer.
#include <new>

#include "renderer/renderer.h"

extern "C" __attribute__((visibility("default"))) std::int32_t _getPlugin(QAV::PluginHost* host, QAV::Plugin** out)
{
    if (out == nullptr)
        return 0;  // nowhere to put a renderer: build none
    *out = nullptr;
    try {
        *out = new QAV::Sonvelt(host);
    } catch (...) {
        // No memory or no thread: the construction has undone itself; answer null.
        *out = nullptr;
    }
    return 0;
}
