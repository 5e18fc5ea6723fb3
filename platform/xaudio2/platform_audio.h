// Host-facing configuration of the platform's audio output. Called by: a host's
// setup thread (the player, tests), before or between streams; thread-safe.
#pragma once

#include <cstddef>

class IXAudio2;

extern "C" {

// Mastering voices created from now on play into the WAV file `path` (created or
// truncated; 32-bit float at the mastering rate), paced in real time, instead of the
// default PulseAudio sink. Rate and channels: 48000 Hz stereo unless given (0 = that
// default). Returns false when the file cannot be created.
bool SonveltUseWavFileDevice(const char* path, unsigned sampleRate, unsigned channels);

// Back to the default PulseAudio server and sink for voices created from now on;
// finishes the WAV file (its header is complete once no voice plays into it).
void SonveltUseDefaultDevice();

// A short human-readable name of the output device ("alpha", "file.wav", or "none");
// writes at most size-1 characters and a 0. Returns the full length. With a sink chosen
// (SonveltUseOutputDevice) or named by PULSE_SINK, that name; otherwise the sink the
// newest open PulseAudio device of the process plays on (known without asking the
// server), and with none open the server's default sink, which new mastering voices
// would open.
std::size_t SonveltDescribeOutputDevice(char* buffer, std::size_t size);

// Mastering voices created from now on play into an audio file written through the
// descriptor `fd` (open for writing; the platform owns it from this call on, also when
// it fails), paced in real time. `name` is what the device is called (the file's name).
// `container` is a libsndfile major format (SF_FORMAT_WAV, SF_FORMAT_FLAC, ...; 0 means
// WAV), optionally with the subtype to store; without one, samples are stored as 32-bit
// float where the container takes them, otherwise as the widest integer PCM it does. Rate and channels as for
// SonveltUseWavFileDevice. Returns false with a sentence in `error` (at most errorSize-1 characters and a 0) when the
// file cannot be started (the container refuses the format, a pipe for a container that must seek, the first write
// fails).
bool SonveltUseAudioFileDevice(int fd, const char* name, int container, unsigned sampleRate, unsigned channels,
                               char* error, std::size_t errorSize);

// The health of the selected file device: 0 while every write has succeeded (or no file
// device is selected); otherwise the errno of the first failed write (-1 when the
// failure carries none), with a sentence in `reason`. Nothing is written after a
// failure; the device keeps its pace, so the stream neither stops nor rebuilds.
int SonveltAudioFileError(char* reason, std::size_t size);

// Completes the selected file device's file (header, flush to storage, close) and
// selects the default device, as SonveltUseDefaultDevice. Call once no voice plays into
// it. Returns 0 or the first error, as SonveltAudioFileError.
int SonveltFinishAudioFile(char* reason, std::size_t size);

// Mastering voices created from now on play on the PulseAudio sink called `sinkName`
// (a name as SonveltListOutputDevices gives it, not its description), and leave a
// WAV-file device. Null or "" gives the choice back to the server: libpulse's
// PULSE_SINK, then the server's routing and default sink. A sink that is not there
// when a voice is created leaves the choice to the server for that voice. Voices
// already playing stay where they are; the user may move any stream at any time
// (pactl move-sink-input, pavucontrol). Returns false, changing nothing, for a name
// longer than 255 bytes or with control characters.
bool SonveltUseOutputDevice(const char* sinkName);

// One sink of the server, for SonveltListOutputDevices: its name, its description
// ("" when it has none), and whether it is the server's default sink. The strings
// live for the call only.
typedef void (*SonveltOutputDeviceVisitor)(void* context, const char* name, const char* description, bool isDefault);

// Lists the server's sinks in the server's order: calls `visit` once per sink on the
// calling thread, after the server has answered. Returns the number of sinks, or -1
// when no server answered within about two seconds (then `visit` is not called).
int SonveltListOutputDevices(SonveltOutputDeviceVisitor visit, void* context);

// Who plays, for the server and the user's mixer (per-application volume and
// routing memory): the application name, the icon name (freedesktop icon theme),
// and the media role ("music", "video", "game", "event", "phone", "animation",
// "production", "a11y", "test") of every stream this process plays from now on and of
// the streams playing now. Null or "" leaves a property out of streams created from
// now on (the application then is the client "Sonvelt"). Returns false, changing
// nothing, when a value is not valid UTF-8.
bool SonveltSetStreamIdentity(const char* applicationName, const char* iconName, const char* mediaRole);

// The title of what plays (the stream's name, media.name), on the streams playing now
// and those created from now on. Null or "" names the stream after the application.
// Returns false, changing nothing, when it is not valid UTF-8.
bool SonveltSetStreamTitle(const char* title);

// How long audio written now to the process's playing output takes to be heard, in
// microseconds, as the sound server reports it for the stream: what the stream holds
// unplayed plus the sink's own latency (for a server that reports none for the sink,
// PipeWire's pulse server, an allowance for what its graph holds, 64 ms). The largest over the process's PulseAudio
// streams that play (not those corked while their engine has nothing to play); 0 when
// none plays, and for the file devices, which write within the pass. The figure is
// refreshed a few times a second while a stream plays, asked right after a write (the
// fullest the stream's buffer gets), so a host that waits this long past the moment it
// handed over its last sample has had it heard. A stream's first figure comes with its
// first writes; before that it counts as not playing.
unsigned SonveltOutputLatencyUsec(void);

// Gives up every device open of `engine`, for a host that tears down while it is still
// bringing an engine up (a rebuild waiting on a server that does not answer): a
// CreateMasteringVoice in progress on another thread stops waiting for the server at
// once and fails with XAUDIO2_E_NO_DEVICE, and so does every later one of this engine.
// Any thread. Returns false, doing nothing, for an engine of another maker.
bool SonveltCancelDeviceOpens(IXAudio2* engine);

// How much of what `engine`'s output device was given had not been heard, in
// microseconds: at the moment the device was found lost (the server went away, the
// stream failed), or, while it plays, now. What the server holds unplayed, estimated
// from its latency figure (SonveltOutputLatencyUsec) and what was written since. A host
// that rebuilds an engine asks before it takes the old one down, to play that much
// again on the new device. 0 for the file devices (they write within the pass), for a
// stream corked while its engine has nothing to play, before the engine has a device,
// and for an engine of another maker. Any thread.
unsigned SonveltEngineUnheardUsec(IXAudio2* engine);

}  // extern "C"
