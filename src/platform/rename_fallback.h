// The rename without replacing for a file system that refuses
// RENAME_NOREPLACE, apart so that a test can reach it on any file system.
#pragma once

#include <string>

namespace qv::detail {

// A hard link claims the new name (or fails with EEXIST), then the old name
// goes; when that fails the new link goes again.
bool renameByLink(const std::string& from, const std::string& to);

}  // namespace qv::detail
