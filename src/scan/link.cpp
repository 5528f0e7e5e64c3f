#include "scan/link.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "area/replyindex.h"
#include "config/sysconfig.h"
#include "log/log.h"
#include "msgbase/headerpass.h"
#include "msgbase/msgapi.h"
#include "packet/pktmsg.h"
#include "scan/walkopen.h"
#include "support/crc32.h"

namespace qv {

namespace {

// What is searched for MSGID and REPLY of a message at most.
constexpr uint32_t kControlMax = 4095;
// Reply-to first, then the nine reply slots.
constexpr int kLinkFields = 1 + kReplySlots;
// A *.MSG header keeps 16-bit file numbers and one reply.
constexpr uint32_t kMsgFileNumberMax = 65535;

// Progress lines, each "\r<what> %05u", put together and handed to the
// console in pieces: one every tenth message would be thousands of calls
// into stdio for the same bytes.
class Progress {
 public:
  ~Progress() { flush(); }
  void add(const char* what, uint32_t n) {
    char digits[10];
    int count = 0;
    do {
      digits[count++] = char('0' + n % 10);
      n /= 10;
    } while (n != 0);
    iText += '\r';
    iText += what;
    iText += ' ';
    iText.append(size_t(std::max(0, 5 - count)), '0');
    while (count > 0) iText += digits[--count];
    if (iText.size() >= kPiece) flush();
  }
  void flush() {
    if (!iText.empty()) consolePrintf("%s", iText.c_str());
    iText.clear();
  }

 private:
  static constexpr size_t kPiece = 4096;
  std::string iText;
};

// One message as linking sees it: never its text, only where its MSGID
// lies in the area's pool of values and its links as rebuilt. Its REPLY
// and its links as read are kept apart: most messages have none.
struct LinkRecord {
  uint32_t iUid = 0;
  uint32_t iCrc = 0;  // of the MSGID, 0 without one
  uint32_t iMsgIdAt = 0, iMsgIdLength = 0;
  uint32_t iSavedAt = 0;  // into the links as read
  uint32_t iReplyTo = 0;
  uint32_t iSlotsAt = 0;  // into the reply slots, 0: no reply yet
  uint8_t iCount = 0;     // reply slots filled so far
  bool iRead = false;     // false: the message did not open
  bool iHasMsgId = false;
  // The links as read up to the last that is not 0; after them all are.
  uint8_t iSavedCount = 0;
};

// A record's REPLY value in the pool.
struct ReplyRef {
  uint32_t iRecord;
  uint32_t iAt, iLength;
};

// A MSGID or REPLY value by the first bytes of it after what all MSGIDs
// share, and what it belongs to.
struct SortKey {
  uint64_t iKey;
  uint32_t iItem;
};

class AreaLinker {
 public:
  AreaLinker(const SystemConfig& cfg, const Area& area, MsgArea& base, LinkTally& tally)
      : iOnTheFly(cfg.iLinkOnTheFly != 0),
        iArea(area),
        iPass(base, area.iPath, area.iBaseType),
        iTally(tally),
        iRecords(base.numMessages()) {
    // Offset 0 of the reply slots means none.
    iSlots.resize(kReplySlots);
  }

  void run();

 private:
  void read();
  // Every tenth message read, from the first.
  void progress(uint32_t i) {
    if (i % 10 == 0) iProgress.add("Reading Msg", i + 1);
  }
  void sortByMsgId();
  // Sorts keys by key, then by what follows the key of the value of each.
  template <class ValueOf>
  void sortKeys(std::vector<SortKey>& keys, const ValueOf& valueOf);
  uint64_t keyOf(std::string_view value) const;
  std::string_view tailOf(std::string_view value) const {
    return value.substr(std::min(iShared.size() + 8, value.size()));
  }
  void link();
  void addReply(LinkRecord& parent, uint32_t reply);
  // Whether record a comes before record b in MSGID order: those without
  // one first, equal ones in message order, as the sort leaves them.
  bool before(uint32_t a, uint32_t b) const {
    const LinkRecord &ra = iRecords[a], &rb = iRecords[b];
    if (ra.iHasMsgId != rb.iHasMsgId) return rb.iHasMsgId;
    if (ra.iHasMsgId)
      if (const int c = msgId(ra).compare(msgId(rb)); c != 0) return c < 0;
    return a < b;
  }
  void saveIndex();
  void write();
  // What the base will store of the rebuilt links, to compare with what
  // it holds.
  void keepWhatTheBaseStores(uint32_t (&links)[kLinkFields]) const;

