// The player's console: raw-mode keys and a one-line progress display on a terminal,
// plain lines on standard error otherwise (standard output stays clean for scripts).
// Used by the control thread only. Raw mode is taken only while the program is in the
// terminal's foreground process group (a background job leaves the terminal alone), and
// is undone by restore(), by the destructor, by an exit handler and while the program is
// stopped (Ctrl-Z); on SIGCONT it comes back only if the job is in the foreground.
#pragma once

#include <termios.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace sonvelt::player {

enum class Key { Space, Left, Right, Plus, Minus, Quit, Escape };

class Terminal {
public:
    // Interactive when standard input and output are both terminals.
    Terminal();
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool interactive() const { return interactive_; }

    // Follows the job between foreground and background: takes raw mode (keys arrive
    // one at a time, unechoed; Ctrl-C still raises SIGINT) while in the foreground.
    // Answers whether keys can be read now.
    bool follow();
    void restore();

    // Reads what is waiting on standard input (call when poll says so) and answers
    // the keys it completes. False at end of input.
    bool readKeys(std::vector<Key>& keys);
    // A lone Esc is a key of its own once no sequence follows it within a short time:
    // how long the caller may wait before calling expireEscape (-1: nothing pending).
    int escapeTimeoutMs() const;
    void expireEscape(std::vector<Key>& keys);

    // The progress line, redrawn in place on a terminal.
    void showStatus(const std::string& line);
    // A line of its own (on a terminal, above the progress line).
    void message(const std::string& line);
    void finishStatus();  // ends the progress line before the program's last words
    // A line on standard error (warnings and errors), clear of the progress line.
    void warning(const std::string& line);

private:
    bool enterRawMode();
    bool interactive_ = false;
    bool raw_ = false;
    bool statusShown_ = false;
    std::FILE* out_ = stderr;
    termios saved_{};
    bool savedValid_ = false;
    std::string pending_;  // an escape sequence not yet complete
    std::chrono::steady_clock::time_point pendingSince_{};
};

}  // namespace sonvelt::player
