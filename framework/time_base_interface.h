// The component's media clock face, registered with the host's HostClock at create.
// Called by: the host, on any thread, at any moment while registered.
#pragma once

#include <cstdint>

namespace QAV {

class TimeBaseInterface {
public:
    virtual ~TimeBaseInterface() {}
    virtual std::uint32_t getMediaTime() = 0;  // milliseconds rendered
    virtual bool isRunning() = 0;
    virtual std::int32_t getTimeBaseValue() = 0;  // the constant 100
};

}  // namespace QAV
