// Test seam of the platform's device enumerator. Creating an enumerator waits for no
// server: its first view of the server (the baseline of what counts as a change)
// arrives later. A test that changes the server right after registering waits for
// that view first. Called by tests only.
#pragma once

#include "mmdeviceapi.h"

// Waits until the enumerator's first view of the server is in, or its first attempt
// to reach a server failed. False on timeout, or for an enumerator of another class.
bool SonveltDeviceEnumeratorSettledForTesting(IMMDeviceEnumerator* enumerator, unsigned timeoutMs);
