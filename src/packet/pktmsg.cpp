#include "packet/pktmsg.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "msgbase/ctrlinfo.h"
#include "packet/msgdate.h"
#include "run/log.h"
#include "support/byteorder.h"
#include "support/qvassert.h"

namespace qv {
namespace {

constexpr size_t kSeenByItemLimit = 55;

// SEEN-BY and PATH addresses come and go by the dozen with every message;
// they keep a free list of their own instead of going back to the heap, so
// reading a packet allocates them only up to the largest message.
class PooledAddr final : public NetAddr {
 public:
  using NetAddr::NetAddr;
  explicit PooledAddr(const NetAddr& a) : NetAddr(a) {}

  static void* operator new(size_t n) {
    if (n == sizeof(PooledAddr) && freeList() != nullptr) {
      FreeBlock* b = freeList();
      freeList() = b->next;
      return b;
    }
    return ::operator new(n);
  }
  static void operator delete(void* p, size_t n) {
    if (p == nullptr) return;
    if (n != sizeof(PooledAddr)) {
      ::operator delete(p);
      return;
    }
    FreeBlock* b = static_cast<FreeBlock*>(p);
    b->next = freeList();
    freeList() = b;
  }

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  static FreeBlock*& freeList() {
    static FreeBlock* head = nullptr;
    return head;
  }
};
static_assert(sizeof(PooledAddr) >= sizeof(void*));

// The last "\r * Origin:" of a text, or npos. It is near the end, so the
// search runs backwards from line end to line end.
size_t findLastOrigin(const std::string& b) {
  static constexpr std::string_view kOrigin = "\r * Origin:";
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

// The order of addresses in the tree: zone, net, node, point.
uint64_t addrKey(const NetAddr& a) {
  return (static_cast<uint64_t>(a.iZone) << 48) | (static_cast<uint64_t>(a.iNet) << 32) |
         (static_cast<uint64_t>(a.iNode) << 16) | a.iPoint;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// One SEEN-BY or PATH line's kind: 1 SEEN-BY, 2 PATH, 0 other. *words gets
// the text after the name.
int lineKind(std::string_view line, std::string_view* words) {
  if (!line.empty() && line[0] == '\x01') line.remove_prefix(1);
  if (startsWith(line, "SEEN-BY:")) {
    *words = line.substr(8);
    return 1;
  }
  if (startsWith(line, "PATH:")) {
    *words = line.substr(5);
    return 2;
  }
  return 0;
}

// The words of one line, each read against the previous word of the same
// line (240/5 6 gives 240/5 and 240/6), from 0:0/0.0. SEEN-BY addresses are
// gathered in *seen for the tree; PATH addresses are appended at once.
void parseAddressLine(PackedMessage& msg, std::string_view words, std::vector<uint64_t>* seen) {
  NetAddr ref;
  const char* d = words.data();
  const size_t n = words.size();
  size_t pos = 0;
  while (pos < n) {
    if (d[pos] == ' ') {
      ++pos;
      continue;
    }
    const size_t start = pos;
    while (pos < n && d[pos] != ' ') ++pos;
    if (!ref.parse(std::string_view(d + start, pos - start))) continue;
    if (seen) seen->push_back(addrKey(ref));
    else msg.pathList.append(std::make_unique<PooledAddr>(ref));
  }
}

// Fills the SEEN-BY tree from the gathered keys, sorted and each once: in
// ascending order every insert is a single comparison with the greatest.
void fillSeenBy(PackedMessage& msg, std::vector<uint64_t>& keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (uint64_t k : keys)
    msg.seenBy.insert(std::make_unique<PooledAddr>(static_cast<uint16_t>(k >> 48), static_cast<uint16_t>(k >> 32),
                                                   static_cast<uint16_t>(k >> 16), static_cast<uint16_t>(k)));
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

std::string& scratchText() {
  static std::string text;  // reused: its size follows the largest message
  return text;
}

}  // namespace

PackedMessage::PackedMessage(std::time_t t) { stampNewMessage(&header, t); }

void parseSeenByPath(PackedMessage& msg) {
  msg.seenBy.clear();
  msg.pathList.clear();
  msg.seenByTextStale = true;
  const std::string& b = msg.body;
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
      if (lineStart == lineEnd || lineKind(std::string_view(b).substr(lineStart, lineEnd - lineStart), &words) == 0)
        break;
      blockStart = lineStart;
      if (lineStart == 0) break;
      lineEnd = lineStart - 1;
    }
    if (blockStart == std::string::npos) return;
    cut = blockStart == 0 ? 0 : blockStart - 1;
    restStart = blockStart;
  }
  static std::vector<uint64_t> seen;  // reused from message to message
  seen.clear();
  std::string_view rest = std::string_view(b).substr(restStart);
  while (!rest.empty()) {
    size_t cr = rest.find('\r');
    std::string_view line = rest.substr(0, cr);
    rest = cr == std::string_view::npos ? std::string_view() : rest.substr(cr + 1);
    std::string_view words;
    int kind = lineKind(line, &words);
    if (kind != 0) parseAddressLine(msg, words, kind == 1 ? &seen : nullptr);
  }
  fillSeenBy(msg, seen);
  msg.body.resize(cut);
}

bool addSeenBy(PackedMessage& msg, const NetAddr& a) {
  msg.seenByTextStale = true;
  return msg.seenBy.insert(std::make_unique<PooledAddr>(0, a.iNet, a.iNode, 0));
}

bool addPath(PackedMessage& msg, const NetAddr& a) {
  if (a.iPoint != 0) return false;
  msg.seenByTextStale = true;
  msg.pathList.append(std::make_unique<PooledAddr>(0, a.iNet, a.iNode, 0));
  return true;
}

namespace {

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

}  // namespace

namespace {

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

}  // namespace

const std::string& getSeenByText(PackedMessage& msg) {
  // A body that already ends its last line needs no CR in front: netmail
  // then leaves exactly as it came.
  bool leadCr = msg.body.empty() || msg.body.back() != '\r';
  if (!msg.seenByTextStale && leadCr == msg.seenByTextLeadCr) return msg.seenByText;
  std::string& t = msg.seenByText;
  // Written in place into room for the longest possible text, then cut to
  // what it took.
  size_t room = 1 + (static_cast<size_t>(msg.seenBy.count()) + msg.pathList.count()) * kItemRoom;
  if (t.size() < room) t.resize(room);
  char* const start = t.data();
  char* p = start;
  if (leadCr) *p++ = '\r';
  NetAddrTreeIterator s(msg.seenBy);
  p = putLines(p, s, "SEEN-BY:", true);
  NetAddrListIterator l(msg.pathList);
  p = putLines(p, l, "\x01PATH: ", false);
  t.resize(static_cast<size_t>(p - start));

  msg.seenByTextStale = false;
  msg.seenByTextLeadCr = leadCr;
  return t;
}

size_t getSeenByTextLength(PackedMessage& msg) { return getSeenByText(msg).size(); }

const std::string& getPacketControlText(PackedMessage& msg) {
  if (msg.packetControlTextStale) {
    msg.packetControlText = toPacketControl(msg.controlInfo);
    msg.packetControlTextStale = false;
  }
  return msg.packetControlText;
}

size_t getPacketControlTextLength(PackedMessage& msg) { return getPacketControlText(msg).size(); }

void addControlLine(PackedMessage& msg, std::string_view line) {
  if (line.empty()) return;
  msg.controlInfo.push_back('\x01');
  msg.controlInfo.append(line);
  msg.packetControlTextStale = true;
}

void addAreaLine(PackedMessage& msg) {
  if (msg.areaTag.empty()) return;
  msg.controlInfo.insert(0, "\x01" "AREA:" + msg.areaTag);
  msg.packetControlTextStale = true;
}

void removeAreaLine(PackedMessage& msg) {
  removeControlLine(&msg.controlInfo, "AREA:");
  msg.packetControlTextStale = true;
}

namespace {
bool controlValue(std::string_view controlInfo, std::string_view name, size_t skip, size_t max,
                  std::string* value) {
  std::string line;
  bool found = findControlLine(controlInfo, name, &line);
  value->clear();
  if (found && line.size() > skip) value->assign(line, skip, max);
  return found;
}
}  // namespace

bool getMsgId(std::string_view controlInfo, std::string* value) {
  return controlValue(controlInfo, "MSGID:", 7, std::string::npos, value);
}

bool getReplyId(std::string_view controlInfo, std::string* value) {
  return controlValue(controlInfo, "REPLY:", 7, std::string::npos, value);
}

bool getAreaTag(std::string_view controlInfo, std::string* tag) {
  return controlValue(controlInfo, "AREA:", 5, kAreaTagMax, tag);
}

int readPackedMessage(PacketFile& pkt, PackedMessage& msg) {
  if (!pkt.isOpen() || pkt.isWriting()) return 0;
  uint8_t h[kPackedHeaderSize];
  size_t got = pkt.readMessageHeader(h);
  // The end of the file just where a type word would start: every message
  // was whole, so the packet counts as ended.
  if (got == 0) return 0;
  if (got < 2) return -1;
  uint16_t type = getLe16(h);
  if (type == 0) return 0;
  if (type != 2 || got < kPackedHeaderSize) return -1;

  PackedDateTime arrived = msg.header.iDateArrived;
  msg.header = MsgHeader();
  msg.header.iDateArrived = arrived;
  const PacketHeader& ph = pkt.header();
  msg.header.iOrig = RawAddr{ph.iOrigZone, getLe16(h + 6), getLe16(h + 2), 0};
  msg.header.iDest = RawAddr{ph.iDestZone, getLe16(h + 8), getLe16(h + 4), 0};
  msg.header.iAttr = getLe16(h + 10);
  msg.cost = getLe16(h + 12);
  std::memcpy(msg.header.iDateText, h + 14, kDateTextSize);
  parseDateText(msg.header.iDateText, &msg.header.iDateWritten);

  if (!readField(pkt, msg.header.iTo, kToSize, "ToName länger als erlaubt.\n") ||
      !readField(pkt, msg.header.iFrom, kFromSize, "FromName länger als erlaubt.\n") ||
      !readField(pkt, msg.header.iSubject, kSubjectSize, "Subject länger als erlaubt.\n"))
    return -1;

  // The text goes straight into the reused buffer, a piece at a time; the
  // buffer only grows, so after the largest message it is never filled
  // with zeros again.
  constexpr size_t kPiece = 1023;
  std::string& raw = scratchText();
  size_t used = 0;
  for (;;) {
    if (raw.size() < used + kPiece + 2) raw.resize(std::max(2 * raw.size(), used + kPiece + 2));
    size_t len = 0;
    PacketFile::StringEnd e = pkt.readString(raw.data() + used, kPiece, &len);
    used += len;
    if (e == PacketFile::StringEnd::kNul) break;
    if (e == PacketFile::StringEnd::kEndOfFile) return -1;
  }

  splitControlInfo(std::string_view(raw.data(), used), &msg.controlInfo, &msg.body);
  if (!getAreaTag(msg.controlInfo, &msg.areaTag)) {
    msg.areaTag.clear();
    completeAddresses(msg.controlInfo, &msg.header.iOrig, &msg.header.iDest);
  }
  parseSeenByPath(msg);
  msg.seenByTextStale = true;
  msg.packetControlTextStale = true;
  pkt.setLastMessageEnd(pkt.position());
  return 1;
}

bool writePackedMessage(PacketFile& pkt, PackedMessage& msg) {
  if (!pkt.isOpen() || !pkt.isWriting()) return false;
  const MsgHeader& hd = msg.header;
  const std::string& control = getPacketControlText(msg);
  const std::string& seenBy = getSeenByText(msg);
  const size_t toLen = strnlen(hd.iTo, kToSize - 1);
  const size_t fromLen = strnlen(hd.iFrom, kFromSize - 1);
  const size_t subjectLen = strnlen(hd.iSubject, kSubjectSize - 1);
  const size_t total = 14 + kDateTextSize + toLen + fromLen + subjectLen + 3 + control.size() + msg.body.size() +
                       seenBy.size() + 1;
  // The message is put together in place in a reused buffer, which only
  // grows: its size follows the largest message.
  static std::string out;
  if (out.size() < total) out.resize(total);
  char* p = out.data();
  auto word = [&p](uint16_t v) {
    putLe16(reinterpret_cast<uint8_t*>(p), v);
    p += 2;
  };
  auto bytes = [&p](const char* d, size_t n) {
    if (n != 0) std::memcpy(p, d, n);
    p += n;
  };
  word(2);
  word(hd.iOrig.iNode);
  word(hd.iDest.iNode);
  word(hd.iOrig.iNet);
  word(hd.iDest.iNet);
  word(static_cast<uint16_t>(hd.iAttr & 0xFFFF));
  word(msg.cost);
  bytes(hd.iDateText, kDateTextSize);
  bytes(hd.iTo, toLen);
  *p++ = '\0';
  bytes(hd.iFrom, fromLen);
  *p++ = '\0';
  bytes(hd.iSubject, subjectLen);
  *p++ = '\0';
  bytes(control.data(), control.size());
  bytes(msg.body.data(), msg.body.size());
  bytes(seenBy.data(), seenBy.size());
  *p++ = '\0';
  QV_ASSERT(static_cast<size_t>(p - out.data()) == total, "pktmsg");
  return pkt.appendBytes(out.data(), total);
}

}  // namespace qv
