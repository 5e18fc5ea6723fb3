// The host's objects as the plug-in calls them. Both sides compile from this header,
// so declaration order is the contract: each operation the plug-in calls sits at its
// fixed position; the open positions are named reserved* and the plug-in never calls
// them. Hosts implement every operation.
//
// On the Itanium C++ ABI a virtual destructor fills two table entries (complete and
// deleting), so the byte offsets of the later entries are one entry further on than
// their position numbers; the order is what both sides share.
#pragma once

#include <cstdint>

#include "port_interface.h"
#include "property_value.h"
#include "time_base_interface.h"

namespace QAV {

class Plugin;
class MediaBuffer;
class HostClock;

// Given to _getPlugin. Called by: Plugin::release, on the thread dropping the last
// reference.
class PluginHost {
public:
    virtual ~PluginHost() {}                            // 0
    virtual void reserved1() = 0;                       // 1
    virtual void reserved2() = 0;                       // 2
    virtual void reserved3() = 0;                       // 3
    virtual void reserved4() = 0;                       // 4
    virtual void reserved5() = 0;                       // 5
    virtual void reserved6() = 0;                       // 6
    virtual void reserved7() = 0;                       // 7
    virtual void pluginDestroying(Plugin* plugin) = 0;  // 8: plug-in still whole
    virtual void pluginDestroyed(Plugin* plugin) = 0;   // 9: address is an identity only
};

// Given to ComponentInterface::create.
// notifyBuffer: called by the renderer's feeder and audio engine threads; takes no
// reference. The other operations: called by the host's calling thread (create,
// destroy, port events).
class ComponentHost {
public:
    virtual ~ComponentHost() {}                                                                    // 0
    virtual void reserved1() = 0;                                                                  // 1
    virtual void reserved2() = 0;                                                                  // 2
    virtual void reserved3() = 0;                                                                  // 3
    virtual void reserved4() = 0;                                                                  // 4
    virtual void notifyBuffer(std::int32_t streamId, std::int32_t code, MediaBuffer* buffer) = 0;  // 5
    virtual void reserved6() = 0;                                                                  // 6
    virtual void registerSettingConsumer(SettingConsumer* consumer) = 0;                           // 7
    virtual void unregisterSettingConsumer(SettingConsumer* consumer) = 0;                         // 8
    virtual bool getSetting(const Setting* setting, PropertyValue* value) = 0;  // 9: true: value filled
    virtual HostClock* getClock() = 0;                                          // 10
};

// The host's media clock. getCurrentTime: any thread (feeder, audio engine, host).
class HostClock {
public:
    virtual ~HostClock() {}                                            // 0
    virtual void reserved1() = 0;                                      // 1
    virtual void reserved2() = 0;                                      // 2
    virtual std::uint32_t getCurrentTime() = 0;                        // 3: media time, ms
    virtual void reserved4() = 0;                                      // 4
    virtual void reserved5() = 0;                                      // 5
    virtual void reserved6() = 0;                                      // 6
    virtual void reserved7() = 0;                                      // 7
    virtual void registerTimeBase(TimeBaseInterface* timeBase) = 0;    // 8
    virtual void unregisterTimeBase(TimeBaseInterface* timeBase) = 0;  // 9
};

// Given to OutputInterface::openPort. Called by: the host's calling thread.
class StreamDescriptor {
public:
    virtual ~StreamDescriptor() {}           // 0
    virtual std::int32_t getStreamId() = 0;  // 1
};

// The upstream port is a PortInterface; the renderer only calls
// getProperty(PROPERTY_NEXT_BUFFER, out) on it (position 3), from its feeder thread.
using ClientPort = PortInterface;

// One timestamped block of interleaved samples handed over by the ClientPort.
// lockData/unlockData: the audio engine's thread. release: the feeder thread, the
// audio engine's thread, or a host thread clearing the renderer's queue. The fields
// are read directly and must not change while the renderer holds the buffer.
class MediaBuffer {
public:
    virtual ~MediaBuffer() {}                    // 0
    virtual void retain() = 0;                   // 1 (never called by the plug-in)
    virtual void release() = 0;                  // 2: gives back one reference
    virtual const std::uint8_t* lockData() = 0;  // 3: first byte, valid until unlockData
    virtual void unlockData() = 0;               // 4

    std::uint32_t auxWord = 0;    // copied, never used
    std::uint32_t length = 0;     // bytes of audio
    std::uint32_t capacity = 0;   // not used by the plug-in
    std::uint32_t flags = 0;      // not used by the plug-in
    std::uint32_t timestamp = 0;  // media time of the first sample, ms
    std::uint32_t duration = 0;   // media time spanned, ms
};

}  // namespace QAV
