// The reference-counted base of every plug-in object and the one export, _getPlugin.
//
// Counting and destruction protocol (the only way a plug-in ends):
//   - construction leaves refCount at 1, owned by whoever created the object;
//   - retain/release are plain read-modify-writes: the host serialises all counting on
//     one plug-in (never two threads at once);
//   - the release that reaches 0 reads `host`, calls host->pluginDestroying(this),
//     deletes the object through its virtual destructor, then calls
//     host->pluginDestroyed(this) with the same address, all on the caller's thread.
//     It must never run on one of the plug-in's own threads.
// Called by: the host, on any of its threads.
#pragma once

#include <cstdint>

#include "host_contract.h"
#include "standard_string.h"

namespace QAV {

class Plugin {
public:
    explicit Plugin(PluginHost* host_) : refCount(1), host(host_), userWord(0) {}
    virtual ~Plugin() {}

    virtual std::int32_t retain() { return ++refCount; }

    virtual std::int32_t release()
    {
        const std::int32_t count = --refCount;
        if (count != 0)
            return count;
        PluginHost* const owner = host;
        if (owner != nullptr)
            owner->pluginDestroying(this);
        delete this;
        // The host gets the same address as an identity only; nothing reads through it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
        if (owner != nullptr)
            owner->pluginDestroyed(this);
#pragma GCC diagnostic pop
        return 0;
    }

    virtual std::int32_t getRefCount() { return refCount; }
    virtual std::uint32_t getUserWord() { return userWord; }
    virtual PluginHost* getHost() { return host; }

    // Sets *out to null, then to the interface named by `identifier` (status 0), or
    // leaves it null (status 3). Adds no reference.
    virtual std::int32_t getInterface(const StandardString<char>& identifier, void** out) = 0;

protected:
    std::int32_t refCount;
    PluginHost* const host;
    std::uint32_t userWord;
};

// Status codes of getInterface.
constexpr std::int32_t INTERFACE_FOUND = 0;
constexpr std::int32_t INTERFACE_NOT_SUPPORTED = 3;

}  // namespace QAV

// The export's calling convention: the C one, the caller removing the two arguments. On
// 32-bit x86 it is said explicitly, so that a host built with another default (-mrtd)
// still calls the export as the module defines it; elsewhere there is only one.
#if defined(__i386__)
#define QAV_CDECL __attribute__((cdecl))
#else
#define QAV_CDECL
#endif

// The plug-in module's one export. Always answers 0; *out is the new plug-in with one
// reference for the caller, or null when none could be built. Lets no exception out.
extern "C" {
typedef std::int32_t(QAV_CDECL* GetPluginFunction)(QAV::PluginHost* host, QAV::Plugin** out);
QAV_CDECL std::int32_t _getPlugin(QAV::PluginHost* host, QAV::Plugin** out);
}
