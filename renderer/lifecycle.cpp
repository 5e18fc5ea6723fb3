// The renderer's construction and destruction, and its device-notification face.
// Construction and destruction run on a host thread (never on the feeder thread);
// the notification operations run on the device API's notification thread.
#include <atomic>
#include <boost/thread/thread.hpp>

#include "platform/com/unknown.h"
#include "platform/win32/kernel.h"
#include "renderer/renderer.h"

namespace QAV {
namespace {

const unsigned short kDisplayName[] = {'S', 'o', 'n', 'v', 'e', 'l', 't', 0};
std::atomic<int> feederStartFailures{0};

}  // namespace

void Sonvelt::failFeederStartsForTesting(int count) { feederStartFailures.store(count); }

Sonvelt::Sonvelt(PluginHost* host_) : AudioOutput<Sonvelt>(host_, kDisplayName, "Audio|Renderer|XAudio2")
{
    maxChannels.store(64);
    audioPort = new AudioPort(this);
    CoInitialize(nullptr);
    stopRequested.store(false);
    try {
        if (feederStartFailures.load() > 0) {
            feederStartFailures.fetch_sub(1);
            throw boost::thread_resource_error(EAGAIN, "feeder thread refused (test)");
        }
        feederThread = new boost::thread(&Sonvelt::FeedXAudio, this);
    } catch (...) {
        // Leave nothing behind: no thread, no COM count, no port.
        CoUninitialize();
        delete audioPort;
        audioPort = nullptr;
        throw;
    }
    SetThreadPriority(feederThread->native_handle(), THREAD_PRIORITY_BELOW_NORMAL);

    // Device notifications are optional: whatever goes wrong here (the class is not
    // there, or memory runs out inside it), the renderer goes on without them, and no
    // exception may leave the constructor once the feeder thread runs.
    try {
        void* enumerator = nullptr;
        if (SUCCEEDED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                       &enumerator)) &&
            enumerator != nullptr) {
            deviceEnumerator = static_cast<IMMDeviceEnumerator*>(enumerator);
            deviceEnumerator->RegisterEndpointNotificationCallback(static_cast<IMMNotificationClient*>(this));
        }
    } catch (...) {
        if (deviceEnumerator != nullptr) {
            deviceEnumerator->UnregisterEndpointNotificationCallback(static_cast<IMMNotificationClient*>(this));
            deviceEnumerator->Release();
            deviceEnumerator = nullptr;
        }
    }
}

Sonvelt::~Sonvelt()
{
    if (feederThread != nullptr) {
        stopRequested.store(true);
        abandonBringUps();  // a rebuild waiting on a silent server must not hold the join
        wakeFeeder();
        feederThread->join();
        delete feederThread;
        feederThread = nullptr;
    }
    if (deviceEnumerator != nullptr) {
        deviceEnumerator->UnregisterEndpointNotificationCallback(static_cast<IMMNotificationClient*>(this));
        deviceEnumerator->Release();
        deviceEnumerator = nullptr;
    }
    // A host that drops the plug-in without destroy would leave the engine calling a
    // freed object; take whatever is still up down first.
    AddToDestroy();
    CoUninitialize();
    // The queue still refers to the port's stream; clear it while the port exists.
    clearQueue();
    delete audioPort;
    audioPort = nullptr;
}

PortInterface* Sonvelt::getAudioPort() { return audioPort; }

bool Sonvelt::isRunning()
{
    boost::lock_guard<boost::recursive_mutex> guard(clockLock);
    return playing.load() && !rebuildFailed.load();
}

// --- IMMNotificationClient ------------------------------------------------------------------

HRESULT Sonvelt::QueryInterface(REFIID riid, void** object)
{
    return sonvelt::com::queryInterface(static_cast<IMMNotificationClient*>(this), IID_IMMNotificationClient, riid,
                                        object);
}

ULONG Sonvelt::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&notifyRefCount)); }

ULONG Sonvelt::Release()
{
    const std::int32_t count = InterlockedDecrement(&notifyRefCount);
    if (count == 0)
        delete static_cast<Plugin*>(this);
    return static_cast<ULONG>(count);
}

HRESULT Sonvelt::OnDeviceStateChanged(LPCWSTR, DWORD) { return E_NOTIMPL; }
HRESULT Sonvelt::OnDeviceAdded(LPCWSTR) { return E_NOTIMPL; }
HRESULT Sonvelt::OnDeviceRemoved(LPCWSTR) { return E_NOTIMPL; }
HRESULT Sonvelt::OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) { return E_NOTIMPL; }

HRESULT Sonvelt::OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR)
{
    if (flow == eRender && role == eMultimedia) {
        rebuildRequested.store(true);
        wakeFeeder();
    }
    return S_OK;
}

}  // namespace QAV
