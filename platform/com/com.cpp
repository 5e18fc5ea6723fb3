// Per-thread COM initialisation counting and the class registry behind
// CoCreateInstance. The registry is guarded by registryMutex; factories are called
// outside it, so a factory may itself create COM objects.
#include "com.h"

#include <map>
#include <mutex>

#include "../mmdevice/mmdeviceapi.h"
#include "../xaudio2/xaudio2.h"
#include "builtin_classes.h"

namespace {

struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};

std::mutex registryMutex;
std::map<GUID, ComClassFactory, GuidLess>& customClasses()  // guarded by registryMutex
{
    static auto* classes = new std::map<GUID, ComClassFactory, GuidLess>();  // lives to process end
    return *classes;
}

thread_local int initCount = 0;

ComClassFactory findFactory(const CLSID& clsid)
{
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        auto it = customClasses().find(clsid);
        if (it != customClasses().end())
            return it->second;
    }
    if (clsid == CLSID_XAudio2)
        return SonveltCreatePlatformAudioEngine;
    if (clsid == CLSID_MMDeviceEnumerator)
        return SonveltCreatePlatformDeviceEnumerator;
    return {};
}

}  // namespace

extern "C" {

HRESULT CoInitialize(void* reserved)
{
    (void)reserved;
    return initCount++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize()
{
    if (initCount > 0)
        --initCount;
}

int SonveltComInitCountForThisThread() { return initCount; }

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    if (outer != nullptr)
        return CLASS_E_NOAGGREGATION;
    if ((context & CLSCTX_ALL) == 0)
        return E_INVALIDARG;
    ComClassFactory factory = findFactory(clsid);
    if (!factory)
        return REGDB_E_CLASSNOTREG;
    try {
        return factory(riid, object);
    } catch (const std::bad_alloc&) {
        *object = nullptr;
        return E_OUTOFMEMORY;
    } catch (...) {
        *object = nullptr;
        return E_FAIL;
    }
}

}  // extern "C"

void SonveltRegisterComClass(const CLSID& clsid, ComClassFactory factory)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    if (factory)
        customClasses()[clsid] = std::move(factory);
    else
        customClasses().erase(clsid);
}
