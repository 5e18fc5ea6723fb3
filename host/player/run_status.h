// How one playback session is going: the exit status and the sentence that explains a
// failure. The first failure is the one reported; later ones (the consequences of the
// first) are kept out. Used by the control thread only.
#pragma once

#include <string>

#include "options.h"

namespace sonvelt::player {

struct RunStatus {
    int status = kExitOk;
    std::string error;

    bool ok() const { return status == kExitOk; }
    void fail(int code, const std::string& message)
    {
        if (status == kExitOk) {
            status = code;
            error = message;
        }
    }
};

}  // namespace sonvelt::player
