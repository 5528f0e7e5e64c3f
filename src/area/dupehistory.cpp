/*
 * Turns an echomail message into a 64-bit key, keeps the keys seen in a hash table and stores the
 * newest N of them in a ring file. load() has to run before the first write(), because it finds
 * the slot and sequence number at which the ring goes on. settle() goes through the verdicts of a
 * toss, takes back the keys of messages left for a later run and hands the others to write(). The
 * table and the file are kept in step: a key whose record is overwritten leaves the table too,
 * once the file is closed without error.
 */
#include "area/dupehistory.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "addr/filenames.h"
#include "config/sysconfig.h"
#include "log/log.h"
#include "packet/pktmsg.h"
#include "platform/env.h"
#include "platform/freename.h"
#include "support/byteorder.h"

namespace qv {

namespace {

constexpr uint8_t kMagic[4] = {'Q', 'V', 'D', 'H'};
// The two kinds of key, the first byte hashed.
constexpr uint8_t kByMsgId = 1, kByText = 2;
// Records read at a time.
constexpr size_t kReadRecords = 4096;

// What a failed call of a file left in errno, if anything.
std::string lastError() { return errno != 0 ? errorText(errno) : std::string("write failed"); }

// A field filled to its last byte has no terminating zero, so the length is bounded by the field's
// size.
std::string_view fixedText(const char* field, size_t size) { return std::string_view(field, strnlen(field, size)); }

void encodeRecord(uint8_t* p, const DupeRecord& r) {
  putLe64(p, r.iKey);
  putLe64(p + 8, r.iSequence);
  putLe64(p + 16, static_cast<uint64_t>(r.iTime));
}

DupeRecord decodeRecord(const uint8_t* p) {
  DupeRecord r;
  r.iKey = getLe64(p);
  r.iSequence = getLe64(p + 8);
  r.iTime = static_cast<int64_t>(getLe64(p + 16));
  return r;
}

void encodeHeader(uint8_t* p, uint32_t capacity) {
  std::memcpy(p, kMagic, sizeof kMagic);
  putLe32(p + 4, kDupeFormatVersion);
  putLe32(p + 8, capacity);
  putLe32(p + 12, uint32_t(kDupeRecordSize));
}

Status damaged(const std::string& path, const std::string& what) {
  return Status::error(Status::Code::kCorrupt, path + ": " + what);
}

// Reads exactly n bytes at offset.
bool readFully(File& f, uint64_t offset, void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    // A read may return fewer bytes than asked, so the loop goes on from there; the end of the
    // file before n bytes counts as failure.
    long got = f.readAt(offset, p, n);
    if (got <= 0) return false;
    p += got;
    offset += uint64_t(got);
    n -= size_t(got);
  }
  return true;
}

}  // namespace

// --- the key ---------------------------------------------------------------

void Fnv1a64::add(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint64_t h = iHash;
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  iHash = h;
}

// The length keeps field borders in the hash: without it the fields "ab", "c" and "a", "bc" would
// give the same key.
void Fnv1a64::addField(std::string_view field) {
  uint8_t length[4];
  putLe32(length, uint32_t(field.size()));
  add(length, sizeof length);
  add(field.data(), field.size());
}

uint64_t dupeKey(std::string_view areaTag, const PackedMessage& msg) {
  std::string msgid;
  if (!getMsgId(msg.controlInfo(), &msgid)) msgid.clear();
  return dupeKey(areaTag, msg, msgid);
}

uint64_t dupeKey(std::string_view areaTag, const PackedMessage& msg, std::string_view msgid) {
  Fnv1a64 h;
  const bool byId = !msgid.empty();
  // Hashed first, so that a MSGID and a message text made of the same bytes do not start from the
  // same state.
  const uint8_t kind = byId ? kByMsgId : kByText;
  h.add(&kind, 1);
  // Tags are the same without regard to the case of A-Z.
  std::string tag(areaTag);
  for (char& c : tag)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  h.addField(tag);
  if (byId) {
    h.addField(msgid);
  } else {
    const MsgHeader& hd = msg.iHeader;
    h.addField(fixedText(hd.iFrom, kFromSize));
    h.addField(fixedText(hd.iTo, kToSize));
    h.addField(fixedText(hd.iSubject, kSubjectSize));
    h.addField(fixedText(hd.iDateText, kDateTextSize));
    // A stored text and a packed one may differ by the line end after the
    // last line.
    std::string_view body = msg.iBody;
    while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.remove_suffix(1);
    h.addField(body);
  }
  const uint64_t key = h.value();
  // 0 marks an empty slot in the table and in the file, so a hash of 0 becomes 1.
  return key == 0 ? 1 : key;
}