  std::string_view msgId(const LinkRecord& r) const { return {iPool.data() + r.iMsgIdAt, r.iMsgIdLength}; }
  std::string_view reply(const ReplyRef& r) const { return {iPool.data() + r.iAt, r.iLength}; }
  uint32_t poolAdd(std::string_view value) {
    const uint32_t at = uint32_t(iPool.size());
    iPool += value;
    return at;
  }

  const bool iOnTheFly;
  const Area& iArea;
  HeaderPass iPass;
  LinkTally& iTally;
  std::vector<LinkRecord> iRecords;  // in message-number order
  // Indices into iRecords in MSGID order: those without one first.
  std::vector<uint32_t> iOrder;
  // The records with a MSGID in MSGID order, and how every MSGID begins.
  std::vector<SortKey> iKeys;
  std::vector<SortKey> iMoved;
  std::string_view iShared;
  // The records with a REPLY, in message-number order.
  std::vector<ReplyRef> iReplies;
  // The links as read of the records that have any, without the zeros
  // that end them (most have a reply-to or a reply or two).
  std::vector<uint32_t> iSaved;
  // The reply slots of the records that have replies, kReplySlots each.
  std::vector<uint32_t> iSlots;
  // Every MSGID and REPLY value, one after the other.
  std::string iPool;
  Progress iProgress;
};

void AreaLinker::run() {
  read();
  sortByMsgId();
  link();
  // The keys and values are done with: what follows holds less.
  std::vector<SortKey>().swap(iKeys);
  std::vector<SortKey>().swap(iMoved);
  std::vector<ReplyRef>().swap(iReplies);
  iShared = std::string_view();
  std::string().swap(iPool);
  if (iOnTheFly) saveIndex();
  write();
}

void AreaLinker::read() {
  // Room for what a message commonly holds, asked for once: growing the
  // pools as they fill would copy them again and again. What is not
  // filled is never touched.
  iPool.reserve(iRecords.size() * 48);
  iReplies.reserve(iRecords.size());
  iSaved.reserve(iRecords.size() * kLinkFields);
  uint32_t seen = 0;
  const uint32_t n = iPass.readAll(
      kControlMax,
      [&](uint32_t number, uint32_t uid, const MsgHeader& header, std::string_view control) {
        progress(seen++);
        if (number > iRecords.size()) return;
        LinkRecord& r = iRecords[number - 1];
        const ReplyIds ids = getReplyIds(control);
        if (ids.iHasMsgId) {
          r.iHasMsgId = true;
          r.iMsgIdLength = uint32_t(ids.iMsgId.size());
          r.iMsgIdAt = poolAdd(ids.iMsgId);
          if (iOnTheFly) r.iCrc = crc32Text(ids.iMsgId);
        }
        if (ids.iHasReply) iReplies.push_back({number - 1, poolAdd(ids.iReply), uint32_t(ids.iReply.size())});
        r.iRead = true;
        r.iUid = uid;
        uint32_t saved[kLinkFields];
        saved[0] = header.iReplyTo;
        std::copy(std::begin(header.iReplies), std::end(header.iReplies), saved + 1);
        int count = kLinkFields;
        while (count > 0 && saved[count - 1] == 0) --count;
        if (count > 0) {
          r.iSavedAt = uint32_t(iSaved.size());
          r.iSavedCount = uint8_t(count);
          iSaved.insert(iSaved.end(), saved, saved + count);
        }
      },
      [&](uint32_t number, const Status& why) {
        progress(seen++);
        // It takes no part: no MSGID, no REPLY, nothing written to it.
        logMessage(0, "Unable to read message %u of area %s, not linked: %s", unsigned(number),
                   iArea.iTag.c_str(), why.message().c_str());
      });
  iProgress.flush();
  consolePrintf("\n");
  iTally.iMessages = n;
}

// Bytes compared as unsigned, case kept; records without a MSGID come
// first and equal among themselves. Of equal MSGIDs any may be met.
void AreaLinker::sortByMsgId() {
  iOrder.clear();
  iOrder.reserve(iRecords.size());
  for (uint32_t i = 0; i < iRecords.size(); ++i)
    if (!iRecords[i].iHasMsgId) iOrder.push_back(i);
  const size_t without = iOrder.size();
  // MSGIDs of one area often begin alike (the same network, the same
  // address): the eight bytes after what all share decide most
  // comparisons without a look at the values themselves.
  iShared = std::string_view();
  bool first = true;
  for (const LinkRecord& r : iRecords) {
    if (!r.iHasMsgId) continue;
    const std::string_view v = msgId(r);
    if (first) iShared = v;
    first = false;
    if (v.starts_with(iShared)) continue;
    const size_t n = std::min(iShared.size(), v.size());
    size_t same = 0;
    while (same < n && iShared[same] == v[same]) ++same;
    iShared = iShared.substr(0, same);
  }
  iKeys.clear();
  iKeys.reserve(iRecords.size() - without);
  for (uint32_t i = 0; i < iRecords.size(); ++i)
    if (iRecords[i].iHasMsgId) iKeys.push_back({keyOf(msgId(iRecords[i])), i});
  sortKeys(iKeys, [this](uint32_t record) { return msgId(iRecords[record]); });
  for (const SortKey& k : iKeys) iOrder.push_back(k.iItem);
}

// By key eleven bits at a time from the lowest, each pass keeping the
// order of the one before (six passes where bytes took eight: each is a
// walk over every key); then the values of equal keys.
template <class ValueOf>
void AreaLinker::sortKeys(std::vector<SortKey>& keys, const ValueOf& valueOf) {
  constexpr int kBits = 11, kDigits = (64 + kBits - 1) / kBits;
  constexpr uint32_t kBuckets = 1u << kBits;
  // How many keys have each value of each digit, all in one walk.
  std::vector<uint32_t> counts(size_t(kDigits) * kBuckets, 0);
  for (const SortKey& k : keys)
    for (int d = 0; d < kDigits; ++d) ++counts[d * kBuckets + ((k.iKey >> (d * kBits)) & (kBuckets - 1))];
  // Room kept from one sort to the next: the REPLY values' sort after the
  // MSGIDs' touches no new memory.
  std::vector<SortKey>& moved = iMoved;
  moved.resize(keys.size());
  for (int d = 0; d < kDigits; ++d) {
    uint32_t* at = counts.data() + d * kBuckets;
    // A digit that all keys share moves nothing.
    if (std::find(at, at + kBuckets, uint32_t(keys.size())) != at + kBuckets) continue;
    uint32_t sum = 0;
    for (uint32_t b = 0; b < kBuckets; ++b) sum += std::exchange(at[b], sum);
    for (const SortKey& k : keys) moved[at[(k.iKey >> (d * kBits)) & (kBuckets - 1)]++] = k;
    keys.swap(moved);
  }
  for (auto run = keys.begin(); run != keys.end();) {
    auto end = run + 1;
    while (end != keys.end() && end->iKey == run->iKey) ++end;
    if (end - run > 1)
      std::stable_sort(run, end, [&](const SortKey& a, const SortKey& b) {
        return tailOf(valueOf(a.iItem)) < tailOf(valueOf(b.iItem));
      });
    run = end;
  }
}

uint64_t AreaLinker::keyOf(std::string_view value) const {
  // Zeros after a short value keep the order: no value holds a NUL.
  uint64_t key = 0;
  if (value.size() >= iShared.size() + 8) {
    const auto* p = reinterpret_cast<const uint8_t*>(value.data() + iShared.size());
    for (size_t i = 0; i < 8; ++i) key = key << 8 | p[i];
    return key;
  }
  for (size_t i = 0; i < 8; ++i) {
    const size_t at = iShared.size() + i;
    key = key << 8 | (at < value.size() ? uint8_t(value[at]) : 0u);
  }
  return key;
}

// In MSGID order, a parent records its first nine replies. The REPLY
// values are sorted as the MSGIDs are and the two met in one walk, rather
// than each looked for in the records; a parent keeps those nine first by
// MSGID whatever order its replies come in, held by record until they are
// written.
void AreaLinker::link() {
  for (size_t i = 0; i < iOrder.size(); i += 10) iProgress.add("Linking Msg", uint32_t(i + 1));
  iProgress.flush();
  std::vector<SortKey> wanted;
  wanted.reserve(iReplies.size());
  // Every MSGID begins with what they share.
  for (uint32_t i = 0; i < iReplies.size(); ++i) {
    const std::string_view v = reply(iReplies[i]);
    if (v.substr(0, iShared.size()) == iShared) wanted.push_back({keyOf(v), i});
  }
  sortKeys(wanted, [this](uint32_t i) { return reply(iReplies[i]); });
  // Room for a parent per reply at most, asked for once.
  iSlots.reserve(iSlots.size() + iReplies.size() * kReplySlots);
  const size_t skip = iShared.size() + 8;
  auto k = iKeys.begin();
  for (const SortKey& w : wanted) {
    const ReplyRef& ref = iReplies[w.iItem];
    const std::string_view value = reply(ref);
    const std::string_view tail = tailOf(value);
    // The first MSGID not below the value, as a search would find it.
    while (k != iKeys.end() &&
           (k->iKey < w.iKey || (k->iKey == w.iKey && tailOf(msgId(iRecords[k->iItem])) < tail)))
      ++k;
    if (k == iKeys.end()) break;
    if (k->iKey != w.iKey) continue;
    // Equal keys of values no longer than what they cover are equal values.
    LinkRecord& parent = iRecords[k->iItem];
    if ((value.size() > skip || parent.iMsgIdLength != value.size()) && msgId(parent) != value) continue;
    iRecords[ref.iRecord].iReplyTo = parent.iUid;
    addReply(parent, ref.iRecord);
  }
  for (LinkRecord& r : iRecords)
    for (int s = 0; s < r.iCount; ++s) iSlots[r.iSlotsAt + s] = iRecords[iSlots[r.iSlotsAt + s]].iUid;
}

void AreaLinker::addReply(LinkRecord& parent, uint32_t reply) {
  if (parent.iSlotsAt == 0) {
    parent.iSlotsAt = uint32_t(iSlots.size());
    iSlots.resize(iSlots.size() + kReplySlots, 0);
  }
  uint32_t* slots = iSlots.data() + parent.iSlotsAt;
  if (parent.iCount < kReplySlots) {
    slots[parent.iCount++] = reply;
    return;
  }
  // A tenth reply: of the ten, the last by MSGID is not recorded.
  uint32_t* last = std::max_element(slots, slots + kReplySlots, [&](uint32_t a, uint32_t b) { return before(a, b); });
  if (before(reply, *last)) *last = reply;
}

// Every message that was read, in MSGID order; one without MSGID has
// checksum 0.
void AreaLinker::saveIndex() {
  std::vector<ReplyRecord> records;
  records.reserve(iOrder.size());
  for (uint32_t i : iOrder) {
    const LinkRecord& r = iRecords[i];
    if (r.iRead) records.push_back({r.iUid, r.iCrc});
  }
  const std::string file = replyIndexFile(iArea.iPath);
  if (!saveReplyIndex(file, records)) logMessage(0, "Unable to write '%s'.", file.c_str());
}

void AreaLinker::keepWhatTheBaseStores(uint32_t (&links)[kLinkFields]) const {
  if (iArea.iBaseType != BaseType::kMsg) return;
  for (int f = 2; f < kLinkFields; ++f) links[f] = 0;
  for (int f = 0; f < 2; ++f)
    if (links[f] > kMsgFileNumberMax) links[f] = 0;
}

void AreaLinker::write() {
  consolePrintf("\n");
  for (uint32_t i = 0; i < iRecords.size(); ++i) {
    const LinkRecord& r = iRecords[i];
    if (!r.iRead) continue;
    uint32_t links[kLinkFields] = {};
    links[0] = r.iReplyTo;
    const int count = std::min<int>(r.iCount, kReplySlots);
    std::copy(iSlots.begin() + r.iSlotsAt, iSlots.begin() + r.iSlotsAt + count, links + 1);
    // Unique ids in rising order, the empty slots (0) after them: one or
    // none is in order already, and most messages have no more.
    if (count > 1)
      std::sort(links + 1, links + kLinkFields, [](uint32_t a, uint32_t b) { return a != 0 && (b == 0 || a < b); });
    keepWhatTheBaseStores(links);
    const uint32_t* saved = iSaved.data() + r.iSavedAt;
    if (std::equal(links, links + r.iSavedCount, saved) &&
        std::all_of(links + r.iSavedCount, std::end(links), [](uint32_t v) { return v == 0; }))
      continue;
    const uint32_t number = i + 1;
    consolePrintf("\rWriting Msg %05u", unsigned(number));
    uint32_t replies[kReplySlots];
    std::copy(links + 1, links + kLinkFields, replies);
    const bool ok = iPass.writeLinks(number, links[0], replies);
    if (ok) {
      ++iTally.iWritten;
    } else {
      ++iTally.iFailed;
      logMessage(0, "Unable to write the reply links of message %u of area %s", unsigned(number),
                 iArea.iTag.c_str());
    }
  }
  consolePrintf("\n");
}

}  // namespace

LinkTally linkArea(const SystemConfig& cfg, WriteSession& session, const Area& area, bool linkAll) {
  LinkTally tally;
  if (area.iKind != AreaKind::ECHO) return tally;
  if (!linkAll && !session.receivedMail(area)) return tally;
  if (WalkOpen opened = openForWalk(session, area); opened != WalkOpen::kOpen) {
    tally.iSkippedLocked = opened == WalkOpen::kLocked;
    return tally;
  }
  AreaLinker linker(cfg, area, *session.base(area), tally);
  linker.run();
  return tally;
}

}  // namespace qv
