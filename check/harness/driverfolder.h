// The libraries a driver needs from its own folder, as a vendor's driver
// needs its reader's transport library there and names no folder to find it
// in (no RUNPATH).  The loader searches that folder only when it is in
// LD_LIBRARY_PATH, which every library of the process is then looked for in
// too: a libstdc++ or libnettle shipped beside the driver would replace the
// checker's own, in the supervisor that no driver may break.  So the folder
// is searched by hand, in the check process that loads the driver, for just
// the libraries the loader does not find elsewhere.
#pragma once

#include <string>

namespace sscard::check {

// dlopen(path, flags), each library the loader misses for it loaded first
// from the folder of path (as named, then with its links resolved), by its
// full path.  On failure dlerror() tells why the driver did not load.
void *openWithItsFolder(const std::string &path, int flags);

} // namespace sscard::check