// --- the set ---------------------------------------------------------------

KeySet::KeySet(size_t expected) : iSlots(std::max<size_t>(16, expected + expected * 3 / 4), 0) {}

// Probes from the home slot, wrapping at the end, to the key or the first empty slot. The search
// for a missing key ends because insert() always leaves some slots empty.
size_t KeySet::find(uint64_t key) const {
  const size_t n = iSlots.size();
  size_t i = home(key);
  while (iSlots[i] != 0 && iSlots[i] != key) i = i + 1 == n ? 0 : i + 1;
  return i;
}

// Without the test for 0, a search for 0 would stop at an empty slot and report it as found.
bool KeySet::has(uint64_t key) const { return key != 0 && iSlots[find(key)] == key; }

bool KeySet::insert(uint64_t key) {
  if (key == 0) return false;
  size_t i = find(key);
  // Tested before the room is, so a key already present never makes the table grow.
  if (iSlots[i] == key) return false;
  // A run that adds far more than the history holds (its keys could not
  // be written) makes room; the table never fills.
  if ((iCount + 1) * 8 > iSlots.size() * 7) {
    // Growth comes before more than 7/8 of the slots are taken: with 16 slots the fifteenth key
    // (15 * 8 = 120 > 112) makes it 24.
    grow();
    // The home slot depends on the table size, so the slot found before the growth no longer
    // applies.
    i = find(key);
  }
  iSlots[i] = key;
  ++iCount;
  return true;
}

void KeySet::insertMany(const uint64_t* keys, size_t n) {
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) __builtin_prefetch(&iSlots[home(keys[i + kAhead])], 1);
    insert(keys[i]);
  }
}

void KeySet::eraseMany(const uint64_t* keys, size_t n) {
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) __builtin_prefetch(&iSlots[home(keys[i + kAhead])], 1);
    erase(keys[i]);
  }
}

bool KeySet::erase(uint64_t key) {
  if (key == 0) return false;
  const size_t n = iSlots.size();
  size_t i = find(key);
  if (iSlots[i] != key) return false;
  // The keys after it that it let pass move back, so that every key stays
  // reachable from its first slot without gaps.
  size_t j = i;
  // i is the hole and j the slot examined. Say A and B both have home 5 and sit in 5 and 6, and C
  // has home 7 and sits in 7. Erasing A moves B to 5, leaves C where it is and, with slot 8 empty,
  // clears slot 6. Simply clearing slot 5 would make find() stop there and miss B.
  for (;;) {
    j = j + 1 == n ? 0 : j + 1;
    if (iSlots[j] == 0) break;
    const size_t k = home(iSlots[j]);
    // Whether k lies cyclically in (i, j]: then the key at j stays.
    const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
    if (stays) continue;
    iSlots[i] = iSlots[j];
    i = j;
  }
  // The hole left after the last move is emptied; without this the key moved last would stand in
  // the table twice.
  iSlots[i] = 0;
  --iCount;
  return true;
}

void KeySet::clear() {
  std::fill(iSlots.begin(), iSlots.end(), 0);
  iCount = 0;
}

void KeySet::grow() {
  std::vector<uint64_t> old = std::move(iSlots);
  // The keys are placed afresh, since their home slots change with the size; iCount stays, as the
  // same keys go back in.
  iSlots.assign(old.size() + old.size() / 2, 0);
  for (uint64_t key : old)
    if (key != 0) iSlots[find(key)] = key;
}

// --- the file --------------------------------------------------------------

