// Per-thread COM initialisation counting and the class registry behind
// CoCreateInstance. The registry (two tables: the platform's own classes, registered
// at load, and the overrides of hosts and tests) is guarded by registryMutex;
// factories are called outside it, so a factory may itself create COM objects.
#include "com.h"

#include <map>
#include <mutex>

namespace {

struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};

using ClassTable = std::map<GUID, ComClassFactory, GuidLess>;

// Function-local statics: other files register from their static initialisers, which
// may run before this file's. Both tables live to process end.
std::mutex registryMutex;
ClassTable& customClasses()  // guarded by registryMutex
{
    static auto* classes = new ClassTable();
    return *classes;
}
ClassTable& builtinClasses()  // guarded by registryMutex
{
    static auto* classes = new ClassTable();
    return *classes;
}

thread_local int initCount = 0;

ComClassFactory findFactory(const CLSID& clsid)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    for (ClassTable* table : {&customClasses(), &builtinClasses()}) {
        auto it = table->find(clsid);
        if (it != table->end())
            return it->second;
    }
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

void SonveltRegisterBuiltinComClass(const CLSID& clsid, ComClassFactory factory)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    builtinClasses()[clsid] = std::move(factory);
}
