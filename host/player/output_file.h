// The file sonvelt-play renders into (--output, --fallback-wav): the container its
// extension names, a refusal when it is the same file as an input, and the rule that an
// existing file is replaced only by a complete one. A regular (or not yet existing)
// target is written as a temporary file beside it, renamed into place when the render
// ends or the user stops it, and removed on any failure; a pipe or a device is written
// directly. Used by the control thread; the signal handler reads tempPathForSignals().
#pragma once

#include <string>
#include <vector>

namespace sonvelt::player {

class OutputFile {
public:
    // Checks `path` without creating or changing anything: the container (libsndfile's
    // major format, from the extension; WAV without one), and that it is none of the
    // inputs (`inputIds`: "device:inode" of each). False with a sentence in `error`;
    // `usage` tells a bad name (an unknown extension) from a file that cannot be used.
    bool prepare(const std::string& path, const std::vector<std::string>& inputIds, std::string& error, bool& usage);

    // Opens the file to write: the temporary file beside the target, or the pipe or
    // device itself (an open that waits for a reader returns early on a signal). Answers
    // the descriptor, or -1 with a sentence in `error`.
    int open(std::string& error);
    // The render ended or was stopped by the user and the file is complete and closed:
    // moves the temporary file into place. False with a sentence in `error` (the
    // temporary file is then removed).
    bool commit(std::string& error);
    // The render failed: removes the temporary file (the target is untouched).
    void discard();

    const std::string& path() const { return path_; }
    int container() const { return container_; }
    const std::string& containerName() const { return containerName_; }
    bool opened() const { return opened_; }

    // The temporary file's name, for a signal handler that must remove it on a forced
    // exit; "" when there is none. Async-signal-safe to read.
    static const char* tempPathForSignals();

private:
    std::string path_;
    std::string final_;  // what the temporary file is renamed to (symbolic links resolved)
    std::string temp_;
    int container_ = 0;
    std::string containerName_;
    bool direct_ = false;  // a pipe or device: written in place
    bool opened_ = false;
    int mode_ = -1;  // an existing target's permission bits, kept by its replacement
};

}  // namespace sonvelt::player
