#include "scan/link.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "area/replyindex.h"
#include "config/sysconfig.h"
#include "log/log.h"
#include "msgbase/headerpass.h"
#include "msgbase/msgapi.h"
#include "packet/pktmsg.h"
#include "support/crc32.h"

namespace qv {

namespace {

// What is searched for MSGID and REPLY of a message at most.
constexpr uint32_t kControlMax = 4095;
// Reply-to first, then the nine reply slots.
constexpr int kLinkFields = 1 + kReplySlots;
// A *.MSG header keeps 16-bit file numbers and one reply.
constexpr uint32_t kMsgFileNumberMax = 65535;

// One message as linking sees it: never its text, only where its MSGID and
// REPLY values lie in the area's pool of values, and its links as read and
// as rebuilt.
struct LinkRecord {
  uint32_t iNumber = 0;  // 0: the message did not open
  uint32_t iUid = 0;
  uint32_t iCrc = 0;  // of the MSGID, 0 without one
  uint32_t iMsgIdAt = 0, iMsgIdLength = 0;
  uint32_t iReplyAt = 0, iReplyLength = 0;
  bool iHasMsgId = false;  // whether it has a REPLY is kept beside the records
  uint8_t iCount = 0;                   // reply slots filled so far
  uint32_t iSaved[kLinkFields] = {};    // as read
  uint32_t iLinks[kLinkFields] = {};    // as rebuilt
};

class AreaLinker {
 public:
  AreaLinker(const SystemConfig& cfg, const Area& area, MsgArea& base, LinkTally& tally)
      : iOnTheFly(cfg.iLinkOnTheFly != 0),
        iArea(area),
        iPass(base, area.iPath, area.iBaseType),
        iTally(tally),
        iRecords(base.numMessages()),
        iReplying(iRecords.size(), 0) {}

  void run();

 private:
  void read();
  // Every tenth message read, from the first.
  static void progress(uint32_t i) {
    if (i % 10 == 0) consolePrintf("\rReading Msg %05u", unsigned(i + 1));
  }
  // A record with a MSGID, by the first bytes of its value after what all
  // MSGIDs share.
  struct SortKey {
    uint64_t iKey;
    uint32_t iRecord;
  };
  void sortByMsgId();
  void sortKeys();
  uint64_t keyOf(std::string_view value) const;
  bool before(const SortKey& a, const SortKey& b) const;
  LinkRecord* findMsgId(std::string_view value);
  void link();
  void saveIndex();
  void write();
  // What the base will store of the rebuilt links, to compare with what
  // it holds.
  void keepWhatTheBaseStores(LinkRecord& r) const;

