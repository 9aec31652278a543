// One line of /proc/PID/maps ("address perms offset major:minor inode path"): the device and inode
// of the file it maps. A file is told by these, not by its path, which may name another file in a
// process of another mount namespace. Header-only: the bus client and bus-doctor both read maps.
#pragma once

#include <sys/sysmacros.h>
#include <sys/types.h>

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

namespace procmaps {

using FileId = std::pair<dev_t, ino_t>;

// The file a line maps; nullopt for a line that maps none or is not of that form.
inline std::optional<FileId> mapped_file(const std::string& line) {
    std::istringstream fields(line);
    std::string address, perms, offset, device;
    unsigned long long inode = 0;
    unsigned major_no = 0, minor_no = 0;
    if (!(fields >> address >> perms >> offset >> device >> inode) || inode == 0 ||
        std::sscanf(device.c_str(), "%x:%x", &major_no, &minor_no) != 2) {
        return std::nullopt;
    }
    return FileId{makedev(major_no, minor_no), static_cast<ino_t>(inode)};
}

}  // namespace procmaps
