// The packet file: a 58-byte header (FidoNet type 2+), packed messages, and
// a two-byte zero terminator. PacketFile holds one open packet, for reading
// (tossing) or for writing (outbound packets).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "addr/netaddr.h"
#include "packet/pkthdr.h"
#include "platform/env.h"
#include "platform/heldwrites.h"
#include "platform/status.h"

namespace qv {

class PacketFile final : public HeldWrites {
 public:
  PacketFile();
  // Closes an open packet the way it was opened (a written one gets its
  // header and terminator).
  ~PacketFile();
  PacketFile(const PacketFile&) = delete;
  PacketFile& operator=(const PacketFile&) = delete;

  // Reading.

  // Opens a packet read-only and reads its header. Not ok, with nothing
  // open, when the file cannot be opened (the host's reason) or is shorter
  // than a header (Corrupt).
  Status openForReading(const std::string& path);
  // Reads the first 58 bytes again into the header and goes on after them.
  bool readHeader();
  // Reads the fixed part of a packed message; the count of bytes read (34,
  // fewer at the end of the file).
  size_t readMessageHeader(uint8_t out[kPackedHeaderSize]);

  enum class StringEnd { kNul, kOverLength, kEndOfFile };
  // Reads a NUL-terminated string of at most n characters into buf (which
  // holds n + 2 bytes; the string is NUL-terminated there). kNul: the string
  // ended with its NUL, the file goes on after it. kOverLength: n + 1 bytes
  // came without a NUL; the file goes on after them, so the next field
  // starts with the rest. kEndOfFile: the file ended first. *length gets the
  // count of string bytes.
  StringEnd readString(char* buf, size_t n, size_t* length);
  // The longest message text read. A peer decides how long a text is, and
  // with it how much memory a packet costs.
  static constexpr size_t kMaxText = 64 << 20;

  // Reads a NUL-terminated text of up to kMaxText bytes, in strings of at
  // most 1023 characters, into the packet's own buffer, which *text shows
  // (without the NUL) until the next read. kEndOfFile when the file ended
  // first, kOverLength when the text is longer (reading stops there).
  StringEnd readText(std::string_view* text);

  NetAddr origin() const;
  NetAddr destination() const;
  std::string password() const;

  // Writing.

  // A fresh header: type 2, our product code, the current local date and
  // time, capability word 1; the packet has no file and running size 0.
  void newHeader();
  void setOrigin(const NetAddr& a);
  void setDestination(const NetAddr& a);
  void setDate(std::time_t t);  // 0 meaning now
  // At most 8 characters; exactly 8 leave no NUL.
  void setPassword(std::string_view password);

  // Opens or creates a packet for appending. A new (empty) file gets the
  // header in memory; a packet filled earlier keeps its own header (it
  // replaces the one in memory) and loses its terminator, so messages go on
  // after the last one. A packet is first cut back to the end of its last
  // complete message, whatever its last bytes are (a run killed while it
  // was open, a terminator torn in half); only one this object closed
  // whole itself is taken as it stands. A file with no readable header, or
  // one that cannot be read to its end, is not reopened and stays as it is.
  bool openForWriting(const std::string& path);
  // Appends the fixed part of a packed message.
  bool writeMessageHeader(const uint8_t header[kPackedHeaderSize]) { return appendBytes(header, kPackedHeaderSize); }
  // Appends bytes in one write, or holds them (buffered). On failure the
  // packet is cut back to its last mark, so it never holds part of a
  // message, and false is returned.
  bool appendBytes(const void* data, size_t n);
  // Appends the pieces as one, put together in the packet's own buffer; as
  // appendBytes.
  bool appendPieces(std::initializer_list<std::string_view> pieces);

  // Marks, the points a cut goes back to. Written through (the default),
  // every append that succeeds is one. Buffered, appended bytes are held,
  // at most holdLimit of them, and written in pieces that end on a multiple
  // of kWriteAlign in the file wherever the limit reaches one, so a message
  // may reach the file in two writes; only markWritten() (or flush()) makes
  // a mark, and a failed write cuts the packet back to the last one, losing
  // every message appended since. Turning buffering off flushes; a new
  // limit writes out what the old one held.
  static constexpr size_t kWriteAlign = 64 * 1024;
  Status setBuffered(bool on, size_t holdLimit);
  bool isBuffered() const { return iBuffered; }
  // What is held written out; not ok (naming the packet, with the errno),
  // and cut back, when the write failed or no packet is open for writing.
  Status writeHeld() override;
  // The end becomes the mark, once nothing is held.
  void markWritten() override;
  // Back to the last mark: what is held is dropped, and what was written
  // after it is cut off the file (a failure to cut is logged).
  void cutBack() override;
  // The size at the last mark.
  uint64_t flushedSize() const { return iFlushed; }

  // Closes the packet. A written packet first gets what it holds written,
  // its header rewritten and the terminator appended; false when any of
  // that failed (a failed write of what was held cut it back first; a
  // terminator that could not be written whole is cut off again).
  bool close();

  bool isOpen() const { return iFile != nullptr; }
  bool isWriting() const { return iWriting; }
  const std::string& path() const { return iPath; }
  // Reading: the offset of the next byte to be read. Writing: the running
  // size, header included.
  uint64_t position() const;
  uint64_t size() const { return iSize; }
  // The size of the open file (-1 when none is open or it cannot be had).
  int64_t fileSize() const { return iFile ? iFile->size() : -1; }
  // Reading: the offset just after the last message read in full (58 when
  // none was), which the packet reader keeps up to date.
  uint64_t lastMessageEnd() const { return iLastMessageEnd; }
  // Reading: a read failed (which ends the file early), since it was opened.
  bool readFailed() const { return iReadFailed; }
  void setLastMessageEnd(uint64_t offset) { iLastMessageEnd = offset; }

  PacketHeader& header() { return iHeader; }
  const PacketHeader& header() const { return iHeader; }

 private:
  // Makes at least want bytes available in the read buffer when the file
  // has them; the count available.
  size_t fill(size_t want);
  // Buffered appending: holds n bytes, writing out what reaches the point
  // where held bytes go out (holdEnd).
  bool holdBytes(const char* data, size_t n);
  // Where bytes held after written must go out: the last multiple of
  // kWriteAlign that the hold limit reaches from there, or the limit itself
  // when it reaches none.
  uint64_t holdEnd(uint64_t written) const;
  // How far bytes from written up to end go out in one write: to the last
  // multiple of kWriteAlign among them, else to the last whole hold limit.
  uint64_t writeEnd(uint64_t written, uint64_t end) const;
  void forgetFile();

  PacketHeader iHeader;
  std::unique_ptr<File> iFile;
  std::string iPath;
  bool iWriting = false;
  uint64_t iSize = 0;             // writing: the running size
  uint64_t iFlushed = 0;          // writing: the size at the last flush point
  bool iBuffered = false;
  size_t iHoldLimit = kWriteAlign;
  // Buffered writing: the messages appended after what was written.
  std::string iHeld;
  uint64_t iLastMessageEnd = 0;   // reading
  bool iReadFailed = false;       // reading
  // The packet this object last closed whole, and where its messages end.
  std::string iClosedPath;
  uint64_t iClosedEnd = 0;
  // Reading goes through a buffer: the file offset of its first byte, and
  // the bytes not yet taken.
  std::vector<uint8_t> iBuf;
  uint64_t iBufOffset = 0;
  size_t iBufPos = 0, iBufLen = 0;
  bool iEof = false;
  // A message's text as it is read, or a message as it is put together for
  // writing; it only grows, so it follows the largest message.
  std::string iText;
};

}  // namespace qv
