/*
 * Turns the kernel's mountinfo text into a list of mounts that can be searched by path. current()
 * reads the file whole and passes it to parse(), which keeps the lines that have the fields it
 * needs. A table is a snapshot, so later mounts show up only in a new one.
 */
#include "platform/diskimage/MountTable.h"

#include <fstream>
#include <sstream>

namespace Foyer::DiskImage {

namespace {

    bool isOctal(char character) { return character >= '0' && character <= '7'; }

    // mountinfo writes space, tab, line feed and backslash as octal escapes.
    std::string unescape(const std::string& field)
    {
        std::string text;
        for (size_t i = 0; i < field.size(); ++i) {
            // For example "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space.
            if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) && isOctal(field[i + 2])
                && isOctal(field[i + 3])) {
                text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
                i += 3;
            } else
                text += field[i];
        }
        return text;
    }

}

MountTable MountTable::current()
{
    std::ifstream file("/proc/self/mountinfo");
    std::stringstream text;
    text << file.rdbuf();
    return parse(text.str());
}

MountTable MountTable::parse(const std::string& text)
{
    MountTable table;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // "id parent major:minor root mount-point options [optional...] - type source super-options"
        std::istringstream fields(line);
        std::vector<std::string> values;
        for (std::string value; fields >> value;)
            values.push_back(value);
        // The number of optional fields varies, so the "-" is searched for from index 6, its place
        // when there are none.
        size_t separator = 6;
        while (separator < values.size() && values[separator] != "-")
            ++separator;
        if (values.size() < 5 || separator + 2 >= values.size())
            continue;
        table.m_entries.push_back(
            { values[2], unescape(values[4]), values[separator + 1], unescape(values[separator + 2]) });
    }
    return table;
}

// Later mounts cover earlier ones, hence the search from the end. The result points into this
// table and lives no longer than it.
const MountEntry* MountTable::find(const std::string& mountPoint) const
{
    for (auto entry = m_entries.rbegin(); entry != m_entries.rend(); ++entry) {
        if (entry->mountPoint == mountPoint)
            return &*entry;
    }
    return nullptr;
}

}
