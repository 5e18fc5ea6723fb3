// Host-side bases for the framework's host contract: they fill the positions the
// plug-in never calls (the reserved slots) with operations that do nothing, so a host
// class implements only what the plug-in does call. Used by the test host, the player
// and the benchmarks; no state, so any thread.
#pragma once

#include "framework/host_contract.h"

namespace sonvelt::host {

class PluginHostBase : public QAV::PluginHost {
public:
    void reserved1() override {}
    void reserved2() override {}
    void reserved3() override {}
    void reserved4() override {}
    void reserved5() override {}
    void reserved6() override {}
    void reserved7() override {}
};

class ComponentHostBase : public QAV::ComponentHost {
public:
    void reserved1() override {}
    void reserved2() override {}
    void reserved3() override {}
    void reserved4() override {}
    void reserved6() override {}
};

class HostClockBase : public QAV::HostClock {
public:
    void reserved1() override {}
    void reserved2() override {}
    void reserved4() override {}
    void reserved5() override {}
    void reserved6() override {}
    void reserved7() override {}
};

}  // namespace sonvelt::host
