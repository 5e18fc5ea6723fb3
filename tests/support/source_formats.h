// One table of source-voice wave formats and what the audio engine answers for each,
// run against the platform's engine and the scripted one so both accept and refuse
// the same formats with the same result. Header only, constant data.
#pragma once

#include <ostream>
#include <vector>

#include "platform/xaudio2/xaudio2.h"

namespace sonvelt::testing {

// A consistent wave format: block alignment and byte rate follow from the rest.
inline WAVEFORMATEX waveFormat(WORD tag, WORD channels, DWORD rate, WORD bits)
{
    WAVEFORMATEX f{};
    f.wFormatTag = tag;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = bits;
    f.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    f.nAvgBytesPerSec = f.nBlockAlign * rate;
    return f;
}

struct SourceFormatCase {
    const char* name;
    WAVEFORMATEX format;
    HRESULT answer;  // of CreateSourceVoice on an initialised engine with a mastering voice
};

inline void PrintTo(const SourceFormatCase& c, std::ostream* out) { *out << c.name; }

inline std::vector<SourceFormatCase> sourceFormatCases()
{
    const WAVEFORMATEX stereo16 = waveFormat(WAVE_FORMAT_PCM, 2, 48000, 16);
    WAVEFORMATEX alignSmall = stereo16, alignLarge = stereo16, byteRateOff = stereo16;
    alignSmall.nBlockAlign = 2;
    alignLarge.nBlockAlign = 8;
    byteRateOff.nAvgBytesPerSec += 1;
    return {
        {"pcm8 mono 8000 Hz", waveFormat(WAVE_FORMAT_PCM, 1, 8000, 8), S_OK},
        {"pcm16 stereo 44100 Hz", waveFormat(WAVE_FORMAT_PCM, 2, 44100, 16), S_OK},
        {"pcm24 5.1 96000 Hz", waveFormat(WAVE_FORMAT_PCM, 6, 96000, 24), S_OK},
        {"pcm32 stereo 96000 Hz", waveFormat(WAVE_FORMAT_PCM, 2, 96000, 32), S_OK},
        {"pcm32 64 channels", waveFormat(WAVE_FORMAT_PCM, 64, 48000, 32), S_OK},
        {"float 64 channels", waveFormat(WAVE_FORMAT_IEEE_FLOAT, 64, 48000, 32), S_OK},
        {"pcm16 1000 Hz", waveFormat(WAVE_FORMAT_PCM, 2, 1000, 16), S_OK},
        {"float 1000 Hz", waveFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 1000, 32), S_OK},
        {"float 200000 Hz", waveFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 200000, 32), S_OK},
        {"pcm 0 bits", waveFormat(WAVE_FORMAT_PCM, 2, 48000, 0), E_INVALIDARG},
        {"pcm 12 bits", waveFormat(WAVE_FORMAT_PCM, 2, 48000, 12), E_INVALIDARG},
        {"pcm 20 bits", waveFormat(WAVE_FORMAT_PCM, 2, 48000, 20), E_INVALIDARG},
        {"float 16 bits", waveFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 16), E_INVALIDARG},
        {"float 64 bits", waveFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 64), E_INVALIDARG},
        {"no channels", waveFormat(WAVE_FORMAT_PCM, 0, 48000, 16), E_INVALIDARG},
        {"65 channels", waveFormat(WAVE_FORMAT_PCM, 65, 48000, 16), E_INVALIDARG},
        {"999 Hz", waveFormat(WAVE_FORMAT_PCM, 2, 999, 16), E_INVALIDARG},
        {"200001 Hz", waveFormat(WAVE_FORMAT_PCM, 2, 200001, 16), E_INVALIDARG},
        {"unknown tag", waveFormat(2, 2, 48000, 16), E_INVALIDARG},
        {"block align too small", alignSmall, E_INVALIDARG},
        {"block align too large", alignLarge, E_INVALIDARG},
        {"byte rate not rate x block align", byteRateOff, E_INVALIDARG},
    };
}

}  // namespace sonvelt::testing
