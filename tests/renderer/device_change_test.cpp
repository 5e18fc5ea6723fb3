// Default-device changes and device loss: which notifications ask for a rebuild, the
// notification face's reference counting, and the rebuild that follows.
#include <gtest/gtest.h>

#include "tests/renderer/renderer_fixture.h"

namespace sonvelt::testing {
namespace {

using DeviceChanges = RendererFixture;

// The cases show that flow and role must both match, and that eAll does not count as render. The
// device id plays no part: a named, a null and an empty id all ask for a rebuild.
TEST_F(DeviceChanges, OnlyRenderMultimediaChangesAskForARebuild)
{
    struct Case {
        EDataFlow flow;
        ERole role;
        LPCWSTR id;
        bool rebuild;
    } cases[] = {
        {eRender, eMultimedia, u"beta", true},      {eRender, eMultimedia, nullptr, true},
        {eRender, eMultimedia, u"", true},          {eRender, eConsole, u"beta", false},
        {eRender, eCommunications, u"beta", false}, {eCapture, eMultimedia, u"beta", false},
        {eAll, eMultimedia, u"beta", false},
    };
    // Holding the engine lock keeps the feeder's rebuild from clearing the flag while
    // each case looks at it.
    std::lock_guard<std::mutex> hold(renderer->engineLock);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.flow << "/" << c.role);
        // Lowered before each case, so a request raised by an earlier case cannot pass for this
        // one's.
        renderer->rebuildRequested.store(false);
        EXPECT_EQ(renderer->OnDefaultDeviceChanged(c.flow, c.role, c.id), S_OK);
        EXPECT_EQ(renderer->rebuildRequested.load(), c.rebuild);
    }
    renderer->rebuildRequested.store(false);
    // The other four notifications answer E_NOTIMPL and leave the flag down, so a device that
    // comes, goes or changes state does not ask for a rebuild by itself.
    EXPECT_EQ(renderer->OnDeviceStateChanged(u"x", DEVICE_STATE_ACTIVE), E_NOTIMPL);
    EXPECT_EQ(renderer->OnDeviceAdded(u"x"), E_NOTIMPL);
    EXPECT_EQ(renderer->OnDeviceRemoved(u"x"), E_NOTIMPL);
    EXPECT_EQ(renderer->OnPropertyValueChanged(u"x", PROPERTYKEY{}), E_NOTIMPL);
    EXPECT_FALSE(renderer->rebuildRequested.load());
}

TEST_F(DeviceChanges, NotificationFaceCountsItsOwnReferences)
{
    IMMNotificationClient* face = renderer;
    // Starts non-null, so the null seen after the refused query proves that QueryInterface cleared
    // it.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(face->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(face->QueryInterface(IID_IXAudio2, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    // A granted query takes the count from 1 to 2 and Release brings it back to 1, so the second
    // interface starts from the same count as the first.
    for (const IID& iid : {IID_IUnknown, IID_IMMNotificationClient}) {
        ASSERT_EQ(face->QueryInterface(iid, &out), S_OK);
        EXPECT_EQ(out, static_cast<void*>(face));
        EXPECT_EQ(renderer->notifyRefCount, 2);
        EXPECT_EQ(face->Release(), 1u);
    }
    EXPECT_EQ(renderer->getRefCount(), 1) << "the plug-in count is separate";
}

TEST_F(DeviceChanges, EnumeratorNotificationRebuildsOnTheFeederThread)
{
    readyStream();
    port()->sendEvent(QAV::EVENT_START, nullptr);
    // Read once the stream is ready, so the one extra engine awaited below can only be the
    // rebuild's.
    const int engines = audio->counts().enginesCreated;
    EXPECT_EQ(enumerator->fireDefaultDeviceChanged(eRender, eMultimedia, u"beta"), 1);
    ASSERT_TRUE(
        waitUntil([&] { return audio->counts().enginesCreated == engines + 1 && !renderer->rebuildRequested; }));
    // The stream was started once, before the change; the rebuilt voice has to be running without
    // a second EVENT_START.
    EXPECT_TRUE(audio->sourceVoiceStarted());
}

TEST_F(DeviceChanges, TwoChangesBeforeTheNextPassCauseOneRebuild)
{
    readyStream();
    const int engines = audio->counts().enginesCreated;
    {
        // Holding the transport lock keeps the feeder's rebuild from finishing while
        // both notifications arrive.
        boost::lock_guard<boost::recursive_mutex> hold(renderer->transportLock);
        renderer->OnDefaultDeviceChanged(eRender, eMultimedia, u"beta");
        // Both calls raise the same flag, so the second request merges into the first.
        renderer->OnCriticalError(AUDCLNT_E_DEVICE_INVALIDATED);
    }
    ASSERT_TRUE(waitUntil([&] { return !renderer->rebuildRequested.load(); }));
    // A lowered flag alone would not show a second rebuild still to come; letting the feeder's
    // passes finish gives one the chance to show up in the engine count.
    ASSERT_TRUE(feederPassesFinish());
    EXPECT_EQ(audio->counts().enginesCreated, engines + 1);
}

TEST_F(DeviceChanges, DeviceLossFromTheEngineAsksForARebuild)
{
    readyStream();
    {
        // With the transport lock held the feeder cannot complete a rebuild and lower the flag
        // between the critical error and the check that it was raised.
        boost::lock_guard<boost::recursive_mutex> hold(renderer->transportLock);
        renderer->OnCriticalError(E_FAIL);
        EXPECT_FALSE(renderer->rebuildRequested.load()) << "other errors are ignored";
        audio->raiseCriticalError(AUDCLNT_E_DEVICE_INVALIDATED);
        EXPECT_TRUE(renderer->rebuildRequested.load());
    }
    ASSERT_TRUE(waitUntil([&] { return !renderer->rebuildRequested.load(); }));
    EXPECT_FALSE(renderer->rebuildFailed.load());
}

}  // namespace
}  // namespace sonvelt::testing
