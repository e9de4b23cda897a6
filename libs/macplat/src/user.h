// The per-user and per-host facts the service asks the platform for.
#pragma once

#include <optional>
#include <string>

namespace macplat {

// The home directory: HOME when set and not empty, else the password database's
// entry for the real user id when that is not empty; nothing otherwise.
std::optional<std::string> home_dir();

// The login name of `uid` in the password database, or nothing.
std::optional<std::string> user_name_of(unsigned uid);

// The host name, or nothing when it cannot be read.
std::optional<std::string> host_name();

// The absolute path of the running executable, or nothing. As on the target
// platform, the path is the one the executable was started from: after the file
// was replaced by rename (an upgrade) it names the new file, although the
// process still runs the old one. Once the file is gone from that name, the
// name counts only while it holds, with no link in the way, the running file
// or a regular file of the same owner on the same device that no one else may
// write (what an upgrade leaves); anything else there, a link planted in a
// directory others may write for one, gives nothing.
std::optional<std::string> executable_path();

}  // namespace macplat
