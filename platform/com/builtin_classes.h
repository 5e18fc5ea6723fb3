// The platform's own COM classes, registered for their class ids by com.cpp.
// Internal to the platform library.
#pragma once

#include "../win32/types.h"

// The audio engine (CLSID_XAudio2); implemented in xaudio2/.
HRESULT SonveltCreatePlatformAudioEngine(REFIID riid, void** object);
// The device enumerator (CLSID_MMDeviceEnumerator); implemented in mmdevice/.
HRESULT SonveltCreatePlatformDeviceEnumerator(REFIID riid, void** object);
