// AudioOutput<T>: the generic half of every audio renderer, with the concrete
// renderer as T. It joins the plug-in base with the component, output, settings and
// media-clock faces, keeps the "Name" and "Type" properties, ties the component to its
// host between create and destroy, hands out the input port, and holds the state the
// renderer's threads share. Engine work is left to six hooks T overrides.
//
// Threads:
//   host threads    - the component, output, settings and clock faces, the port;
//   feeder thread   - reads componentHost, hostClock, streamId, playing, the queue;
//   engine thread   - the render pass: queue front, clock counters, aligned, expectedTime.
// Locks:
//   queueLock  (recursive) guards the BufferQueue; held only around queue operations.
//   clockLock  (recursive) guards bytesSubmitted and lastPassTick together; never held
//              with another lock.
// Fields read across threads without a lock are atomics of their declared width.
#pragma once

#include <atomic>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/thread/thread.hpp>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "audio_output/buffer_queue.h"
#include "framework/component_interface.h"
#include "framework/host_contract.h"
#include "framework/plugin.h"
#include "framework/port_interface.h"
#include "framework/property_value.h"
#include "framework/time_base_interface.h"
#include "logging/logger.h"
#include "platform/win32/kernel.h"

namespace QAV {

// Orders the property keys by their texts, byte by byte as unsigned characters.
struct PropertyNameLess {
    bool operator()(const char* a, const char* b) const { return std::strcmp(a, b) < 0; }
};

template <class T>
class AudioOutput : public Plugin, public OutputComponent, public SettingConsumer, public TimeBaseInterface {
public:
    // The generic input port. Only a renderer's own port class (which implements query,
    // sendEvent and setProperty) can be created. Called by: host threads; clientPort is
    // also read by the feeder and engine threads, hence atomic.
    class AudioPort : public PortInterface {
    public:
        explicit AudioPort(T* owner_) : owner(owner_) {}
        ~AudioPort() override {}

        bool getProperty(std::uint32_t code, PropertyValue* out) override
        {
            if (code != PROPERTY_MAX_CHANNELS || out == nullptr)
                return false;
            out->setKind(PropertyKind::Int32);
            out->payload.i32 = owner->maxChannels.load();
            return true;
        }

        std::atomic<PortInterface*> clientPort{nullptr};  // not owned
        std::atomic<const MediaFormat*> format{nullptr};  // not owned
        AudioProperties audioProperties;                  // written under the renderer's transportLock
        T* const owner;
    };

    AudioOutput(PluginHost* host_, const unsigned short* displayName, const char* typeText) : Plugin(host_)
    {
        // A constructor that throws runs no destructor: whatever was inserted is freed
        // here before the exception goes on.
        try {
            auto name = std::make_unique<StandardString<unsigned short>>(
                displayName, StandardAllocator<unsigned short>::defaultAllocator());
            PropertyValue nameValue;
            nameValue.setKind(PropertyKind::WideString);
            nameValue.payload.wideString = name.get();
            properties.emplace(kNameKey, nameValue);
            name.release();  // owned by the map entry now

            auto type = std::make_unique<StandardString<char>>(typeText, StandardAllocator<char>::defaultAllocator());
            PropertyValue typeValue;
            typeValue.setKind(PropertyKind::String);
            typeValue.payload.string = type.get();
            properties.emplace(kTypeKey, typeValue);
            type.release();
        } catch (...) {
            releaseProperties();
            throw;
        }
    }

    // Empties the queue (every buffer released once, no notification) and frees the
    // property strings. Does not call destroy, nor touch componentHost, hostClock or
    // inputPort.
    ~AudioOutput() override
    {
        clearQueue();
        releaseProperties();
    }

    // --- Plugin ----------------------------------------------------------------------
    std::int32_t getInterface(const StandardString<char>& identifier, void** out) override
    {
        if (out == nullptr)
            return INTERFACE_NOT_SUPPORTED;
        *out = nullptr;
        if (identifier == ComponentInterfaceId) {
            *out = static_cast<ComponentInterface*>(this);
        } else if (identifier == OutputInterfaceId) {
            *out = static_cast<OutputInterface*>(this);
        } else if (identifier == OutputComponentId) {
            *out = static_cast<OutputComponent*>(this);
        } else {
            return INTERFACE_NOT_SUPPORTED;
        }
        return INTERFACE_FOUND;
    }

    // --- hooks for T, in this order after Plugin's operations ---------------------------
    virtual std::uint8_t getVolume() { return 0; }
    virtual bool setVolume(std::uint8_t percent)
    {
        (void)percent;
        return true;
    }
    virtual bool AddToCreate() { return true; }
    virtual void AddToDestroy() {}
    virtual void reservedHook(std::uint32_t value) { (void)value; }
    virtual PortInterface* getAudioPort() { return nullptr; }

    // --- ComponentInterface ------------------------------------------------------------
    bool create(ComponentHost* host_) override
    {
        Logger::instance()->write("Rendering", "QAV::AudioOutput<class QAV::Sonvelt>::create", __LINE__,
                                  "Audio Output Creation");
        if (host_ == nullptr)
            return false;
        componentHost.store(host_);
        HostClock* clock = host_->getClock();
        hostClock.store(clock);
        if (clock != nullptr)
            clock->registerTimeBase(static_cast<TimeBaseInterface*>(this));
        host_->registerSettingConsumer(static_cast<SettingConsumer*>(this));
        {
            Setting setting(kOutputSettingDomain, "Channels", "Maximum");
            PropertyValue value;
            if (host_->getSetting(&setting, &value))
                maxChannels.store(value.payload.i32);
        }
        return AddToCreate();
    }

