// The Plugin base with a small derived object: counting and the destruction protocol.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "framework/plugin.h"
#include "host/testing/test_host.h"

namespace {

using sonvelt::testing::TestPluginHost;

// Writes what happens during a plug-in's death into one shared log.
struct ProtocolLog {
    std::vector<std::string> events;
};

// A derived plug-in that logs its destructor and can be recognised through a Plugin*.
class CountedPlugin : public QAV::Plugin {
public:
    CountedPlugin(QAV::PluginHost* host_, ProtocolLog* log_) : Plugin(host_), log(log_) {}
    ~CountedPlugin() override { log->events.push_back("destructor"); }

    std::int32_t getInterface(const QAV::StandardString<char>& identifier, void** out) override
    {
        (void)identifier;
        *out = nullptr;
        return QAV::INTERFACE_NOT_SUPPORTED;
    }

    const int marker = 0x5EED;
    ProtocolLog* const log;
};

// Logs the two host calls into the shared log as well.
class LoggingPluginHost : public TestPluginHost {
public:
    explicit LoggingPluginHost(ProtocolLog* log_) : log(log_)
    {
        setDestroyingHook([this](QAV::Plugin* plugin) {
            // The object must still be whole here: reachable as its most-derived class.
            auto* whole = dynamic_cast<CountedPlugin*>(plugin);
            log->events.push_back(whole != nullptr && whole->marker == 0x5EED ? "destroying(whole)"
                                                                              : "destroying(broken)");
        });
    }
    void pluginDestroyed(QAV::Plugin* plugin) override
    {
        log->events.push_back("destroyed");
        TestPluginHost::pluginDestroyed(plugin);
    }
    ProtocolLog* const log;
};

TEST(Plugin, FreshObjectAnswersOneZeroAndItsHost)
{
    ProtocolLog log;
    LoggingPluginHost host(&log);
    auto* plugin = new CountedPlugin(&host, &log);
    EXPECT_EQ(plugin->getRefCount(), 1);
    EXPECT_EQ(plugin->getUserWord(), 0u);
    EXPECT_EQ(plugin->getHost(), &host);
    plugin->release();
}

TEST(Plugin, RetainAndNonFinalReleaseCallNoHostOperation)
{
    ProtocolLog log;
    LoggingPluginHost host(&log);
    auto* plugin = new CountedPlugin(&host, &log);
    EXPECT_EQ(plugin->retain(), 2);
    EXPECT_EQ(plugin->retain(), 3);
    EXPECT_EQ(plugin->release(), 2);
    EXPECT_EQ(plugin->release(), 1);
    EXPECT_EQ(plugin->getRefCount(), 1);
    EXPECT_TRUE(host.calls().empty());
    EXPECT_TRUE(log.events.empty());
    EXPECT_EQ(plugin->release(), 0);
}

TEST(Plugin, FinalReleaseRunsTheDestructorBetweenTheTwoHostCalls)
{
    ProtocolLog log;
    LoggingPluginHost host(&log);
    auto* plugin = new CountedPlugin(&host, &log);
    QAV::Plugin* const address = plugin;
    EXPECT_EQ(plugin->release(), 0);

    const std::vector<std::string> expected = {"destroying(whole)", "destructor", "destroyed"};
    EXPECT_EQ(log.events, expected);
    const auto calls = host.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].event, TestPluginHost::Event::Destroying);
    EXPECT_EQ(calls[0].plugin, address);
    EXPECT_EQ(calls[1].event, TestPluginHost::Event::Destroyed);
    EXPECT_EQ(calls[1].plugin, address);
}

TEST(Plugin, TwoObjectsOfOneHostCountIndependently)
{
    ProtocolLog log;
    LoggingPluginHost host(&log);
    auto* a = new CountedPlugin(&host, &log);
    auto* b = new CountedPlugin(&host, &log);
    ASSERT_NE(a, b);
    EXPECT_EQ(a->retain(), 2);
    EXPECT_EQ(b->getRefCount(), 1);
    EXPECT_EQ(b->release(), 0);
    EXPECT_EQ(a->getRefCount(), 2);
    EXPECT_EQ(host.count(TestPluginHost::Event::Destroyed), 1u);
    EXPECT_EQ(host.calls()[1].plugin, static_cast<QAV::Plugin*>(b));
    EXPECT_EQ(a->release(), 1);
    EXPECT_EQ(a->release(), 0);
    ASSERT_EQ(host.calls().size(), 4u);
    EXPECT_EQ(host.calls()[3].plugin, static_cast<QAV::Plugin*>(a));
}

TEST(PluginDeathTest, TheFinalReleaseOfAPluginMadeForANullHostDoesNotCrash)
{
    // A host that passed no host object has nobody to tell; the object still ends.
    // Run in a child process so a crash fails this check instead of the whole run.
    EXPECT_EXIT(
        {
            ProtocolLog log;
            auto* plugin = new CountedPlugin(nullptr, &log);
            const bool ended = plugin->release() == 0 && log.events == std::vector<std::string>{"destructor"};
            std::_Exit(ended ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
