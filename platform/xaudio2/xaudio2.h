// The audio engine interfaces of the platform layer, shaped like the XAudio2 contract
// the renderer relies on: the engine, its mastering and source voices, and the voice
// and engine callbacks. Written from the contract's documented behaviour.
//
// Threads: the engine runs one processing thread per engine. Voice callbacks
// (OnVoiceProcessingPassStart, OnBufferEnd, ...) and engine callbacks run on it;
// OnCriticalError runs on an engine thread. Callbacks must not block for long and must
// not call DestroyVoice on their own voice. SubmitSourceBuffer may be called from
// inside OnVoiceProcessingPassStart.
// Buffers: OnBufferEnd comes exactly once per accepted buffer, when it has been
// played, flushed, or (still queued) before DestroyVoice returns. After DestroyVoice
// returns no callback of that voice runs; DestroyVoice waits for one in progress.
#pragma once

#include "../com/com.h"
#include "../win32/types.h"

constexpr UINT32 XAUDIO2_DEFAULT_PROCESSOR = 0xFFFFFFFF;
constexpr UINT32 XAUDIO2_DEFAULT_CHANNELS = 0;
constexpr UINT32 XAUDIO2_DEFAULT_SAMPLERATE = 0;
// Operation sets: this engine applies every change at once and has no CommitChanges,
// so XAUDIO2_COMMIT_NOW is the only set it takes.
constexpr UINT32 XAUDIO2_COMMIT_NOW = 0;
// Stop's flag for letting effect tails play out; with no effects a stop honours it as is.
constexpr UINT32 XAUDIO2_PLAY_TAILS = 0x20;
// CreateSourceVoice's flag for a voice whose pitch never changes; every voice here is one.
constexpr UINT32 XAUDIO2_VOICE_NOPITCH = 0x2;
constexpr float XAUDIO2_DEFAULT_FREQ_RATIO = 2.0f;
constexpr UINT32 XAUDIO2_MAX_BUFFER_BYTES = 0x80000000u;
constexpr UINT32 XAUDIO2_MAX_QUEUED_BUFFERS = 64;
// XAUDIO2_BUFFER::Flags: the voice's OnStreamEnd follows this buffer's OnBufferEnd.
constexpr UINT32 XAUDIO2_END_OF_STREAM = 0x40;
constexpr UINT32 XAUDIO2_MIN_CHANNELS = 1;
constexpr UINT32 XAUDIO2_MAX_CHANNELS = 64;
constexpr UINT32 XAUDIO2_MIN_SAMPLE_RATE = 1000;
constexpr UINT32 XAUDIO2_MAX_SAMPLE_RATE = 200000;

constexpr HRESULT XAUDIO2_E_INVALID_CALL = HRESULT(0x88960001u);
constexpr HRESULT XAUDIO2_E_XMA_DECODER_ERROR = HRESULT(0x88960002u);
constexpr HRESULT XAUDIO2_E_DEVICE_INVALIDATED = HRESULT(0x88960004u);
// Reported through OnCriticalError when the output device is lost.
constexpr HRESULT AUDCLNT_E_DEVICE_INVALIDATED = HRESULT(0x88880018u);
// Creating a mastering voice without a usable output device.
constexpr HRESULT XAUDIO2_E_NO_DEVICE = HRESULT(0x88890004u);

// The engine class and its interface.
constexpr CLSID CLSID_XAudio2 = {0x03219E78, 0x5BC3, 0x44D1, {0xB9, 0x2E, 0xF6, 0x3D, 0x89, 0xCC, 0x65, 0x26}};
constexpr IID IID_IXAudio2 = {0x8BCF1F58, 0x9FE7, 0x4583, {0x8A, 0xC6, 0xE2, 0xAD, 0xC4, 0x65, 0xC8, 0xBB}};

struct XAUDIO2_BUFFER {
    UINT32 Flags;
    UINT32 AudioBytes;
    const BYTE* pAudioData;
    UINT32 PlayBegin;
    UINT32 PlayLength;
    UINT32 LoopBegin;
    UINT32 LoopLength;
    UINT32 LoopCount;
    void* pContext;
};

struct XAUDIO2_BUFFER_WMA;  // never used; keeps SubmitSourceBuffer's shape
struct XAUDIO2_VOICE_SENDS;
struct XAUDIO2_EFFECT_CHAIN;

