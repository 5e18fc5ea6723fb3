// Log lines in tests: the lines a test captured from the logging library compared with
// the lines it expects, whole (category, tag and text), so a failure prints both lists;
// and the lines of a log file. Test thread.
#pragma once

#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace sonvelt::testing {

struct LogLine {
    std::string category;
    std::string tag;
    std::string message;

    bool operator==(const LogLine& other) const
    {
        return category == other.category && tag == other.tag && message == other.message;
    }
};

inline void PrintTo(const LogLine& line, std::ostream* out)
{
    *out << '[' << line.category << "] " << line.tag << ": \"" << line.message << '"';
}

// The captured lines (any record with category, tag and message) as LogLines; with a
// `tag`, only the lines written under it.
template <class Captured>
std::vector<LogLine> logLines(const std::vector<Captured>& captured, const std::string& tag = "")
{
    std::vector<LogLine> lines;
    for (const auto& c : captured)
        if (tag.empty() || c.tag == tag)
            lines.push_back({c.category, c.tag, c.message});
    return lines;
}

// The lines of a text (a log the library wrote), without their line ends.
inline std::vector<std::string> textLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The lines of the file at `path`; none when it cannot be read.
inline std::vector<std::string> fileLines(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return textLines(text.str());
}

}  // namespace sonvelt::testing