    bool destroy() override
    {
        Logger::instance()->write("Rendering", "QAV::AudioOutput<class QAV::Sonvelt>::destroy", __LINE__,
                                  "Audio Output Destruction");
        AddToDestroy();
        hostClock.store(nullptr);
        if (ComponentHost* host_ = componentHost.load()) {
            if (HostClock* clock = host_->getClock())
                clock->unregisterTimeBase(static_cast<TimeBaseInterface*>(this));
            host_->unregisterSettingConsumer(static_cast<SettingConsumer*>(this));
            componentHost.store(nullptr);
        }
        return true;
    }

    bool acceptsCode(std::uint32_t code, std::uint32_t argument) override
    {
        (void)argument;
        return code == COMPONENT_CODE_A || code == COMPONENT_CODE_B;
    }

    bool getPropertyNames(std::vector<const char*>* names) override
    {
        if (names == nullptr)
            return false;
        for (const auto& entry : properties)
            names->push_back(entry.first);
        return true;
    }

    bool getProperty(const char* name, PropertyValue* out) override
    {
        if (name == nullptr || out == nullptr)
            return false;
        auto it = properties.find(name);
        if (it == properties.end())
            return false;
        *out = it->second;
        return true;
    }

    // --- OutputInterface ---------------------------------------------------------------
    PortInterface* openPort(std::int32_t mediaType, const MediaFormat* format, StreamDescriptor* descriptor) override
    {
        if (format == nullptr || descriptor == nullptr || format->mediaType != MEDIA_TYPE_AUDIO ||
            mediaType != MEDIA_TYPE_AUDIO || inputPort.load() != nullptr)
            return nullptr;
        PortInterface* port = getAudioPort();
        if (port != nullptr)
            static_cast<AudioPort*>(port)->format.store(format);
        inputPort.store(port);
        streamId.store(descriptor->getStreamId());
        return port;
    }

    bool closePort(PortInterface* port) override
    {
        PortInterface* expected = port;
        return inputPort.compare_exchange_strong(expected, nullptr);
    }

    // --- SettingConsumer: ("Output", "Volume") and ("Channels", "Maximum") of domain 2 ---
    void onSettingChanged(const Setting* setting, const PropertyValue* value) override
    {
        if (setting == nullptr || setting->domain != kOutputSettingDomain)
            return;
        static const StandardString<char> output("Output"), volume("Volume");
        static const StandardString<char> channels("Channels"), maximum("Maximum");
        if (setting->category == output && setting->name == volume && value != nullptr &&
            value->is(PropertyKind::UInt8)) {
            setVolume(value->payload.u8);
            return;
        }
        if (setting->category == channels && setting->name == maximum && value != nullptr &&
            value->is(PropertyKind::Int32))
            maxChannels.store(value->payload.i32);
    }

    // --- TimeBaseInterface ---------------------------------------------------------------
    // Milliseconds rendered: bytes handed to the engine converted at the stream's byte
    // rate, plus the time since the last pass. Only the low 32 bits of each term are
    // summed, so the reading survives the tick counter's wrap. Before the first stream
    // format (no byte rate yet) the byte term counts as 0.
    std::uint32_t getMediaTime() override
    {
        std::uint64_t elapsed = 0;
        std::uint64_t rendered = 0;
        {
            boost::lock_guard<boost::recursive_mutex> lock(clockLock);
            if (lastPassTick != 0)
                elapsed = std::uint64_t(GetTickCount()) - lastPassTick;
            const std::uint32_t rate = bytesPerSecond.load();
            if (rate != 0)
                rendered = (bytesSubmitted * 1000u) / rate;
        }
        return static_cast<std::uint32_t>(rendered) + static_cast<std::uint32_t>(elapsed);
    }

    bool isRunning() override { return false; }
    std::int32_t getTimeBaseValue() override { return 100; }

    // --- the queue -----------------------------------------------------------------------
    // Empties the queue under queueLock, releasing every buffer once, without
    // notification. Called by host threads (flush, reset, destruction) and the feeder
    // thread (rebuild).
    void clearQueue()
    {
        boost::lock_guard<boost::recursive_mutex> lock(queueLock);
        bufferQueue.clear();
    }

    // Fields, in declaration order; see the header comment for who reads what.
    std::atomic<ComponentHost*> componentHost{nullptr};
    std::atomic<std::int32_t> streamId{-1};
    std::atomic<PortInterface*> inputPort{nullptr};
    std::atomic<HostClock*> hostClock{nullptr};
    std::map<const char*, PropertyValue, PropertyNameLess> properties;  // written only in construction and destruction
    std::atomic<bool> playing{false};
    boost::recursive_mutex clockLock;
    boost::thread* feederThread = nullptr;
    boost::recursive_mutex queueLock;
    BufferQueue bufferQueue;                       // guarded by queueLock
    std::atomic<std::uint32_t> bytesPerSecond{0};  // written under the renderer's transport steps
    std::uint64_t bytesSubmitted = 0;              // guarded by clockLock
    std::atomic<std::uint32_t> expectedTime{0};    // engine thread
    std::atomic<bool> aligned{false};
    std::uint64_t lastPassTick = 0;  // guarded by clockLock
    std::atomic<std::int32_t> maxChannels{0};

protected:
    static constexpr const char* kNameKey = "Name";
    static constexpr const char* kTypeKey = "Type";

private:
    void releaseProperties()
    {
        for (auto& entry : properties) {
            PropertyValue& value = entry.second;
            if (value.is(PropertyKind::WideString)) {
                delete value.payload.wideString;  // returns its text to its allocator
            } else if (value.is(PropertyKind::String)) {
                delete value.payload.string;
            }
            value.payload.raw = 0;
        }
        properties.clear();
    }
};

}  // namespace QAV