struct XAUDIO2_VOICE_STATE {
    void* pCurrentBufferContext;
    UINT32 BuffersQueued;
    std::uint64_t SamplesPlayed;
};

// Voice callbacks, called on the engine's processing thread.
class IXAudio2VoiceCallback {
public:
    // Before the voice's data is read in a pass; bytesRequired is what the voice still
    // needs for this pass beyond what is queued (0 when enough is queued), in whole
    // frames.
    virtual void OnVoiceProcessingPassStart(UINT32 bytesRequired) = 0;
    virtual void OnVoiceProcessingPassEnd() = 0;
    virtual void OnStreamEnd() = 0;
    virtual void OnBufferStart(void* bufferContext) = 0;
    virtual void OnBufferEnd(void* bufferContext) = 0;
    virtual void OnLoopEnd(void* bufferContext) = 0;
    virtual void OnVoiceError(void* bufferContext, HRESULT error) = 0;

protected:
    ~IXAudio2VoiceCallback() = default;
};

// Engine callbacks, called on an engine thread.
class IXAudio2EngineCallback {
public:
    virtual void OnProcessingPassStart() = 0;
    virtual void OnProcessingPassEnd() = 0;
    virtual void OnCriticalError(HRESULT error) = 0;

protected:
    ~IXAudio2EngineCallback() = default;
};

class IXAudio2Voice {
public:
    virtual HRESULT SetVolume(float volume, UINT32 operationSet = XAUDIO2_COMMIT_NOW) = 0;
    virtual void GetVolume(float* volume) = 0;
    // Destroys the voice; waits for a callback in progress; ends every queued buffer
    // before returning. No callback of this voice runs afterwards.
    virtual void DestroyVoice() = 0;

protected:
    ~IXAudio2Voice() = default;
};

class IXAudio2MasteringVoice : public IXAudio2Voice {
protected:
    ~IXAudio2MasteringVoice() = default;
};

class IXAudio2SourceVoice : public IXAudio2Voice {
public:
    virtual HRESULT Start(UINT32 flags = 0, UINT32 operationSet = XAUDIO2_COMMIT_NOW) = 0;
    // Stops at once; queued buffers stay and play on after the next Start.
    virtual HRESULT Stop(UINT32 flags = 0, UINT32 operationSet = XAUDIO2_COMMIT_NOW) = 0;
    virtual HRESULT SubmitSourceBuffer(const XAUDIO2_BUFFER* buffer, const XAUDIO2_BUFFER_WMA* wma = nullptr) = 0;
    // Drops every queued buffer (each ends through OnBufferEnd); the voice keeps its
    // running state.
    virtual HRESULT FlushSourceBuffers() = 0;
    virtual void GetState(XAUDIO2_VOICE_STATE* state) = 0;

protected:
    ~IXAudio2SourceVoice() = default;
};

class IXAudio2 : public IUnknown {
public:
    virtual HRESULT Initialize(UINT32 flags = 0, UINT32 processor = XAUDIO2_DEFAULT_PROCESSOR) = 0;
    virtual HRESULT RegisterForCallbacks(IXAudio2EngineCallback* callback) = 0;
    virtual void UnregisterForCallbacks(IXAudio2EngineCallback* callback) = 0;
    virtual HRESULT CreateSourceVoice(IXAudio2SourceVoice** voice, const WAVEFORMATEX* format, UINT32 flags = 0,
                                      float maxFrequencyRatio = XAUDIO2_DEFAULT_FREQ_RATIO,
                                      IXAudio2VoiceCallback* callback = nullptr,
                                      const XAUDIO2_VOICE_SENDS* sendList = nullptr,
                                      const XAUDIO2_EFFECT_CHAIN* effectChain = nullptr) = 0;
    // Opens the current default output device at its own rate and channel count when
    // inputChannels/inputSampleRate are the defaults.
    virtual HRESULT CreateMasteringVoice(IXAudio2MasteringVoice** voice,
                                         UINT32 inputChannels = XAUDIO2_DEFAULT_CHANNELS,
                                         UINT32 inputSampleRate = XAUDIO2_DEFAULT_SAMPLERATE, UINT32 flags = 0,
                                         UINT32 deviceIndex = 0, const XAUDIO2_EFFECT_CHAIN* effectChain = nullptr) = 0;

protected:
    ~IXAudio2() = default;
};
