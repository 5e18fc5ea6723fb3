/*
 * Chooses the container for a rendered file and puts a regular file in place by renaming a
 * finished temporary one. The calls build on each other: prepare() records the target, its
 * permissions and whether it is written directly, open() acts on that, and commit() or discard()
 * ends the work. The temporary name is held in temp_ and mirrored in a process-wide buffer for the
 * signal handler, so both are set and cleared together.
 */
#include "output_file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "stop_signals.h"

namespace sonvelt::player {
namespace {

// A plain static array, so a signal handler can read it without locks or allocation. There is one
// for the whole process, so it can name only one temporary file at a time.
char g_tempForSignals[PATH_MAX + 1] = {0};

std::string lower(std::string text)
{
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes above 127 would be as a signed char.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

std::string directoryOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// libsndfile's major formats by extension, with the usual other names.
bool containerFor(const std::string& extension, int& format, std::string& name, std::string& known)
{
    struct Alias {
        const char* extension;
        int format;
    };
    // Consulted after libsndfile's own list, so an extension the library reports itself takes
    // precedence. Entries for Ogg and MP3 also carry the codec, which a major format alone leaves
    // open.
    static constexpr Alias kAliases[] = {{"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
                                         {"oga", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
                                         {"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},
                                         {"aif", SF_FORMAT_AIFF},
                                         {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III}};
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof(count));
    bool found = false;
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO info{};
        // The field works both ways: it holds the index on the way in and the format code after
        // the call.
        info.format = i;
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof(info)) != 0 || info.extension == nullptr)
            continue;
        known += (known.empty() ? "" : ", ") + std::string(info.extension);
        if (!found && extension == info.extension) {
            format = info.format;
            name = info.name != nullptr ? info.name : info.extension;
            found = true;
        }
    }
    for (const auto& alias : kAliases) {
        if (!found && extension == alias.extension) {
            format = alias.format;
            SF_FORMAT_INFO info{};
            info.format = alias.format & SF_FORMAT_TYPEMASK;
            name = sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof(info)) == 0 && info.name ? info.name
                                                                                                   : alias.extension;
            found = true;
        }
    }
    return found;
}

}  // namespace

const char* OutputFile::tempPathForSignals() { return g_tempForSignals; }

bool OutputFile::prepare(const std::string& path, const std::vector<std::string>& inputIds, std::string& error,
                         bool& usage)
{
    usage = false;
    path_ = path;
    final_ = path;
    const std::string base = baseOf(path);
    const auto dot = base.rfind('.');
    // A leading dot marks a hidden file, not an extension, so ".wav" and "take" both become WAV.
    // Dots in directory names do not count because only the base name is searched.
    if (dot == std::string::npos || dot == 0) {
        container_ = SF_FORMAT_WAV;
        containerName_ = "WAV";
    } else {
        std::string known;
        if (!containerFor(lower(base.substr(dot + 1)), container_, containerName_, known)) {
            error = "cannot tell which container to write from the name '" + path +
                    "': libsndfile writes files ending in " + known;
            usage = true;
            return false;
        }
    }

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            error = "cannot write '" + path + "': " + std::strerror(errno);
            return false;
        }
        return true;  // a new file
    }
    // Device and inode identify the file itself, so another spelling of the path, a hard link or a
    // symbolic link to an input is caught too. The text must have the same form as the entries of
    // inputIds.
    const std::string id = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    if (std::find(inputIds.begin(), inputIds.end(), id) != inputIds.end()) {
        error = "cannot write '" + path + "': it is the same file as an input";
        usage = true;
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        error = "cannot write '" + path + "': it is a directory";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        direct_ = true;  // a pipe or a device: no file to replace
        return true;
    }
    mode_ = int(st.st_mode & 07777);
    // Replace the file a symbolic link points to, not the link.
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
        // realpath() allocates the result, hence the copy and the free; if it fails, final_ keeps
        // the path as given.
        final_ = resolved;
        ::free(resolved);
    }
    return true;
}

int OutputFile::open(std::string& error)
{
    if (direct_) {
        // A pipe with no reader waits here for one; a stop signal ends the program.
        WaitWithoutEnd wait;
        // Setting errno by hand lets a stop seen before the open share the error path of one that
        // interrupts it. Without O_CREAT, a pipe that has vanished since prepare() is an error,
        // not a new regular file.
        const int fd = wait.stopped() ? (errno = EINTR, -1) : ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            error = errno == EINTR ? "interrupted while opening '" + path_ + "' (nothing reads from it)"
                                   : "cannot write '" + path_ + "': " + std::strerror(errno);
            return -1;
        }
        opened_ = true;
        return fd;
    }
    // "out/take.wav" gives "out/.take.wav.XXXXXX". Staying in the target's directory keeps the
    // later rename on one file system. mkostemp() fills in the X's in place, so it needs a
    // writable, terminated copy.
    std::string pattern = directoryOf(final_) + "/." + baseOf(final_) + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "cannot write '" + path_ + "': cannot create a file in " + directoryOf(final_) + ": " +
                std::strerror(errno);
        return -1;
    }
    temp_ = name.data();
    // A name that does not fit is left out, as a truncated one could make the handler remove the
    // wrong file.
    if (temp_.size() < sizeof(g_tempForSignals))
        std::memcpy(g_tempForSignals, temp_.c_str(), temp_.size() + 1);
    // The new file gets the permissions an ordinary create would give it, or the
    // replaced file's.
    int mode = mode_;
    if (mode < 0) {
        // The mask can be read only by setting it, so it is put back at once. With a mask of 022
        // the new file gets 0644 instead of the 0600 of mkostemp().
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = int(0666 & ~mask);
    }
    ::fchmod(fd, mode_t(mode));
    opened_ = true;
    return fd;
}

bool OutputFile::commit(std::string& error)
{
    // Nothing to move after a direct write, or once the file was committed or discarded.
    if (temp_.empty())
        return true;
    if (::rename(temp_.c_str(), final_.c_str()) != 0) {
        // The message is built before discard(), whose unlink() may change errno.
        error = "cannot write '" + path_ + "': cannot move the finished file into place: " + std::strerror(errno);
        discard();
        return false;
    }
    // From here the file is the target, so neither discard() nor the signal handler may find its
    // old name.
    temp_.clear();
    g_tempForSignals[0] = '\0';
    const int dir = ::open(directoryOf(final_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);  // the rename itself reaches the storage
        ::close(dir);
    }
    return true;
}

void OutputFile::discard()
{
    // The shared name is cleared only after the unlink, so a forced exit in between still finds
    // it. A second call does nothing.
    if (!temp_.empty())
        ::unlink(temp_.c_str());
    temp_.clear();
    g_tempForSignals[0] = '\0';
}

}  // namespace sonvelt::player
