// The COM layer: per-thread initialisation counting, and CoCreateInstance through the
// class registry (errors, test factories, replacement and removal, exceptions).
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/com/com.h"
#include "platform/xaudio2/xaudio2.h"

namespace {

// ---- CoInitialize -----------------------------------------------------------------------

TEST(CoInitialize, CountsPerThreadFirstOkThenFalse)
{
    // The count belongs to the thread, and gtest runs the tests of a process on one thread, so a
    // CoInitialize left unpaired by an earlier test would shift every number below. Hence an
    // ASSERT before anything is counted.
    ASSERT_EQ(SonveltComInitCountForThisThread(), 0);
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    // S_FALSE is still a success code and still counts: one S_OK and two S_FALSE give 3, which
    // takes three CoUninitialize calls to undo.
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    EXPECT_EQ(SonveltComInitCountForThisThread(), 3);

    // The two counts start at -1, a value no count takes, so a thread that failed to write them
    // cannot pass for one that read 0.
    int otherFirst = 0, otherSecond = 0, otherCount = -1, otherAfter = -1;
    std::thread other([&] {
        otherCount = SonveltComInitCountForThisThread();
        otherFirst = CoInitialize(nullptr);
        otherSecond = CoInitialize(nullptr);
        CoUninitialize();
        CoUninitialize();
        otherAfter = SonveltComInitCountForThisThread();
    });
    // The results are plain ints written by the other thread; the join is what orders those writes
    // before the reads below.
    other.join();
    EXPECT_EQ(otherCount, 0) << "a new thread starts uninitialised";
    EXPECT_EQ(otherFirst, S_OK);
    EXPECT_EQ(otherSecond, S_FALSE);
    EXPECT_EQ(otherAfter, 0);
    EXPECT_EQ(SonveltComInitCountForThisThread(), 3) << "the other thread's pairs leave this one alone";

    CoUninitialize();
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(SonveltComInitCountForThisThread(), 0);
    CoUninitialize();  // one too many: harmless
    EXPECT_EQ(SonveltComInitCountForThisThread(), 0);
    EXPECT_EQ(CoInitialize(nullptr), S_OK) << "counting starts over";
    // Pairs the call above, so the thread's count is back at 0 for whatever test runs next.
    CoUninitialize();
}

// ---- CoCreateInstance -------------------------------------------------------------------

constexpr CLSID kTestClass = {0x5A0E17A1, 0x0001, 0x4E57, {0x9A, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
constexpr CLSID kOtherClass = {0x5A0E17A1, 0x0002, 0x4E57, {0x9A, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}};
constexpr CLSID kNeverRegistered = {0x5A0E17A1, 0x0003, 0x4E57, {0x9A, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03}};
// Known only to TestThing, so asking for it shows that the caller's interface id reaches the
// factory unchanged.
constexpr IID IID_ITestThing = {0x5A0E17A1, 0x00FF, 0x4E57, {0x9A, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF}};

// A reference-counted object a test factory hands out; `tag` tells factories apart.
class TestThing final : public IUnknown {
public:
    explicit TestThing(int tag_) : tag(tag_) {}

    // Success adds a reference that the receiver must release; a refusal adds none and nulls the
    // out pointer.
    HRESULT QueryInterface(REFIID riid, void** object) override
    {
        if (object == nullptr)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_ITestThing) {
            AddRef();
            *object = static_cast<IUnknown*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override
    {
        // The result is kept in a local because the object, and refs with it, is gone after the
        // delete. The atomic decrement lets just one releasing thread see 0.
        const ULONG left = --refs;
        if (left == 0)
            delete this;
        return left;
    }

    const int tag;
    // Starts at 1, the creator's own reference, which thingFactory gives up once QueryInterface
    // has answered.
    std::atomic<ULONG> refs{1};
};

// Builds a factory that makes a new object per call. For a known interface the count goes 1, 2 in
// QueryInterface, then 1 after Release, and that one is the caller's. For an unknown interface it
// goes 1, then 0, so the object deletes itself and E_NOINTERFACE is returned.
ComClassFactory thingFactory(int tag)
{
    return [tag](REFIID riid, void** object) -> HRESULT {
        auto* thing = new TestThing(tag);
        const HRESULT hr = thing->QueryInterface(riid, object);
        thing->Release();
        return hr;
    };
}

// Removes every registration a test made, whatever it left behind.
struct Registry : ::testing::Test {
    // Runs even when a failed ASSERT leaves a test early, so no factory reaches the next test. An
    // empty factory means removal. kNeverRegistered needs no entry, since the tests only ever pass
    // it an empty one.
    ~Registry() override
    {
        SonveltRegisterComClass(kTestClass, {});
        SonveltRegisterComClass(kOtherClass, {});
        SonveltRegisterComClass(CLSID_XAudio2, {});
    }
};

// A non-null start value for out pointers: finding null afterwards proves that the call wrote it.
// It must not be dereferenced or released.
void* const kGarbage = reinterpret_cast<void*>(std::uintptr_t(0xDEADBEEF));

TEST_F(Registry, ArgumentErrorsAnswerWithoutCallingTheFactory)
{
    int calls = 0;
    // The lambda holds a reference to the local counter and stays registered until the fixture's
    // destructor, so nothing may create kTestClass once this body has ended.
    SonveltRegisterComClass(kTestClass, [&](REFIID, void**) -> HRESULT {
        ++calls;
        return E_FAIL;
    });
    EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr), E_POINTER);

    // Lives on the stack with a count of 1; a stray Release on it would reach 0 and delete an
    // object that was not allocated with new.
    TestThing outer(0);
    void* object = kGarbage;
    EXPECT_EQ(CoCreateInstance(kTestClass, &outer, CLSCTX_ALL, IID_IUnknown, &object), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(outer.refs.load(), 1u) << "the outer object is not touched";

    object = kGarbage;
    EXPECT_EQ(CoCreateInstance(kNeverRegistered, nullptr, CLSCTX_ALL, IID_IUnknown, &object), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(object, nullptr);

    object = kGarbage;
    // kTestClass is registered here, so the error can only come from the empty context, not from a
    // missing class.
    EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, 0, IID_IUnknown, &object), E_INVALIDARG) << "no context at all";
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(calls, 0);
}

TEST_F(Registry, ARegisteredFactoryAnswersWithOneReferenceForTheCaller)
{
    SonveltRegisterComClass(kTestClass, thingFactory(1));
    for (DWORD context : {CLSCTX_INPROC_SERVER, CLSCTX_ALL}) {
        SCOPED_TRACE(context);
        void* object = nullptr;
        ASSERT_EQ(CoCreateInstance(kTestClass, nullptr, context, IID_ITestThing, &object), S_OK);
        // The factory stored an IUnknown pointer in the void pointer, so it has to be read back as
        // IUnknown before the downcast to TestThing.
        auto* thing = static_cast<TestThing*>(static_cast<IUnknown*>(object));
        EXPECT_EQ(thing->tag, 1);
        EXPECT_EQ(thing->refs.load(), 1u);
        thing->Release();
    }
    // The factory's own refusal passes through, and the out pointer is null.
    void* object = kGarbage;
    EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_ALL, IID_IUnknown, &object), S_OK);
    static_cast<IUnknown*>(object)->Release();
    const IID unknownInterface = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    object = kGarbage;
    EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_ALL, unknownInterface, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
}

