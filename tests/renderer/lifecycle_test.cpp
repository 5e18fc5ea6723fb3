// The renderer's life: construction, the plug-in entry point, the destruction protocol,
// the feeder thread's start and end, and the device-notification registration.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <cstdlib>
#include <new>

#include <algorithm>
#include <set>
#include <string>

#include "tests/renderer/renderer_fixture.h"
#include "tests/support/failing_allocation.h"

namespace sonvelt::testing {
namespace {

// The process's threads by task id.
std::set<std::string> threadIds()
{
    std::set<std::string> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ids.insert(entry->d_name);
        closedir(dir);
    }
    return ids;
}

// Counts the task directory's entries: each name that doesn't begin with a dot adds 1, so "." and
// ".." add 0. If the directory can't be opened the answer is 0, not an error. Unlike threadIds()
// it can't tell a thread that ended from one that started in its place.
int threadCount()
{
    int n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            n += entry->d_name[0] != '.';
        closedir(dir);
    }
    return n;
}

// Narrows each 16-bit unit to one char, so the text comes out right for ASCII only. The value must
// hold a wide string, because the payload pointer is dereferenced without a test of its kind.
std::string wideText(const QAV::PropertyValue& v)
{
    std::string out;
    for (unsigned short c : v.payload.wideString->str())
        out.push_back(static_cast<char>(c));
    return out;
}

using Lifecycle = RendererFixture;

TEST_F(Lifecycle, NewRendererState)
{
    EXPECT_EQ(renderer->getRefCount(), 1);
    EXPECT_EQ(renderer->notifyRefCount, 1);
    EXPECT_EQ(renderer->getUserWord(), 0u);
    EXPECT_EQ(renderer->getHost(), &pluginHost);
    EXPECT_EQ(renderer->maxChannels.load(), 64);
    EXPECT_EQ(renderer->getAudioPort(), static_cast<QAV::PortInterface*>(port()));
    EXPECT_NE(renderer->feederThread, nullptr);
    EXPECT_EQ(renderer->engine.load(), nullptr);
    QAV::PropertyValue name, type;
    ASSERT_TRUE(component()->getProperty("Name", &name));
    ASSERT_TRUE(component()->getProperty("Type", &type));
    EXPECT_TRUE(name.is(QAV::PropertyKind::WideString));
    EXPECT_EQ(wideText(name), "Sonvelt");
    EXPECT_TRUE(type.is(QAV::PropertyKind::String));
    EXPECT_EQ(type.payload.string->str(), "Audio|Renderer|XAudio2");
    EXPECT_EQ(enumerator->counts().registeredClients, 1);
    EXPECT_EQ(GetThreadPriority(renderer->feederThread->native_handle()), THREAD_PRIORITY_BELOW_NORMAL);
    // The limit is read a second time through the port's property, which must agree with the
    // maxChannels field checked above.
    QAV::PropertyValue channels;
    EXPECT_TRUE(port()->getProperty(QAV::PROPERTY_MAX_CHANNELS, &channels));
    EXPECT_EQ(channels.payload.i32, 64);
}

TEST_F(Lifecycle, ReleaseRunsTheDestructionProtocolAndLeavesNothingBehind)
{
    QAV::Plugin* const address = renderer;
    bool wholeWhenDestroying = false;
    // The hook runs inside the last release(). A count of 0 with the notification client still
    // registered shows that the host is told before the renderer starts to take itself apart.
    pluginHost.setDestroyingHook([&](QAV::Plugin* p) {
        wholeWhenDestroying = p == address && p->getRefCount() == 0 && enumerator->counts().registeredClients == 1;
    });
    // Taken while the feeder is still running, so its id is in the set; after the release at least
    // one of these ids has to be missing.
    const std::set<std::string> threadsWithRenderer = threadIds();
    EXPECT_EQ(renderer->release(), 0);
    renderer = nullptr;
    EXPECT_TRUE(wholeWhenDestroying);
    const auto calls = pluginHost.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].event, TestPluginHost::Event::Destroying);
    EXPECT_EQ(calls[1].event, TestPluginHost::Event::Destroyed);
    EXPECT_EQ(calls[0].plugin, address);
    EXPECT_EQ(calls[1].plugin, address);
    // The feeder thread is gone (compared by task id: threads the runtime starts and
    // ends on its own may come and go meanwhile, and a joined thread's task entry can
    // outlive the join by a moment).
    EXPECT_TRUE(waitUntil(
        [&] {
            const std::set<std::string> after = threadIds();
            return std::any_of(threadsWithRenderer.begin(), threadsWithRenderer.end(),
                               [&](const std::string& id) { return after.count(id) == 0; });
        },
        std::chrono::seconds(1)))
        << "the feeder thread is joined";
    const auto counts = enumerator->counts();
    EXPECT_EQ(counts.registeredClients, 0);
    EXPECT_EQ(counts.unregisterCalls, 1);
    EXPECT_EQ(counts.alive, 0) << "the enumerator is released";
}

