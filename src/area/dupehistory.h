// The duplicate check (DupeHistory): the key of an echomail message, the
// set of the keys seen, and the file that remembers the last N of them
// from run to run.
//
// The file, quorvel.dup beside the run lock, little-endian: a header of
// 16 bytes ("QVDH", the format version, N, the record size) and up to N
// records of 24 bytes (key, sequence number, time in seconds since 1970,
// 8 bytes each), a ring: the next record goes into the slot after the one
// with the highest sequence number, so nothing but the records is written
// as mail arrives. A key of 0 is an empty slot; a record torn by a kill is
// one wrong key, which matches nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "area/tossrecord.h"
#include "platform/status.h"

namespace qv {

class PackedMessage;

constexpr const char* kDupeHistoryName = "quorvel.dup";
constexpr size_t kDupeHeaderSize = 16;
constexpr size_t kDupeRecordSize = 24;
constexpr uint32_t kDupeFormatVersion = 1;

// FNV-1a, 64 bits: the same value on every build and host.
class Fnv1a64 {
 public:
  void add(const void* data, size_t n);
  // A field: its length as four bytes little-endian, then its bytes.
  void addField(std::string_view field);
  uint64_t value() const { return iHash; }

 private:
  uint64_t iHash = 14695981039346656037ull;
};

// The key of an echomail message of the area tagged areaTag: the tag in
// upper case and the MSGID value, or, for a message without one, its
// from-name, to-name, subject, date text and body (without SEEN-BY and
// PATH lines and the line ends after its last line). Never 0.
uint64_t dupeKey(std::string_view areaTag, const PackedMessage& msg);
// The same for a message whose MSGID value (empty for none) was read
// already.
uint64_t dupeKey(std::string_view areaTag, const PackedMessage& msg, std::string_view msgid);

// A set of nonzero 64-bit keys in one table of slots (open addressing,
// linear probing), about 1.75 slots of 8 bytes per key it was sized for.
class KeySet {
 public:
  explicit KeySet(size_t expected = 0);
  // True when the key was not there yet.
  bool insert(uint64_t key);
  // Many at once, as a file is read: the slots of the next ones are
  // fetched into the cache while one goes in.
  void insertMany(const uint64_t* keys, size_t n);
  bool has(uint64_t key) const;
  // Fetches the key's first slot into the cache ahead of a has().
  void prefetch(uint64_t key) const { __builtin_prefetch(&iSlots[home(key)]); }
  // True when it was there.
  bool erase(uint64_t key);
  // Many at once (the keys a write pushed out of the file), fetched ahead
  // the same way.
  void eraseMany(const uint64_t* keys, size_t n);
  void clear();
  size_t size() const { return iCount; }
  size_t slotCount() const { return iSlots.size(); }

 private:
  // The first slot to look at: the high half of key x slots, so that any
  // table size spreads the keys.
  size_t home(uint64_t key) const {
    return size_t((static_cast<unsigned __int128>(key) * iSlots.size()) >> 64);
  }
  size_t find(uint64_t key) const;  // its slot, or the empty one where it would go
  void grow();

  std::vector<uint64_t> iSlots;
  size_t iCount = 0;
};

struct DupeRecord {
  uint64_t iKey = 0;
  uint64_t iSequence = 0;
  int64_t iTime = 0;
};

// Every record of the history file at path in slot order (empty slots
// included), and the N of its header. Not ok when it is not a history
// that can be read whole: not a regular file, a damaged header, a version
// this program does not know, more records than its N.
Status readDupeFile(const std::string& path, uint32_t* capacity,
                    const std::function<void(uint32_t slot, const DupeRecord&)>& each);

// The history of one run, what TOSS and SCAN ask: read once, then every
// key seen is kept in memory, and a key is written to the file once its
// message is written out.
class DupeHistory {
 public:
  // capacity N > 0; an empty path keeps the keys of this run only.
  DupeHistory(std::string path, uint32_t capacity);
  DupeHistory(const DupeHistory&) = delete;
  DupeHistory& operator=(const DupeHistory&) = delete;

  // Reads the file into the set. One that cannot be read whole is set
  // aside (said at level 0) and a new one started; a file of another N is
  // rewritten with its newest records.
  void load();

  bool contains(uint64_t key) const { return iKeys.has(key); }
  // The slot of a key asked for soon: its cache miss overlaps other work.
  void prefetch(uint64_t key) const { iKeys.prefetch(key); }
  // A message placed: its key into the set; false when it was there.
  bool enter(uint64_t key) { return iKeys.insert(key); }
  // A placed message taken back.
  void forget(uint64_t key) { iKeys.erase(key); }
  size_t size() const { return iKeys.size(); }

  // keys as the next records, written at once (adjacent slots in one
  // write, two at the wrap). False when they could not be written: said
  // once at level 0 in the life of the history (the write session lets it
  // go at the end of each command); the keys stay in the set.
  bool write(const std::vector<uint64_t>& keys);

  // At a flush point of the toss, over its verdicts in order: a placed
  // message taken back takes its key out of the set, and a message judged
  // its duplicate since is kept with it (it goes to the next run as well);
  // the keys of the new messages that were written out are written.
  void settle(std::vector<PacketVerdict>* verdicts);

 private:
  // Sets the file aside after a failure to read it; false when even that
  // failed (the file is then left alone and nothing is written to it).
  bool setAside(const std::string& why);
  // Rewrites the file for this N with the newest of records.
  void resize(std::vector<DupeRecord> records);
  void failed(const std::string& why);

  std::string iPath;
  uint32_t iCapacity;
  KeySet iKeys;
  uint32_t iNext = 0;      // the slot the next record goes into
  uint64_t iSequence = 1;  // its sequence number
  uint32_t iStored = 0;    // records the file holds (up to N)
  bool iUsable = true;     // the file may be written
  bool iFailSaid = false;
};

}  // namespace qv
