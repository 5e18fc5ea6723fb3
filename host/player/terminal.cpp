#include "terminal.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace sonvelt::player {
namespace {

using namespace std::chrono_literals;

constexpr auto kEscapeWait = 50ms;  // a terminal sends the rest of a sequence at once

// The settings to put back from an exit handler or a signal handler, when a path out
// of the program skips the destructor. Written by the control thread before
// g_rawWanted is set.
termios g_savedForExit;
termios g_rawMode;
volatile sig_atomic_t g_rawWanted = 0;

bool inForeground() { return ::tcgetpgrp(STDIN_FILENO) == ::getpgrp(); }

void restoreAtExit()
{
    if (g_rawWanted)
        ::tcsetattr(STDIN_FILENO, TCSANOW, &g_savedForExit);
}

void onContinue(int);

// Ctrl-Z: give the shell its terminal back as it was, then stop as usual. Only
// async-signal-safe calls.
void onSuspend(int)
{
    if (g_rawWanted && inForeground())
        ::tcsetattr(STDIN_FILENO, TCSANOW, &g_savedForExit);
    ::signal(SIGTSTP, SIG_DFL);
    ::raise(SIGTSTP);
}

// fg takes raw mode again; bg leaves the terminal to the shell (setting it from the
// background would stop the program with SIGTTOU).
void onContinue(int)
{
    ::signal(SIGTSTP, onSuspend);
    if (g_rawWanted && inForeground())
        ::tcsetattr(STDIN_FILENO, TCSANOW, &g_rawMode);
}

}  // namespace

Terminal::Terminal() : interactive_(::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO))
{
    out_ = interactive_ ? stdout : stderr;
}

Terminal::~Terminal() { restore(); }

bool Terminal::enterRawMode()
{
    if (!savedValid_) {
        if (::tcgetattr(STDIN_FILENO, &saved_) != 0)
            return false;
        savedValid_ = true;
        termios raw = saved_;
        raw.c_lflag &= ~(ICANON | ECHO);
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        g_savedForExit = saved_;
        g_rawMode = raw;
        static bool registered = false;
        if (!registered) {
            std::atexit(restoreAtExit);
            ::signal(SIGTSTP, onSuspend);
            ::signal(SIGCONT, onContinue);
            registered = true;
        }
    }
    g_rawWanted = 1;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &g_rawMode) != 0)
        return false;
    raw_ = true;
    std::fputs("\033[?25l", stdout);  // hide the cursor under the progress line
    std::fflush(stdout);
    return true;
}

bool Terminal::follow()
{
    if (!interactive_)
        return false;
    if (!inForeground())
        return false;
    if (!raw_)
        enterRawMode();
    return raw_;
}

void Terminal::restore()
{
    if (!raw_)
        return;
    g_rawWanted = 0;
    if (inForeground())
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    raw_ = false;
    std::fputs("\033[?25h", stdout);
    std::fflush(stdout);
}

bool Terminal::readKeys(std::vector<Key>& keys)
{
    char bytes[64];
    const ssize_t n = ::read(STDIN_FILENO, bytes, sizeof(bytes));
    if (n == 0)
        return false;
    if (n < 0)
        return true;
    if (pending_.empty())
        pendingSince_ = std::chrono::steady_clock::now();
    pending_.append(bytes, static_cast<std::size_t>(n));
    std::size_t i = 0;
    while (i < pending_.size()) {
        const char c = pending_[i];
        if (c == '\033') {
            if (i + 1 >= pending_.size())
                break;  // maybe the start of a sequence: expireEscape decides
            const char kind = pending_[i + 1];
            if (kind != '[' && kind != 'O') {
                keys.push_back(Key::Escape);  // Esc, then an ordinary key
                i += 1;
                continue;
            }
            if (i + 2 >= pending_.size())
                break;  // wait for the rest of the sequence
            // CSI: parameters, then one final byte from '@' to '~'.
            std::size_t end = i + 2;
            while (end < pending_.size() && !(pending_[end] >= '@' && pending_[end] <= '~'))
                ++end;
            if (end >= pending_.size())
                break;
            const char code = pending_[end];
            if (code == 'C')
                keys.push_back(Key::Right);
            else if (code == 'D')
                keys.push_back(Key::Left);
            i = end + 1;
            continue;
        }
        switch (c) {
        case ' ': keys.push_back(Key::Space); break;
        case '+':
        case '=': keys.push_back(Key::Plus); break;
        case '-':
        case '_': keys.push_back(Key::Minus); break;
        case 'q':
        case 'Q': keys.push_back(Key::Quit); break;
        default: break;
        }
        ++i;
    }
    pending_.erase(0, i);
    if (!pending_.empty() && i > 0)
        pendingSince_ = std::chrono::steady_clock::now();
    return true;
}

int Terminal::escapeTimeoutMs() const
{
    if (pending_.empty())
        return -1;
    const auto left = kEscapeWait - (std::chrono::steady_clock::now() - pendingSince_);
    return left <= 0ms ? 0 : int(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
}

void Terminal::expireEscape(std::vector<Key>& keys)
{
    if (pending_.empty() || std::chrono::steady_clock::now() - pendingSince_ < kEscapeWait)
        return;
    if (pending_[0] == '\033')
        keys.push_back(Key::Escape);
    pending_.clear();  // an incomplete sequence that never finished
}

void Terminal::showStatus(const std::string& line)
{
    if (interactive_) {
        std::fprintf(out_, "\r%s\033[K", line.c_str());
        statusShown_ = true;
    } else {
        std::fprintf(out_, "%s\n", line.c_str());
    }
    std::fflush(out_);
}

void Terminal::message(const std::string& line)
{
    if (interactive_ && statusShown_)
        std::fputs("\r\033[K", out_);
    std::fprintf(out_, "%s\n", line.c_str());
    statusShown_ = false;
    std::fflush(out_);
}

void Terminal::finishStatus()
{
    if (interactive_ && statusShown_)
        std::fputs("\n", out_);
    statusShown_ = false;
    std::fflush(out_);
}

}  // namespace sonvelt::player

namespace sonvelt::player {

void Terminal::warning(const std::string& line)
{
    if (interactive_ && statusShown_) {
        std::fputs("\r\033[K", out_);
        std::fflush(out_);
        statusShown_ = false;
    }
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

}  // namespace sonvelt::player
