// The device front: the host's choice of output device (platform_audio.h) and the
// opening of that device for a new mastering voice.
//
// Threads: any host thread configures; engines open devices on the threads that
// create their mastering voices. selectionMutex guards the selection.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "../pulse/routing.h"
#include "audio_device.h"
#include "engine_testing.h"
#include "platform_audio.h"
#include "wav_file_device.h"
#include "xaudio2.h"

namespace sonvelt::xaudio2 {
namespace {

// Keeps one process-wide choice of output device and turns it into an opened device for a new
// mastering voice. The setters replace the choice under selectionMutex, while opening and
// describing copy it under the lock and work on the copy, so a slow server does not hold up a
// thread that is changing it. The copy shares ownership of the WAV target, which therefore
// survives a new selection meanwhile. The name of a chosen sink is not part of this state; it is
// kept by the pulse routing code.
enum class Selection { Pulse, WavFile, Manual };

struct SelectedDevice {
    Selection kind = Selection::Pulse;
    std::shared_ptr<WavFileTarget> wav;  // while kind == WavFile
    DeviceFormat manual;                 // while kind == Manual
};

std::mutex selectionMutex;
SelectedDevice& selection()  // guarded by selectionMutex
{
    static auto* selected = new SelectedDevice();  // lives to process end
    return *selected;
}

}  // namespace

void selectWavFileTarget(std::shared_ptr<WavFileTarget> target)
{
    // Declared outside the locked block so that it is released after the unlock: if this was the
    // last reference, the target is destroyed without selectionMutex held.
    std::shared_ptr<WavFileTarget> previous;
    {
        std::lock_guard<std::mutex> lock(selectionMutex);
        previous = std::move(selection().wav);
        selection().kind = Selection::WavFile;
        selection().wav = std::move(target);
    }
}  // `previous` closes here unless a mastering voice still plays into it

std::shared_ptr<WavFileTarget> selectedWavFileTarget()
{
    std::lock_guard<std::mutex> lock(selectionMutex);
    return selection().kind == Selection::WavFile ? selection().wav : nullptr;
}

HRESULT openSelectedDevice(DeviceFormat requested, OpenedDevice* opened, OpenCancel* cancel)
{
    // Only the PulseAudio branch passes `cancel` on; the other two do not look at it again after
    // this check.
    if (cancel != nullptr && cancel->cancelled())
        return XAUDIO2_E_NO_DEVICE;
    SelectedDevice chosen;
    {
        std::lock_guard<std::mutex> lock(selectionMutex);
        chosen = selection();
    }
    switch (chosen.kind) {
    case Selection::Pulse: {
        // Counted for the device watcher: it tells from the tally whether a server that
        // answers again still has an engine that failed to reach it.
        pulse::OpenAttempt attempt;
        const HRESULT result = openPulseDevice(requested, &opened->device, cancel);
        // Reported before the early return, so that failed opens reach the tally too.
        attempt.finish(SUCCEEDED(result));
        if (FAILED(result))
            return result;
        opened->kind = DeviceKind::Paced;
        opened->format = opened->device->format();
        return S_OK;
    }
    case Selection::WavFile: {
        const DeviceFormat file = chosen.wav->format();
        // A field of 0 accepts whatever the file has, and other values must match exactly. For a
        // 48000 Hz stereo file, a request of 0 and 2 opens, while 44100 and 0 is refused.
        if ((requested.rate != 0 && requested.rate != file.rate) ||
            (requested.channels != 0 && requested.channels != file.channels))
            return XAUDIO2_E_INVALID_CALL;
        opened->device = openWavDevice(chosen.wav);
        opened->kind = DeviceKind::Paced;
        opened->format = file;
        return S_OK;
    }
    // There is no device object here; the kind tells the engine to start no thread and wait for
    // pumped passes. Each field falls back separately: with 48000 and 2 selected, a request of
    // 44100 and 0 gives 44100 and 2.
    case Selection::Manual:
        opened->device.reset();
        opened->kind = DeviceKind::Manual;
        opened->format.rate = requested.rate != 0 ? requested.rate : chosen.manual.rate;
        opened->format.channels = requested.channels != 0 ? requested.channels : chosen.manual.channels;
        return S_OK;
    }
    return XAUDIO2_E_NO_DEVICE;
}

}  // namespace sonvelt::xaudio2

using namespace sonvelt::xaudio2;

