// Registers the platform's own classes with the class registry while the platform
// library is loaded (before any code of a host or the plug-in can call
// CoCreateInstance). The one place that knows both the registry and the backends, so
// that the registry in com/ knows no backend and the backends know no registry entry.
#include "builtin_classes.h"

#include "com/com.h"
#include "mmdevice/mmdeviceapi.h"
#include "xaudio2/xaudio2.h"

namespace {

struct RegisterBuiltinClasses {
    RegisterBuiltinClasses()
    {
        SonveltRegisterBuiltinComClass(CLSID_XAudio2, SonveltCreatePlatformAudioEngine);
        SonveltRegisterBuiltinComClass(CLSID_MMDeviceEnumerator, SonveltCreatePlatformDeviceEnumerator);
    }
} const registerBuiltinClasses;

}  // namespace
