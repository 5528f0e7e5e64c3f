#include "packet/pktmsg.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "msgbase/ctrlinfo.h"
#include "packet/msgdate.h"
#include "run/log.h"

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

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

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
  size_t pos = 0;
  char word[64];
  while (pos < words.size()) {
    while (pos < words.size() && words[pos] == ' ') ++pos;
    size_t start = pos;
    while (pos < words.size() && words[pos] != ' ') ++pos;
    size_t len = pos - start;
    if (len == 0 || len >= sizeof word) continue;  // no address is that long
    std::memcpy(word, words.data() + start, len);
    word[len] = 0;
    if (!ref.parse(word)) continue;
    if (seen) seen->push_back(addrKey(ref));
    else msg.pathList.append(std::make_unique<PooledAddr>(ref));
  }
}

// Fills the SEEN-BY tree from the gathered keys: sorted, each once, and
// inserted level by level from the middle, so that the tree never needs
// to rotate.
void fillSeenBy(PackedMessage& msg, std::vector<uint64_t>& keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  static std::vector<std::pair<size_t, size_t>> ranges;
  ranges.clear();
  ranges.emplace_back(0, keys.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    auto [lo, hi] = ranges[i];
    if (lo >= hi) continue;
    size_t mid = lo + (hi - lo) / 2;
    uint64_t k = keys[mid];
    msg.seenBy.insert(std::make_unique<PooledAddr>(static_cast<uint16_t>(k >> 48), static_cast<uint16_t>(k >> 32),
                                                   static_cast<uint16_t>(k >> 16), static_cast<uint16_t>(k)));
    ranges.emplace_back(lo, mid);
    ranges.emplace_back(mid + 1, hi);
  }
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

// Puts v in decimal at p; the count of characters.
size_t putUint(char* p, unsigned v) {
  char digits[12];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (size_t i = 0; i < n; ++i) p[i] = digits[n - 1 - i];
  return n;
}

// One SEEN-BY or PATH item: " net/node" or " node" for SEEN-BY, "net/node "
// or "node " for PATH; the net only when it changes.
size_t putItem(char* p, const NetAddr& a, unsigned* lastNet, bool seenBy) {
  size_t n = 0;
  if (seenBy) p[n++] = ' ';
  if (a.iNet != *lastNet) {
    n += putUint(p + n, a.iNet);
    p[n++] = '/';
    *lastNet = a.iNet;
  }
  n += putUint(p + n, a.iNode);
  if (!seenBy) p[n++] = ' ';
  return n;
}

}  // namespace

const std::string& getSeenByText(PackedMessage& msg) {
  // A body that already ends its last line needs no CR in front: netmail
  // then leaves exactly as it came.
  bool leadCr = msg.body.empty() || msg.body.back() != '\r';
  if (!msg.seenByTextStale && leadCr == msg.seenByTextLeadCr) return msg.seenByText;
  std::string& t = msg.seenByText;
  t.clear();
  if (leadCr) t.push_back('\r');

  char item[32];
  bool lineStart = true;
  unsigned lastNet = 65535;
  size_t count = 0;
  NetAddrTreeIterator s(msg.seenBy);
  for (bool on = s.first(); on; on = s.next()) {
    if (lineStart) {
      t.append("SEEN-BY:");
      lastNet = 65535;
      count = 0;
      lineStart = false;
    }
    size_t n = putItem(item, *s.current(), &lastNet, true);
    t.append(item, n);
    count += n;
    if (count > kSeenByItemLimit) {
      t.push_back('\r');
      lineStart = true;
    }
  }
  if (!lineStart) t.push_back('\r');

  lineStart = true;
  NetAddrListIterator p(msg.pathList);
  for (bool on = p.first(); on; on = p.next()) {
    if (lineStart) {
      t.append("\x01PATH: ");
      lastNet = 65535;
      count = 0;
      lineStart = false;
    }
    size_t n = putItem(item, *p.current(), &lastNet, false);
    t.append(item, n);
    count += n;
    if (count > kSeenByItemLimit) {
      t.push_back('\r');
      lineStart = true;
    }
  }
  if (!lineStart) t.push_back('\r');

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
  uint16_t type = get16(h);
  if (type == 0) return 0;
  if (type != 2 || got < kPackedHeaderSize) return -1;

  PackedDateTime arrived = msg.header.iDateArrived;
  msg.header = MsgHeader();
  msg.header.iDateArrived = arrived;
  const PacketHeader& ph = pkt.header();
  msg.header.iOrig = RawAddr{ph.iOrigZone, get16(h + 6), get16(h + 2), 0};
  msg.header.iDest = RawAddr{ph.iDestZone, get16(h + 8), get16(h + 4), 0};
  msg.header.iAttr = get16(h + 10);
  msg.cost = get16(h + 12);
  std::memcpy(msg.header.iDateText, h + 14, kDateTextSize);
  parseDateText(msg.header.iDateText, &msg.header.iDateWritten);

  if (!readField(pkt, msg.header.iTo, kToSize, "ToName länger als erlaubt.\n") ||
      !readField(pkt, msg.header.iFrom, kFromSize, "FromName länger als erlaubt.\n") ||
      !readField(pkt, msg.header.iSubject, kSubjectSize, "Subject länger als erlaubt.\n"))
    return -1;

  std::string& raw = scratchText();
  raw.clear();
  char piece[1023 + 2];
  for (;;) {
    size_t len = 0;
    PacketFile::StringEnd e = pkt.readString(piece, 1023, &len);
    raw.append(piece, len);
    if (e == PacketFile::StringEnd::kNul) break;
    if (e == PacketFile::StringEnd::kEndOfFile) return -1;
  }

  splitControlInfo(raw, &msg.controlInfo, &msg.body);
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
  static std::string out;  // reused: its size follows the largest message
  out.clear();
  const MsgHeader& hd = msg.header;
  put16(out, 2);
  put16(out, hd.iOrig.iNode);
  put16(out, hd.iDest.iNode);
  put16(out, hd.iOrig.iNet);
  put16(out, hd.iDest.iNet);
  put16(out, static_cast<uint16_t>(hd.iAttr & 0xFFFF));
  put16(out, msg.cost);
  out.append(hd.iDateText, kDateTextSize);
  out.append(hd.iTo, strnlen(hd.iTo, kToSize - 1));
  out.push_back('\0');
  out.append(hd.iFrom, strnlen(hd.iFrom, kFromSize - 1));
  out.push_back('\0');
  out.append(hd.iSubject, strnlen(hd.iSubject, kSubjectSize - 1));
  out.push_back('\0');
  out.append(getPacketControlText(msg));
  out.append(msg.body);
  out.append(getSeenByText(msg));
  out.push_back('\0');
  return pkt.appendBytes(out.data(), out.size());
}

}  // namespace qv
