#include "packet/pktmsg.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "log/log.h"
#include "msgbase/ctrlinfo.h"
#include "msgbase/msgdate.h"
#include "packet/addrpool.h"
#include "support/byteorder.h"
#include "support/qvassert.h"

namespace qv {
namespace {

constexpr size_t kSeenByItemLimit = 55;

constexpr std::string_view kOrigin = "\r * Origin:";

// The last "\r * Origin:" of a text, or npos. It is near the end, so the
// search runs backwards from line end to line end.
size_t findLastOrigin(const std::string& b) {
  const char* d = b.data();
  size_t limit = b.size();
  while (limit > 0) {
    const void* cr = memrchr(d, '\r', limit);
    if (cr == nullptr) break;
    size_t p = static_cast<size_t>(static_cast<const char*>(cr) - d);
    if (b.size() - p >= kOrigin.size() && std::memcmp(d + p, kOrigin.data(), kOrigin.size()) == 0) return p;
    limit = p;
  }
  return std::string::npos;
}


bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

enum class LineKind { kOther, kSeenBy, kPath };

// The kind of one line after the Origin line; *words gets the text after
// the name.
LineKind lineKind(std::string_view line, std::string_view* words) {
  if (!line.empty() && line[0] == '\x01') line.remove_prefix(1);
  if (startsWith(line, "SEEN-BY:")) {
    *words = line.substr(8);
    return LineKind::kSeenBy;
  }
  if (startsWith(line, "PATH:")) {
    *words = line.substr(5);
    return LineKind::kPath;
  }
  return LineKind::kOther;
}

// Reads a name or the subject into a field of size bytes; false when the
// file ended inside it.
bool readField(PacketFile& pkt, char* field, size_t size, const char* overLongLine) {
  char buf[128];
  size_t len = 0;
  PacketFile::StringEnd e = pkt.readString(buf, size - 1, &len);
  if (e == PacketFile::StringEnd::kEndOfFile) return false;
  if (e == PacketFile::StringEnd::kOverLength) consolePrintf("%s", overLongLine);
  copyField(field, size, buf);
  return true;
}

// One SEEN-BY or PATH item: " net/node" or " node" for SEEN-BY, "net/node "
// or "node " for PATH; the net only when it changes.
size_t putItem(char* p, const NetAddr& a, uint16_t* lastNet, bool seenBy) {
  size_t n = 0;
  if (seenBy) p[n++] = ' ';
  n += a.putTwoPart(p + n, *lastNet);
  *lastNet = a.iNet;
  if (!seenBy) p[n++] = ' ';
  return n;
}

// The longest item (" 65535/65535") with a line's name in front and its CR.
constexpr size_t kItemRoom = 32;

// The items of one kind of line, from the cursor on, written at p; where
// the text ends.
template <class Cursor>
char* putLines(char* p, Cursor& c, std::string_view name, bool seenBy) {
  bool lineStart = true;
  uint16_t lastNet = NetAddr::kWildcard;
  size_t count = 0;
  for (bool on = c.first(); on; on = c.next()) {
    if (lineStart) {
      std::memcpy(p, name.data(), name.size());
      p += name.size();
      lastNet = NetAddr::kWildcard;
      count = 0;
      lineStart = false;
    }
    size_t n = putItem(p, *c.current(), &lastNet, seenBy);
    p += n;
    count += n;
    if (count > kSeenByItemLimit) {
      *p++ = '\r';
      lineStart = true;
    }
  }
  if (!lineStart) *p++ = '\r';
  return p;
}

// The line is found into value itself, which keeps its room from message
// to message, and then cut to what follows the name.
bool controlValue(std::string_view controlInfo, std::string_view name, size_t skip, size_t max,
                  std::string* value) {
  bool found = findControlLine(controlInfo, name, value);
  if (value->size() > skip) {
    value->erase(0, skip);
    if (value->size() > max) value->resize(max);
  } else {
    value->clear();
  }
  return found;
}

}  // namespace

// The order of the set: zone, net, node, point.
uint64_t SeenBySet::key(const NetAddr& a) {
  return (static_cast<uint64_t>(a.iZone) << 48) | (static_cast<uint64_t>(a.iNet) << 32) |
         (static_cast<uint64_t>(a.iNode) << 16) | a.iPoint;
}

bool SeenBySet::contains(const NetAddr& a) const {
  return std::binary_search(iKeys.begin(), iKeys.end(), key(a));
}

NetAddr SeenBySet::at(size_t i) const {
  uint64_t k = iKeys[i];
  return NetAddr(static_cast<uint16_t>(k >> 48), static_cast<uint16_t>(k >> 32), static_cast<uint16_t>(k >> 16),
                 static_cast<uint16_t>(k));
}

std::vector<NetAddr> SeenBySet::addresses() const {
  std::vector<NetAddr> out;
  out.reserve(iKeys.size());
  for (size_t i = 0; i < iKeys.size(); ++i) out.push_back(at(i));
  return out;
}

bool SeenBySet::add(const NetAddr& a) {
  const uint64_t k = key(a);
  auto it = std::lower_bound(iKeys.begin(), iKeys.end(), k);
  if (it != iKeys.end() && *it == k) return false;
  iKeys.insert(it, k);
  return true;
}

bool SeenBySet::Cursor::first() {
  iPos = 0;
  if (iSet.count() == 0) return false;
  iAt = iSet.at(0);
  return true;
}

bool SeenBySet::Cursor::next() {
  if (++iPos >= iSet.count()) return false;
  iAt = iSet.at(iPos);
  return true;
}

PackedMessage::PackedMessage(std::time_t t) { stampNewMessage(&iHeader, t); }

PackedMessage::~PackedMessage() = default;

PackedMessage::PackedMessage(PackedMessage&& other) noexcept = default;

AddrPool& PackedMessage::pool() {
  // Made on first use: a message moved from has none, and netmail needs none.
  if (!iPool) iPool = std::make_unique<AddrPool>();
  return *iPool;
}

void PackedMessage::setControlInfo(std::string_view lines) {
  iControlInfo.assign(lines);
  controlChanged();
}

void PackedMessage::addControlLine(std::string_view line) {
  if (line.empty()) return;
  iControlInfo.push_back('\x01');
  iControlInfo.append(line);
  controlChanged();
}

void PackedMessage::addAreaLine() {
  if (iAreaTag.empty()) return;
  iControlInfo.insert(0, "\x01" "AREA:" + iAreaTag);
  controlChanged();
}

void PackedMessage::removeAreaLine() {
  removeControlLine(&iControlInfo, "AREA:");
  controlChanged();
}

const std::string& PackedMessage::getPacketControlText() const {
  if (iPacketControlTextStale) {
    iPacketControlText.clear();
    appendPacketControl(iControlInfo, &iPacketControlText);
    iPacketControlTextStale = false;
  }
  return iPacketControlText;
}

// The words of one line, each read against the previous word of the same
// line (240/5 6 gives 240/5 and 240/6), from 0:0/0.0. SEEN-BY addresses are
// gathered in the set's array, to be sorted once; PATH addresses are
// appended at once.
void PackedMessage::parseAddressLine(std::string_view words, bool seenBy) {
  NetAddr ref;
  while (!words.empty()) {
    size_t length = 0;
    const bool parsed = ref.parseWord(words, &length);
    words.remove_prefix(length);
    if (!parsed) continue;
    if (seenBy) iSeenBy.iKeys.push_back(SeenBySet::key(ref));
    else iPathList.append(pool().make(ref));
  }
}

void PackedMessage::parseSeenByPath() {
  clearSeenByPath();
  const std::string& b = iBody;
  size_t cut, restStart;
  size_t o = findLastOrigin(b);
  if (o != std::string::npos) {
    size_t e = b.find('\r', o + 1);
    if (e == std::string::npos) return;  // the Origin line ends the text
    cut = e;
    restStart = e + 1;
  } else {
    // No Origin line: a block of SEEN-BY and PATH lines at the very end
    // still leaves the text, or it would pile up at every hop.
    size_t lineEnd = b.size();
    while (lineEnd > 0 && b[lineEnd - 1] == '\r') --lineEnd;
    size_t blockStart = std::string::npos;
    while (lineEnd > 0) {
      size_t cr = b.rfind('\r', lineEnd - 1);
      size_t lineStart = cr == std::string::npos ? 0 : cr + 1;
      std::string_view words;
      if (lineStart == lineEnd ||
          lineKind(std::string_view(b).substr(lineStart, lineEnd - lineStart), &words) == LineKind::kOther)
        break;
      blockStart = lineStart;
      if (lineStart == 0) break;
      lineEnd = lineStart - 1;
    }
    if (blockStart == std::string::npos) return;
    cut = blockStart == 0 ? 0 : blockStart - 1;
    restStart = blockStart;
  }
  std::string_view rest = std::string_view(b).substr(restStart);
  while (!rest.empty()) {
    size_t cr = rest.find('\r');
    std::string_view line = rest.substr(0, cr);
    rest = cr == std::string_view::npos ? std::string_view() : rest.substr(cr + 1);
    std::string_view words;
    LineKind kind = lineKind(line, &words);
    if (kind != LineKind::kOther) parseAddressLine(words, kind == LineKind::kSeenBy);
  }
  // Sorted, each once.
  std::vector<uint64_t>& keys = iSeenBy.iKeys;
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  iBody.resize(cut);
}

bool PackedMessage::addSeenBy(const NetAddr& a) {
  seenByChanged();
  return iSeenBy.add(NetAddr(0, a.iNet, a.iNode, 0));
}

bool PackedMessage::addPath(const NetAddr& a) {
  if (a.iPoint != 0) return false;
  seenByChanged();
  iPathList.append(pool().make(0, a.iNet, a.iNode, 0));
  return true;
}

void PackedMessage::clearSeenByPath() {
  iSeenBy.clear();
  iPathList.clear();
  seenByChanged();
}

const std::string& PackedMessage::getSeenByText() const {
  // A body that already ends its last line needs no CR in front: netmail
  // then leaves exactly as it came.
  bool leadCr = iBody.empty() || iBody.back() != '\r';
  if (!iSeenByTextStale && leadCr == iSeenByTextLeadCr) return iSeenByText;
  std::string& t = iSeenByText;
  // Written in place into room for the longest possible text, then cut to
  // what it took.
  size_t room = 1 + (static_cast<size_t>(iSeenBy.count()) + iPathList.count()) * kItemRoom;
  if (t.size() < room) t.resize(room);
  char* const start = t.data();
  char* p = start;
  if (leadCr) *p++ = '\r';
  SeenBySet::Cursor s(iSeenBy);
  p = putLines(p, s, "SEEN-BY:", true);
  NetAddrListIterator l(iPathList);
  p = putLines(p, l, "\x01PATH: ", false);
  t.resize(static_cast<size_t>(p - start));

  iSeenByTextStale = false;
  iSeenByTextLeadCr = leadCr;
  return t;
}

bool getMsgId(std::string_view controlInfo, std::string* value) {
  return controlValue(controlInfo, "MSGID:", 7, std::string::npos, value);
}

bool getReplyId(std::string_view controlInfo, std::string* value) {
  return controlValue(controlInfo, "REPLY:", 7, std::string::npos, value);
}

ReplyIds getReplyIds(std::string_view controlInfo) {
  ReplyIds ids;
  // What follows the name and the space, up to a CR.
  auto valueOf = [](std::string_view line) {
    const size_t end = std::min(line.find('\r'), line.size());
    return end > 7 ? line.substr(7, end - 7) : std::string_view();
  };
  size_t at = controlInfo.find('\x01');
  while (at != std::string_view::npos && !(ids.iHasMsgId && ids.iHasReply)) {
    // A line runs to the next 0x01.
    const size_t next = controlInfo.find('\x01', at + 1);
    const std::string_view line =
        controlInfo.substr(at + 1, (next == std::string_view::npos ? controlInfo.size() : next) - at - 1);
    if (!ids.iHasMsgId && line.starts_with("MSGID:")) {
      ids.iHasMsgId = true;
      ids.iMsgId = valueOf(line);
    } else if (!ids.iHasReply && line.starts_with("REPLY:")) {
      ids.iHasReply = true;
      ids.iReply = valueOf(line);
    }
    at = next;
  }
  return ids;
}

bool getAreaTag(std::string_view controlInfo, std::string* tag) {
  return controlValue(controlInfo, "AREA:", 5, kAreaTagMax, tag);
}

ReadResult readPackedMessage(PacketFile& pkt, PackedMessage& msg) {
  ReadResult r;
  auto stop = [&](ReadOutcome outcome, ReadStop why) {
    r.iOutcome = outcome;
    r.iStop = why;
    r.iOffset = pkt.lastMessageEnd();
    if (why == ReadStop::kCutShort) r.iFileEnd = pkt.position();
    return r;
  };
  if (!pkt.isOpen() || pkt.isWriting()) return stop(ReadOutcome::kEnd, ReadStop::kNotOpen);
  uint8_t h[kPackedHeaderSize];
  size_t got = pkt.readMessageHeader(h);
  // The end of the file just where a type word would start: every message
  // was whole, so the packet counts as ended.
  if (got == 0) return stop(ReadOutcome::kEnd, ReadStop::kEndOfFile);
  if (got < 2) return stop(ReadOutcome::kGarbled, ReadStop::kCutShort);
  uint16_t type = getLe16(h);
  if (type == 0) return stop(ReadOutcome::kEnd, ReadStop::kTerminator);
  if (type != 2) {
    r.iTypeWord = type;
    return stop(ReadOutcome::kGarbled, ReadStop::kTypeWord);
  }
  if (got < kPackedHeaderSize) return stop(ReadOutcome::kGarbled, ReadStop::kCutShort);

  MsgHeader& mh = msg.iHeader;
  PackedDateTime arrived = mh.iDateArrived;
  mh = MsgHeader();
  mh.iDateArrived = arrived;
  const PacketHeader& ph = pkt.header();
  mh.iOrig = RawAddr{ph.iOrigZone, getLe16(h + 6), getLe16(h + 2), 0};
  mh.iDest = RawAddr{ph.iDestZone, getLe16(h + 8), getLe16(h + 4), 0};
  mh.iAttr = getLe16(h + 10);
  msg.iCost = getLe16(h + 12);
  std::memcpy(mh.iDateText, h + 14, kDateTextSize);
  parseDateText(mh.iDateText, &mh.iDateWritten);

  if (!readField(pkt, mh.iTo, kToSize, "ToName länger als erlaubt.\n") ||
      !readField(pkt, mh.iFrom, kFromSize, "FromName länger als erlaubt.\n") ||
      !readField(pkt, mh.iSubject, kSubjectSize, "Subject länger als erlaubt.\n"))
    return stop(ReadOutcome::kGarbled, ReadStop::kCutShort);
  std::string_view text;
  switch (pkt.readText(&text)) {
    case PacketFile::StringEnd::kNul: break;
    case PacketFile::StringEnd::kOverLength: return stop(ReadOutcome::kGarbled, ReadStop::kTextTooLong);
    case PacketFile::StringEnd::kEndOfFile: return stop(ReadOutcome::kGarbled, ReadStop::kCutShort);
  }

  splitControlInfo(text, &msg.iControlInfo, &msg.iBody);
  msg.controlChanged();
  if (!getAreaTag(msg.iControlInfo, &msg.iAreaTag)) {
    msg.iAreaTag.clear();
    completeAddresses(msg.iControlInfo, &mh.iOrig, &mh.iDest);
  }
  msg.parseSeenByPath();
  pkt.setLastMessageEnd(pkt.position());
  r.iOutcome = ReadOutcome::kMessage;
  r.iOffset = pkt.lastMessageEnd();
  return r;
}

bool writePackedMessage(PacketFile& pkt, const PackedMessage& msg) {
  if (!pkt.isOpen() || !pkt.isWriting()) return false;
  const MsgHeader& hd = msg.iHeader;
  // The fixed part, names and subject; the texts follow them in the same
  // write.
  char head[kPackedHeaderSize + kToSize + kFromSize + kSubjectSize];
  char* p = head;
  auto word = [&p](uint16_t v) {
    putLe16(reinterpret_cast<uint8_t*>(p), v);
    p += 2;
  };
  auto field = [&p](const char* f, size_t size) {
    size_t n = strnlen(f, size - 1);
    std::memcpy(p, f, n);
    p += n;
    *p++ = '\0';
  };
  word(2);
  word(hd.iOrig.iNode);
  word(hd.iDest.iNode);
  word(hd.iOrig.iNet);
  word(hd.iDest.iNet);
  word(static_cast<uint16_t>(hd.iAttr & 0xFFFF));
  word(msg.iCost);
  std::memcpy(p, hd.iDateText, kDateTextSize);
  p += kDateTextSize;
  field(hd.iTo, kToSize);
  field(hd.iFrom, kFromSize);
  field(hd.iSubject, kSubjectSize);
  QV_ASSERT(static_cast<size_t>(p - head) <= sizeof head, "pktmsg");
  const char nul = '\0';
  return pkt.appendPieces({std::string_view(head, static_cast<size_t>(p - head)), msg.getPacketControlText(),
                           msg.iBody, msg.getSeenByText(), std::string_view(&nul, 1)});
}

bool readStoredText(MsgHandle& h, PackedMessage& msg, std::string& control) {
  const uint32_t textLength = h.textLength();
  const uint32_t controlLength = h.controlLength();
  std::string& body = msg.iBody;
  body.resize(size_t(textLength) + 1);
  control.resize(size_t(controlLength) + 1);
  uint32_t got = 0;
  if (!h.read(nullptr, 0, textLength + 1, body.data(), controlLength + 1, control.data(), &got)) return false;
  body.resize(strnlen(body.data(), size_t(got)));
  control.resize(strnlen(control.data(), control.size()));
  msg.setControlInfo(control);
  return true;
}

}  // namespace qv