TEST_F(Lifecycle, RetainAndReleaseCountWithoutTellingTheHost)
{
    EXPECT_EQ(renderer->retain(), 2);
    EXPECT_EQ(renderer->release(), 1);
    EXPECT_TRUE(pluginHost.calls().empty());
}

TEST_F(Lifecycle, WithoutAnEnumeratorConstructionAndDestructionStillWork)
{
    // The fixture's own renderer goes first, so that its unregister call is already in the counts
    // when the snapshot below is taken.
    renderer->release();
    renderer = nullptr;
    enumerator->failCreation(REGDB_E_CLASSNOTREG, -1);
    const auto before = enumerator->counts();
    auto* other = new QAV::Sonvelt(&pluginHost);
    EXPECT_EQ(other->deviceEnumerator, nullptr);
    other->release();
    // With no enumerator there is nothing to register with, so neither call may be made, at
    // construction or at destruction.
    EXPECT_EQ(enumerator->counts().unregisterCalls, before.unregisterCalls);
    EXPECT_EQ(enumerator->counts().registerCalls, before.registerCalls);
}

TEST_F(Lifecycle, DestructorReleasesEveryQueuedBufferOnce)
{
    for (int i = 0; i < 3; ++i)
        enqueue(ledger.makePattern(64, i * 10, 10));
    renderer->release();
    renderer = nullptr;
    EXPECT_EQ(ledger.releaseFaults(), "");
    EXPECT_EQ(host.notificationCount(), 0u);
}

// A constructor that throws leaves no object, so the renderer's destructor never runs and
// construction itself has to undo the COM initialisation it began.
TEST_F(Lifecycle, RefusedFeederThreadLeavesNothingBehind)
{
    const int comBefore = SonveltComInitCountForThisThread();
    const int threadsBefore = threadCount();
    const int registrationsBefore = enumerator->counts().registerCalls;
    QAV::Sonvelt::failFeederStartsForTesting(1);
    EXPECT_THROW(QAV::Sonvelt{&pluginHost}, boost::thread_resource_error);
    EXPECT_EQ(SonveltComInitCountForThisThread(), comBefore);
    EXPECT_EQ(threadCount(), threadsBefore);
    // This counter counts calls, not clients: a registration that was made and then taken back
    // would show here too.
    EXPECT_EQ(enumerator->counts().registerCalls, registrationsBefore);
}

// COM is initialised per thread, so the pair only balances when the release that destroys the
// renderer runs on the thread that built it, as it does here.
TEST_F(Lifecycle, ComInitialisationIsPairedOnTheCreatingThread)
{
    const int before = SonveltComInitCountForThisThread();
    auto* other = new QAV::Sonvelt(&pluginHost);
    EXPECT_EQ(SonveltComInitCountForThisThread(), before + 1);
    other->release();
    EXPECT_EQ(SonveltComInitCountForThisThread(), before);
}

// The module as a host sees it: one export, a renderer per call, no exception out.
class PluginModule : public PluginModuleFixture {};

TEST_F(PluginModule, EachCallBuildsAnIndependentRenderer)
{
    // One pointer starts as a non-null dummy and the other as null: the entry point has to write
    // its result whatever the variable held before.
    QAV::Plugin* first = reinterpret_cast<QAV::Plugin*>(1);
    QAV::Plugin* second = nullptr;
    EXPECT_EQ(entry(&pluginHost, &first), 0);
    EXPECT_EQ(entry(&pluginHost, &second), 0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->retain(), 2);
    EXPECT_EQ(second->getRefCount(), 1);
    EXPECT_EQ(first->getHost(), &pluginHost);

    void* component = nullptr;
    EXPECT_EQ(first->getInterface(QAV::StandardString<char>("com.zelk.quorvane.interface.component"), &component), 0);
    EXPECT_NE(component, nullptr);
    // component still holds the pointer from the successful lookup, so the null check below shows
    // that a refused lookup clears the caller's pointer.
    EXPECT_EQ(first->getInterface(QAV::StandardString<char>("com.zelk.quorvane.component.output.single"), &component),
              3);
    EXPECT_EQ(component, nullptr);

    // The first renderer goes from 2 to 1 to 0, so the interface lookups above added no reference
    // of their own; the second was never retained and ends at its first release.
    EXPECT_EQ(first->release(), 1);
    EXPECT_EQ(first->release(), 0);
    EXPECT_EQ(second->release(), 0);
    EXPECT_EQ(pluginHost.count(TestPluginHost::Event::Destroyed), 2u);
}

