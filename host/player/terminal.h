// The player's console: raw-mode keys and a one-line progress display on a terminal,
// plain lines otherwise. Used by the control thread only; the raw mode is undone by
// restore(), by the destructor, by an exit handler and while the program is stopped
// (Ctrl-Z), so every way out of the program leaves the terminal as it was found.
#pragma once

#include <termios.h>

#include <string>
#include <vector>

namespace sonvelt::player {

enum class Key { Space, Left, Right, Plus, Minus, Quit };

class Terminal {
public:
    // Interactive when standard input and output are both terminals.
    Terminal();
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool interactive() const { return interactive_; }

    // Keys arrive one at a time, unechoed; Ctrl-C still raises SIGINT.
    void enterRawMode();
    void restore();

    // Reads what is waiting on standard input (call when poll says so) and answers
    // the keys it completes. False at end of input.
    bool readKeys(std::vector<Key>& keys);

    // The progress line, redrawn in place on a terminal.
    void showStatus(const std::string& line);
    // A line of its own (on a terminal, above the progress line).
    void message(const std::string& line);
    void finishStatus();  // ends the progress line before the program's last words

private:
    bool interactive_ = false;
    bool raw_ = false;
    bool statusShown_ = false;
    termios saved_{};
    std::string pending_;  // an escape sequence not yet complete
};

}  // namespace sonvelt::player
