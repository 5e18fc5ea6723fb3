// The boundary pinned: sizes, alignments and field order of the records exchanged with
// the host by address, the identifier texts, the code values, and the order of the
// virtual operations of every contract class (the host calls them by table position).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "framework/component_interface.h"
#include "framework/host_contract.h"
#include "framework/plugin.h"
#include "framework/port_interface.h"
#include "framework/property_value.h"
#include "framework/standard_string.h"
#include "framework/time_base_interface.h"
#include "tests/framework/abi_layouts.h"

namespace {

// ---- records ------------------------------------------------------------------------
// Offsets and sizes that depend on the width of a pointer come from the target's table
// (abi_layouts.h: kSpecified32 on i386, kWidened64 on x86-64); the others are the same
// on both and are written here.

using sonvelt::testing::abi::kTarget;

// The one-byte kind sits at 0 and the payload starts at 8, which with its 8 bytes makes 16 on both
// targets.
static_assert(sizeof(QAV::PropertyValue) == 16);
// The i386 System V ABI aligns 64-bit members of a struct to only 4 bytes, so an alignment of 8
// does not come by itself there. Losing it could move the payload on that target alone.
static_assert(alignof(QAV::PropertyValue) == 8);
static_assert(offsetof(QAV::PropertyValue, kind) == 0);
static_assert(offsetof(QAV::PropertyValue, reserved) == 1);
static_assert(offsetof(QAV::PropertyValue, payload) == 8);
// Eight bytes hold a pointer of either target, so the record keeps its size when pointers widen.
static_assert(sizeof(QAV::PropertyValue::Payload) == 8);
static_assert(sizeof(QAV::PropertyKind) == 1);

// One check serves both character types, because T changes what data points to and not the width
// of any field. All four comparisons are constant expressions, so a mismatch stops the build
// instead of failing a test run.
template <class T>
constexpr bool standardStringLaidOutForTheTarget()
{
    using S = QAV::StandardString<T>;
    return offsetof(S, data) == kTarget.standardString.data && offsetof(S, length) == kTarget.standardString.length &&
           offsetof(S, allocator) == kTarget.standardString.allocator && sizeof(S) == kTarget.standardString.size;
}
static_assert(standardStringLaidOutForTheTarget<char>(), "StandardString<char>: data, length, allocator");
static_assert(standardStringLaidOutForTheTarget<unsigned short>(), "StandardString<unsigned short>: the same record");
// The offsets cannot prove this on x86-64: an 8-byte length at offset 8 would still leave the
// allocator at 16 and the size at 24, because padding fills the same space now.
static_assert(sizeof(QAV::StandardString<char>::length) == 4, "length is 32 bits on every target");
static_assert(sizeof(unsigned short) == 2, "wide text is UTF-16 code units");

// Five fields at steps of 4 bytes end at 20. With an alignment of 4 there is no tail padding; an
// 8-aligned member would round the size up to 24.
static_assert(sizeof(QAV::MediaFormat) == 20);
static_assert(alignof(QAV::MediaFormat) == 4);
static_assert(offsetof(QAV::MediaFormat, subtype) == 0);
static_assert(offsetof(QAV::MediaFormat, reserved1) == 4);
static_assert(offsetof(QAV::MediaFormat, reserved2) == 8);
static_assert(offsetof(QAV::MediaFormat, mediaType) == 12);
static_assert(offsetof(QAV::MediaFormat, weight) == 16);

// Byte offset of a member within a polymorphic object (offsetof is not meant for them).
template <class Object, class Field>
std::size_t fieldOffset(const Object& object, const Field& field)
{
    // Subtracts real addresses, so it needs a live object. The offset counts from the start of the
    // Object type as passed, so callers pass a reference to the class whose layout they measure,
    // not to a class derived from it.
    return std::size_t(reinterpret_cast<const char*>(&field) - reinterpret_cast<const char*>(&object));
}

// Supplies bodies for the buffer's operations so that an object can exist to be measured. The test
// calls none of them.
struct MinimalBuffer : QAV::MediaBuffer {
    void retain() override {}
    void release() override {}
    const std::uint8_t* lockData() override { return nullptr; }
    void unlockData() override {}
};

// Only offsets are compared, since the layout table gives no size for this record. The first field
// must start right after one table pointer, at 4 on i386 and at 8 on x86-64.
TEST(Abi, MediaBufferFieldsFollowTheTablePointerInDeclarationOrder)
{
    // Adds the name of the layout table in use to each failure message, so an i386 mismatch is not
    // mistaken for an x86-64 one.
    SCOPED_TRACE(kTarget.target);
    const MinimalBuffer b;
    // Measuring from the base reference gives offsets within MediaBuffer itself, whatever
    // MinimalBuffer might add.
    const QAV::MediaBuffer& base = b;
    EXPECT_EQ(fieldOffset(base, base.auxWord), kTarget.mediaBuffer.auxWord);
    EXPECT_EQ(fieldOffset(base, base.length), kTarget.mediaBuffer.length);
    EXPECT_EQ(fieldOffset(base, base.capacity), kTarget.mediaBuffer.capacity);
    EXPECT_EQ(fieldOffset(base, base.flags), kTarget.mediaBuffer.flags);
    EXPECT_EQ(fieldOffset(base, base.timestamp), kTarget.mediaBuffer.timestamp);
    EXPECT_EQ(fieldOffset(base, base.duration), kTarget.mediaBuffer.duration);
}

// Plugin's fields are protected: a minimal plug-in reads their offsets.
class PluginProbe : public QAV::Plugin {
public:
    // A null host is enough here, because the probe takes the addresses of fields and does not
    // follow the pointer.
    PluginProbe() : Plugin(nullptr) {}
    std::int32_t getInterface(const QAV::StandardString<char>&, void** out) override
    {
        *out = nullptr;
        return QAV::INTERFACE_NOT_SUPPORTED;
    }
    std::size_t refCountAt() const { return at(refCount); }
    std::size_t hostAt() const { return at(host); }
    std::size_t userWordAt() const { return at(userWord); }

private:
    // A template because the fields differ in type; only the address of the field is used.
    template <class Field>
    std::size_t at(const Field& field) const
    {
        // Converting to Plugin first makes the offsets count from the start of the Plugin part,
        // the record that the table describes.
        return fieldOffset(static_cast<const QAV::Plugin&>(*this), field);
    }
};

// Offsets and sizes are both needed: a field appended at the end leaves every listed offset as it
// was and can only show in sizeof.
TEST(Abi, PolymorphicRecordsKeepTheirFieldOrder)
{
    SCOPED_TRACE(kTarget.target);
    const PluginProbe plugin;
    EXPECT_EQ(plugin.refCountAt(), kTarget.plugin.refCount);
    EXPECT_EQ(plugin.hostAt(), kTarget.plugin.host);
    EXPECT_EQ(plugin.userWordAt(), kTarget.plugin.userWord);
    // On x86-64 userWord sits at 24 and padding completes the size to 32. A new 32-bit field
    // placed there would fit into that padding and not change the size.
    EXPECT_EQ(sizeof(QAV::Plugin), kTarget.plugin.size);

    const QAV::AudioProperties audio;
    EXPECT_EQ(fieldOffset(audio, audio.sampleRate), kTarget.audioProperties.sampleRate);
    EXPECT_EQ(fieldOffset(audio, audio.channels), kTarget.audioProperties.channels);
    EXPECT_EQ(fieldOffset(audio, audio.bitsPerSample), kTarget.audioProperties.bitsPerSample);
    // On x86-64 the last field ends at 20 and the table pointer's alignment rounds the size up to
    // 24; on i386 it ends at 16 and nothing is added.
    EXPECT_EQ(sizeof(QAV::AudioProperties), kTarget.audioProperties.size);

    // Both names are strings held by value, so a change to StandardString moves name and the size
    // as well. On x86-64 category takes 16 to 40 and name 40 to 64; on i386 they take 8 to 20 and
    // 20 to 32. The values passed here do not matter.
    const QAV::Setting setting(2, "Output", "Volume");
    EXPECT_EQ(fieldOffset(setting, setting.domain), kTarget.setting.domain);
    EXPECT_EQ(fieldOffset(setting, setting.category), kTarget.setting.category);
    EXPECT_EQ(fieldOffset(setting, setting.name), kTarget.setting.name);
    EXPECT_EQ(sizeof(QAV::Setting), kTarget.setting.size);
}

// ---- identifiers and codes ------------------------------------------------------------

TEST(Abi, TheNineIdentifierTexts)
{
    // The identifiers are held by reference, so the checks below look at the exported objects and
    // not at copies with an allocator of their own.
    struct Case {
        const QAV::StandardString<char>& id;
        const char* text;
    } cases[] = {
        {QAV::ComponentInterfaceId, "com.zelk.quorvane.interface.component"},
        {QAV::OutputInterfaceId, "com.zelk.quorvane.interface.output"},
        {QAV::OutputComponentId, "com.zelk.quorvane.component.output"},
        {QAV::SingleOutputComponentId, "com.zelk.quorvane.component.output.single"},
        {QAV::MultipleOutputComponentId, "com.zelk.quorvane.component.output.multiple"},
        {QAV::InputInterfaceId, "com.zelk.quorvane.interface.input"},
        {QAV::InputComponentId, "com.zelk.quorvane.component.input"},
        {QAV::TransformInterfaceId, "com.zelk.quorvane.interface.transform"},
        {QAV::TransformComponentId, "com.zelk.quorvane.component.transform"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.id.str(), c.text);
        // The stored length leaves out the terminating zero, as strlen does.
        EXPECT_EQ(c.id.length, std::strlen(c.text));
        // Compares pointers: each identifier must carry the one shared default allocator, not
        // merely an equivalent one.
        EXPECT_EQ(c.id.allocator, QAV::StandardAllocator<char>::defaultAllocator());
        // Counts matches against the whole table, itself included. Zero would mean that an
        // identifier does not equal itself, and two or more that it is confused with another. The
        // output component's text is a prefix of the single and multiple ones, so a comparison
        // that stopped at the shorter length would count 3 there.
        int matches = 0;
        for (const Case& other : cases)
            matches += (c.id == other.id) ? 1 : 0;
        EXPECT_EQ(matches, 1) << "each identifier is distinct";
    }
}

// The expected numbers are written out as literals, so renumbering a constant in a header fails
// here even though all code using its name still compiles.
TEST(Abi, CodeValues)
{
    // Casts bring codes of different types to one 32-bit type, so a single comparison serves every
    // row.
    struct Case {
        const char* name;
        std::uint32_t actual;
        std::uint32_t expected;
    } cases[] = {
        {"QUERY_PREROLL", QAV::QUERY_PREROLL, 0x40000002u},
        {"EVENT_ATTACH", QAV::EVENT_ATTACH, 0x3000000Eu},
        {"EVENT_DETACH", QAV::EVENT_DETACH, 0x30010000u},
        {"EVENT_PAUSE", QAV::EVENT_PAUSE, 0x30020000u},
        {"EVENT_START", QAV::EVENT_START, 0x30030000u},
        {"EVENT_FLUSH", QAV::EVENT_FLUSH, 0x30040000u},
        {"EVENT_DISCARD", QAV::EVENT_DISCARD, 0x30050000u},
        {"PROPERTY_MAX_CHANNELS", QAV::PROPERTY_MAX_CHANNELS, 0x20130006u},
        {"PROPERTY_AUDIO_FORMAT", QAV::PROPERTY_AUDIO_FORMAT, 0x200B000Eu},
        {"PROPERTY_NEXT_BUFFER", QAV::PROPERTY_NEXT_BUFFER, 0x200C000Au},
        {"BUFFER_STARTED", std::uint32_t(QAV::BUFFER_STARTED), 2u},
        {"BUFFER_DONE", std::uint32_t(QAV::BUFFER_DONE), 3u},
        {"BUFFER_DROPPED", std::uint32_t(QAV::BUFFER_DROPPED), 4u},
        {"component code A", QAV::COMPONENT_CODE_A, 0x10010000u},
        {"component code B", QAV::COMPONENT_CODE_B, 0x10020000u},
        {"MEDIA_TYPE_AUDIO", std::uint32_t(QAV::MEDIA_TYPE_AUDIO), 2u},
        {"SUBTYPE_FLOAT", std::uint32_t(QAV::SUBTYPE_FLOAT), 3u},
        {"kind UInt8", std::uint32_t(QAV::PropertyKind::UInt8), 2u},
        {"kind Int32", std::uint32_t(QAV::PropertyKind::Int32), 5u},
        {"kind String", std::uint32_t(QAV::PropertyKind::String), 11u},
        {"kind WideString", std::uint32_t(QAV::PropertyKind::WideString), 13u},
        {"kind PropertiesRef", std::uint32_t(QAV::PropertyKind::PropertiesRef), 14u},
        {"interface found", std::uint32_t(QAV::INTERFACE_FOUND), 0u},
        {"interface not supported", std::uint32_t(QAV::INTERFACE_NOT_SUPPORTED), 3u},
        {"setting domain", std::uint32_t(QAV::kOutputSettingDomain), 2u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.actual, c.expected);
    }
}

// ---- virtual-table order ----------------------------------------------------------------
// On the Itanium C++ ABI a pointer to a virtual member function holds 1 + the byte
// offset of its entry in the class's table. The virtual destructor fills entries 0 and 1
// (complete and deleting), so an operation declared at position n >= 1 sits in entry
// n + 1. tablePosition() gives back n, the position the contract numbers.

template <class Pmf>
long tablePosition(Pmf pmf)
{
    // The two words are the function word and the adjustment of the this pointer. An ABI with
    // another representation stops the build here instead of yielding meaningless positions.
    static_assert(sizeof(Pmf) == 2 * sizeof(std::uintptr_t), "Itanium pointer to member function");
    std::uintptr_t words[2];
    // A pointer to member cannot be cast to an integer, so its bytes are copied. Only the first
    // word is used.
    std::memcpy(words, &pmf, sizeof words);
    // For a non-virtual function the first word is the code address, which is even under this ABI,
    // so the low bit tells the two apart.
    if ((words[0] & 1u) == 0)
        return -1;  // not virtual
    // Position 6 on x86-64 is entry 7 at byte offset 56, stored as 57: (57 - 1) / 8 - 1 = 6. On
    // i386 the word is 29 and (29 - 1) / 4 - 1 gives 6 again, so one expected number serves both
    // targets.
    return long((words[0] - 1) / sizeof(void*)) - 1;
}

// The positions are signed because tablePosition answers -1 for a function that is not virtual.
struct Slot {
    const char* name;
    long actual;
    long expected;
};

// EXPECT lets the loop run on after a mismatch. An operation inserted in the middle raises every
// later position by one, and the full list of failures shows where the shift begins.
void expectPositions(std::initializer_list<Slot> slots)
{
    for (const Slot& s : slots) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(s.actual, s.expected);
    }
}

