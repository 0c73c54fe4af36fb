// Path tests: each asks the file system afresh and reports no error.
#pragma once

#include <string>

namespace base {

// Whether the status of path can be read (links followed); an error of the
// already-exists kind also counts as present.
bool Exists(const std::string& path);

// Whether path designates a directory (links followed); false when its
// status cannot be read.
bool IsDir(const std::string& path);

// The negation of IsDir: true for everything that is not a directory, and
// when the status cannot be read. No presence test.
bool IsFile(const std::string& path);

}  // namespace base