Status readDupeFile(const std::string& path, uint32_t* capacity,
                    const std::function<void(uint32_t slot, const DupeRecord&)>& each) {
  Env& env = Env::get();
  int error = 0;
  std::unique_ptr<File> f = env.open(path, OpenMode::kRead, &error, OpenRule::kRegular);
  if (!f) {
    // Kept apart from other failures, because load() takes a missing file as a new history and not
    // as a damaged one.
    if (error == ENOENT) return Status::error(Status::Code::kNotFound, path + ": " + errorText(error), error);
    return Status::error(Status::Code::kInvalid, path + ": " + errorText(error), error);
  }
  const int64_t size = f->size();
  if (size < 0) return Status::error(Status::Code::kIoError, path + ": cannot tell its size", errno);
  uint8_t header[kDupeHeaderSize];
  if (uint64_t(size) < kDupeHeaderSize || !readFully(*f, 0, header, sizeof header))
    return damaged(path, "its header is cut short");
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0) return damaged(path, "not a duplicate history");
  if (getLe32(header + 4) != kDupeFormatVersion)
    return damaged(path, "format version " + std::to_string(getLe32(header + 4)) + " is not known");
  const uint32_t n = getLe32(header + 8);
  if (n == 0 || n > kDupeHistoryLimit || getLe32(header + 12) != kDupeRecordSize)
    return damaged(path, "its header is damaged");
  // A record cut short at the end is one a kill tore while the file grew.
  const uint64_t records = (uint64_t(size) - kDupeHeaderSize) / kDupeRecordSize;
  if (records > n) return damaged(path, "it holds more records than its header says");
  *capacity = n;
  // The capacity is handed out by now: the callback of load() compares it from the first record
  // on.
  std::vector<uint8_t> buf(kReadRecords * kDupeRecordSize);
  for (uint64_t slot = 0; slot < records;) {
    const size_t count = size_t(std::min<uint64_t>(kReadRecords, records - slot));
    if (!readFully(*f, kDupeHeaderSize + slot * kDupeRecordSize, buf.data(), count * kDupeRecordSize))
      return Status::error(Status::Code::kIoError, path + ": cannot be read", errno);
    for (size_t i = 0; i < count; ++i) each(uint32_t(slot + i), decodeRecord(buf.data() + i * kDupeRecordSize));
    slot += count;
  }
  return Status::ok();
}

DupeHistory::DupeHistory(std::string path, uint32_t capacity)
    : iPath(std::move(path)), iCapacity(capacity), iKeys(capacity) {}

void DupeHistory::load() {
  if (iPath.empty()) return;
  uint32_t capacity = 0;
  uint64_t highest = 0;
  uint32_t highestSlot = 0;
  uint32_t slots = 0;
  std::vector<DupeRecord> all;  // only when the file is of another N
  // Keys go into the set a batch at a time.
  std::vector<uint64_t> batch;
  batch.reserve(kReadRecords);
  Status st = readDupeFile(iPath, &capacity, [&](uint32_t slot, const DupeRecord& r) {
    // Empty slots count as well, since write() uses this number to tell which slots exist in the
    // file.
    slots = slot + 1;
    if (r.iKey == 0) return;
    // Records of a file with another N are collected first, as resize() has to order them before
    // it can tell which to keep.
    if (capacity != iCapacity) {
      all.push_back(r);
      return;
    }
    batch.push_back(r.iKey);
    if (batch.size() == kReadRecords) {
      iKeys.insertMany(batch.data(), batch.size());
      batch.clear();
    }
    if (r.iSequence >= highest) {
      highest = r.iSequence;
      highestSlot = slot;
    }
  });
  // The last batch is usually not full and still has to go in; after a failed read clear() below
  // drops it again.
  iKeys.insertMany(batch.data(), batch.size());
  // The starting values stand: slot 0 and sequence number 1, and write() creates the file.
  if (st.code() == Status::Code::kNotFound) return;
  // A file created by a run killed before its header is a new history.
  FileInfo info;
  if (!st && Env::get().fileInfo(iPath, &info, false) && info.kind == FileKind::kRegular && info.size == 0) return;
  if (!st) {
    // Keys read before the failure are dropped, so the set matches the new history, which starts
    // without records.
    iKeys.clear();
    iUsable = setAside(st.message());
    return;
  }
  if (capacity != iCapacity) {
    resize(std::move(all));
    return;
  }
  iStored = slots;
  if (highest != 0) {
    // With N = 5 and the highest number in slot 2 the next slot is 3, which in a full ring holds
    // the oldest record; after slot 4 comes slot 0.
    iNext = highestSlot + 1 == iCapacity ? 0 : highestSlot + 1;
    iSequence = highest + 1;
  } else {
    iNext = 0;
  }
}

