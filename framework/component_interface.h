// The component faces through which the host drives an output component, and the
// framework's interface identifiers. The audio output answers getInterface for the
// component, output and output-component identifiers; the others exist for the host's
// vocabulary. Called by: the host, on any of its threads; none of these take a lock.
#pragma once

#include <cstdint>
#include <vector>

#include "host_contract.h"
#include "port_interface.h"
#include "property_value.h"
#include "standard_string.h"

namespace QAV {

class ComponentInterface {
public:
    virtual ~ComponentInterface() {}
    virtual bool create(ComponentHost* host)
    {
        (void)host;
        return true;
    }
    virtual bool destroy() { return true; }
    virtual bool acceptsCode(std::uint32_t code, std::uint32_t argument)
    {
        (void)code;
        (void)argument;
        return true;
    }
    // Positions 4 to 6 are the host's; nothing in this system calls or overrides them.
    virtual bool reserved4(std::uint32_t, std::uint32_t) { return true; }
    virtual bool reserved5(std::uint32_t, std::uint32_t) { return true; }
    virtual bool reserved6(std::uint32_t, std::uint32_t) { return true; }
    virtual bool getSupportedFormats(std::uint32_t unused, std::uint32_t selector1, std::uint32_t selector2,
                                     std::uint32_t selector3, std::vector<MediaFormat>* formats)
    {
        (void)unused;
        (void)selector1;
        (void)selector2;
        (void)selector3;
        (void)formats;
        return false;
    }
    virtual bool getPropertyNames(std::vector<const char*>* names) = 0;
    virtual bool getProperty(const char* name, PropertyValue* out) = 0;
};

class OutputInterface {
public:
    virtual ~OutputInterface() {}
    // The component's input port for one stream, or null when refused; one port out
    // at a time.
    virtual PortInterface* openPort(std::int32_t mediaType, const MediaFormat* format,
                                    StreamDescriptor* descriptor) = 0;
    virtual bool closePort(PortInterface* port) = 0;
};

// Joins the two faces; virtual bases, so a component holds one of each.
class OutputComponent : public virtual ComponentInterface, public virtual OutputInterface {};

// The nine identifiers, built with the default narrow allocator when the library is
// loaded and released when it unloads. Compared by text, never by address.
extern const StandardString<char> ComponentInterfaceId;
extern const StandardString<char> OutputInterfaceId;
extern const StandardString<char> OutputComponentId;
extern const StandardString<char> SingleOutputComponentId;
extern const StandardString<char> MultipleOutputComponentId;
extern const StandardString<char> InputInterfaceId;
extern const StandardString<char> InputComponentId;
extern const StandardString<char> TransformInterfaceId;
extern const StandardString<char> TransformComponentId;

}  // namespace QAV
