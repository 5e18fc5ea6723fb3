// A recording logging library for the renderer's tests: built as libQAV_Logging.so in
// its own folder, found through LD_LIBRARY_PATH, it keeps every line the plug-in writes
// (formatted) so tests can check categories, tags and texts. Any thread may write.
#pragma once

#include <string>
#include <vector>

struct CapturedLogLine {
    std::string category;
    std::string tag;
    int line = 0;
    std::string message;
};

// Reached by the tests through dlsym on the already loaded library.
extern "C" {
typedef void (*SonveltTestLogTakeFunction)(std::vector<CapturedLogLine>* out);  // moves the lines out
}