// The six operations must follow the destructor without a gap. If the destructor stopped being
// virtual, its two table entries would vanish and every position here would drop by 2.
TEST(Abi, PluginTableOrder)
{
    expectPositions({
        {"retain", tablePosition(&QAV::Plugin::retain), 1},
        {"release", tablePosition(&QAV::Plugin::release), 2},
        {"getRefCount", tablePosition(&QAV::Plugin::getRefCount), 3},
        {"getUserWord", tablePosition(&QAV::Plugin::getUserWord), 4},
        {"getHost", tablePosition(&QAV::Plugin::getHost), 5},
        {"getInterface", tablePosition(&QAV::Plugin::getInterface), 6},
    });
}

// Numbering starts again at 1 for each class, because each has a table of its own. The reserved
// operations hold places 4 to 6: removing them would move getSupportedFormats from 7 to 4 and the
// two after it likewise. Both allocator instantiations are listed, since each is a separate class
// with a separate table.
TEST(Abi, ComponentAndOutputInterfaceTableOrder)
{
    expectPositions({
        {"create", tablePosition(&QAV::ComponentInterface::create), 1},
        {"destroy", tablePosition(&QAV::ComponentInterface::destroy), 2},
        {"acceptsCode", tablePosition(&QAV::ComponentInterface::acceptsCode), 3},
        {"reserved4", tablePosition(&QAV::ComponentInterface::reserved4), 4},
        {"reserved5", tablePosition(&QAV::ComponentInterface::reserved5), 5},
        {"reserved6", tablePosition(&QAV::ComponentInterface::reserved6), 6},
        {"getSupportedFormats", tablePosition(&QAV::ComponentInterface::getSupportedFormats), 7},
        {"getPropertyNames", tablePosition(&QAV::ComponentInterface::getPropertyNames), 8},
        {"getProperty", tablePosition(&QAV::ComponentInterface::getProperty), 9},
        {"openPort", tablePosition(&QAV::OutputInterface::openPort), 1},
        {"closePort", tablePosition(&QAV::OutputInterface::closePort), 2},
        {"onSettingChanged", tablePosition(&QAV::SettingConsumer::onSettingChanged), 1},
        {"getMediaTime", tablePosition(&QAV::TimeBaseInterface::getMediaTime), 1},
        {"isRunning", tablePosition(&QAV::TimeBaseInterface::isRunning), 2},
        {"getTimeBaseValue", tablePosition(&QAV::TimeBaseInterface::getTimeBaseValue), 3},
        {"allocate<char>", tablePosition(&QAV::StandardAllocator<char>::allocate), 1},
        {"free<char>", tablePosition(&QAV::StandardAllocator<char>::free), 2},
        {"allocate<wide>", tablePosition(&QAV::StandardAllocator<unsigned short>::allocate), 1},
        {"free<wide>", tablePosition(&QAV::StandardAllocator<unsigned short>::free), 2},
    });
    // For Properties this is the only check in the file, as none of its operations appears in a
    // position list.
    static_assert(std::has_virtual_destructor_v<QAV::ComponentInterface>);
    static_assert(std::has_virtual_destructor_v<QAV::OutputInterface>);
    static_assert(std::has_virtual_destructor_v<QAV::SettingConsumer>);
    static_assert(std::has_virtual_destructor_v<QAV::TimeBaseInterface>);
    static_assert(std::has_virtual_destructor_v<QAV::Properties>);
    // The output component is reached through both interfaces, each with its own table, which is
    // why create and openPort can both be at position 1.
    static_assert(std::is_base_of_v<QAV::ComponentInterface, QAV::OutputComponent>);
    static_assert(std::is_base_of_v<QAV::OutputInterface, QAV::OutputComponent>);
}

