// The IUnknown part that every COM object of ours answers the same way: the
// QueryInterface answer of an object with one interface besides IUnknown, and the
// steps of an atomic reference count. Header only, no state: any thread.
#pragma once

#include <atomic>

#include "com.h"

namespace sonvelt::com {

// The whole QueryInterface of `face`, an object whose interfaces are IUnknown and the
// one named `faceIid`: a null `object` answers E_POINTER; otherwise *object is set to
// null, and for either id to `face` with one more reference (S_OK); any other id
// answers E_NOINTERFACE with *object left null.
template <class Interface>
HRESULT queryInterface(Interface* face, REFIID faceIid, REFIID riid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    if (riid != IID_IUnknown && riid != faceIid)
        return E_NOINTERFACE;
    face->AddRef();
    *object = face;
    return S_OK;
}

// AddRef on an atomic count: answers the new count. A new reference is taken from one
// the caller already holds, so it orders nothing.
inline ULONG addReference(std::atomic<ULONG>& count) { return count.fetch_add(1, std::memory_order_relaxed) + 1; }

// Release on an atomic count: answers the references left. At 0 the caller held the
// last one and destroys the object; acquire-release makes every earlier holder's use
// of the object happen before that.
inline ULONG dropReference(std::atomic<ULONG>& count) { return count.fetch_sub(1, std::memory_order_acq_rel) - 1; }

}  // namespace sonvelt::com
