// Comparing the lines a test captured from the logging library with the lines it
// expects, whole (category, tag and text), so a failure prints both lists. Test thread.
#pragma once

#include <ostream>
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

}  // namespace sonvelt::testing