extern "C" {

bool SonveltUseWavFileDevice(const char* path, unsigned sampleRate, unsigned channels)
{
    if (path == nullptr || *path == '\0')
        return false;
    // Defaults go in before the range check, which would otherwise refuse a rate of 0; it also
    // explains why channels need no lower bound.
    sampleRate = sampleRate != 0 ? sampleRate : 48000;
    channels = channels != 0 ? channels : 2;
    if (sampleRate < XAUDIO2_MIN_SAMPLE_RATE || sampleRate > XAUDIO2_MAX_SAMPLE_RATE || channels > XAUDIO2_MAX_CHANNELS)
        return false;
    // Created before the selection is touched, so a target that cannot be made leaves the current
    // device selected.
    auto target = WavFileTarget::create(path, sampleRate, channels);
    if (!target)
        return false;
    selectWavFileTarget(std::move(target));
    return true;
}

void SonveltUseDefaultDevice()
{
    std::shared_ptr<WavFileTarget> previous;
    {
        std::lock_guard<std::mutex> lock(selectionMutex);
        // Moved out first, since the assignment below would otherwise drop the reference while the
        // lock is held.
        previous = std::move(selection().wav);
        selection() = SelectedDevice{};
        pulse::chooseSink({});
    }
}

bool SonveltUseOutputDevice(const char* sinkName)
{
    const char* name = sinkName != nullptr ? sinkName : "";
    // Reads at most 256 bytes, enough to tell a name of 255 bytes, which is accepted, from a
    // longer one.
    const std::size_t length = strnlen(name, 256);
    // Without the cast, a UTF-8 byte such as 0xC3 would be negative where char is signed and be
    // refused as a control character.
    if (length > 255 || std::any_of(name, name + length, [](char c) { return (unsigned char)c < 0x20 || c == 0x7f; }))
        return false;
    std::shared_ptr<WavFileTarget> previous;
    try {
        std::lock_guard<std::mutex> lock(selectionMutex);
        previous = std::move(selection().wav);
        selection() = SelectedDevice{};
        pulse::chooseSink(std::string(name, length));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Answers the number of sinks, or -1 on failure, so that 0 still means a server without sinks.
int SonveltListOutputDevices(SonveltOutputDeviceVisitor visit, void* context)
{
    std::vector<pulse::SinkInfo> sinks;
    try {
        if (!pulse::listSinks(&sinks, std::chrono::seconds(2)))
            return -1;
        // The strings belong to the local list, so a visitor must copy what it keeps. A null
        // visitor just gets the count.
        if (visit != nullptr)
            for (const auto& sink : sinks)
                visit(context, sink.name.c_str(), sink.description.c_str(), sink.isDefault);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return int(sinks.size());
}

bool SonveltSetStreamIdentity(const char* applicationName, const char* iconName, const char* mediaRole)
{
    try {
        return pulse::setIdentity(applicationName != nullptr ? applicationName : "",
                                  iconName != nullptr ? iconName : "", mediaRole != nullptr ? mediaRole : "");
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool SonveltSetStreamTitle(const char* title)
{
    try {
        return pulse::setTitle(title != nullptr ? title : "");
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Returns the full length without the terminator, even when the copy is cut: "manual" into 4 bytes
// stores "man" and returns 6, so a result of `size` or more means truncation. A null buffer or a
// size of 0 only measures.
std::size_t SonveltDescribeOutputDevice(char* buffer, std::size_t size)
{
    SelectedDevice chosen;
    {
        std::lock_guard<std::mutex> lock(selectionMutex);
        chosen = selection();
    }
    std::string name;
    switch (chosen.kind) {
    case Selection::Pulse:
        name = pulse::chosenSink();
        // The environment counts only when the host has chosen no sink, and the server is asked
        // last.
        if (name.empty() && std::getenv("PULSE_SINK") != nullptr)
            name = std::getenv("PULSE_SINK");
        if (name.empty())
            name = describePulseSink();
        break;
    case Selection::WavFile: name = chosen.wav->displayName(); break;
    case Selection::Manual: name = "manual"; break;
    }
    if (name.empty())
        name = "none";
    if (buffer != nullptr && size > 0) {
        const std::size_t n = std::min(name.size(), size - 1);
        std::memcpy(buffer, name.data(), n);
        buffer[n] = '\0';
    }
    return name.size();
}

}  // extern "C"

void SonveltUseManualDeviceForTesting(unsigned sampleRate, unsigned channels)
{
    // Declared before the lock, so it is destroyed after it: locals go in reverse order, and the
    // old target is released once the mutex is free.
    std::shared_ptr<WavFileTarget> previous;
    std::lock_guard<std::mutex> lock(selectionMutex);
    previous = std::move(selection().wav);
    selection().kind = Selection::Manual;
    selection().manual = DeviceFormat{sampleRate != 0 ? sampleRate : 48000, channels != 0 ? channels : 2};
}
