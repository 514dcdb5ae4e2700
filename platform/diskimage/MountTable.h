#pragma once

#include <string>
#include <vector>

namespace Foyer::DiskImage {

struct MountEntry {
    // "major:minor" of the mounted file system.
    std::string device;
    std::string mountPoint;
    std::string fileSystemType;
    std::string source;
};

// The mounts this process sees (/proc/self/mountinfo), in their order.
class MountTable {
public:
    static MountTable current();
    // From the text of a mountinfo file.
    static MountTable parse(const std::string& text);

    // The mount on top at that path, if any.
    const MountEntry* find(const std::string& mountPoint) const;
    const std::vector<MountEntry>& entries() const { return m_entries; }

private:
    std::vector<MountEntry> m_entries;
};

}
