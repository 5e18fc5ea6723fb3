// Host-facing configuration of the platform's audio output. Called by: a host's
// setup thread (the player, tests), before or between streams; thread-safe.
#pragma once

#include <cstddef>

extern "C" {

// Mastering voices created from now on play into the WAV file `path` (created or
// truncated; 32-bit float at the mastering rate), paced in real time, instead of the
// default PulseAudio sink. Rate and channels: 48000 Hz stereo unless given (0 = that
// default). Returns false when the file cannot be created.
bool SonveltUseWavFileDevice(const char* path, unsigned sampleRate, unsigned channels);

// Back to the default PulseAudio server and sink for voices created from now on;
// finishes the WAV file (its header is complete once no voice plays into it).
void SonveltUseDefaultDevice();

// A short human-readable name of the device new mastering voices would open ("alpha",
// "file.wav", or "none"); writes at most size-1 characters and a 0. Returns the full
// length.
std::size_t SonveltDescribeOutputDevice(char* buffer, std::size_t size);

}  // extern "C"
