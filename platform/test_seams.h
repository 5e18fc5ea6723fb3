// The platform library's test seams behind one entry. Test programs do not call the
// entry themselves: they link sonvelt_platform_testing, whose definitions of the seams
// declared in win32/kernel.h, com/com.h, xaudio2/engine_testing.h and mmdevice/enumerator_testing.h forward through
// it, so a test reaches the copy of the platform that the plug-in uses. Any thread.
#pragma once

#include <cstddef>

#include "mmdevice/mmdeviceapi.h"
#include "xaudio2/xaudio2.h"

struct SonveltPlatformTestSeams {
    void (*setTickCount)(DWORD ticks);
    void (*clearTickCount)();
    int (*comInitCountForThisThread)();
    void (*useManualDevice)(unsigned sampleRate, unsigned channels);
    HRESULT (*runEnginePass)(IXAudio2* engine, float* mix, std::size_t* frames);
    bool (*setManualUnheard)(IXAudio2* engine, unsigned usec);
    bool (*deviceEnumeratorSettled)(IMMDeviceEnumerator* enumerator, unsigned timeoutMs);
};

// The one exported entry for tests; the table lives as long as the library.
extern "C" const SonveltPlatformTestSeams* SonveltPlatformTestSeamsForTesting();