// Each round lets the failure strike later in the construction, until a round gets through and
// yields a renderer. The bound of 500 ends the loop if none does.
TEST_F(PluginModule, ExhaustedMemoryAnswersNullAndLeavesNothingBehind)
{
    const int threads = threadCount();
    const int com = SonveltComInitCountForThisThread();
    const int registered = enumerator->counts().registeredClients;  // the fixture's renderer
    const int enumerators = enumerator->counts().alive;
    bool built = false;
    int refused = 0;
    for (long n = 0; n < 500 && !built; ++n) {
        SCOPED_TRACE(n);
        // The dummy value makes a null afterwards proof that the entry point wrote it. The result
        // is 0 in both outcomes, so a host has to look at the pointer to learn whether it got a
        // renderer.
        QAV::Plugin* out = reinterpret_cast<QAV::Plugin*>(1);
        failAfter = n;
        const std::int32_t result = entry(&pluginHost, &out);
        // Switched off straight after the call, before the test's own checks and messages
        // allocate.
        failAfter = -1;
        EXPECT_EQ(result, 0);
        if (out != nullptr) {
            built = true;
            EXPECT_EQ(out->release(), 0);
            // The checks below are for refused rounds: a renderer that was built and released has
            // told the host of its destruction, so the host's call list is no longer empty.
            continue;
        }
        ++refused;
        EXPECT_EQ(threadCount(), threads) << "no feeder thread left behind";
        EXPECT_EQ(SonveltComInitCountForThisThread(), com) << "no COM initialisation left behind";
        EXPECT_EQ(enumerator->counts().registeredClients, registered);
        EXPECT_EQ(enumerator->counts().alive, enumerators);
        EXPECT_TRUE(pluginHost.calls().empty());
    }
    EXPECT_TRUE(built) << "with enough memory the renderer is built";
    // Guards against an empty pass: if the failures never took effect, round 0 would build a
    // renderer and refused would stay 0.
    EXPECT_GT(refused, 5) << "construction allocates at several points, each of which was made to fail";
}

TEST_F(PluginModule, NullOutBuildsNothing)
{
    // A renderer built and then lost would show as one more thread, its feeder.
    const int threads = threadCount();
    EXPECT_EQ(entry(&pluginHost, nullptr), 0);
    EXPECT_EQ(threadCount(), threads);
}

TEST_F(PluginModule, ExportsOnlyTheEntryPoint)
{
    // -D reads the dynamic symbol table, the one a loader sees, and --defined-only leaves out the
    // symbols the module imports.
    const std::string command = std::string("nm -D --defined-only '") + SONVELT_MODULE_PATH + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> symbols;
    char line[512];
    while (fgets(line, sizeof line, pipe) != nullptr) {
        std::string s(line);
        const auto space = s.rfind(' ');
        std::string name = s.substr(space + 1);
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
            name.pop_back();
        // A line is address, space, kind letter, space, name, newline, so the letter stands name
        // length + 3 from the end. For a 16-digit address and "_getPlugin" the line has 30
        // characters, and 30 - 10 - 3 = 17 is the index just after the address and its space.
        const char kind = s.size() > 17 ? s[s.size() - name.size() - 3] : '?';
        if (kind == 'T' || kind == 'D' || kind == 'B' || kind == 'W' || kind == 'V' || kind == 'R' || kind == 'i')
            symbols.push_back(name);
    }
    ASSERT_EQ(pclose(pipe), 0);
    // Sanitizer builds add their own interface symbols; everything else must be ours.
    std::vector<std::string> ours;
    // rfind with position 0 can match only at the start, which makes it a prefix test. _init and
    // _fini come from the toolchain's startup objects, not from this code.
    for (const auto& s : symbols)
        if (s.rfind("__asan", 0) != 0 && s.rfind("__ubsan", 0) != 0 && s.rfind("__tsan", 0) != 0 &&
            s.rfind("__sanitizer", 0) != 0 && s.rfind("___interceptor", 0) != 0 && s != "_init" && s != "_fini")
            ours.push_back(s);
    EXPECT_EQ(ours, std::vector<std::string>{"_getPlugin"});
}

}  // namespace
}  // namespace sonvelt::testing
