// Linked into test programs through sonvelt_platform_testing: the seams of
// win32/kernel.h, com/com.h, xaudio2/engine_testing.h and mmdevice/enumerator_testing.h, forwarded to the shared
// platform library's one test entry.
#include "com/com.h"
#include "mmdevice/enumerator_testing.h"
#include "test_seams.h"
#include "win32/kernel.h"
#include "xaudio2/engine_testing.h"

extern "C" {

// Gives the test seams bodies that fetch the table and call the matching pointer, so tests use the
// ordinary declarations yet act on the shared library's state. Nothing is cached here, and results
// come back unchanged.
void SonveltSetTickCountForTesting(DWORD ticks) { SonveltPlatformTestSeamsForTesting()->setTickCount(ticks); }

void SonveltClearTickCountForTesting() { SonveltPlatformTestSeamsForTesting()->clearTickCount(); }

int SonveltComInitCountForThisThread() { return SonveltPlatformTestSeamsForTesting()->comInitCountForThisThread(); }

}  // extern "C"

// These bodies must stay out of the library that fills the table: its pointers would then lead
// back here and the call would recurse without end.
void SonveltUseManualDeviceForTesting(unsigned sampleRate, unsigned channels)
{
    SonveltPlatformTestSeamsForTesting()->useManualDevice(sampleRate, channels);
}

HRESULT SonveltRunEnginePassForTesting(IXAudio2* engine, float* mix, std::size_t* frames)
{
    return SonveltPlatformTestSeamsForTesting()->runEnginePass(engine, mix, frames);
}

bool SonveltSetManualUnheardForTesting(IXAudio2* engine, unsigned usec)
{
    return SonveltPlatformTestSeamsForTesting()->setManualUnheard(engine, usec);
}

bool SonveltDeviceEnumeratorSettledForTesting(IMMDeviceEnumerator* enumerator, unsigned timeoutMs)
{
    return SonveltPlatformTestSeamsForTesting()->deviceEnumeratorSettled(enumerator, timeoutMs);
}
