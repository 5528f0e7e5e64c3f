/*
 * Reads and changes a Squish base directly in its .sqd and .sqi files, and writes and reads single
 * *.MSG files. The base header and index are held in memory: open() and lock() load them, and
 * changes are written back as they are made. A message goes in by steps: trim() makes room, an
 * index record with offset 0 reserves the number, allocate() finds a frame, writeMessage() links
 * and fills it, and the record gets its offset last. Removal moves the frame to the free chain,
 * where allocate() can find it again. valid() reloads both files and checks index and chains.
 */
#include "foreignbase.h"

#include <algorithm>
#include <cstring>

#include "support/byteorder.h"

namespace qv::foreign {

namespace {

constexpr uint32_t kSig = 0xAFAE4453;
constexpr uint32_t kHdrLen = 238;

// Hashes at most 36 characters, with A to Z folded to lower case, so "Al" and "AL" give the same
// value: 0x61, then 0x610 + 0x6C = 0x67C. Bit 31 is kept out of the hash and carries the received
// flag instead, so a received "Al" gives 0x8000067C.
uint32_t nameHash(const char* name, bool received) {
  uint32_t h = 0;
  for (size_t i = 0; i < 36 && name[i]; ++i) {
    uint32_t c = uint8_t(name[i]);
    if (c >= 'A' && c <= 'Z') c += 32;
    h = (h << 4) + c;
    uint32_t g = h & 0xF0000000u;
    // The top four bits are folded in lower down but left set; the next shift pushes them out, and
    // after the last character the mask below clears only bit 31.
    if (g) h |= (g >> 24) | g;
  }
  h &= 0x7FFFFFFFu;
  return received ? h | 0x80000000u : h;
}

// Without a NUL, find() gives npos and min() turns that into the full size, so the string comes
// back whole.
std::string cutAtNul(const std::string& s) { return s.substr(0, std::min(s.find('\0'), s.size())); }

}  // namespace

bool SquishWriter::open(std::string* why) {
  Env& env = Env::get();
  iSqd = env.open(iBase + ".sqd", OpenMode::kReadWrite);
  iSqi = env.open(iBase + ".sqi", OpenMode::kReadWrite);
  if (!iSqd || !iSqi) {
    if (why) *why = "missing files";
    close();
    return false;
  }
  if (!readHeader(why) || !readIndex()) {
    close();
    return false;
  }
  return true;
}

// The lock has to go first, since unlock() still uses both files.
void SquishWriter::close() {
  if (iLocked) unlock();
  iSqd.reset();
  iSqi.reset();
}

// Loads the header into the members as it goes, before the checks, so after a refusal they hold
// the refused values. iRaw keeps the 256 bytes for writeHeader().
bool SquishWriter::readHeader(std::string* why) {
  auto refuse = [&](const char* w) {
    if (why) *why = w;
    return false;
  };
  if (iSqd->readAt(0, iRaw, 256) != 256) return refuse("short base header");
  const uint8_t* p = iRaw;
  uint32_t len = getLe16(p), highest = getLe32(p + 8);
  iCount = getLe32(p + 4);
  iSkip = getLe32(p + 12);
  iMark = getLe32(p + 16);
  iNextUid = getLe32(p + 20);
  iFirst = getLe32(p + 104);
  iLast = getLe32(p + 108);
  iFirstFree = getLe32(p + 112);
  iLastFree = getLe32(p + 116);
  iEnd = getLe32(p + 120);
  iMax = getLe32(p + 124);
  // The sums are made in 64 bits so that a next id of 0xFFFFFFFF does not wrap to 0 and refuse
  // every count.
  if (iCount > highest || uint64_t(iCount) > uint64_t(iNextUid) + 1 || uint64_t(highest) > uint64_t(iNextUid) + 1 ||
      iCount != highest)
    return refuse("counts do not agree");
  if (len < 256 || len >= 1024) return refuse("header length");
  if (iEnd == 0) return refuse("end offset 0");
  // An offset equal to the end offset passes here; frameOk() is stricter and wants a frame to
  // start before it.
  for (uint32_t o : {iFirst, iLast, iFirstFree, iLastFree, iEnd})
    if (o > iEnd) return refuse("a frame offset past the end offset");
  // readFrame() and writeFrame() work with a fixed 28 bytes, so a base with another frame header
  // size cannot be handled.
  if (getLe16(p + 130) != 28) return refuse("frame header size");
  return true;
}

// Patches the changed fields into the bytes last read. iSkip and iMax are not put back, so
// changing those members alone does not reach the file.
bool SquishWriter::writeHeader() {
  uint8_t* p = iRaw;
  putLe32(p + 4, iCount);
  // The count goes into both fields because readHeader() refuses a base where they differ.
  putLe32(p + 8, iCount);
  putLe32(p + 16, iMark);
  putLe32(p + 20, iNextUid);
  std::memset(p + 24, 0, 80);
  putLe32(p + 104, iFirst);
  putLe32(p + 108, iLast);
  putLe32(p + 112, iFirstFree);
  putLe32(p + 116, iLastFree);
  putLe32(p + 120, iEnd);
  return iSqd->writeAt(0, iRaw, 256);
}

bool SquishWriter::readIndex() {
  int64_t size = iSqi->size();
  if (size < 0) return false;
  // Only the counted records count; a short file leaves the rest empty.
  size_t have = std::min<size_t>(iCount, size_t(size) / 12);
  std::vector<uint8_t> raw(have * 12);
  if (have && iSqi->readAt(0, raw.data(), raw.size()) != long(raw.size())) return false;
  // With a count of 5 and a 40-byte index, three records are read and two keep this filler. Offset
  // 0 makes them count as not yet written, and the highest possible id keeps the ids from going
  // down in valid().
  iIndex.assign(iCount, Rec{0, 0xFFFFFFFF, 0xFFFFFFFF});
  for (size_t i = 0; i < have; ++i)
    iIndex[i] = {getLe32(&raw[i * 12]), getLe32(&raw[i * 12 + 4]), getLe32(&raw[i * 12 + 8])};
  return true;
}

bool SquishWriter::writeRec(uint32_t pos, const Rec& r) {
  uint8_t b[12];
  putLe32(b, r.off);
  putLe32(b + 4, r.uid);
  putLe32(b + 8, r.hash);
  return iSqi->writeAt(uint64_t(pos) * 12, b, 12);
}

// Reads the fields as they stand, without judging them. A caller that relies on the signature or
// the links must ask frameOk() as well.
bool SquishWriter::readFrame(uint32_t off, Frame* f) {
  uint8_t b[28];
  if (off < 256 || iSqd->readAt(off, b, 28) != 28) return false;
  f->sig = getLe32(b);
  f->next = getLe32(b + 4);
  f->prev = getLe32(b + 8);
  f->length = getLe32(b + 12);
  f->msgLength = getLe32(b + 16);
  f->ctrlLength = getLe32(b + 20);
  f->type = getLe16(b + 24);
  return true;
}

bool SquishWriter::writeFrame(uint32_t off, const Frame& f) {
  uint8_t b[28] = {};
  // The signature is written from the constant, whatever f.sig holds, so a Frame built in memory
  // need not set it.
  putLe32(b, kSig);
  putLe32(b + 4, f.next);
  putLe32(b + 8, f.prev);
  putLe32(b + 12, f.length);
  putLe32(b + 16, f.msgLength);
  putLe32(b + 20, f.ctrlLength);
  putLe16(b + 24, f.type);
  return iSqd->writeAt(off, b, 28);
}

// The frames before and after f link to each other, past it.
void SquishWriter::joinNeighbours(const Frame& f) {
  // A link of 0 means there is no neighbour on that side. Callers zero the links of a chain's end
  // frame first, so that a stale link left in it does not change an unrelated frame.
  Frame n;
  if (f.prev && readFrame(f.prev, &n)) {
    n.next = f.next;
    writeFrame(f.prev, n);
  }
  if (f.next && readFrame(f.next, &n)) {
    n.prev = f.prev;
    writeFrame(f.next, n);
  }
}

// The checks the other library makes on every frame it follows.
bool SquishWriter::frameOk(uint32_t off, const Frame& f) const {
  auto inside = [&](uint32_t o) { return o == 0 || (o >= 256 && o < iEnd); };
  return f.sig == kSig && off >= 256 && off < iEnd && inside(f.next) && inside(f.prev);
}

// Tries at once and then every 5 ms: a waitMs of 0 gives one try, 12 gives four tries and three
// sleeps.
bool SquishWriter::lock(unsigned waitMs) {
  for (unsigned waited = 0;; waited += 5) {
    if (iSqd->lock(0, 1, true, false)) break;
    if (waited >= waitMs) return false;
    Env::host().sleepMs(5);
  }
  iLocked = true;
  // Another writer may have changed the base before the lock was won, so what was loaded earlier
  // is thrown away.
  if (!readHeader(nullptr) || !readIndex()) {
    unlock();
    return false;
  }
  return true;
}

void SquishWriter::unlock() {
  // removeLocked() moves the records down but leaves the old tail in the file; it is cut off here,
  // while the lock is still held.
  iSqi->truncate(uint64_t(iCount) * 12);
  iSqd->unlock(0, 1);
  iLocked = false;
}

// Message numbers start at 1. The answer comes from the index in memory, without a reload, and is
// 0 for a number outside it.
uint32_t SquishWriter::uidOf(uint32_t number) const {
  return number >= 1 && number <= iIndex.size() ? iIndex[number - 1].uid : 0;
}

// The first free frame that fits, from the head of the free chain, or new
// space at the end offset (its last byte written first, so that a full disk
// shows before anything is linked).
uint32_t SquishWriter::allocate(uint32_t need, uint32_t* length) {
  uint32_t cur = iFirstFree;
  // The guard ends the search if the free chain runs in a circle.
  for (int guard = 0; cur != 0 && guard < 1000000; ++guard) {
    Frame f;
    // A damaged frame, or one not marked free, ends the search, and the message then goes to the
    // end of the file.
    if (!readFrame(cur, &f) || !frameOk(cur, f) || f.type != 1) break;
    if (f.length >= need) {
      // Its neighbours are joined; the ends come from the base header, or
      // move along the frame's own links.
      if (!iEndsFromFrames) {
        if (cur == iFirstFree) f.prev = 0;
        if (cur == iLastFree) f.next = 0;
      }
      // The frame is taken whole, not split, so the length handed back can be larger than the
      // need. It must be kept in the frame, or the rest of its space would be lost.
      joinNeighbours(f);
      if (iFirstFree == cur) iFirstFree = f.next;
      if (iLastFree == cur) iLastFree = f.prev;
      *length = f.length;
      return cur;
    }
    if (cur == iLastFree) break;
    cur = f.next;
  }
  uint32_t at = iEnd;
  uint8_t zero = 0;
  // With the end at 1000 and a need of 300, the byte at 1327 is written and the end becomes 1328.
  // The new end and the free chain's ends change only in memory; the caller writes the header.
  if (!iSqd->writeAt(uint64_t(at) + 28 + need - 1, &zero, 1)) return 0;
  iEnd = at + 28 + need;
  *length = need;
  return at;
}

bool SquishWriter::trim() {
  // Leaves room for one more message: with a maximum of 100, a skip of 2 and 100 messages, number
  // 3 goes and 99 stay. A maximum of 0 means no limit, and the first iSkip messages are spared.
  while (iMax != 0 && iCount >= iMax && iCount > iSkip)
    if (!removeLocked(iSkip + 1)) return false;
  return true;
}

// Returns the new unique id, or 0 on failure. A lock taken here is still held on return, so the
// caller must call unlock(). With linkFrame the message is already in the chain while its index
// record still has offset 0.
uint32_t SquishWriter::reserve(const Message& m, bool linkFrame) {
  if (!iLocked && !lock()) return 0;
  if (!trim()) return 0;
  uint32_t uid = iNextUid++;
  Rec r{0, uid, 0xFFFFFFFF};
  // The record is in the index before the header counts it, so a counted record can be read.
  if (!writeRec(iCount, r)) return 0;
  iIndex.push_back(r);
  ++iCount;
  if (!writeHeader()) return 0;
  // Only one reservation is remembered. append() comes through here too, so a pending one must be
  // finished before this object appends or reserves again.
  iPendingMsg = m;
  iPendingUid = uid;
  iPendingFrame = 0;
  if (linkFrame) {
    uint32_t need = kHdrLen + uint32_t(m.ctrl.size() + m.text.size()), length = 0;
    uint32_t frame = allocate(need, &length);
    if (frame == 0 || !writeHeader() || writeMessage(frame, length, m, uid, 1) == 0) return 0;
    iPendingFrame = frame;
  }
  return uid;
}

// Links a frame at the tail of the message chain and writes the message into
// it, the text in pieces.
uint32_t SquishWriter::writeMessage(uint32_t frame, uint32_t length, const Message& m, uint32_t uid, int pieces) {
  // The need can be smaller than length when a free frame is reused; msgLength then tells how much
  // of the frame is in use.
  uint32_t ctrl = uint32_t(m.ctrl.size()), need = kHdrLen + ctrl + uint32_t(m.text.size());
  Frame f;
  f.prev = iLast;
  f.length = length;
  f.msgLength = need;
  f.ctrlLength = ctrl;
  // The frame itself is written before the old last frame and the base header point to it, so that
  // following the chain does not lead to unwritten frame data.
  if (!writeFrame(frame, f)) return 0;
  if (iLast) {
    Frame l;
    if (!readFrame(iLast, &l)) return 0;
    l.next = frame;
    if (!writeFrame(iLast, l)) return 0;
  } else {
    iFirst = frame;
  }
  iLast = frame;
  if (!writeHeader()) return 0;
  MsgHeader h = m.hdr;
  // The id is stored in the message as well as in the index, and valid() compares the two when
  // this flag is set.
  h.iAttr |= kAttrUidValid;
  h.iUmsgId = uid;
  uint8_t raw[kHdrLen];
  h.encode(raw);
  uint64_t at = uint64_t(frame) + 28;
  if (!iSqd->writeAt(at, raw, kHdrLen) || !iSqd->writeAt(at + kHdrLen, m.ctrl.data(), ctrl)) return 0;
  at += kHdrLen + ctrl;
  // Rounded up, so that no more than the wanted number of writes is made: 10 bytes in 3 pieces go
  // as 4, 4 and 2.
  size_t step = pieces > 1 ? (m.text.size() + pieces - 1) / size_t(pieces) : m.text.size();
  for (size_t done = 0; done < m.text.size(); done += step) {
    size_t n = std::min(step, m.text.size() - done);
    if (!iSqd->writeAt(at + done, m.text.data() + done, n)) return 0;
  }
  return frame;
}

bool SquishWriter::finishReserved() {
  bool mine = !iLocked;
  if (mine && !lock()) return false;
  bool ok = false;
  // Found by unique id rather than by number, because other messages may have been removed since
  // the reservation and the record moved down. A record that already has an offset is passed over.
  for (uint32_t i = 0; i < iCount && !ok; ++i) {
    if (iIndex[i].uid != iPendingUid || iIndex[i].off != 0) continue;
    const Message& m = iPendingMsg;
    uint32_t frame = iPendingFrame;
    // No frame was linked by reserve(), so the space is found and the message written now;
    // otherwise only the index record remains to be filled in.
    if (frame == 0) {
      uint32_t need = kHdrLen + uint32_t(m.ctrl.size() + m.text.size()), length = 0;
      frame = allocate(need, &length);
      if (frame == 0 || !writeHeader() || writeMessage(frame, length, m, iPendingUid, 1) == 0) break;
    }
    Rec r{frame, iPendingUid, nameHash(m.hdr.iTo, (m.hdr.iAttr & kAttrReceived) != 0)};
    iIndex[i] = r;
    ok = writeRec(i, r);
  }
  iPendingUid = iPendingFrame = 0;
  if (mine) unlock();
  return ok;
}

uint32_t SquishWriter::append(const Message& m, int pieces) {
  bool mine = !iLocked;
  if (mine && !lock()) return 0;
  uint32_t uid = reserve(m, false);
  uint32_t need = kHdrLen + uint32_t(m.ctrl.size() + m.text.size()), length = 0;
  uint32_t frame = uid ? allocate(need, &length) : 0;
  if (frame == 0 || !writeHeader() || writeMessage(frame, length, m, uid, pieces) == 0) {
    if (mine) unlock();
    return 0;
  }
  Rec r{frame, uid, nameHash(m.hdr.iTo, (m.hdr.iAttr & kAttrReceived) != 0)};
  iIndex.back() = r;
  bool ok = writeRec(iCount - 1, r);
  if (mine) unlock();
  return ok ? uid : 0;
}

// Needs the lock held, since it trusts the index and header in memory. A record with offset 0 has
// no frame in the index, so only the record goes.
bool SquishWriter::removeLocked(uint32_t n) {
  if (n == 0 || n > iCount) return false;
  Rec r = iIndex[n - 1];
  if (r.off != 0) {
    Frame f, o;
    if (!readFrame(r.off, &f) || !frameOk(r.off, f)) return false;
    // previous.next = next, next.previous = previous; the base header's
    // ends follow when the frame was one of them.
    if (r.off == iFirst) f.prev = 0;
    if (r.off == iLast) f.next = 0;
    joinNeighbours(f);
    if (iFirst == r.off) iFirst = f.next;
    if (iLast == r.off) iLast = f.prev;
    // The freed frame goes to the tail of the free chain, so allocate(), which starts at the head,
    // tries older free frames first.
    Frame fr;
    fr.type = 1;
    fr.length = f.length;
    fr.prev = iLastFree;
    if (!writeFrame(r.off, fr)) return false;
    if (iLastFree) {
      if (!readFrame(iLastFree, &o)) return false;
      o.next = r.off;
      writeFrame(iLastFree, o);
    } else {
      iFirstFree = r.off;
    }
    iLastFree = r.off;
  }
  iIndex.erase(iIndex.begin() + (n - 1));
  --iCount;
  // Each later record moves down one place; the file is not shortened until unlock().
  for (uint32_t i = n - 1; i < iCount; ++i) writeRec(i, iIndex[i]);
  // The mark taken for a message number, as that library does.
  if (n <= iMark) --iMark;
  return writeHeader();
}

bool SquishWriter::remove(uint32_t n) {
  bool mine = !iLocked;
  if (mine && !lock()) return false;
  bool ok = removeLocked(n);
  if (mine) unlock();
  return ok;
}

// Turns the stored unique id into a message number, that of the last message with an id not above
// it: ids 3, 5, 9 and a mark of 6 give 2, and a mark of 2 gives 0.
uint32_t SquishWriter::readMark() {
  bool mine = !iLocked;
  if (mine && !lock()) return 0;
  uint32_t n = 0;
  for (uint32_t i = 0; i < iCount && iIndex[i].uid <= iMark; ++i) n = i + 1;
  if (mine) unlock();
  return n;
}

// Replaces the header only; control text, body and frame lengths stay. The id comes from the
// index, whatever the caller's header says.
bool SquishWriter::rewriteHeader(uint32_t n, const MsgHeader& hdr) {
  bool mine = !iLocked;
  if (mine && !lock()) return false;
  bool ok = false;
  if (n >= 1 && n <= iCount && iIndex[n - 1].off != 0) {
    Rec& r = iIndex[n - 1];
    MsgHeader h = hdr;
    h.iAttr |= kAttrUidValid;
    h.iUmsgId = r.uid;
    uint8_t raw[kHdrLen];
    h.encode(raw);
    // Both the addressee and the received flag go into the hash, so the index record has to follow
    // the header.
    r.hash = nameHash(h.iTo, (h.iAttr & kAttrReceived) != 0);
    ok = iSqd->writeAt(uint64_t(r.off) + 28, raw, kHdrLen) && writeRec(n - 1, r);
  }
  if (mine) unlock();
  return ok;
}

bool SquishWriter::read(uint32_t n, Message* out) {
  // Without the lock, header and index are loaded afresh for each read; under the lock, the state
  // in memory is already current.
  if (!iLocked && (!readHeader(nullptr) || !readIndex())) return false;
  if (n == 0 || n > iCount || iIndex[n - 1].off == 0) return false;
  uint32_t off = iIndex[n - 1].off;
  Frame f;
  // msgLength is known to be at least 238 before 238 is taken from it, so the subtraction cannot
  // wrap.
  if (!readFrame(off, &f) || !frameOk(off, f) || f.type != 0 || f.msgLength > f.length || f.msgLength < kHdrLen ||
      f.ctrlLength > f.msgLength - kHdrLen)
    return false;
  std::string buf(f.msgLength, '\0');
  if (iSqd->readAt(uint64_t(off) + 28, buf.data(), buf.size()) != long(buf.size())) return false;
  out->hdr.decode(reinterpret_cast<const uint8_t*>(buf.data()));
  out->ctrl = cutAtNul(buf.substr(kHdrLen, f.ctrlLength));
  out->text = cutAtNul(buf.substr(kHdrLen + f.ctrlLength));
  return true;
}

bool SquishWriter::valid(std::string* why) {
  auto refuse = [&](const std::string& w) {
    if (why) *why = w;
    return false;
  };
  std::string w;
  if (!readHeader(&w)) return refuse(w);
  if (!readIndex()) return refuse("cannot read the index");
  uint32_t prevUid = 0, framed = 0;
  for (uint32_t i = 0; i < iCount; ++i) {
    const Rec& r = iIndex[i];
    std::string at = "record " + std::to_string(i + 1) + ": ";
    // It finds messages by unique id in a binary search, which needs the ids
    // never to go down.
    if (r.uid < prevUid) return refuse(at + "unique ids go down");
    prevUid = r.uid;
    if (r.off == 0) continue;  // being written: not there
    // Counts the records that have a frame, to be compared with the length of the message chain
    // below.
    ++framed;
    Frame f;
    if (!readFrame(r.off, &f) || !frameOk(r.off, f) || f.type != 0) return refuse(at + "bad frame");
    if (f.msgLength > f.length || f.ctrlLength + kHdrLen > f.msgLength) return refuse(at + "bad lengths");
    uint8_t raw[kHdrLen];
    if (iSqd->readAt(uint64_t(r.off) + 28, raw, kHdrLen) != long(kHdrLen)) return refuse(at + "short header");
    MsgHeader h;
    h.decode(raw);
    if ((h.iAttr & kAttrUidValid) && h.iUmsgId != r.uid) return refuse(at + "the frame holds another message");
  }
  // Both chains, by their forward links, end to end (back links are not
  // looked at: the other library checks only that they stay in the file).
  for (int chain = 0; chain < 2; ++chain) {
    uint32_t first = chain ? iFirstFree : iFirst, last = chain ? iLastFree : iLast, cur = first;
    uint32_t steps = 0;
    std::string name = chain ? "free chain: " : "message chain: ";
    while (cur != 0) {
      Frame f;
      // The step limit stops a chain that runs in a circle without meeting its last frame.
      if (++steps > 10000000 || !readFrame(cur, &f) || !frameOk(cur, f)) return refuse(name + "bad frame");
      if (f.type != (chain ? 1 : 0)) return refuse(name + "frame of the wrong type");
      if (cur == last) break;
      cur = f.next;
    }
    // An empty chain passes only when both of its ends are 0.
    if (cur != last) return refuse(name + "does not reach its last frame");
    // A longer chain is allowed: reserve() can link a frame whose record still has offset 0.
    if (chain == 0 && steps < framed) return refuse("the message chain is shorter than the index");
  }
  return true;
}

// Does not ask frameOk(), which would refuse the very link looked for here.
bool SquishWriter::lastLinkPastEnd() {
  Frame f;
  if (!readHeader(nullptr) || iLast == 0 || !readFrame(iLast, &f)) return false;
  return f.next != 0 && f.next >= iEnd;
}

bool writeMsgFile(const std::string& dir, uint32_t number, const MsgHeader& hdr, const std::string& text,
                  int pieces) {
  uint8_t raw[190] = {};
  // At most n - 1 bytes are copied into a zeroed buffer, so each field keeps a closing NUL, and a
  // longer name is cut.
  auto put = [&](size_t off, size_t n, const char* s) { std::memcpy(raw + off, s, strnlen(s, n - 1)); };
  put(0, 36, hdr.iFrom);
  put(36, 36, hdr.iTo);
  put(72, 72, hdr.iSubject);
  std::memcpy(raw + 144, hdr.iDateText, strnlen(hdr.iDateText, 19));
  // Only net and node are stored for each address, no zone or point.
  putLe16(raw + 166, hdr.iDest.iNode);
  putLe16(raw + 168, hdr.iOrig.iNode);
  putLe16(raw + 172, hdr.iOrig.iNet);
  putLe16(raw + 174, hdr.iDest.iNet);
  putLe16(raw + 176, hdr.iDateWritten.iDate);
  putLe16(raw + 178, hdr.iDateWritten.iTime);
  putLe16(raw + 180, hdr.iDateArrived.iDate);
  putLe16(raw + 182, hdr.iDateArrived.iTime);
  putLe16(raw + 184, uint16_t(hdr.iReplyTo));
  putLe16(raw + 186, uint16_t(hdr.iAttr));
  auto f = Env::get().open(joinPath(dir, std::to_string(number) + ".msg"), OpenMode::kTruncate);
  if (!f || !f->write(raw, sizeof raw)) return false;
  size_t step = pieces > 1 ? (text.size() + pieces - 1) / size_t(pieces) : text.size();
  for (size_t done = 0; done < text.size(); done += step) {
    size_t n = std::min(step, text.size() - done);
    // Writing one byte of the empty string puts a NUL after each piece: "abcde" in 2 pieces
    // becomes "abc", NUL, "de", NUL. An empty text gets no NUL, and the file is just the 190-byte
    // header.
    if (!f->write(text.data() + done, n) || !f->write("", 1)) return false;
  }
  return f->close();
}

// Drops every NUL after the header, not just the last, so text written in pieces comes back
// joined. A file of exactly 190 bytes gives an empty text; a shorter one fails and leaves the
// caller's text as it was.
bool readMsgText(const std::string& path, std::string* text) {
  std::string all;
  if (!readWholeFile(path, &all) || all.size() < 190) return false;
  text->clear();
  for (size_t i = 190; i < all.size(); ++i)
    if (all[i] != '\0') *text += all[i];
  return true;
}

}  // namespace qv::foreign
