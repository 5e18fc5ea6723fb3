// The device-notification interfaces of the platform layer, shaped like the
// multimedia device API: an enumerator with which a client registers for endpoint
// notifications, and the client face it calls.
// Threads: notifications run on the enumerator's own notification thread. Once
// UnregisterEndpointNotificationCallback has returned, no callback for that client
// runs (it waits for one in progress; a client may unregister from inside its own
// callback). Registering reports nothing by itself.
// What is reported (flow eRender, ids are sink names): a new default sink, once per
// role (eConsole, eMultimedia, eCommunications); sinks added and removed; a server
// that goes away as a default change with a null id, and its return as a default
// change with the default sink's id. The enumerator keeps retrying a server that is
// not there, so creating it succeeds without one.
#pragma once

#include "../com/com.h"
#include "../win32/types.h"

enum EDataFlow { eRender = 0, eCapture = 1, eAll = 2 };
enum ERole { eConsole = 0, eMultimedia = 1, eCommunications = 2 };

constexpr DWORD DEVICE_STATE_ACTIVE = 0x1;
constexpr DWORD DEVICE_STATE_UNPLUGGED = 0x8;

struct PROPERTYKEY {
    GUID fmtid;
    DWORD pid;
};

constexpr CLSID CLSID_MMDeviceEnumerator = {
    0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
constexpr IID IID_IMMDeviceEnumerator = {0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
constexpr IID IID_IMMNotificationClient = {
    0x7991EEC9, 0x7E89, 0x4D85, {0x83, 0x90, 0x6C, 0x70, 0x3C, 0xEC, 0x60, 0xC0}};

class IMMNotificationClient : public IUnknown {
public:
    virtual HRESULT OnDeviceStateChanged(LPCWSTR deviceId, DWORD newState) = 0;
    virtual HRESULT OnDeviceAdded(LPCWSTR deviceId) = 0;
    virtual HRESULT OnDeviceRemoved(LPCWSTR deviceId) = 0;
    virtual HRESULT OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR defaultDeviceId) = 0;
    virtual HRESULT OnPropertyValueChanged(LPCWSTR deviceId, const PROPERTYKEY key) = 0;

protected:
    ~IMMNotificationClient() = default;
};

class IMMDeviceEnumerator : public IUnknown {
public:
    // The client is not retained; E_POINTER for null, E_INVALIDARG when already
    // registered.
    virtual HRESULT RegisterEndpointNotificationCallback(IMMNotificationClient* client) = 0;
    // E_NOTFOUND-style failure (E_INVALIDARG) for a client that is not registered.
    virtual HRESULT UnregisterEndpointNotificationCallback(IMMNotificationClient* client) = 0;

protected:
    ~IMMDeviceEnumerator() = default;
};
