// The component-object layer of the platform: IUnknown, per-thread initialisation and
// class creation through a process-wide registry of class factories. The registry
// knows no class of its own: the platform's audio engine and device enumerator
// register themselves when the library is loaded, and hosts and tests may register factories of their
// own (which then take precedence for that class id).
// Every function is safe to call from any thread.
#pragma once

#include <functional>
#include <utility>

#include "../win32/types.h"

class IUnknown {
public:
    virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// A factory creates an object of its class and answers it for `riid` in *object
// (with one reference), or answers an error (E_NOINTERFACE for an interface the
// class does not have) leaving *object null.
using ComClassFactory = std::function<HRESULT(REFIID riid, void** object)>;

extern "C" {

// Counts initialisations per thread: S_OK for the first on a thread, S_FALSE for
// every further one. Each must be paired with CoUninitialize on the same thread.
HRESULT CoInitialize(void* reserved);
void CoUninitialize();

// Looks `clsid` up in the registry. No outer objects (CLASS_E_NOAGGREGATION); an
// unknown class gives REGDB_E_CLASSNOTREG; a null `object` gives E_POINTER.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** object);

// Test and diagnostics seam: the initialisation count of the calling thread.
int SonveltComInitCountForThisThread();

}  // extern "C"

// Registers `factory` for `clsid`, replacing any earlier registration; an empty
// factory removes the registration and restores the platform's own class, if any.
void SonveltRegisterComClass(const CLSID& clsid, ComClassFactory factory);

// For the platform's own classes, at load time: registers `factory` as the class that
// answers `clsid` whenever no override is registered. A backend declares one object of
// SonveltBuiltinComClass per class at namespace scope beside its factory, so the
// registry needs to know no backend. Not part of the library's face.
void SonveltRegisterBuiltinComClass(const CLSID& clsid, ComClassFactory factory);

struct SonveltBuiltinComClass {
    SonveltBuiltinComClass(const CLSID& clsid, ComClassFactory factory)
    {
        SonveltRegisterBuiltinComClass(clsid, std::move(factory));
    }
};
