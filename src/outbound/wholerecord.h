// The record of whole work packets: a state file naming each packet of the
// work directory that this program closed (or found) whole, with the size, change
// time and file id it had then. A new run takes a packet the record names
// as it stands when all three still match, and reads only its header;
// every other packet is read whole and cut back to its last whole message,
// as a packet a killed run left open must be.
//
// What the record names is whole for as long as its stamp matches: a
// packet leaves the record before it is opened for writing, and the record
// is only ever replaced whole (written under a hidden name, then renamed).
// A kill leaves the old record or the new one, and either names only
// packets that are whole as named. A record that cannot be read names
// nothing, and so does one made for another work directory.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>

#include "platform/env.h"
#include "platform/status.h"

namespace qv {

// The record's name in the system's state directory.
constexpr const char* kWholeRecordFile = "quorvel.whole";

// What tells a file changed: a write changes its size or time, a new file
// under the name has another id.
struct PacketStamp {
  int64_t iSize = 0;
  std::time_t iModified = 0;
  FileId iId;
  bool operator==(const PacketStamp&) const = default;
};

// Bare names in the work directory, with their stamps.
using WholePackets = std::map<std::string, PacketStamp>;

// The stamp of the regular file path; false when it has none.
bool stampOf(const std::string& path, PacketStamp* stamp);

// Reads the record at path, of the packets of workDir, into *packets
// (emptied first). Not found when there is none; Invalid when something
// else is in its place (it names nothing); Corrupt, naming the file, when
// it cannot be read whole, in which case *packets stays empty. A record of
// another directory is read as naming nothing.
Status readWholeRecord(const std::string& path, const std::string& workDir, WholePackets* packets);

// Replaces the record at path by one naming packets of workDir; an empty
// set removes it. False when the record could not be replaced: the old one
// (or none) stays, and nothing else is left behind.
bool storeWholeRecord(const std::string& path, const std::string& workDir, const WholePackets& packets);

// Removes the record; false when it is still there.
bool removeWholeRecord(const std::string& path);

}  // namespace qv
