// The platform's own COM classes: the factories the backends implement, registered
// for their class ids by builtin_classes.cpp when the platform library is loaded.
// Internal to the platform library.
#pragma once

#include "win32/types.h"

// The audio engine (CLSID_XAudio2); implemented in xaudio2/.
HRESULT SonveltCreatePlatformAudioEngine(REFIID riid, void** object);
// The device enumerator (CLSID_MMDeviceEnumerator); implemented in mmdevice/.
HRESULT SonveltCreatePlatformDeviceEnumerator(REFIID riid, void** object);