// The result becomes iUsable: once the file is moved, its path is free for a new one, otherwise
// write() must not touch it.
bool DupeHistory::setAside(const std::string& why) {
  std::string to;
  Status moved = moveAside(iPath, workAsideName, &to);
  if (!moved) {
    logMessage(0, "Unable to read the duplicate history (%s) or to set it aside (%s); it is left alone.",
               why.c_str(), moved.message().c_str());
    return false;
  }
  logMessage(0, "Unable to read the duplicate history (%s); it is set aside as '%s' and a new one started.",
             why.c_str(), to.c_str());
  return true;
}

void DupeHistory::resize(std::vector<DupeRecord> records) {
  std::sort(records.begin(), records.end(),
            [](const DupeRecord& a, const DupeRecord& b) { return a.iSequence < b.iSequence; });
  // The newest records are at the end after the sort. Going from N = 5 to 3 with the numbers 4 to
  // 8 keeps 6, 7 and 8, which become 1, 2 and 3; the next record then goes into slot 0 with number
  // 4.
  if (records.size() > iCapacity) records.erase(records.begin(), records.end() - iCapacity);
  std::string content(kDupeHeaderSize + records.size() * kDupeRecordSize, '\0');
  auto* p = reinterpret_cast<uint8_t*>(content.data());
  encodeHeader(p, iCapacity);
  // Numbered anew from 1 in their order.
  uint64_t sequence = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    DupeRecord r = records[i];
    r.iSequence = ++sequence;
    encodeRecord(p + kDupeHeaderSize + i * kDupeRecordSize, r);
    iKeys.insert(r.iKey);
  }
  iStored = uint32_t(records.size());
  iNext = iStored == iCapacity ? 0 : iStored;
  iSequence = sequence + 1;
  if (!writeFileAtomically(iPath, content)) {
    // The old file stays as it was; this run keeps its keys in memory.
    logMessage(0, "Unable to write the duplicate history '%s' for DupeHistory %u.", iPath.c_str(),
               unsigned(iCapacity));
    // iNext and iStored now describe the new layout, so writing by them into the old file would
    // damage it.
    iUsable = false;
  }
}

void DupeHistory::failed(const std::string& why) {
  if (iFailSaid) return;
  iFailSaid = true;
  logMessage(0, "Unable to write the duplicate history '%s' (%s): the check forgets those messages.", iPath.c_str(),
             why.c_str());
}

