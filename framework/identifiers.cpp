// The framework's interface identifiers. Their texts are part of the host contract.
#include "component_interface.h"

namespace QAV {

// These are built during static initialization, each copying its text into storage from the
// default allocator, so a static initializer in another source file cannot rely on them being
// ready.
const StandardString<char> ComponentInterfaceId("com.zelk.quorvane.interface.component");
const StandardString<char> OutputInterfaceId("com.zelk.quorvane.interface.output");
const StandardString<char> OutputComponentId("com.zelk.quorvane.component.output");
// Equality compares whole texts, so this does not match OutputComponentId: the comparison stops at
// '.' against the other's final 0.
const StandardString<char> SingleOutputComponentId("com.zelk.quorvane.component.output.single");
const StandardString<char> MultipleOutputComponentId("com.zelk.quorvane.component.output.multiple");
const StandardString<char> InputInterfaceId("com.zelk.quorvane.interface.input");
const StandardString<char> InputComponentId("com.zelk.quorvane.component.input");
const StandardString<char> TransformInterfaceId("com.zelk.quorvane.interface.transform");
const StandardString<char> TransformComponentId("com.zelk.quorvane.component.transform");

}  // namespace QAV
