// The packet file: opening, appending, reopening, repairs and failed writes.
#include "packet/pktfile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "packet/pktmsg.h"
#include "pktbuild.h"
#include "testutil.h"

namespace qv {
namespace {

using test::packetHeaderBytes;
using test::RawMessage;
using test::TempDir;

TEST(PacketFile, AddressesFromTheZoneFieldsAt34And36) {
  TempDir dir;
  std::string h = packetHeaderBytes(NetAddr(2, 240, 5, 3), NetAddr(2, 241, 1, 4));
  // Zones at 34 and 36 zero, the copies at 46 and 48 set.
  h[34] = h[35] = h[36] = h[37] = 0;
  test::writeBytes(dir / "a.pkt", h + test::terminator());
  PacketFile p;
  ASSERT_TRUE(p.openForReading(dir / "a.pkt"));
  EXPECT_TRUE(p.origin() == NetAddr(0, 240, 5, 3));
  EXPECT_TRUE(p.destination() == NetAddr(0, 241, 1, 4));
}

TEST(PacketFile, OpenFileCountFollowsOpenAndClose) {
  TempDir dir;
  Env& env = Env::get();
  int before = env.openFileCount();
  {
    PacketFile w;
    w.newHeader();
    ASSERT_TRUE(w.openForWriting(dir / "a.pkt"));
    EXPECT_EQ(env.openFileCount(), before + 1);
    PacketFile r;
    EXPECT_TRUE(w.close());
    EXPECT_EQ(env.openFileCount(), before);
    ASSERT_TRUE(r.openForReading(dir / "a.pkt"));
    EXPECT_EQ(env.openFileCount(), before + 1);
    // Opening again closes first.
    ASSERT_TRUE(r.openForReading(dir / "a.pkt"));
    EXPECT_EQ(env.openFileCount(), before + 1);
  }  // destroyed: closed
  EXPECT_EQ(env.openFileCount(), before);
  PacketFile missing;
  EXPECT_FALSE(missing.openForReading(dir / "none.pkt"));
  EXPECT_EQ(env.openFileCount(), before);
}

TEST(PacketFile, ShorterThanAHeaderIsNoPacket) {
  TempDir dir;
  int before = Env::get().openFileCount();
  std::string h = packetHeaderBytes(NetAddr(2, 240, 5, 0), NetAddr(2, 241, 1, 0));
  for (size_t n : {0u, 1u, 57u}) {
    test::writeBytes(dir / "short.pkt", h.substr(0, n));
    PacketFile p;
    EXPECT_FALSE(p.openForReading(dir / "short.pkt")) << n;
    EXPECT_FALSE(p.isOpen());
    PackedMessage m;
    EXPECT_EQ(readPackedMessage(p, m).iOutcome, ReadOutcome::kEnd);
    // Nor is it reopened for appending, and it stays as it was.
    PacketFile w;
    w.newHeader();
    if (n > 0) {
      EXPECT_FALSE(w.openForWriting(dir / "short.pkt")) << n;
      EXPECT_EQ(test::readBytes(dir / "short.pkt"), h.substr(0, n));
    }
  }
  EXPECT_EQ(Env::get().openFileCount(), before);
}

// A FIFO or a directory by a packet's name is no packet, and opening it
// never blocks the run (nobody writes to the FIFO here).
TEST(PacketFile, OnlyARegularFileIsOpenedForReading) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo.pkt").c_str(), 0600), 0);
  ASSERT_TRUE(Env::get().makeDir(dir / "dir.pkt"));
  for (const char* name : {"fifo.pkt", "dir.pkt"}) {
    PacketFile p;
    EXPECT_FALSE(p.openForReading(dir / name)) << name;
    EXPECT_FALSE(p.isOpen()) << name;
  }
}

TEST(PacketFile, ClosedPacketDoesNothing) {
  PacketFile p;
  uint8_t buf[kPackedHeaderSize];
  EXPECT_EQ(p.readMessageHeader(buf), 0u);
  EXPECT_FALSE(p.appendBytes("x", 1));
  EXPECT_FALSE(p.close());
  EXPECT_FALSE(p.readHeader());
  PackedMessage m;
  EXPECT_FALSE(writePackedMessage(p, m));
}

PackedMessage simpleMessage(const std::string& body) {
  PackedMessage m;
  m.iHeader.setFrom("Joe");
  m.iHeader.setTo("Ann");
  m.iHeader.setSubject("Subj");
  m.iHeader.iOrig = RawAddr{2, 240, 5, 0};
  m.iHeader.iDest = RawAddr{2, 241, 1, 0};
  m.iBody = body;
  return m;
}

// The count of messages of a packet, and why reading it stopped.
int countMessages(const std::string& path, ReadStop* stop) {
  PacketFile r;
  if (!r.openForReading(path)) return -100;
  PackedMessage m;
  int n = 0;
  ReadResult rc;
  while ((rc = readPackedMessage(r, m)).iOutcome == ReadOutcome::kMessage) ++n;
  *stop = rc.iStop;
  return n;
}

TEST(PacketFile, ReopenAppendsAfterLastMessageAndKeepsFirstHeader) {
  TempDir dir;
  std::string path = dir / "out.pkt";
  PacketFile w;
  w.newHeader();
  w.setOrigin(NetAddr(2, 240, 5, 0));
  w.setDestination(NetAddr(2, 241, 1, 0));
  w.setPassword("first");
  w.setDate(889106607);
  ASSERT_TRUE(w.openForWriting(path));
  EXPECT_EQ(w.size(), 58u);
  PackedMessage m1 = simpleMessage("One\r");
  ASSERT_TRUE(writePackedMessage(w, m1));
  uint64_t afterOne = w.size();
  ASSERT_TRUE(w.close());
  std::string once = test::readBytes(path);
  EXPECT_EQ(once.size(), afterOne + 2);
  EXPECT_EQ(once.substr(once.size() - 2), test::terminator());

  PacketFile again;
  again.newHeader();  // a different date and no password in memory
  again.setPassword("first");
  ASSERT_TRUE(again.openForWriting(path));
  EXPECT_EQ(again.size(), afterOne);
  EXPECT_EQ(again.header().iYear, 1998);  // the header of the first creation
  PackedMessage m2 = simpleMessage("Two\r");
  ASSERT_TRUE(writePackedMessage(again, m2));
  ASSERT_TRUE(again.close());

  std::string twice = test::readBytes(path);
  EXPECT_EQ(twice.substr(0, 58), once.substr(0, 58));
  EXPECT_EQ(twice.substr(0, afterOne), once.substr(0, afterOne));
  EXPECT_EQ(twice.substr(twice.size() - 2), test::terminator());
  ReadStop stop = ReadStop::kNone;
  EXPECT_EQ(countMessages(path, &stop), 2);
  EXPECT_EQ(stop, ReadStop::kTerminator);
  // Exactly one terminator: the second message's text ends right before it.
  EXPECT_EQ(twice.substr(twice.size() - 5), std::string("Two\r\0\0\0", 7).substr(2));
}

TEST(PacketFile, ReopenRepairsAPacketLeftWithoutTerminator) {
  TempDir dir;
  std::string path = dir / "killed.pkt";
  std::string h = packetHeaderBytes(NetAddr(2, 240, 5, 0), NetAddr(2, 241, 1, 0));
  RawMessage a, b;
  a.text = "First\r";
  b.text = "Second, cut off part-way\r";
  std::string whole = h + a.bytes() + b.bytes();
  // A run killed while writing the second message.
  for (size_t cut : {whole.size() - 1, h.size() + a.bytes().size() + 10, h.size() + a.bytes().size() + 40}) {
    test::writeBytes(path, whole.substr(0, cut));
    PacketFile w;
    w.newHeader();
    ASSERT_TRUE(w.openForWriting(path)) << cut;
    EXPECT_EQ(w.size(), h.size() + a.bytes().size()) << cut;
    PackedMessage m = simpleMessage("Third\r");
    ASSERT_TRUE(writePackedMessage(w, m));
    ASSERT_TRUE(w.close());
    ReadStop stop = ReadStop::kNone;
    EXPECT_EQ(countMessages(path, &stop), 2) << cut;
    EXPECT_EQ(stop, ReadStop::kTerminator) << cut;
  }
  // Killed right after the header was written: the header stays.
  test::writeBytes(path, h);
  PacketFile w;
  w.newHeader();
  ASSERT_TRUE(w.openForWriting(path));
  EXPECT_EQ(w.size(), 58u);
  ASSERT_TRUE(w.close());
  EXPECT_EQ(test::readBytes(path), h + test::terminator());
}

// A file that ends in two zero bytes is not therefore whole: the last
// message's own NUL and half a terminator, or a message header cut off
// where its fields are zero, end the same way. Reopening keeps exactly the
// whole messages, so the next one is never appended over part of another.
TEST(PacketFile, ReopenKeepsTheWholeMessagesWhateverTheLastBytes) {
  TempDir dir;
  std::string path = dir / "torn.pkt";
  std::string h = packetHeaderBytes(NetAddr(2, 240, 5, 0), NetAddr(2, 241, 1, 0));
  RawMessage a, b, empty;
  a.text = "First\r";
  b.text = "Second\r";
  empty.text = "";
  struct Case {
    const char* what;
    std::string bytes;
    size_t keep;  // the bytes of whole messages, header included
  };
  const std::string ab = h + a.bytes() + b.bytes();
  const Case cases[] = {
      {"half a terminator", ab + std::string(1, '\0'), ab.size()},
      {"half a terminator after an empty text", h + a.bytes() + empty.bytes() + std::string(1, '\0'),
       h.size() + a.bytes().size() + empty.bytes().size()},
      {"a message header cut where its attribute is zero", h + a.bytes() + b.bytes().substr(0, 12),
       h.size() + a.bytes().size()},
      {"a whole packet", ab + test::terminator(), ab.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.bytes.substr(c.bytes.size() - 2), test::terminator());
    test::writeBytes(path, c.bytes);
    PacketFile w;
    w.newHeader();
    ASSERT_TRUE(w.openForWriting(path));
    EXPECT_EQ(w.size(), c.keep);
    PackedMessage m = simpleMessage("Appended\r");
    ASSERT_TRUE(writePackedMessage(w, m));
    ASSERT_TRUE(w.close());
    EXPECT_EQ(test::readBytes(path).substr(0, c.keep), c.bytes.substr(0, c.keep));
    ReadStop stop = ReadStop::kNone;
    EXPECT_EQ(countMessages(path, &stop), c.keep == h.size() + a.bytes().size() ? 2 : 3);
    EXPECT_EQ(stop, ReadStop::kTerminator);
  }
}

// A terminator that cannot be written whole is taken off again: half of it
// would pass for the last message's end.
TEST(PacketFile, ATornTerminatorIsCutBack) {
  TempDir dir;
  std::string path = dir / "out.pkt";
  test::FailEnv env;
  env.add({.kinds = test::CallKind::kWrite,
           .where = [](const test::Call& c) { return c.size == 2; },
           .error = ENOSPC,
           .tear = test::halfWay()});
  uint64_t whole = 0;
  {
    ScopedEnv scoped(env);
    PacketFile w;
    w.newHeader();
    ASSERT_TRUE(w.openForWriting(path));
    PackedMessage m = simpleMessage("One\r");
    ASSERT_TRUE(writePackedMessage(w, m));
    whole = w.size();
    EXPECT_FALSE(w.close());
  }
  EXPECT_EQ(env.failed(), 1);
  EXPECT_EQ(Env::host().fileSize(path), int64_t(whole));
  PacketFile again;
  again.newHeader();
  ASSERT_TRUE(again.openForWriting(path));
  EXPECT_EQ(again.size(), whole);
  PackedMessage m2 = simpleMessage("Two\r");
  ASSERT_TRUE(writePackedMessage(again, m2));
  ASSERT_TRUE(again.close());
  ReadStop stop = ReadStop::kNone;
  EXPECT_EQ(countMessages(path, &stop), 2);
  EXPECT_EQ(stop, ReadStop::kTerminator);
}

TEST(PacketFile, FailedAppendLeavesNoFragment) {
  TempDir dir;
  std::string path = dir / "full.pkt";
  test::FullDiskEnv env;
  ScopedEnv scoped(env);
  PacketFile w;
  w.newHeader();
  ASSERT_TRUE(w.openForWriting(path));
  PackedMessage m1 = simpleMessage("One\r");
  ASSERT_TRUE(writePackedMessage(w, m1));
  uint64_t good = w.size();
  // Each write puts what fits and fails: the disk fills up part-way.
  env.setRoom(20);
  PackedMessage m2 = simpleMessage(std::string(500, 'x') + "\r");
  EXPECT_FALSE(writePackedMessage(w, m2));
  EXPECT_EQ(w.size(), good);
  EXPECT_EQ(Env::get().fileSize(path), static_cast<int64_t>(good));
  // The close cannot write either, and says so.
  EXPECT_FALSE(w.close());
  env.setRoom(test::FullDiskEnv::kUnlimited);
  // The next open repairs what the failed close left, keeping message one.
  PacketFile again;
  again.newHeader();
  ASSERT_TRUE(again.openForWriting(path));
  ASSERT_TRUE(again.close());
  ReadStop stop = ReadStop::kNone;
  EXPECT_EQ(countMessages(path, &stop), 1);
  EXPECT_EQ(stop, ReadStop::kTerminator);
}

TEST(PacketFile, FailedHeaderWriteOfNewPacketIsReported) {
  TempDir dir;
  test::FullDiskEnv env;
  ScopedEnv scoped(env);
  env.setRoom(10);
  PacketFile w;
  w.newHeader();
  EXPECT_FALSE(w.openForWriting(dir / "new.pkt"));
  EXPECT_FALSE(w.isOpen());
}

TEST(PacketFile, AppendedMessageIsWithTheSystemAtOnce) {
  TempDir dir;
  std::string path = dir / "out.pkt";
  PacketFile w;
  w.newHeader();
  ASSERT_TRUE(w.openForWriting(path));
  PackedMessage m = simpleMessage("Text\r");
  ASSERT_TRUE(writePackedMessage(w, m));
  // Another reader sees every byte of the message while the packet is open.
  EXPECT_EQ(Env::get().fileSize(path), static_cast<int64_t>(w.size()));
  std::string bytes = test::readBytes(path);
  EXPECT_EQ(bytes.size(), w.size());
  EXPECT_EQ(bytes.back(), '\0');
}


// The hold limit the outbound gives each packet.
constexpr size_t kHold = 64 * 1024;
constexpr size_t kAlign = PacketFile::kWriteAlign;

// A new packet at path, its appends held until the flush points.
bool openBuffered(PacketFile& w, const std::string& path, size_t holdLimit = kHold) {
  w.newHeader();
  return w.openForWriting(path) && w.setBuffered(true, holdLimit).isOk();
}

// Buffered: messages wait in the packet's buffer until flush() (or until
// the buffer is full, or the close); a failed write cuts the packet back to
// its last flush point, a cut back drops what came after it.
TEST(PacketFile, BufferedMessagesReachTheFileAtTheFlushPoints) {
  TempDir dir;
  std::string path = dir / "held.pkt";
  PacketFile w;
  ASSERT_TRUE(openBuffered(w, path));
  PackedMessage m1 = simpleMessage("One\r");
  ASSERT_TRUE(writePackedMessage(w, m1));
  EXPECT_EQ(Env::get().fileSize(path), int64_t(kPacketHeaderSize)) << "held, not written";
  ASSERT_TRUE(w.flush());
  const uint64_t first = w.size();
  EXPECT_EQ(w.flushedSize(), first);
  EXPECT_EQ(Env::get().fileSize(path), int64_t(first));

  // More than the buffer holds goes out in writes that end on a multiple
  // of the buffer's size in the file; the flush point stays where it was
  // until the next flush.
  PackedMessage big = simpleMessage(std::string(10000, 'b') + "\r");
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(writePackedMessage(w, big));
  int64_t onDisk = Env::get().fileSize(path);
  EXPECT_GT(onDisk, int64_t(first));
  EXPECT_LT(onDisk, int64_t(w.size()));
  EXPECT_EQ(uint64_t(onDisk) % kAlign, 0u);
  EXPECT_LT(w.size() - uint64_t(onDisk), kHold);
  EXPECT_EQ(w.flushedSize(), first);

  // Cut back: the ten are gone, from the file and from what is held.
  w.cutBack();
  EXPECT_EQ(w.size(), first);
  EXPECT_EQ(Env::get().fileSize(path), int64_t(first));
  PackedMessage m2 = simpleMessage("Two\r");
  ASSERT_TRUE(writePackedMessage(w, m2));
  // A message larger than the buffer goes out after what is held, up to
  // the last multiple of the buffer's size it reaches; less than that stays
  // held.
  PackedMessage huge = simpleMessage(std::string(3 * kHold + 10, 'h') + "\r");
  ASSERT_TRUE(writePackedMessage(w, huge));
  onDisk = Env::get().fileSize(path);
  EXPECT_EQ(uint64_t(onDisk) % kAlign, 0u);
  EXPECT_GE(onDisk, int64_t(3 * kHold));
  EXPECT_LT(w.size() - uint64_t(onDisk), kHold);
  PackedMessage m3 = simpleMessage("Three\r");
  ASSERT_TRUE(writePackedMessage(w, m3));
  // The close writes what is held.
  ASSERT_TRUE(w.close());
  ReadStop stop = ReadStop::kNone;
  EXPECT_EQ(countMessages(path, &stop), 4);
  EXPECT_EQ(stop, ReadStop::kTerminator);
}

// A message may reach the file in two writes; a run killed between them
// leaves the file without its terminator, cut back to its last whole
// message when it is opened again.
TEST(PacketFile, AMessageSplitBetweenTwoWritesIsCutBackOnReopening) {
  TempDir dir;
  std::string path = dir / "split.pkt";
  PacketFile w;
  ASSERT_TRUE(openBuffered(w, path));
  PackedMessage big = simpleMessage(std::string(10000, 'b') + "\r");
  ASSERT_TRUE(writePackedMessage(w, big));
  const uint64_t each = w.size() - kPacketHeaderSize;
  ASSERT_NE((kAlign - kPacketHeaderSize) % each, 0u) << "the first write must end inside a message";
  int written = 1;
  while (Env::get().fileSize(path) == int64_t(kPacketHeaderSize)) {
    ASSERT_TRUE(writePackedMessage(w, big));
    ++written;
  }
  ASSERT_EQ(Env::get().fileSize(path), int64_t(kAlign));
  const int whole = int((kAlign - kPacketHeaderSize) / each);
  ASSERT_LT(whole, written);

  // What a kill at this moment leaves.
  std::string killed = dir / "killed.pkt";
  test::writeBytes(killed, test::readBytes(path));
  PacketFile again;
  ASSERT_TRUE(again.openForWriting(killed));
  EXPECT_EQ(again.size(), kPacketHeaderSize + uint64_t(whole) * each);
  ASSERT_TRUE(writePackedMessage(again, simpleMessage("After\r")));
  ASSERT_TRUE(again.close());
  ReadStop stop = ReadStop::kNone;
  EXPECT_EQ(countMessages(killed, &stop), whole + 1);
  EXPECT_EQ(stop, ReadStop::kTerminator);

  // The run that was not killed writes every message.
  ASSERT_TRUE(w.close());
  EXPECT_EQ(countMessages(path, &stop), written);
  EXPECT_EQ(stop, ReadStop::kTerminator);
}

// The hold limit bounds what waits; the writes still end on multiples of
// the alignment wherever the limit reaches one.
TEST(PacketFile, TheHoldLimitIsApartFromTheWriteAlignment) {
  struct Case {
    size_t limit;
    // The sizes the file may show between appends: aligned, or (before the
    // first multiple of the alignment with a short limit) whole limits
    // after the header.
    bool shortLimit;
  } cases[] = {{4 * 1024, true}, {kHold, false}, {4 * kHold, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    TempDir dir;
    const std::string path = dir / "held.pkt";
    PacketFile w;
    ASSERT_TRUE(openBuffered(w, path, c.limit));
    PackedMessage big = simpleMessage(std::string(10000, 'b') + "\r");
    uint64_t mostHeld = 0;
    int written = 0;
    while (w.size() < 3 * 4 * kHold) {
      ASSERT_TRUE(writePackedMessage(w, big));
      ++written;
      const uint64_t onDisk = uint64_t(Env::get().fileSize(path));
      const uint64_t held = w.size() - onDisk;
      mostHeld = std::max(mostHeld, held);
      EXPECT_LT(held, c.limit);
      if (onDisk == kPacketHeaderSize) continue;
      const uint64_t from = onDisk < kAlign ? kPacketHeaderSize : onDisk / kAlign * kAlign;
      if (c.shortLimit)
        EXPECT_EQ((onDisk - from) % c.limit, 0u) << onDisk;
      else
        EXPECT_EQ(onDisk % kAlign, 0u) << onDisk;
    }
    EXPECT_GT(mostHeld, c.limit / 2) << "the limit is used, not the alignment";
    EXPECT_EQ(w.flushedSize(), uint64_t(kPacketHeaderSize)) << "no mark without a flush";
    ASSERT_TRUE(w.close());
    ReadStop stop = ReadStop::kNone;
    EXPECT_EQ(countMessages(path, &stop), written);
    EXPECT_EQ(stop, ReadStop::kTerminator);
  }
}

// A new limit writes out what the old one held, leaving the mark where it
// was: a cut still goes back to it.
TEST(PacketFile, ANewHoldLimitWritesOutWhatIsHeld) {
  TempDir dir;
  const std::string path = dir / "held.pkt";
  PacketFile w;
  ASSERT_TRUE(openBuffered(w, path, 4 * kHold));
  ASSERT_TRUE(writePackedMessage(w, simpleMessage("One\r")));
  ASSERT_TRUE(w.flush());
  const uint64_t mark = w.size();
  PackedMessage big = simpleMessage(std::string(10000, 'b') + "\r");
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(writePackedMessage(w, big));
  ASSERT_EQ(Env::get().fileSize(path), int64_t(mark)) << "all held under the larger limit";
  ASSERT_TRUE(w.setBuffered(true, 4 * 1024).isOk());
  EXPECT_EQ(Env::get().fileSize(path), int64_t(w.size()));
  EXPECT_EQ(w.flushedSize(), mark);
  ASSERT_TRUE(writePackedMessage(w, big));
  EXPECT_LT(w.size() - uint64_t(Env::get().fileSize(path)), 4 * 1024u);
  w.cutBack();
  EXPECT_EQ(w.size(), mark);
  EXPECT_EQ(Env::get().fileSize(path), int64_t(mark));
}

TEST(PacketFile, AFailedBufferedWriteCutsBackToTheLastFlushPoint) {
  TempDir dir;
  std::string path = dir / "full.pkt";
  test::FullDiskEnv env;
  ScopedEnv scoped(env);
  PacketFile w;
  ASSERT_TRUE(openBuffered(w, path));
  PackedMessage m1 = simpleMessage("One\r");
  ASSERT_TRUE(writePackedMessage(w, m1));
  ASSERT_TRUE(w.flush());
  const uint64_t good = w.size();
  // The buffer fills and goes out, then the disk fills up part-way through
  // the next write: everything since the flush point goes.
  PackedMessage big = simpleMessage(std::string(20000, 'b') + "\r");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(writePackedMessage(w, big));
  env.setRoom(30000);
  bool failed = false;
  for (int i = 0; i < 5 && !failed; ++i) failed = !writePackedMessage(w, big);
  EXPECT_TRUE(failed);
  EXPECT_EQ(w.size(), good);
  EXPECT_EQ(Env::get().fileSize(path), int64_t(good));
  // The same when the flush is what fails.
  env.setRoom(test::FullDiskEnv::kUnlimited);
  ASSERT_TRUE(writePackedMessage(w, big));
  env.setRoom(100);
  EXPECT_FALSE(w.flush());
  EXPECT_EQ(w.size(), good);
  EXPECT_EQ(Env::get().fileSize(path), int64_t(good));
  env.setRoom(test::FullDiskEnv::kUnlimited);
  ASSERT_TRUE(w.close());
  ReadStop stop = ReadStop::kNone;
  EXPECT_EQ(countMessages(path, &stop), 1);
  EXPECT_EQ(stop, ReadStop::kTerminator);
}

}  // namespace
}  // namespace qv