// Overrides in a concrete port reuse these entries whatever order they are written in, so only the
// declaration order in PortInterface counts.
TEST(Abi, PortInterfaceTableOrder)
{
    expectPositions({
        {"query", tablePosition(&QAV::PortInterface::query), 1},
        {"sendEvent", tablePosition(&QAV::PortInterface::sendEvent), 2},
        {"getProperty", tablePosition(&QAV::PortInterface::getProperty), 3},
        {"setProperty", tablePosition(&QAV::PortInterface::setProperty), 4},
    });
}

// The gaps in the numbers matter: pluginDestroying at 8 requires seven virtual operations declared
// between the destructor and it. Those before a listed operation cannot be removed even though
// they are not named here. ComponentHost and PluginHost are numbered separately, as notifyBuffer
// at 5 shows.
TEST(Abi, HostContractTableOrder)
{
    expectPositions({
        {"PluginHost::pluginDestroying", tablePosition(&QAV::PluginHost::pluginDestroying), 8},
        {"PluginHost::pluginDestroyed", tablePosition(&QAV::PluginHost::pluginDestroyed), 9},
        {"ComponentHost::notifyBuffer", tablePosition(&QAV::ComponentHost::notifyBuffer), 5},
        {"ComponentHost::registerSettingConsumer", tablePosition(&QAV::ComponentHost::registerSettingConsumer), 7},
        {"ComponentHost::unregisterSettingConsumer", tablePosition(&QAV::ComponentHost::unregisterSettingConsumer), 8},
        {"ComponentHost::getSetting", tablePosition(&QAV::ComponentHost::getSetting), 9},
        {"ComponentHost::getClock", tablePosition(&QAV::ComponentHost::getClock), 10},
        {"HostClock::getCurrentTime", tablePosition(&QAV::HostClock::getCurrentTime), 3},
        {"HostClock::registerTimeBase", tablePosition(&QAV::HostClock::registerTimeBase), 8},
        {"HostClock::unregisterTimeBase", tablePosition(&QAV::HostClock::unregisterTimeBase), 9},
        {"StreamDescriptor::getStreamId", tablePosition(&QAV::StreamDescriptor::getStreamId), 1},
        {"MediaBuffer::retain", tablePosition(&QAV::MediaBuffer::retain), 1},
        {"MediaBuffer::release", tablePosition(&QAV::MediaBuffer::release), 2},
        {"MediaBuffer::lockData", tablePosition(&QAV::MediaBuffer::lockData), 3},
        {"MediaBuffer::unlockData", tablePosition(&QAV::MediaBuffer::unlockData), 4},
    });
}

// PropertyValue suits this because it has no table pointer: its kind field lies at offset 0, so
// none of its members can be virtual.
TEST(Abi, TablePositionSeesANonVirtualFunction)
{
    // The probe itself: a non-virtual member is told apart, so a slot that lost its
    // `virtual` cannot pass for position 0.
    EXPECT_EQ(tablePosition(&QAV::PropertyValue::is), -1);
}

}  // namespace
