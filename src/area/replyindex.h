// The reply index of an area: pairs of (unique id, checksum of the MSGID)
// with which a reply finds the message it answers while it is stored, and
// the ".SQM" file beside the area that keeps them between runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "msgbase/msgapi.h"
#include "support/bintree.h"
#include "support/idobject.h"

namespace qv {

class ReplyEntry : public IdObject {
 public:
  ReplyEntry(uint32_t uid, uint32_t crc) : iUid(uid), iCrc(crc) {}
  // Ordered by the checksum alone, as an unsigned number.
  bool isEqual(const IdObject& obj) const override { return iCrc == static_cast<const ReplyEntry&>(obj).iCrc; }
  bool isGreater(const IdObject& obj) const override { return iCrc > static_cast<const ReplyEntry&>(obj).iCrc; }

  uint32_t iUid;
  uint32_t iCrc;
};

// Equal checksums may occur; the one inserted last is met first.
class ReplyIndex : public TypedBinTree<ReplyEntry> {
 public:
  void add(uint32_t uid, uint32_t crc) {
    insertDuplicate(std::make_unique<ReplyEntry>(uid, crc));
    iChanged = true;
  }
  // Whether anything was added since the index was loaded.
  bool changed() const { return iChanged; }

 private:
  bool iChanged = false;
};

constexpr size_t kReplyRecordSize = 8;

// The file beside an area: its path with ".SQM" appended.
std::string replyIndexFile(const std::string& areaPath);

// Adds every 8-byte record of the file (unique id, checksum, both
// little-endian; a partial last record is ignored) to index. A missing file
// adds nothing and is no failure; false when the file cannot be read.
bool loadReplyIndex(const std::string& file, ReplyIndex* index);

// Writes the index sorted by checksum into a fresh file beside the old one
// and renames it over it, so a run killed meanwhile leaves the old file
// whole. False when anything failed; the old file then stays.
bool saveReplyIndex(const std::string& file, const ReplyIndex& index);

// One record of the file.
struct ReplyRecord {
  uint32_t iUid = 0;
  uint32_t iCrc = 0;
};
// The same for records in the order given (reply linking writes its own).
// A file that holds exactly these records already is left as it is.
bool saveReplyIndex(const std::string& file, const std::vector<ReplyRecord>& records);

// Tells the message with unique id parentUid of its reply uid: the reply
// takes the parent's first free reply slot (a parent with all nine taken
// keeps them). False when the parent's header could not be written; a
// parent that is gone is no failure.
bool addReplyLink(MsgArea& base, uint32_t parentUid, uint32_t uid);

}  // namespace qv