TEST_F(Registry, ReplacementAndRemoval)
{
    SonveltRegisterComClass(kTestClass, thingFactory(1));
    SonveltRegisterComClass(kOtherClass, thingFactory(2));
    SonveltRegisterComClass(kTestClass, thingFactory(3));
    // Creates an object, reads which factory made it and releases it. Any failure gives -1, which
    // no factory in this test uses as its tag.
    auto tagOf = [](const CLSID& clsid) {
        void* object = nullptr;
        if (CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, &object) != S_OK)
            return -1;
        auto* thing = static_cast<TestThing*>(static_cast<IUnknown*>(object));
        // Copied first because the Release below drops the last reference and deletes the object.
        const int tag = thing->tag;
        thing->Release();
        return tag;
    };
    EXPECT_EQ(tagOf(kTestClass), 3) << "the later registration replaces the earlier";
    EXPECT_EQ(tagOf(kOtherClass), 2);
    SonveltRegisterComClass(kTestClass, {});
    EXPECT_EQ(tagOf(kTestClass), -1);
    void* object = kGarbage;
    // tagOf turns every failure into -1, so the exact error code is checked with a direct call.
    EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_ALL, IID_IUnknown, &object), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(tagOf(kOtherClass), 2) << "removing one class leaves the others";
    SonveltRegisterComClass(kNeverRegistered, {});  // removing what was never there: harmless
    EXPECT_EQ(tagOf(kNeverRegistered), -1);
}

