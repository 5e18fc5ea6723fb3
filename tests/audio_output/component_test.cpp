// The audio output's component core: identifier queries, properties, create and
// destroy against the test host, accepted codes, the input port's hand-out and its
// channel-limit property, the layout the renderer builds on, and destruction.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/testing/assertions.h"
#include "tests/audio_output/fixture.h"

namespace sonvelt::testing {
namespace {

using QAV::PropertyKind;
using QAV::PropertyValue;
using QAV::StandardString;

// The component's wide strings hold unsigned short, a type distinct from char16_t, so the units
// are copied one at a time to make the result comparable with u"" literals. Nothing is decoded: a
// surrogate pair would pass through as two units.
std::u16string wideText(const StandardString<unsigned short>& s)
{
    std::u16string out;
    for (const unsigned short c : s.str())
        out.push_back(char16_t(c));
    return out;
}

// A value that no answer of the component would produce: an untouched `out` keeps it.
PropertyValue sentinel()
{
    PropertyValue v;
    // Both halves of the value are marked. The raw pattern fills the full 64 bits, so storing a
    // narrower member such as i32 also disturbs it, unless the stored bits happen to match.
    v.kind = 99;
    v.payload.raw = 0x0123456789ABCDEFull;
    return v;
}

// Comparing kind and payload together catches an answer that wrote just one of them before
// failing.
bool isSentinel(const PropertyValue& v) { return v.kind == 99 && v.payload.raw == 0x0123456789ABCDEFull; }

// Only ever compared, never dereferenced. Being non-null, it tells a query that stores null in its
// result from one that leaves the result alone.
void* const kGarbage = reinterpret_cast<void*>(std::uintptr_t(0xDEADBEEF));

// ---- construction ----------------------------------------------------------------------

TEST_F(AudioOutputTest, ConstructionGivesEveryFieldItsStartingValue)
{
    // The count starts at 1, and that reference belongs to the fixture, which gives it up through
    // release() rather than delete.
    EXPECT_EQ(renderer->getRefCount(), 1);
    EXPECT_EQ(renderer->getHost(), &pluginHost);
    EXPECT_EQ(renderer->componentHost.load(), nullptr);
    // -1 stands for no stream yet; openPort replaces it with the id its descriptor answers.
    EXPECT_EQ(renderer->streamId.load(), -1);
    EXPECT_EQ(renderer->inputPort.load(), nullptr);
    EXPECT_EQ(renderer->hostClock.load(), nullptr);
    // The two entries are Name and Type, filled in by construction, so properties can be read
    // before create.
    EXPECT_EQ(renderer->properties.size(), 2u);
    EXPECT_FALSE(renderer->playing.load());
    EXPECT_EQ(renderer->feederThread, nullptr);
    EXPECT_EQ(renderer->bufferQueue.count(), 0u);
    EXPECT_EQ(renderer->bytesPerSecond.load(), 0u);
    EXPECT_EQ(renderer->bytesSubmitted, 0u);
    EXPECT_EQ(renderer->expectedTime.load(), 0u);
    EXPECT_FALSE(renderer->aligned.load());
    EXPECT_EQ(renderer->lastPassTick, 0u);
    EXPECT_EQ(renderer->maxChannels.load(), 0);

    const auto& port = renderer->port;
    EXPECT_EQ(port.clientPort.load(), nullptr);
    EXPECT_EQ(port.format.load(), nullptr);
    EXPECT_EQ(port.audioProperties.sampleRate, 0u);
    EXPECT_EQ(port.audioProperties.channels, 0u);
    EXPECT_EQ(port.audioProperties.bitsPerSample, 0u);
    // The port sits inside the renderer and points back to it; this is how it can report the
    // renderer's channel limit later on.
    EXPECT_EQ(port.owner, renderer);
}

TEST_F(AudioOutputTest, TheTemplatesOwnHooksAnswerTheirDefaults)
{
    // Allocated with new because the last release() ends the object; a local variable would be
    // destroyed twice.
    auto* bare = new BareRenderer(&pluginHost);
    EXPECT_EQ(bare->getVolume(), 0);
    EXPECT_TRUE(bare->setVolume(80));
    EXPECT_TRUE(bare->AddToCreate());
    EXPECT_EQ(bare->getAudioPort(), nullptr);
    EXPECT_FALSE(bare->isRunning());
    // The flag is forced on to show that the default isRunning does not consult it.
    bare->playing.store(true);
    EXPECT_FALSE(bare->isRunning()) << "the template's clock never claims to run";
    EXPECT_EQ(bare->getTimeBaseValue(), 100);
    EXPECT_TRUE(static_cast<QAV::ComponentInterface*>(bare)->create(&host)) << "create answers AddToCreate's true";

    // One marked element shows that a false answer neither clears the caller's vector nor appends
    // to it.
    std::vector<QAV::MediaFormat> formats(1);
    formats[0].weight = 77;
    EXPECT_FALSE(static_cast<QAV::ComponentInterface*>(bare)->getSupportedFormats(0, 0, 0, 0, &formats));
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(formats[0].weight, 77);

    QAV::MediaFormat format;
    format.mediaType = QAV::MEDIA_TYPE_AUDIO;
    TestStreamDescriptor descriptor(5);
    EXPECT_EQ(static_cast<QAV::OutputInterface*>(bare)->openPort(2, &format, &descriptor), nullptr)
        << "without a port from the hook there is nothing to hand out";
    // The id is kept although openPort answered null: here the arguments were valid and only the
    // hook had no port. Refused arguments, by contrast, leave streamId at -1, as
    // OpenPortRefusalsChangeNothing checks.
    EXPECT_EQ(bare->streamId.load(), 5);
    // Needed before release(): destruction does not unregister, so the fixture's host would be
    // left holding pointers into a deleted object.
    EXPECT_TRUE(static_cast<QAV::ComponentInterface*>(bare)->destroy());
    bare->release();
}

// ---- identifier queries ----------------------------------------------------------------

TEST_F(AudioOutputTest, TheThreeOwnIdentifiersFindSubObjectsOfTheSameComponent)
{
    struct Case {
        const StandardString<char>& id;
        // Each row converts to its interface first and to void* second. The conversion to the
        // interface moves the address to that base's sub-object, which is what the query must
        // return; going straight from the renderer to void* would give the start of the whole
        // object.
        void* expected;
    } cases[] = {
        {QAV::ComponentInterfaceId, static_cast<QAV::ComponentInterface*>(renderer)},
        {QAV::OutputInterfaceId, static_cast<QAV::OutputInterface*>(renderer)},
        {QAV::OutputComponentId, static_cast<QAV::OutputComponent*>(renderer)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id.str());
        void* first = kGarbage;
        void* second = kGarbage;
        EXPECT_EQ(renderer->getInterface(c.id, &first), QAV::INTERFACE_FOUND);
        // A second string object is built from the same characters, so a lookup that compared the
        // addresses of the identifier objects would fail here.
        EXPECT_EQ(renderer->getInterface(StandardString<char>(c.id.data), &second), QAV::INTERFACE_FOUND)
            << "compared by text, not by address";
        EXPECT_EQ(first, c.expected);
        EXPECT_EQ(second, first);
    }
    // Callers must therefore not release what getInterface hands them. With the count still at 1,
    // one such extra release would end the renderer while the fixture still uses it.
    EXPECT_EQ(renderer->getRefCount(), 1) << "no reference is added";

    void* asComponent = nullptr;
    void* asOutput = nullptr;
    void* asOutputComponent = nullptr;
    renderer->getInterface(QAV::ComponentInterfaceId, &asComponent);
    renderer->getInterface(QAV::OutputInterfaceId, &asOutput);
    renderer->getInterface(QAV::OutputComponentId, &asOutputComponent);
    // A void* carries no type, so it must first be cast to exactly the interface that was asked
    // for. Only then can dynamic_cast find the way back to the complete object.
    EXPECT_EQ(dynamic_cast<TestRenderer*>(static_cast<QAV::ComponentInterface*>(asComponent)), renderer);
    EXPECT_EQ(dynamic_cast<TestRenderer*>(static_cast<QAV::OutputInterface*>(asOutput)), renderer);
    EXPECT_EQ(dynamic_cast<TestRenderer*>(static_cast<QAV::OutputComponent*>(asOutputComponent)), renderer);
    EXPECT_EQ(static_cast<QAV::ComponentInterface*>(static_cast<QAV::OutputComponent*>(asOutputComponent)), asComponent)
        << "one ComponentInterface per component (virtual base)";
}

TEST_F(AudioOutputTest, AnyOtherIdentifierAnswersNotSupportedWithANullResult)
{
    // The near misses below are derived from the real identifier, so they differ from it by
    // exactly one added or dropped character.
    const std::string component = QAV::ComponentInterfaceId.str();
    const StandardString<char> nullText;
    struct Case {
        const char* why;
        // Held by value, unlike the reference in the previous test, since every row makes its own
        // string.
        StandardString<char> id;
    } cases[] = {
        {"single output", StandardString<char>(QAV::SingleOutputComponentId)},
        {"multiple output", StandardString<char>(QAV::MultipleOutputComponentId)},
        {"input interface", StandardString<char>(QAV::InputInterfaceId)},
        {"input component", StandardString<char>(QAV::InputComponentId)},
        {"transform interface", StandardString<char>(QAV::TransformInterfaceId)},
        {"transform component", StandardString<char>(QAV::TransformComponentId)},
        {"empty", StandardString<char>("")},
        {"null text", StandardString<char>(nullText)},
        {"case changed", StandardString<char>("com.zelk.quorvane.interface.Component")},
        {"all upper case", StandardString<char>("COM.ZELK.QUORVANE.INTERFACE.COMPONENT")},
        {"trailing character", StandardString<char>((component + "s").c_str())},
        {"trailing blank", StandardString<char>((component + " ").c_str())},
        {"a prefix", StandardString<char>("com.zelk.quorvane.interface")},
        {"last character dropped", StandardString<char>(component.substr(0, component.size() - 1).c_str())},
        {"settings face", StandardString<char>("com.zelk.quorvane.interface.setting")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Starting from garbage proves that a failed query actively stores null, so a caller that
        // looks only at the pointer does not pick up an old value.
        void* out = kGarbage;
        EXPECT_EQ(renderer->getInterface(c.id, &out), QAV::INTERFACE_NOT_SUPPORTED);
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(renderer->getInterface(QAV::ComponentInterfaceId, nullptr), QAV::INTERFACE_NOT_SUPPORTED)
        << "a null result address is refused, not written through";
}

// ---- properties ------------------------------------------------------------------------

TEST_F(AudioOutputTest, NameAndTypeAnswerTheConstructorsTexts)
{
    PropertyValue name = sentinel();
    ASSERT_TRUE(component()->getProperty("Name", &name));
    ASSERT_TRUE(name.is(PropertyKind::WideString));
    EXPECT_EQ(wideText(*name.payload.wideString), u"Sonvelt Test");
    // The allocator is part of the contract as well: the string must carry the shared default one,
    // not one private to the component.
    EXPECT_EQ(name.payload.wideString->allocator, QAV::StandardAllocator<unsigned short>::defaultAllocator());

    PropertyValue type = sentinel();
    ASSERT_TRUE(component()->getProperty("Type", &type));
    ASSERT_TRUE(type.is(PropertyKind::String));
    EXPECT_EQ(type.payload.string->str(), "Audio|Renderer|Test");
    EXPECT_EQ(type.payload.string->allocator, QAV::StandardAllocator<char>::defaultAllocator());

    // Any pointer to equal text finds the entry; every answer shares the component's string.
    const std::string key = "Type";
    PropertyValue again;
    ASSERT_TRUE(component()->getProperty(key.c_str(), &again));
    // Equal addresses mean that no copy is made per call. The string stays the component's, so a
    // caller must not free it or use it after the renderer is gone.
    EXPECT_EQ(again.payload.string, type.payload.string);
}

TEST_F(AudioOutputTest, UnknownPropertyNamesAnswerFalseAndLeaveOutUntouched)
{
    // Names must match exactly: the list covers changed case, one character more, one fewer, a
    // trailing blank and the empty name. Volume is absent too, although the component has volume
    // hooks.
    for (const char* name : {"name", "NAME", "Names", "Nam", "Type ", "", "Volume"}) {
        SCOPED_TRACE(name);
        PropertyValue out = sentinel();
        EXPECT_FALSE(component()->getProperty(name, &out));
        EXPECT_TRUE(isSentinel(out));
    }
    PropertyValue out = sentinel();
    EXPECT_FALSE(component()->getProperty(nullptr, &out));
    EXPECT_TRUE(isSentinel(out));
    // A name that exists does not help when there is nowhere to put the answer; the call answers
    // false instead of writing through null.
    EXPECT_FALSE(component()->getProperty("Name", nullptr));
}

TEST_F(AudioOutputTest, PropertyNamesAreAppendedInMapOrderAsTheComponentsOwnPointers)
{
    const char* existing = "Existing";
    // The vector starts with a foreign entry, so the expected size is 1 + 2 = 3 and a call that
    // cleared or overwrote the vector would show.
    std::vector<const char*> names = {existing};
    ASSERT_TRUE(component()->getPropertyNames(&names));
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], existing);
    EXPECT_STREQ(names[1], "Name");
    EXPECT_STREQ(names[2], "Type");

    std::vector<const char*> second;
    ASSERT_TRUE(component()->getPropertyNames(&second));
    ASSERT_EQ(second.size(), 2u);
    // This compares addresses, not text. The names point at the component's own keys, so they are
    // not the caller's to free and must not outlive the component.
    EXPECT_EQ(second[0], names[1]) << "the same key pointers every time";
    EXPECT_EQ(second[1], names[2]);
    PropertyValue value;
    EXPECT_TRUE(component()->getProperty(second[0], &value));
    EXPECT_FALSE(component()->getPropertyNames(nullptr));
}

// ---- create and destroy ----------------------------------------------------------------

TEST_F(AudioOutputTest, CreateWithANullHostRefusesAndRegistersNothing)
{
    EXPECT_FALSE(component()->create(nullptr));
    EXPECT_EQ(renderer->componentHost.load(), nullptr);
    EXPECT_EQ(renderer->hostClock.load(), nullptr);
    // The host is checked before any step with an effect, so there is nothing to roll back and the
    // hook does not run. The creation log line is the exception; the log test counts it for a
    // refused create as well.
    EXPECT_EQ(record.addToCreate.load(), 0);
    EXPECT_TRUE(host.consumerCalls().empty());
    EXPECT_TRUE(host.clock().registrations().empty());
    EXPECT_TRUE(host.settingsAsked().empty());
}

TEST_F(AudioOutputTest, CreateTiesTheComponentToItsHostAndEndsWithAddToCreate)
{
    // AddToCreate is the last step: everything else is in place when it runs.
    bool readyAtAddToCreate = false;
    // The hook runs inside create and only records what it sees; the checks follow afterwards. It
    // captures a local by reference, so create must not run again once this test body has
    // returned.
    renderer->onAddToCreate = [&] {
        readyAtAddToCreate = renderer->componentHost.load() == &host && host.consumer() == consumer() &&
                             host.clock().timeBase() == timeBase() && host.settingsAsked().size() == 1;
    };
    EXPECT_TRUE(component()->create(&host));
    EXPECT_TRUE(readyAtAddToCreate);
    EXPECT_EQ(record.addToCreate.load(), 1);
    EXPECT_EQ(renderer->componentHost.load(), &host);
    // The clock is remembered in hostClock at create, but destroy does not rely on it; see
    // DestroyUnregistersOnTheClockTheHostAnswersNow.
    EXPECT_EQ(renderer->hostClock.load(), &host.clock());

    const auto registrations = host.clock().registrations();
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_TRUE(registrations[0].registered);
    EXPECT_EQ(registrations[0].timeBase, timeBase());
    const auto consumers = host.consumerCalls();
    ASSERT_EQ(consumers.size(), 1u);
    EXPECT_TRUE(consumers[0].registered);
    EXPECT_EQ(consumers[0].consumer, consumer());

    const auto asked = host.settingsAsked();
    // One question with exactly this domain, category and name. The tests that supply a limit must
    // set the same three values, or the component will not find it.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].domain, 2);
    EXPECT_EQ(asked[0].category, "Channels");
    EXPECT_EQ(asked[0].name, "Maximum");
    EXPECT_EQ(renderer->maxChannels.load(), 0) << "the host does not know the setting: the value stays";
    EXPECT_EQ(renderer->inputPort.load(), nullptr);
    EXPECT_EQ(renderer->streamId.load(), -1);
}

TEST_F(AudioOutputTest, CreateTakesTheChannelLimitWithoutLookingAtTheKind)
{
    struct Case {
        const char* why;
        PropertyKind kind;
        std::int32_t payload;
        std::int32_t expected;
    } cases[] = {
        {"Int32 2", PropertyKind::Int32, 2, 2},
        {"Int32 -1", PropertyKind::Int32, -1, -1},
        {"UInt8 kind, read as a 32-bit payload all the same", PropertyKind::UInt8, 6, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        HookRecord ownRecord;
        auto* fresh = new TestRenderer(&pluginHost, &ownRecord);
        // 64 differs from every expected value and from the initial 0, so a passing row proves
        // that the setting was really taken over.
        fresh->maxChannels.store(64);
        TestComponentHost ownHost;
        PropertyValue value;
        value.setKind(c.kind);
        // The payload is written as i32 whatever the kind says, because that is the member create
        // reads. In the UInt8 row the limit becomes 6 without a kind check, and -1 is taken as it
        // is, with no clamping.
        value.payload.i32 = c.payload;
        ownHost.setSetting(2, "Channels", "Maximum", value);
        ownHost.setInt32Setting(1, "Channels", "Maximum", 99);  // another domain: never asked for
        EXPECT_TRUE(static_cast<QAV::ComponentInterface*>(fresh)->create(&ownHost));
        EXPECT_EQ(fresh->maxChannels.load(), c.expected);
        // Released before ownHost and ownRecord leave scope, since the renderer still reports its
        // destruction to the record.
        fresh->release();
    }
}

TEST_F(AudioOutputTest, CreateAnswersAddToCreatesFalseButStaysRegistered)
{
    renderer->createAnswer = false;
    // A false answer here is not a rollback: the hook runs last, after both registrations are
    // made. A caller that gets false still has to call destroy, or the host keeps pointers to the
    // component.
    EXPECT_FALSE(component()->create(&host));
    EXPECT_EQ(renderer->componentHost.load(), &host);
    EXPECT_EQ(host.consumer(), consumer());
    EXPECT_EQ(host.clock().timeBase(), timeBase());
    EXPECT_TRUE(component()->destroy());
    EXPECT_EQ(host.consumer(), nullptr);
    EXPECT_EQ(host.clock().timeBase(), nullptr);
}

TEST_F(AudioOutputTest, CreateWithAHostThatHasNoClockStillRegistersTheConsumer)
{
    // The clock is optional: without one create skips the time base and still answers true, and
    // destroy must cope with its absence in the same way.
    host.setClockAnswer(nullptr);
    EXPECT_TRUE(component()->create(&host));
    EXPECT_EQ(renderer->hostClock.load(), nullptr);
    EXPECT_EQ(host.consumer(), consumer());
    EXPECT_TRUE(component()->destroy());
    EXPECT_EQ(host.consumer(), nullptr);
}

TEST_F(AudioOutputTest, DestroyWithoutCreateRunsAddToDestroyAndAnswersTrue)
{
    EXPECT_TRUE(component()->destroy());
    EXPECT_EQ(record.addToDestroy.load(), 1);
    // With no host stored there is nobody to ask for a clock, so only the hook runs.
    EXPECT_EQ(host.clockAsks(), 0u);
    EXPECT_TRUE(host.consumerCalls().empty());
}

TEST_F(AudioOutputTest, DestroyRunsAddToDestroyFirstThenUnregistersAndForgetsTheHost)
{
    ASSERT_TRUE(component()->create(&host));
    bool hostStillHeldAtAddToDestroy = false;
    // AddToDestroy runs while host, clock and registration are all still in place, so a renderer
    // can use them for its own shutdown. Moving the hook after the unregistering would take that
    // away.
    renderer->onAddToDestroy = [&] {
        hostStillHeldAtAddToDestroy = renderer->componentHost.load() == &host &&
                                      renderer->hostClock.load() == &host.clock() && host.consumer() == consumer();
    };
    EXPECT_TRUE(component()->destroy());
    EXPECT_TRUE(hostStillHeldAtAddToDestroy);
    EXPECT_EQ(record.addToDestroy.load(), 1);
    EXPECT_EQ(renderer->componentHost.load(), nullptr);
    EXPECT_EQ(renderer->hostClock.load(), nullptr);

    const auto registrations = host.clock().registrations();
    // Two entries: index 0 is the registration made by create, index 1 the removal made by
    // destroy.
    ASSERT_EQ(registrations.size(), 2u);
    EXPECT_FALSE(registrations[1].registered);
    EXPECT_EQ(registrations[1].timeBase, timeBase());
    const auto consumers = host.consumerCalls();
    ASSERT_EQ(consumers.size(), 2u);
    EXPECT_FALSE(consumers[1].registered);
    EXPECT_EQ(consumers[1].consumer, consumer());

    EXPECT_TRUE(component()->destroy()) << "a second destroy has no host left to leave";
    // The hook runs on every destroy, even one without a host, so an override must tolerate being
    // called twice. The host's own records stay at 2.
    EXPECT_EQ(record.addToDestroy.load(), 2);
    EXPECT_EQ(host.consumerCalls().size(), 2u);
    EXPECT_EQ(host.clock().registrations().size(), 2u);
}

TEST_F(AudioOutputTest, DestroyUnregistersOnTheClockTheHostAnswersNow)
{
    ASSERT_TRUE(component()->create(&host));
    // The host's answer is swapped between create and destroy. The new clock then sees one removal
    // without a registration before it, while the first clock keeps only its single entry from
    // create.
    TestHostClock later;
    host.setClockAnswer(&later);
    EXPECT_TRUE(component()->destroy());
    ASSERT_EQ(later.registrations().size(), 1u);
    EXPECT_FALSE(later.registrations()[0].registered);
    EXPECT_EQ(later.registrations()[0].timeBase, timeBase());
    EXPECT_EQ(host.clock().registrations().size(), 1u) << "the clock of create is not asked again";

    // A host that answers no clock at destroy: the consumer is still unregistered.
    ASSERT_TRUE(component()->create(&host));
    // This also replaces the host's pointer to the local clock before that clock goes out of
    // scope.
    host.setClockAnswer(nullptr);
    EXPECT_TRUE(component()->destroy());
    EXPECT_EQ(host.consumer(), nullptr);
    EXPECT_EQ(renderer->componentHost.load(), nullptr);
}

TEST_F(AudioOutputTest, CreateDestroyCreateRegistersAgain)
{
    ASSERT_TRUE(component()->create(&host));
    ASSERT_TRUE(component()->destroy());
    // Set between the two creates, so a limit of 4 shows that the setting is read afresh each time
    // and not remembered from the first create.
    host.setInt32Setting(2, "Channels", "Maximum", 4);
    ASSERT_TRUE(component()->create(&host));
    EXPECT_EQ(record.addToCreate.load(), 2);
    EXPECT_EQ(host.consumer(), consumer());
    EXPECT_EQ(host.clock().timeBase(), timeBase());
    EXPECT_EQ(host.settingsAsked().size(), 2u);
    EXPECT_EQ(renderer->maxChannels.load(), 4);
    // Three calls: register, unregister, register. The last destroy comes after this count.
    EXPECT_EQ(host.consumerCalls().size(), 3u);
    ASSERT_TRUE(component()->destroy());
}

// ---- accepted codes --------------------------------------------------------------------

TEST_F(AudioOutputTest, AcceptsExactlyTheTwoComponentCodesWhateverTheArgument)
{
    // The refused codes sit close to the accepted ones: low bit set, next value up, one half of
    // the word missing, or the upper half shifted down. A test by mask or range would let some of
    // them through.
    struct Case {
        std::uint32_t code;
        bool accepted;
    } cases[] = {
        {0x10010000u, true},  {0x10020000u, true},       {0u, false},
        {0x10000000u, false}, {0x10010001u, false},      {0x10030000u, false},
        {0x00010000u, false}, {0x20010000u, false},      {0x1001u, false},
        {0xFFFFFFFFu, false}, {QAV::EVENT_START, false},
    };
    // Eleven codes with four arguments each give 44 pairs. One argument equals an accepted code,
    // which shows that the two parameters are not mixed up.
    for (const Case& c : cases)
        for (std::uint32_t argument : {0u, 1u, 0x10010000u, 0xFFFFFFFFu}) {
            SCOPED_TRACE(::testing::Message() << std::hex << "code 0x" << c.code << " argument 0x" << argument);
            EXPECT_EQ(component()->acceptsCode(c.code, argument), c.accepted);
        }
}

// ---- the input port --------------------------------------------------------------------

QAV::MediaFormat audioFormat(std::int32_t mediaType = QAV::MEDIA_TYPE_AUDIO)
{
    // Subtype and weight are the same in every format made here, so only mediaType can decide
    // between acceptance and refusal.
    QAV::MediaFormat f;
    f.subtype = QAV::SUBTYPE_FLOAT;
    f.mediaType = mediaType;
    f.weight = 20;
    return f;
}

TEST_F(AudioOutputTest, OpenPortHandsOutTheRenderersPortAndRecordsTheStream)
{
    const QAV::MediaFormat format = audioFormat();
    TestStreamDescriptor descriptor(7);
    QAV::PortInterface* port = output()->openPort(2, &format, &descriptor);
    EXPECT_EQ(port, static_cast<QAV::PortInterface*>(&renderer->port));
    // The port keeps the address of the caller's format, not a copy, so the format has to stay
    // alive for as long as the port may read it.
    EXPECT_EQ(renderer->port.format.load(), &format);
    EXPECT_EQ(renderer->inputPort.load(), port);
    EXPECT_EQ(renderer->streamId.load(), 7);
    EXPECT_EQ(descriptor.asks(), 1);
}

TEST_F(AudioOutputTest, OpenPortRefusalsChangeNothing)
{
    const QAV::MediaFormat audio = audioFormat();
    const QAV::MediaFormat video = audioFormat(1);
    const QAV::MediaFormat none = audioFormat(0);
    TestStreamDescriptor descriptor(7);
    // Both the media type argument and the format's own media type must be right; a correct one
    // does not make up for the other. Each row breaks one condition or a pair of them.
    struct Case {
        const char* why;
        std::int32_t mediaType;
        const QAV::MediaFormat* format;
        QAV::StreamDescriptor* descriptor;
    } cases[] = {
        {"media type argument 1", 1, &audio, &descriptor},
        {"media type argument 0", 0, &audio, &descriptor},
        {"media type argument -2", -2, &audio, &descriptor},
        {"format's media type 1", 2, &video, &descriptor},
        {"format's media type 0", 2, &none, &descriptor},
        {"both wrong", 1, &video, &descriptor},
        {"null format", 2, nullptr, &descriptor},
        {"null descriptor", 2, &audio, nullptr},
        {"both null", 2, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(output()->openPort(c.mediaType, c.format, c.descriptor), nullptr);
        EXPECT_EQ(renderer->streamId.load(), -1);
        EXPECT_EQ(renderer->inputPort.load(), nullptr);
        EXPECT_EQ(renderer->port.format.load(), nullptr);
    }
    // The arguments are checked before anything is asked: neither the descriptor nor the
    // getAudioPort hook is reached in any of the nine refusals.
    EXPECT_EQ(descriptor.asks(), 0);
    EXPECT_EQ(record.portAsks.load(), 0);
}

TEST_F(AudioOutputTest, OnePortAtATimeAndClosePortOnlyForTheOneOut)
{
    const QAV::MediaFormat first = audioFormat();
    // Equal in content to the first format, so the checks below can tell the two apart only by
    // address.
    const QAV::MediaFormat second = audioFormat();
    TestStreamDescriptor firstStream(7), secondStream(8);
    QAV::PortInterface* port = output()->openPort(2, &first, &firstStream);
    ASSERT_NE(port, nullptr);

    EXPECT_EQ(output()->openPort(2, &second, &secondStream), nullptr) << "a second port while one is out";
    EXPECT_EQ(renderer->streamId.load(), 7);
    EXPECT_EQ(renderer->port.format.load(), &first);
    // The check for a port already out comes before the descriptor is asked, so a refused open has
    // no effect on the second stream.
    EXPECT_EQ(secondStream.asks(), 0);

    // Same type and same owner, yet not the port handed out: closePort goes by the port's address,
    // not by whom it belongs to.
    TestRenderer::Port stranger(renderer);
    EXPECT_FALSE(output()->closePort(nullptr));
    EXPECT_FALSE(output()->closePort(&stranger));
    EXPECT_EQ(renderer->inputPort.load(), port) << "mismatches leave the open port in place";
    EXPECT_EQ(output()->openPort(2, &second, &secondStream), nullptr);

    EXPECT_TRUE(output()->closePort(port));
    EXPECT_EQ(renderer->inputPort.load(), nullptr);
    EXPECT_EQ(renderer->streamId.load(), 7) << "closePort changes neither streamId...";
    EXPECT_EQ(renderer->port.format.load(), &first) << "...nor the port's fields";
    EXPECT_FALSE(output()->closePort(port)) << "no longer out";
    // This follows from comparing the argument with inputPort, which is now null itself. A true
    // answer therefore does not prove that a port was open.
    EXPECT_TRUE(output()->closePort(nullptr)) << "with none out, null is the port out";

    // The renderer has a single port object, so reopening returns the same address with the stream
    // id changed from 7 to 8. A pointer kept from the first opening would now see the second
    // stream's format.
    EXPECT_EQ(output()->openPort(2, &second, &secondStream), port);
    EXPECT_EQ(renderer->streamId.load(), 8);
    EXPECT_EQ(renderer->port.format.load(), &second);
}

TEST_F(AudioOutputTest, OpenPortIsIndependentOfCreateAndDestroy)
{
    const QAV::MediaFormat format = audioFormat();
    TestStreamDescriptor descriptor(3);
    // Opened before create, so handing out a port needs no host. Nor does destroy close it:
    // whoever opened the port has to call closePort.
    QAV::PortInterface* port = output()->openPort(2, &format, &descriptor);
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(component()->create(&host));
    ASSERT_TRUE(component()->destroy());
    EXPECT_EQ(renderer->inputPort.load(), port);
    EXPECT_EQ(renderer->streamId.load(), 3);
}

TEST_F(AudioOutputTest, PortReportsTheOwnersChannelLimitAndNothingElse)
{
    QAV::PortInterface* port = &renderer->port;
    for (std::int32_t limit : {0, 64, 2, -1}) {
        SCOPED_TRACE(limit);
        // The port reads the limit from its owner at each query, so a change shows at once without
        // reopening. The values 0 and -1 are passed on unaltered.
        renderer->maxChannels.store(limit);
        PropertyValue out = sentinel();
        ASSERT_TRUE(port->getProperty(QAV::PROPERTY_MAX_CHANNELS, &out));
        EXPECT_TRUE(out.is(PropertyKind::Int32));
        EXPECT_EQ(out.payload.i32, limit);
    }
    // The refused codes include the direct neighbour of the supported one, zero and an event code;
    // each must leave the caller's value alone.
    for (std::uint32_t code : {QAV::PROPERTY_AUDIO_FORMAT, QAV::PROPERTY_NEXT_BUFFER, QAV::PROPERTY_MAX_CHANNELS + 1,
                               0u, QAV::EVENT_ATTACH}) {
        SCOPED_TRACE(code);
        PropertyValue out = sentinel();
        EXPECT_FALSE(port->getProperty(code, &out));
        EXPECT_TRUE(isSentinel(out));
    }
    EXPECT_FALSE(port->getProperty(QAV::PROPERTY_MAX_CHANNELS, nullptr));
}

// ---- layout the renderer and the host rely on ---------------------------------------------

template <class Pmf>
long tablePosition(Pmf pmf)
{
    // Itanium ABI: 1 + byte offset of the entry; the destructor fills entries 0 and 1.
    std::uintptr_t words[2];
    // Under this ABI a member function pointer is two words, an entry and a this-adjustment. If
    // the size differed, the copy below would misread it, so the build stops instead.
    static_assert(sizeof(Pmf) == sizeof words);
    std::memcpy(words, &pmf, sizeof words);
    // With 8-byte pointers, retain sits in entry 2 and its word is 1 + 16 = 17: (17 - 1) / 8 = 2,
    // less 1 because the destructor's two entries count as one position, gives 1. An even word
    // marks a non-virtual function and gives -1, which matches no expected position.
    return (words[0] & 1u) == 0 ? -1 : long((words[0] - 1) / sizeof(void*)) - 1;
}

TEST(AudioOutputLayout, PrimaryTableIsPluginsSevenThenTheSixHooks)
{
    using Output = QAV::AudioOutput<TestRenderer>;
    // Positions count the destructor as 0, so the hooks follow the base's 0 to 6 as 7 to 12.
    // Adding a virtual function before getVolume, or reordering the hooks, shifts the later ones
    // and breaks code built against this table.
    struct Case {
        const char* name;
        long actual;
        long expected;
    } cases[] = {
        {"retain", tablePosition(&Output::retain), 1},
        {"getInterface", tablePosition(&Output::getInterface), 6},
        {"getVolume", tablePosition(&Output::getVolume), 7},
        {"setVolume", tablePosition(&Output::setVolume), 8},
        {"AddToCreate", tablePosition(&Output::AddToCreate), 9},
        {"AddToDestroy", tablePosition(&Output::AddToDestroy), 10},
        {"reservedHook", tablePosition(&Output::reservedHook), 11},
        {"getAudioPort", tablePosition(&Output::getAudioPort), 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.actual, c.expected);
    }
}

TEST(AudioOutputLayout, BasesAndFieldsInDeclarationOrder)
{
    TestPluginHost pluginHost;
    HookRecord record;
    auto* r = new TestRenderer(&pluginHost, &record);
    // Gives the distance in bytes from the start of the renderer. Base pointers must be cast to
    // their base before they get here, because the conversion to void* ends any address
    // adjustment.
    auto at = [r](const void* p) { return reinterpret_cast<const char*>(p) - reinterpret_cast<const char*>(r); };
    EXPECT_EQ(at(static_cast<QAV::Plugin*>(r)), 0) << "Plugin is the primary base";
    EXPECT_LT(at(static_cast<QAV::OutputComponent*>(r)), at(static_cast<QAV::SettingConsumer*>(r)));
    EXPECT_LT(at(static_cast<QAV::SettingConsumer*>(r)), at(static_cast<QAV::TimeBaseInterface*>(r)));

    // Listed in the expected declaration order. Comparing the 15 neighbouring pairs of these 16
    // fields is enough to fix the whole order, so a new or moved field belongs at its matching
    // place here.
    const std::ptrdiff_t fields[] = {
        at(&r->componentHost), at(&r->streamId),    at(&r->inputPort),      at(&r->hostClock),
        at(&r->properties),    at(&r->playing),     at(&r->clockLock),      at(&r->feederThread),
        at(&r->queueLock),     at(&r->bufferQueue), at(&r->bytesPerSecond), at(&r->bytesSubmitted),
        at(&r->expectedTime),  at(&r->aligned),     at(&r->lastPassTick),   at(&r->maxChannels),
    };
    for (std::size_t i = 1; i < std::size(fields); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LT(fields[i - 1], fields[i]);
    }
    // Fields the renderer's threads read without a lock are atomics of their width.
    static_assert(sizeof(r->streamId) == 4 && sizeof(r->maxChannels) == 4 && sizeof(r->expectedTime) == 4);
    // Checked at compile time: an atomic that needed extra room, such as for a lock of its own,
    // would be larger than the plain value and stop the build.
    static_assert(sizeof(r->playing) == 1 && sizeof(r->aligned) == 1);
    static_assert(sizeof(r->bytesSubmitted) == 8 && sizeof(r->lastPassTick) == 8);
    r->release();
}

// ---- destruction -----------------------------------------------------------------------

TEST_F(AudioOutputTest, DestructionFollowsThePluginProtocolAndNeverCallsDestroy)
{
    ASSERT_TRUE(component()->create(&host));
    // Taken before the release because releaseRenderer sets the fixture's pointer to null.
    // Afterwards the address is only compared, not followed.
    QAV::Plugin* const address = renderer;
    releaseRenderer();
    EXPECT_EQ(record.destructors.load(), 1);
    EXPECT_EQ(record.addToDestroy.load(), 0) << "the destructor does not call destroy";
    // The one call is the registration from create. Whoever drops the last reference must
    // therefore call destroy first, or the host keeps a pointer to an object that is gone.
    EXPECT_EQ(host.consumerCalls().size(), 1u) << "nor unregisters from the host";
    EXPECT_EQ(host.clock().registrations().size(), 1u);
    const auto calls = pluginHost.calls();
    ASSERT_EQ(calls.size(), 2u);
    // The first call to the plug-in host still names the component; the Destroyed event comes
    // second, and the order of the two is part of the protocol.
    EXPECT_EQ(calls[0].plugin, address);
    EXPECT_EQ(calls[1].event, TestPluginHost::Event::Destroyed);
}

}  // namespace
}  // namespace sonvelt::testing