bool DupeHistory::write(const std::vector<uint64_t>& all) {
  // A history without a path lives in memory, so having nothing to write to is no failure.
  if (all.empty() || iPath.empty()) return true;
  if (!iUsable) {
    failed("it could not be read or set aside");
    return false;
  }
  // More than the history holds: the newest fill it.
  const size_t skip = all.size() > iCapacity ? all.size() - iCapacity : 0;
  const size_t count = all.size() - skip;
  Env& env = Env::get();
  int error = 0;
  std::unique_ptr<File> f = env.open(iPath, OpenMode::kCreate, &error, OpenRule::kRegular);
  if (!f) {
    failed(errorText(error));
    return false;
  }
  const int64_t size = f->size();
  // A new or empty file gets its header before any record. A negative size, which is an error,
  // comes in here too and ends the write.
  if (size < int64_t(kDupeHeaderSize)) {
    uint8_t header[kDupeHeaderSize];
    encodeHeader(header, iCapacity);
    if (size < 0 || !f->writeAt(0, header, sizeof header)) {
      failed(lastError());
      return false;
    }
  }
  // The records the new ones replace: their keys leave the set once
  // they are overwritten.
  const size_t first = std::min<size_t>(count, iCapacity - iNext);
  const size_t pieces[2] = {first, count - first};
  const uint32_t starts[2] = {iNext, 0};
  std::vector<uint64_t> evicted;
  std::vector<uint8_t> buf;
  const int64_t now = int64_t(env.now());
  uint64_t sequence = iSequence;
  size_t at = skip;
  for (int piece = 0; piece < 2; ++piece) {
    const size_t n = pieces[piece];
    if (n == 0) continue;
    const uint64_t offset = kDupeHeaderSize + uint64_t(starts[piece]) * kDupeRecordSize;
    buf.assign(n * kDupeRecordSize, 0);
    // Only slots the file holds have a record to replace.
    const size_t held = starts[piece] < iStored ? std::min<size_t>(n, iStored - starts[piece]) : 0;
    // The old keys must be read before the same buffer is filled with the new records. If the read
    // fails, the old keys merely stay in the set and the write goes on.
    if (held > 0 && readFully(*f, offset, buf.data(), held * kDupeRecordSize))
      for (size_t i = 0; i < held; ++i) evicted.push_back(getLe64(buf.data() + i * kDupeRecordSize));
    for (size_t i = 0; i < n; ++i) {
      DupeRecord r;
      r.iKey = all[at++];
      r.iSequence = sequence++;
      r.iTime = now;
      encodeRecord(buf.data() + i * kDupeRecordSize, r);
    }
    if (!f->writeAt(offset, buf.data(), buf.size())) {
      failed(lastError());
      return false;
    }
    // Counted as soon as a piece is written, because its slots then exist even if the second piece
    // fails.
    iStored = std::max<uint32_t>(iStored, uint32_t(starts[piece] + n));
  }
  if (!f->close()) {
    failed(lastError());
    return false;
  }
  // Position and number move on only after a successful close; after a failure above, the next
  // write starts at the same slot with the same number.
  iSequence = sequence;
  iNext = uint32_t((iNext + count) % iCapacity);
  // An evicted 0, from an empty slot, is ignored by erase().
  iKeys.eraseMany(evicted.data(), evicted.size());
  return true;
}

void DupeHistory::settle(std::vector<PacketVerdict>* verdicts) {
  KeySet takenBack(0);
  bool anyTakenBack = false;
  std::vector<uint64_t> written;
  // The order matters: an original has to be met before its duplicates, or takenBack would not
  // know its key yet.
  for (PacketVerdict& v : *verdicts) {
    std::vector<PlacedMessage>& placed = v.iPacket.iPlaced;
    for (size_t i = 0; i < placed.size(); ++i) {
      const PlacedMessage& m = placed[i];
      // A message without a key took no part in the check.
      if (m.iDupeKey == 0) continue;
      // An iKeep shorter than the list of placed messages means that those past its end are not
      // kept.
      const bool kept = v.iKind == PacketVerdict::Kind::kKeepWhole ||
                        (v.iKind == PacketVerdict::Kind::kKeepRest && i < v.iKeep.size() && v.iKeep[i]);
      if (!m.iDuplicate) {
        if (kept) {
          // Without this the message would be taken for a duplicate of itself when it is tossed
          // again.
          iKeys.erase(m.iDupeKey);
          takenBack.insert(m.iDupeKey);
          anyTakenBack = true;
        } else {
          // Collected in toss order, so that the sequence numbers in the file follow it.
          written.push_back(m.iDupeKey);
        }
        continue;
      }
      // Nothing changes for a duplicate that is kept anyway or whose original was not taken back.
      if (kept || !anyTakenBack || !takenBack.has(m.iDupeKey)) continue;
      // Its original goes to the next run: so does it, or it would stand
      // for a message that is not stored.
      if (v.iKind == PacketVerdict::Kind::kDone) {
        v.iKind = PacketVerdict::Kind::kKeepRest;
        v.iWhy = Status::error(Status::Code::kIoError, "the message it repeats was not written out");
      }
      // Flags already set survive the resize and new ones start as false. If the original of the
      // second of three messages is taken back and the packet was done, iKeep becomes false, true,
      // false.
      v.iKeep.resize(placed.size(), false);
      v.iKeep[i] = true;
    }
  }
  // Before any of their packets is deleted.
  static_cast<void>(write(written));
}

}  // namespace qv
