// Temporary files in a *.MSG area's directory: every message is written
// whole under a temporary name first and then renamed to its own, so that a
// reader never sees half a message.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/env.h"

namespace qv::msgdir {

// Makes the temporary files of one directory: names that are never message
// names, each made exclusively, so that another writer of the same area
// cannot take it.
class TempFiles {
 public:
  explicit TempFiles(std::string dir);

  // Writes content under a new temporary name, in one call; the file stays
  // open for the caller. Null on failure, with nothing left behind.
  std::unique_ptr<File> write(const std::string& content, std::string* path);
  // The same, closed at once: the path, "" on failure.
  std::string writeClosed(const std::string& content);
  // Removes the temporaries a killed writer left, once they are old enough
  // that no writer can still be busy with them; looks only once.
  void sweepStale();

 private:
  std::unique_ptr<File> create(std::string* path);

  std::string iDir;
  uint64_t iNext;  // the number in the next name tried
  bool iSwept = false;
};

}  // namespace qv::msgdir
