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
  uint32_t iMsgIdAt = 0, iMsgIdLength = 0;
  uint32_t iReplyAt = 0, iReplyLength = 0;
  bool iHasMsgId = false, iHasReply = false;
  uint8_t iCount = 0;                   // reply slots filled so far
  uint32_t iSaved[kLinkFields] = {};    // as read
  uint32_t iLinks[kLinkFields] = {};    // as rebuilt
};

class AreaLinker {
 public:
  AreaLinker(const SystemConfig& cfg, const Area& area, MsgArea& base, LinkTally& tally)
      : iOnTheFly(cfg.iLinkOnTheFly != 0), iArea(area), iBase(base), iTally(tally) {}

  void run();

 private:
  void read();
  void readOne(uint32_t number, LinkRecord& r);
  void sortByMsgId();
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
  MsgArea& iBase;
  LinkTally& iTally;
  std::vector<LinkRecord> iRecords;  // in message-number order
  // Indices into iRecords in MSGID order: those without one first.
  std::vector<uint32_t> iOrder;
  size_t iWithout = 0;
  // Every MSGID and REPLY value, one after the other.
  std::string iPool;
  std::string iControl, iValue;
};

void AreaLinker::run() {
  read();
  sortByMsgId();
  link();
  if (iOnTheFly) saveIndex();
  write();
}

void AreaLinker::read() {
  const uint32_t n = iBase.numMessages();
  iRecords.assign(n, LinkRecord());
  iControl.resize(kControlMax + 1);
  for (uint32_t i = 0; i < n; ++i) {
    if (i % 10 == 0) consolePrintf("\rReading Msg %05u", unsigned(i + 1));
    readOne(i + 1, iRecords[i]);
  }
  consolePrintf("\n");
  iTally.iMessages = n;
}

void AreaLinker::readOne(uint32_t number, LinkRecord& r) {
  std::unique_ptr<MsgHandle> h;
  MsgHeader header;
  Status st = iBase.openMessage(MsgOpenMode::kRead, long(number), &h);
  if (st) st = h->read(&header, 0, 0, nullptr, kControlMax + 1, iControl.data(), nullptr);
  if (!st) {
    // It takes no part: no MSGID, no REPLY, nothing written to it.
    logMessage(0, "Unable to read message %u of area %s, not linked: %s", unsigned(number), iArea.iTag.c_str(),
               st.message().c_str());
    return;
  }
  iControl[kControlMax] = '\0';
  const std::string_view control(iControl.data(), strnlen(iControl.data(), kControlMax));
  if (getMsgId(control, &iValue)) {
    r.iHasMsgId = true;
    r.iMsgIdLength = uint32_t(iValue.size());
    r.iMsgIdAt = poolAdd(iValue);
  }
  if (getReplyId(control, &iValue)) {
    r.iHasReply = true;
    r.iReplyLength = uint32_t(iValue.size());
    r.iReplyAt = poolAdd(iValue);
  }
  r.iNumber = number;
  // A base whose header lacks the id (*.MSG, another program's writing)
  // knows it all the same.
  r.iUid = (header.iAttr & kAttrUidValid) ? header.iUmsgId : iBase.msgnToUid(number);
  r.iSaved[0] = header.iReplyTo;
  std::copy(std::begin(header.iReplies), std::end(header.iReplies), r.iSaved + 1);
  h->close();
}

// Bytes compared as unsigned, case kept; records without a MSGID come
// first and equal among themselves. Of equal MSGIDs any may be met.
void AreaLinker::sortByMsgId() {
  iOrder.clear();
  iOrder.reserve(iRecords.size());
  for (uint32_t i = 0; i < iRecords.size(); ++i)
    if (!iRecords[i].iHasMsgId) iOrder.push_back(i);
  iWithout = iOrder.size();
  for (uint32_t i = 0; i < iRecords.size(); ++i)
    if (iRecords[i].iHasMsgId) iOrder.push_back(i);
  std::sort(iOrder.begin() + long(iWithout), iOrder.end(),
            [this](uint32_t a, uint32_t b) { return msgId(iRecords[a]) < msgId(iRecords[b]); });
}

void AreaLinker::link() {
  const auto withMsgId = iOrder.begin() + long(iWithout);
  for (size_t i = 0; i < iOrder.size(); ++i) {
    if (i % 10 == 0) consolePrintf("\rLinking Msg %05u", unsigned(i + 1));
    LinkRecord& r = iRecords[iOrder[i]];
    if (!r.iHasReply) continue;
    const std::string_view wanted = reply(r);
    auto at = std::lower_bound(withMsgId, iOrder.end(), wanted,
                               [this](uint32_t p, std::string_view v) { return msgId(iRecords[p]) < v; });
    if (at == iOrder.end() || msgId(iRecords[*at]) != wanted) continue;
    LinkRecord& parent = iRecords[*at];
    r.iLinks[0] = parent.iUid;
    // A tenth reply and those after it are not recorded in the parent.
    if (parent.iCount < kReplySlots) parent.iLinks[1 + parent.iCount++] = r.iUid;
  }
}

void AreaLinker::saveIndex() {
  // Every message that opened, one without MSGID with checksum 0.
  ReplyIndex index;
  for (uint32_t i = 0; i < iRecords.size(); ++i) {
    const LinkRecord& r = iRecords[i];
    if (r.iNumber == 0) continue;
    index.add(r.iUid, r.iHasMsgId ? crc32Text(msgId(r)) : 0);
  }
  const std::string file = replyIndexFile(iArea.iPath);
  if (!saveReplyIndex(file, index)) logMessage(0, "Unable to write '%s'.", file.c_str());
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
    std::unique_ptr<MsgHandle> h;
    MsgHeader header;
    bool ok = iBase.openMessage(MsgOpenMode::kRead, long(r.iNumber), &h) &&
              h->read(&header, 0, 0, nullptr, 0, nullptr, nullptr);
    if (ok) {
      header.iReplyTo = r.iLinks[0];
      std::copy(r.iLinks + 1, r.iLinks + kLinkFields, header.iReplies);
      ok = h->write(false, &header, nullptr, 0, 0, 0, nullptr);
      ok = h->close() && ok;
    }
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
