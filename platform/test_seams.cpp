// The table of test seams the platform library exports through one entry.
#include "test_seams.h"

#include "com/com.h"
#include "mmdevice/enumerator_testing.h"
#include "win32/kernel.h"
#include "xaudio2/engine_testing.h"

// Hands out one constant table of function pointers, so a test program can reach the functions and
// state linked into this library.
extern "C" const SonveltPlatformTestSeams* SonveltPlatformTestSeamsForTesting()
{
    // Entries are matched by position and must follow the struct's member order.
    static constexpr SonveltPlatformTestSeams seams = {
        SonveltSetTickCountForTesting,
        SonveltClearTickCountForTesting,
        SonveltComInitCountForThisThread,
        SonveltUseManualDeviceForTesting,
        SonveltRunEnginePassForTesting,
        SonveltSetManualUnheardForTesting,
        SonveltDeviceEnumeratorSettledForTesting,
    };
    return &seams;
}