TEST_F(Registry, ATestFactoryOverridesThePlatformsOwnClassUntilRemoved)
{
    // Asked for an interface no engine has, the platform's engine class answers
    // E_NOINTERFACE without keeping an object; the test factory answers E_NOTIMPL.
    const IID noSuchInterface = {0x5A0E17A1, 0x0EEE, 0x4E57, {0x9A, 0x11, 0, 0, 0, 0, 0, 0xEE}};
    auto create = [&] {
        void* object = kGarbage;
        const HRESULT hr = CoCreateInstance(CLSID_XAudio2, nullptr, CLSCTX_ALL, noSuchInterface, &object);
        EXPECT_EQ(object, nullptr);
        return hr;
    };
    EXPECT_EQ(create(), E_NOINTERFACE) << "the platform's own class";
    // This factory does not touch the out pointer, yet create() starts from garbage and expects
    // null, so the clearing has to happen in CoCreateInstance.
    SonveltRegisterComClass(CLSID_XAudio2, [](REFIID, void**) -> HRESULT { return E_NOTIMPL; });
    EXPECT_EQ(create(), E_NOTIMPL) << "the test's factory takes precedence";
    SonveltRegisterComClass(CLSID_XAudio2, {});
    EXPECT_EQ(create(), E_NOINTERFACE) << "removal restores the platform's class";
}

TEST_F(Registry, ThrowingFactoriesAnswerErrorsAndLeaveTheOutPointerNull)
{
    struct Case {
        const char* name;
        ComClassFactory factory;
        HRESULT expected;
    } cases[] = {
        {"bad_alloc",
         [](REFIID, void** object) -> HRESULT {
             *object = kGarbage;  // a half-done factory: the caller must not see this
             throw std::bad_alloc();
         },
         E_OUTOFMEMORY},
        {"other exception",
         [](REFIID, void** object) -> HRESULT {
             *object = kGarbage;
             throw std::runtime_error("factory failed");
         },
         E_FAIL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SonveltRegisterComClass(kTestClass, c.factory);
        // Starts null, unlike in the other tests, because the factories themselves store garbage
        // before throwing; null afterwards means it was cleared after the exception.
        void* object = nullptr;
        EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_ALL, IID_IUnknown, &object), c.expected);
        EXPECT_EQ(object, nullptr);
    }
}

TEST_F(Registry, AFactoryMayCreateAndRegisterClassesItself)
{
    // Factories run outside the registry's lock: a nested creation or registration
    // from inside one must not deadlock.
    SonveltRegisterComClass(kOtherClass, thingFactory(2));
    // The outer creation calls this factory, which changes the registry and then creates
    // kOtherClass with the same interface id and out pointer. The caller thus receives the object
    // of the inner factory, tag 2, with its single reference.
    SonveltRegisterComClass(kTestClass, [](REFIID riid, void** object) -> HRESULT {
        SonveltRegisterComClass(kNeverRegistered, {});
        return CoCreateInstance(kOtherClass, nullptr, CLSCTX_ALL, riid, object);
    });
    void* object = nullptr;
    ASSERT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_ALL, IID_IUnknown, &object), S_OK);
    auto* thing = static_cast<TestThing*>(static_cast<IUnknown*>(object));
    EXPECT_EQ(thing->tag, 2);
    thing->Release();
}

TEST_F(Registry, ConcurrentCreationWhileRegistrationsChange)
{
    std::atomic<bool> stop{false};
    std::atomic<int> created{0}, notRegistered{0}, other{0};
    std::vector<std::thread> creators;
    for (int t = 0; t < 4; ++t)
        creators.emplace_back([&] {
            // Each result falls into one of three counters. A missing class counts as a proper
            // answer only if the out pointer is null too; anything else lands in other and fails
            // the test.
            while (!stop.load()) {
                void* object = nullptr;
                const HRESULT hr = CoCreateInstance(kTestClass, nullptr, CLSCTX_ALL, IID_IUnknown, &object);
                if (hr == S_OK) {
                    static_cast<IUnknown*>(object)->Release();
                    created.fetch_add(1);
                } else if (hr == REGDB_E_CLASSNOTREG && object == nullptr) {
                    notRegistered.fetch_add(1);
                } else {
                    other.fetch_add(1);
                }
            }
        });
    for (int i = 0; i < 2000; ++i) {
        // The removal that follows may land while a creator is still inside this factory, so the
        // callable and its captured tag must outlive that call.
        SonveltRegisterComClass(kTestClass, thingFactory(i));
        SonveltRegisterComClass(kTestClass, {});
    }
    // The loop ends with the class removed. Without this last registration the wait below might
    // never end, if no creator had succeeded by then.
    SonveltRegisterComClass(kTestClass, thingFactory(0));
    while (created.load() == 0)
        std::this_thread::yield();
    // Set only after one creation has succeeded, so the run cannot pass on refusals alone. The
    // joins come next because the threads use this function's locals by reference.
    stop.store(true);
    for (auto& t : creators)
        t.join();
    EXPECT_EQ(other.load(), 0) << "every answer is a success or 'not registered'";
}

}  // namespace