  std::string_view msgId(const LinkRecord& r) const { return {iPool.data() + r.iMsgIdAt, r.iMsgIdLength}; }
  std::string_view reply(const LinkRecord& r) const { return {iPool.data() + r.iReplyAt, r.iReplyLength}; }
  uint32_t poolAdd(const std::string& value) {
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
  size_t iWithout = 0;
  // The records with a MSGID in MSGID order, and how every MSGID begins.
  std::vector<SortKey> iKeys;
  std::string_view iShared;
  // The key of every kFenceEvery-th of iKeys.
  static constexpr size_t kFenceEvery = 32;
  std::vector<uint64_t> iFences;
  // Which records have a REPLY, apart from the records: the linking walk
  // looks at every record in MSGID order.
  std::vector<uint8_t> iReplying;
  // Every MSGID and REPLY value, one after the other.
  std::string iPool;
  std::string iValue;
};

void AreaLinker::run() {
  read();
  sortByMsgId();
  link();
  if (iOnTheFly) saveIndex();
  write();
}

void AreaLinker::read() {
  uint32_t seen = 0;
  const uint32_t n = iPass.readAll(
      kControlMax,
      [&](uint32_t number, uint32_t uid, const MsgHeader& header, std::string_view control) {
        progress(seen++);
        if (number > iRecords.size()) return;
        LinkRecord& r = iRecords[number - 1];
        if (getMsgId(control, &iValue)) {
          r.iHasMsgId = true;
          r.iMsgIdLength = uint32_t(iValue.size());
          r.iMsgIdAt = poolAdd(iValue);
          if (iOnTheFly) r.iCrc = crc32Text(iValue);
        }
        if (getReplyId(control, &iValue)) {
          iReplying[number - 1] = 1;
          r.iReplyLength = uint32_t(iValue.size());
          r.iReplyAt = poolAdd(iValue);
        }
        r.iNumber = number;
        r.iUid = uid;
        r.iSaved[0] = header.iReplyTo;
        std::copy(std::begin(header.iReplies), std::end(header.iReplies), r.iSaved + 1);
      },
      [&](uint32_t number, const Status& why) {
        progress(seen++);
        // It takes no part: no MSGID, no REPLY, nothing written to it.
        logMessage(0, "Unable to read message %u of area %s, not linked: %s", unsigned(number),
                   iArea.iTag.c_str(), why.message().c_str());
      });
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
  iWithout = iOrder.size();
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
    const size_t n = std::min(iShared.size(), v.size());
    size_t same = 0;
    while (same < n && iShared[same] == v[same]) ++same;
    iShared = iShared.substr(0, same);
  }
  iKeys.clear();
  iKeys.reserve(iRecords.size() - iWithout);
  for (uint32_t i = 0; i < iRecords.size(); ++i)
    if (iRecords[i].iHasMsgId) iKeys.push_back({keyOf(msgId(iRecords[i])), i});
  sortKeys();
  for (const SortKey& k : iKeys) iOrder.push_back(k.iRecord);
  iFences.clear();
  for (size_t i = 0; i < iKeys.size(); i += kFenceEvery) iFences.push_back(iKeys[i].iKey);
}

// By key a byte at a time from the lowest, each pass keeping the order of
// the one before; then the values of equal keys.
void AreaLinker::sortKeys() {
  std::vector<SortKey> moved(iKeys.size());
  for (int shift = 0; shift < 64; shift += 8) {
    size_t at[257] = {};
    for (const SortKey& k : iKeys) ++at[((k.iKey >> shift) & 0xFF) + 1];
    // A byte that all keys share moves nothing.
    if (std::find(std::begin(at), std::end(at), iKeys.size()) != std::end(at)) continue;
    for (int b = 0; b < 256; ++b) at[b + 1] += at[b];
    for (const SortKey& k : iKeys) moved[at[(k.iKey >> shift) & 0xFF]++] = k;
    iKeys.swap(moved);
  }
  for (auto run = iKeys.begin(); run != iKeys.end();) {
    auto end = run + 1;
    while (end != iKeys.end() && end->iKey == run->iKey) ++end;
    if (end - run > 1) std::sort(run, end, [this](const SortKey& a, const SortKey& b) { return before(a, b); });
    run = end;
  }
}

uint64_t AreaLinker::keyOf(std::string_view value) const {
  // Zeros after a short value keep the order: no value holds a NUL.
  uint64_t key = 0;
  for (size_t i = 0; i < 8; ++i) {
    const size_t at = iShared.size() + i;
    key = key << 8 | (at < value.size() ? uint8_t(value[at]) : 0u);
  }
  return key;
}

// Of two records whose keys are equal.
bool AreaLinker::before(const SortKey& a, const SortKey& b) const {
  const size_t skip = iShared.size() + 8;
  const std::string_view x = msgId(iRecords[a.iRecord]), y = msgId(iRecords[b.iRecord]);
  return x.substr(std::min(skip, x.size())) < y.substr(std::min(skip, y.size()));
}

// The record whose MSGID is value, or null.
LinkRecord* AreaLinker::findMsgId(std::string_view value) {
  // Every MSGID begins with what they share.
  if (value.substr(0, iShared.size()) != iShared) return nullptr;
  const SortKey wanted{keyOf(value), 0};
  const size_t skip = iShared.size() + 8;
  const std::string_view tail = value.substr(std::min(skip, value.size()));
  // The fences, small enough to stay in the cache, narrow the search to
  // one stretch of keys; keys equal to the fence's may run on past it.
  const size_t f = size_t(std::lower_bound(iFences.begin(), iFences.end(), wanted.iKey) - iFences.begin());
  auto lo = iKeys.begin() + long(f == 0 ? 0 : (f - 1) * kFenceEvery);
  auto hi = f < iFences.size() && iFences[f] > wanted.iKey ? iKeys.begin() + long(f * kFenceEvery) : iKeys.end();
  auto at = std::lower_bound(lo, hi, wanted, [&](const SortKey& k, const SortKey& w) {
    if (k.iKey != w.iKey) return k.iKey < w.iKey;
    const std::string_view x = msgId(iRecords[k.iRecord]);
    return x.substr(std::min(skip, x.size())) < tail;
  });
  if (at == iKeys.end() || at->iKey != wanted.iKey) return nullptr;
  // Equal keys of values no longer than what they cover are equal values.
  const LinkRecord& found = iRecords[at->iRecord];
  if (value.size() > skip || found.iMsgIdLength != value.size()) {
    if (msgId(found) != value) return nullptr;
  }
  return &iRecords[at->iRecord];
}

// In MSGID order, a parent records its first nine replies. The replies
// are taken in the order they lie, which keeps the walk through the
// records short; a parent keeps those nine first by MSGID all the same,
// held by record until they are written.
void AreaLinker::link() {
  for (size_t i = 0; i < iOrder.size(); i += 10) consolePrintf("\rLinking Msg %05u", unsigned(i + 1));
  std::vector<uint32_t> rank(iRecords.size());
  for (uint32_t i = 0; i < iOrder.size(); ++i) rank[iOrder[i]] = i;
  for (uint32_t i = 0; i < iRecords.size(); ++i) {
    if (!iReplying[i]) continue;
    LinkRecord& r = iRecords[i];
    LinkRecord* parent = findMsgId(reply(r));
    if (!parent) continue;
    r.iLinks[0] = parent->iUid;
    uint32_t* slots = parent->iLinks + 1;
    if (parent->iCount < kReplySlots) {
      slots[parent->iCount++] = i;
      continue;
    }
    // A tenth reply: of the ten, the last by MSGID is not recorded.
    uint32_t* last =
        std::max_element(slots, slots + kReplySlots, [&](uint32_t a, uint32_t b) { return rank[a] < rank[b]; });
    if (rank[i] < rank[*last]) *last = i;
  }
  for (LinkRecord& r : iRecords)
    for (int k = 0; k < r.iCount; ++k) r.iLinks[1 + k] = iRecords[r.iLinks[1 + k]].iUid;
}

// Every message that was read, in MSGID order; one without MSGID has
// checksum 0.
void AreaLinker::saveIndex() {
  std::vector<ReplyRecord> records;
  records.reserve(iOrder.size());
  for (uint32_t i : iOrder) {
    const LinkRecord& r = iRecords[i];
    if (r.iNumber != 0) records.push_back({r.iUid, r.iCrc});
  }
  const std::string file = replyIndexFile(iArea.iPath);
  if (!saveReplyIndex(file, records)) logMessage(0, "Unable to write '%s'.", file.c_str());
}

void AreaLinker::keepWhatTheBaseStores(LinkRecord& r) const {
  if (iArea.iBaseType != BaseType::kMsg) return;
  for (int f = 2; f < kLinkFields; ++f) r.iLinks[f] = 0;
  for (int f = 0; f < 2; ++f)
    if (r.iLinks[f] > kMsgFileNumberMax) r.iLinks[f] = 0;
}

void AreaLinker::write() {
  consolePrintf("\n");
  for (LinkRecord& r : iRecords) {
    if (r.iNumber == 0) continue;
    if (r.iCount > 1) std::sort(r.iLinks + 1, r.iLinks + 1 + r.iCount);
    keepWhatTheBaseStores(r);
    if (std::equal(std::begin(r.iLinks), std::end(r.iLinks), std::begin(r.iSaved))) continue;
    consolePrintf("\rWriting Msg %05u", unsigned(r.iNumber));
    uint32_t replies[kReplySlots];
    std::copy(r.iLinks + 1, r.iLinks + kLinkFields, replies);
    const bool ok = iPass.writeLinks(r.iNumber, r.iLinks[0], replies);
    if (ok) {
      ++iTally.iWritten;
    } else {
      ++iTally.iFailed;
      logMessage(0, "Unable to write the reply links of message %u of area %s", unsigned(r.iNumber),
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
  Status st = session.openAndLock(area);
  if (!st) {
    // Links written without the lock could cross an editor's writing.
    if (st.code() == Status::Code::kBusy) {
      logMessage(1, "Unable to lock %s", area.iTag.c_str());
      tally.iSkippedLocked = true;
    } else {
      logMessage(0, "Unable to open area %s: %s", area.iTag.c_str(), st.message().c_str());
    }
    return tally;
  }
  AreaLinker linker(cfg, area, *session.base(area), tally);
  linker.run();
  return tally;
}

}  // namespace qv
