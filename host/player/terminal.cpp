#include "terminal.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace sonvelt::player {
namespace {

// The settings to put back from an exit handler, when a path out of the program
// skips the destructor.
termios g_savedForExit;
termios g_rawMode;
volatile sig_atomic_t g_restoreAtExit = 0;

void restoreAtExit()
{
    if (g_restoreAtExit)
        ::tcsetattr(STDIN_FILENO, TCSANOW, &g_savedForExit);
}

void onContinue(int);

// Ctrl-Z: give the shell its terminal back as it was, then stop as usual; on fg the
// raw mode comes back. Only async-signal-safe calls.
void onSuspend(int)
{
    if (g_restoreAtExit)
        ::tcsetattr(STDIN_FILENO, TCSANOW, &g_savedForExit);
    ::signal(SIGTSTP, SIG_DFL);
    ::raise(SIGTSTP);
}

void onContinue(int)
{
    ::signal(SIGTSTP, onSuspend);
    if (g_restoreAtExit)
        ::tcsetattr(STDIN_FILENO, TCSANOW, &g_rawMode);
}

}  // namespace

Terminal::Terminal() : interactive_(::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO)) {}

Terminal::~Terminal() { restore(); }

void Terminal::enterRawMode()
{
    if (!interactive_ || raw_)
        return;
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0)
        return;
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
    g_restoreAtExit = 1;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0)
        raw_ = true;
    std::fputs("\033[?25l", stdout);  // hide the cursor under the progress line
    std::fflush(stdout);
}

void Terminal::restore()
{
    if (!raw_)
        return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    raw_ = false;
    g_restoreAtExit = 0;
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
    pending_.append(bytes, static_cast<std::size_t>(n));
    std::size_t i = 0;
    while (i < pending_.size()) {
        const char c = pending_[i];
        if (c == '\033') {
            if (i + 2 >= pending_.size())
                break;  // wait for the rest of the sequence
            const char kind = pending_[i + 1];
            const char code = pending_[i + 2];
            if (kind == '[' || kind == 'O') {
                if (code == 'C')
                    keys.push_back(Key::Right);
                else if (code == 'D')
                    keys.push_back(Key::Left);
                i += 3;
            } else {
                i += 1;  // a lone escape
            }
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
    return true;
}

void Terminal::showStatus(const std::string& line)
{
    if (interactive_) {
        std::fprintf(stdout, "\r%s\033[K", line.c_str());
        statusShown_ = true;
    } else {
        std::fprintf(stdout, "%s\n", line.c_str());
    }
    std::fflush(stdout);
}

void Terminal::message(const std::string& line)
{
    if (interactive_ && statusShown_)
        std::fputs("\r\033[K", stdout);
    std::fprintf(stdout, "%s\n", line.c_str());
    statusShown_ = false;
    std::fflush(stdout);
}

void Terminal::finishStatus()
{
    if (interactive_ && statusShown_)
        std::fputs("\n", stdout);
    statusShown_ = false;
    std::fflush(stdout);
}

}  // namespace sonvelt::player
