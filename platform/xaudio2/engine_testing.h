// Test and benchmark seams of the platform's audio engine: a manually pumped output
// device, so a test or benchmark runs each processing pass itself on its own thread
// (the pumping thread then is the engine's processing thread), and sees the mix.
// Called by tests and benchmarks only.
#pragma once

#include <cstddef>

#include "xaudio2.h"

// Mastering voices created from now on use a manual device of `sampleRate` Hz and
// `channels` channels: no processing thread and no pacing. Undone by
// SonveltUseDefaultDevice or SonveltUseWavFileDevice.
void SonveltUseManualDeviceForTesting(unsigned sampleRate, unsigned channels);

// Runs one processing pass of `engine`, whose mastering voice must use the manual
// device, and copies the pass's mix (quantum frames × channels floats) into `mix`
// when it is not null. Answers S_OK, or XAUDIO2_E_INVALID_CALL without a manual
// mastering voice. *frames (if not null) receives the quantum in frames.
HRESULT SonveltRunEnginePassForTesting(IXAudio2* engine, float* mix, std::size_t* frames);

// The manual device of `engine` reports `usec` as what it was given and had not played
// out (SonveltEngineUnheardUsec), as a sound server's stream that was lost holding that
// much; until the mastering voice goes or the next call. Answers false, doing nothing,
// without a manual mastering voice.
bool SonveltSetManualUnheardForTesting(IXAudio2* engine, unsigned usec);
