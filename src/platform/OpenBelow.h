#pragma once

#include <string>

namespace platform {

// Opens for reading the regular file at `below`, a path relative to the folder `root`, following
// no symbolic link on the way. `root` is opened as named (a link there is the user's choice);
// then each folder of `below` is opened from the one before it, and the file from the last, each
// checked for what it is once open. So a link that took the place of a folder or of the file
// after the tree was listed is refused, however the tree changes meanwhile.
//
// Runs blocking system calls: call it off the loop thread. Returns the descriptor, or a negative
// errno: -ELOOP for a link on the way, -ENOTDIR for something else where a folder should be,
// -EISDIR for a folder and -EINVAL for any other non-regular file in the file's place, -EINVAL
// too when `below` is empty or holds "." or "..".
int openBelow(const std::string& root, const std::string& below);

}  // namespace platform
