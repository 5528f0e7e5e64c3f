#include "packet/pktfile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log/log.h"
#include "support/byteorder.h"

namespace qv {
namespace {

constexpr size_t kReadBufferSize = 64 * 1024;
// The strings a message is read in: names and subject, then the text.
constexpr size_t kFieldLimits[3] = {35, 35, 71};
constexpr size_t kTextPiece = 1023;
constexpr uint8_t kTerminator[2] = {0, 0};

// The offset just after the last complete message of a packet, read the
// way the packet reader takes it; false (and nothing cut) when the packet
// cannot be read to its end.
bool completeMessagesEnd(const std::string& path, uint64_t* end) {
  PacketFile r;
  if (!r.openForReading(path)) return false;
  *end = kPacketHeaderSize;
  char buf[128];
  size_t len = 0;
  for (;;) {
    uint8_t h[kPackedHeaderSize];
    if (r.readMessageHeader(h) < kPackedHeaderSize || getLe16(h) != 2) break;
    bool complete = true;
    for (size_t lim : kFieldLimits)
      if (r.readString(buf, lim, &len) == PacketFile::StringEnd::kEndOfFile) complete = false;
    std::string_view text;
    if (!complete || r.readText(&text) != PacketFile::StringEnd::kNul) break;
    *end = r.position();
  }
  return !r.readFailed();
}

}  // namespace

PacketFile::PacketFile() = default;

PacketFile::~PacketFile() { close(); }

void PacketFile::forgetFile() {
  iFile.reset();
  iWriting = false;
  // A closed packet holds nothing: its buffer is given back.
  std::string().swap(iHeld);
  iBufPos = iBufLen = 0;
  iBufOffset = 0;
  iEof = false;
}

// Packets come from directories others write to: a FIFO planted there must
// not block the run, and only a regular file is a packet.
Status PacketFile::openForReading(const std::string& path) {
  close();
  int error = 0;
  std::unique_ptr<File> f = Env::get().open(path, OpenMode::kRead, &error, OpenRule::kRegular);
  if (!f) return Status::error(Status::Code::kIoError, "cannot open " + path + ": " + errorText(error), error);
  iFile = std::move(f);
  iPath = path;
  iWriting = false;
  iSize = 0;
  if (iBuf.size() != kReadBufferSize) iBuf.assign(kReadBufferSize, 0);
  iBufOffset = 0;
  iBufPos = iBufLen = 0;
  iEof = false;
  iReadFailed = false;
  // A file shorter than a header is no packet; nothing of it is used.
  if (!readHeader()) {
    const int64_t size = iFile->size();
    forgetFile();
    if (size >= 0 && size < int64_t(kPacketHeaderSize))
      return Status::error(Status::Code::kCorrupt, path + " is shorter than a packet header");
    return Status::error(Status::Code::kIoError, "cannot read the header of " + path);
  }
  Env::get().raiseOpenFiles(1);
  return Status::ok();
}

bool PacketFile::readHeader() {
  if (!iFile || iWriting) return false;
  iBufOffset = 0;
  iBufPos = iBufLen = 0;
  iEof = false;
  if (!iFile->seek(0) || fill(kPacketHeaderSize) < kPacketHeaderSize) return false;
  iHeader.decode(iBuf.data() + iBufPos);
  iBufPos += kPacketHeaderSize;
  iLastMessageEnd = kPacketHeaderSize;
  return true;
}

size_t PacketFile::fill(size_t want) {
  size_t avail = iBufLen - iBufPos;
  if (avail >= want || iEof || !iFile) return avail;
  if (iBufPos > 0) {
    std::memmove(iBuf.data(), iBuf.data() + iBufPos, avail);
    iBufOffset += iBufPos;
    iBufPos = 0;
    iBufLen = avail;
  }
  while (iBufLen < want && iBufLen < iBuf.size()) {
    long got = iFile->read(iBuf.data() + iBufLen, iBuf.size() - iBufLen);
    if (got < 0) {
      logMessage(0, "Cannot read packet %s.", iPath.c_str());
      iReadFailed = true;
    }
    if (got <= 0) {
      iEof = true;
      break;
    }
    iBufLen += static_cast<size_t>(got);
  }
  return iBufLen - iBufPos;
}

size_t PacketFile::readMessageHeader(uint8_t out[kPackedHeaderSize]) {
  if (!iFile || iWriting) return 0;
  size_t avail = std::min(fill(kPackedHeaderSize), kPackedHeaderSize);
  std::memcpy(out, iBuf.data() + iBufPos, avail);
  iBufPos += avail;
  return avail;
}

PacketFile::StringEnd PacketFile::readString(char* buf, size_t n, size_t* length) {
  size_t taken = 0;
  StringEnd end = StringEnd::kOverLength;
  if (!iFile || iWriting) {
    end = StringEnd::kEndOfFile;
  } else {
    while (taken < n + 1) {
      size_t avail = fill(1);
      if (avail == 0) {
        end = StringEnd::kEndOfFile;
        break;
      }
      size_t chunk = std::min(avail, n + 1 - taken);
      const uint8_t* p = iBuf.data() + iBufPos;
      const void* z = std::memchr(p, 0, chunk);
      if (z != nullptr) {
        size_t k = static_cast<size_t>(static_cast<const uint8_t*>(z) - p);
        std::memcpy(buf + taken, p, k);
        taken += k;
        iBufPos += k + 1;
        end = StringEnd::kNul;
        break;
      }
      std::memcpy(buf + taken, p, chunk);
      taken += chunk;
      iBufPos += chunk;
    }
  }
  buf[taken] = 0;
  *length = taken;
  return end;
}

PacketFile::StringEnd PacketFile::readText(std::string_view* text) {
  // Read straight into the buffer, a piece at a time; the buffer only
  // grows, so after the largest message it is never filled with zeros again.
  size_t used = 0;
  for (;;) {
    if (iText.size() < used + kTextPiece + 2) iText.resize(std::max(2 * iText.size(), used + kTextPiece + 2));
    size_t len = 0;
    StringEnd e = readString(iText.data() + used, kTextPiece, &len);
    used += len;
    if (used > kMaxText || e == StringEnd::kEndOfFile) {
      *text = std::string_view();
      return used > kMaxText ? StringEnd::kOverLength : StringEnd::kEndOfFile;
    }
    if (e == StringEnd::kNul) break;
    // A piece without its NUL: the text goes on.
  }
  *text = std::string_view(iText.data(), used);
  return StringEnd::kNul;
}

NetAddr PacketFile::origin() const {
  return NetAddr(iHeader.iOrigZone, iHeader.iOrigNet, iHeader.iOrigNode, iHeader.iOrigPoint);
}

NetAddr PacketFile::destination() const {
  return NetAddr(iHeader.iDestZone, iHeader.iDestNet, iHeader.iDestNode, iHeader.iDestPoint);
}

std::string PacketFile::password() const {
  return std::string(iHeader.iPassword, strnlen(iHeader.iPassword, kPasswordSize));
}

void PacketFile::newHeader() {
  iHeader = PacketHeader();
  iHeader.iVersion = 2;
  iHeader.iProductLow = static_cast<uint8_t>(kProductCode & 0xFF);
  iHeader.iProductHigh = static_cast<uint8_t>(kProductCode >> 8);
  iHeader.iRevMajor = 1;
  iHeader.iRevMinor = 0;
  iHeader.iCapValid = 0x0100;
  iHeader.iCapWord = 0x0001;
  std::memcpy(iHeader.iProductData, kProductData, 4);
  setDate(0);
  iSize = 0;
}

void PacketFile::setOrigin(const NetAddr& a) {
  iHeader.iOrigNode = a.iNode;
  iHeader.iOrigNet = a.iNet;
  iHeader.iOrigZone = iHeader.iOrigZone2 = a.iZone;
  iHeader.iOrigPoint = a.iPoint;
}

void PacketFile::setDestination(const NetAddr& a) {
  iHeader.iDestNode = a.iNode;
  iHeader.iDestNet = a.iNet;
  iHeader.iDestZone = iHeader.iDestZone2 = a.iZone;
  iHeader.iDestPoint = a.iPoint;
}

void PacketFile::setDate(std::time_t t) {
  Env& env = Env::get();
  LocalTime lt = env.localTime(t == 0 ? env.now() : t);
  iHeader.iYear = static_cast<uint16_t>(lt.year);
  iHeader.iMonth = static_cast<uint16_t>(lt.month - 1);
  iHeader.iDay = static_cast<uint16_t>(lt.day);
  iHeader.iHour = static_cast<uint16_t>(lt.hour);
  iHeader.iMinute = static_cast<uint16_t>(lt.minute);
  iHeader.iSecond = static_cast<uint16_t>(lt.second);
}

void PacketFile::setPassword(std::string_view password) {
  std::memset(iHeader.iPassword, 0, kPasswordSize);
  // An empty view may hold no pointer at all.
  if (!password.empty()) std::memcpy(iHeader.iPassword, password.data(), std::min(password.size(), kPasswordSize));
}

bool PacketFile::openForWriting(const std::string& path) {
  close();
  Env& env = Env::get();
  // The work directory may be shared: a link or a FIFO there is not used.
  std::unique_ptr<File> f = env.open(path, OpenMode::kCreate, nullptr, OpenRule::kRegularNoLink);
  if (!f) return false;
  int64_t size = f->size();
  if (size < 0) {
    logMessage(0, "Cannot read packet %s.", path.c_str());
    return false;
  }
  uint64_t end;
  if (size == 0) {
    uint8_t raw[kPacketHeaderSize];
    iHeader.encode(raw);
    if (!f->write(raw, sizeof raw)) {
      logMessage(0, "Cannot write packet %s.", path.c_str());
      f->truncate(0);
      return false;
    }
    end = kPacketHeaderSize;
  } else {
    uint8_t raw[kPacketHeaderSize];
    if (static_cast<uint64_t>(size) < kPacketHeaderSize || f->readAt(0, raw, sizeof raw) != long(sizeof raw)) {
      logMessage(0, "Packet %s has no header, not reopened.", path.c_str());
      return false;
    }
    iHeader.decode(raw);
    const uint64_t usize = static_cast<uint64_t>(size);
    uint8_t tail[2] = {1, 1};
    const bool terminated = usize >= kPacketHeaderSize + 2 && f->readAt(usize - 2, tail, 2) == 2 && tail[0] == 0 &&
                            tail[1] == 0;
    if (terminated && path == iClosedPath && usize == iClosedEnd + 2) {
      // Completed by this object's own close, which wrote the terminator
      // whole: the messages end where it starts.
      end = iClosedEnd;
    } else {
      // Two zero bytes at the end are no proof: the last text's NUL and
      // half a terminator, or a message header cut off where its fields
      // are zero, end the same way. The whole messages are what is kept.
      if (!completeMessagesEnd(path, &end)) {
        logMessage(0, "Cannot read packet %s.", path.c_str());
        return false;
      }
      if (!terminated || usize != end + 2)
        logMessage(0, "Packet %s had no terminator, cut back to %llu bytes.", path.c_str(),
                   static_cast<unsigned long long>(end));
    }
    if (!f->truncate(end) || !f->seek(end)) {
      logMessage(0, "Cannot write packet %s.", path.c_str());
      return false;
    }
  }
  iFile = std::move(f);
  iPath = path;
  iWriting = true;
  iSize = iFlushed = end;
  iHeld.clear();
  env.raiseOpenFiles(1);
  return true;
}

bool PacketFile::appendBytes(const void* data, size_t n) {
  if (!iFile || !iWriting) return false;
  if (iBuffered) return holdBytes(static_cast<const char*>(data), n);
  if (!iFile->write(data, n)) {
    logMessage(0, "Cannot write packet %s.", iPath.c_str());
    cutBack();
    return false;
  }
  iSize += n;
  iFlushed = iSize;
  return true;
}

uint64_t PacketFile::holdEnd(uint64_t written) const {
  const uint64_t reach = written + iHoldLimit;
  const uint64_t aligned = reach / kWriteAlign * kWriteAlign;
  return aligned > written ? aligned : reach;
}

uint64_t PacketFile::writeEnd(uint64_t written, uint64_t end) const {
  const uint64_t aligned = end / kWriteAlign * kWriteAlign;
  if (aligned > written) return aligned;
  return written + (end - written) / iHoldLimit * iHoldLimit;
}

// Held bytes go out when they reach a multiple of kWriteAlign in the file,
// so that every write but the one after a mark starts and ends there: the
// page cache then takes them in large pieces, where writes shifted by the
// 58-byte header cost about twice as much. A message may so be split
// between two writes; a killed run's packet is cut back to its last whole
// message when it is reopened, and a failed write cuts back to the mark as
// before.
bool PacketFile::holdBytes(const char* data, size_t n) {
  while (n > 0) {
    const size_t room = static_cast<size_t>(holdEnd(iSize - iHeld.size()) - iSize);
    if (iHeld.empty() && n >= room) {
      // Nothing held: the bytes up to the last boundary they reach go out
      // straight from where they are.
      const size_t direct = static_cast<size_t>(writeEnd(iSize, iSize + n) - iSize);
      if (!iFile->write(data, direct)) {
        logMessage(0, "Cannot write packet %s.", iPath.c_str());
        cutBack();
        return false;
      }
      iSize += direct;
      data += direct;
      n -= direct;
      continue;
    }
    const size_t take = std::min(room, n);
    if (iHeld.capacity() < iHoldLimit) iHeld.reserve(iHoldLimit);
    iHeld.append(data, take);
    iSize += take;
    data += take;
    n -= take;
    if (take == room && !writeHeld()) return false;
  }
  return true;
}

bool PacketFile::appendPieces(std::initializer_list<std::string_view> pieces) {
  if (iFile && iWriting && iBuffered) {
    // Put together where it is held: one copy of the message.
    for (std::string_view p : pieces)
      if (!holdBytes(p.data(), p.size())) return false;
    return true;
  }
  size_t total = 0;
  for (std::string_view p : pieces) total += p.size();
  if (iText.size() < total) iText.resize(total);
  char* out = iText.data();
  for (std::string_view p : pieces) {
    if (!p.empty()) std::memcpy(out, p.data(), p.size());
    out += p.size();
  }
  return appendBytes(iText.data(), total);
}

Status PacketFile::writeHeld() {
  if (!iFile || !iWriting) return Status::error(Status::Code::kInvalid, "Packet " + iPath + " is not open for writing");
  if (iHeld.empty()) return Status::ok();
  errno = 0;
  if (iFile->write(iHeld.data(), iHeld.size())) {
    iHeld.clear();
    return Status::ok();
  }
  const int error = errno;
  logMessage(0, "Cannot write packet %s.", iPath.c_str());
  cutBack();
  return Status::error(Status::Code::kIoError, "Cannot write packet " + iPath, error);
}

void PacketFile::markWritten() {
  if (iFile && iWriting && iHeld.empty()) iFlushed = iSize;
}

void PacketFile::cutBack() {
  if (!iFile || !iWriting) return;
  iHeld.clear();
  iSize = iFlushed;
  // A receiver would call a packet with part of a message garbled; a write
  // that failed may have left part of one.
  if (iFile->truncate(iFlushed) && iFile->seek(iFlushed)) return;
  logMessage(0, "Cannot cut packet %s back to %llu bytes.", iPath.c_str(), static_cast<unsigned long long>(iFlushed));
}

Status PacketFile::setBuffered(bool on, size_t holdLimit) {
  // A limit of 0 would hold nothing and leave no room to write in.
  holdLimit = std::max<size_t>(holdLimit, 1);
  Status st;
  if (iBuffered && iFile && iWriting) {
    if (!on)
      st = flush();
    else if (holdLimit != iHoldLimit)
      st = writeHeld();  // held by the old limit's measure
  }
  iBuffered = on;
  iHoldLimit = holdLimit;
  return st;
}

uint64_t PacketFile::position() const {
  if (iWriting) return iSize;
  return iBufOffset + iBufPos;
}

bool PacketFile::close() {
  if (!iFile) return false;
  bool ok = true;
  if (iWriting) {
    // What is held is lost with the write that fails; the packet is then
    // completed at its last flush point.
    ok = writeHeld().isOk();  // says so itself when it fails
    uint8_t raw[kPacketHeaderSize];
    iHeader.encode(raw);
    bool done = iFile->writeAt(0, raw, sizeof raw);
    if (!iFile->writeAt(iSize, kTerminator, 2)) {
      // Half a terminator would pass for the end of the last message; the
      // next open completes a packet that ends with its last message.
      static_cast<void>(iFile->truncate(iSize));
      done = false;
    }
    done = iFile->close() && done;
    if (!done) logMessage(0, "Cannot write packet %s.", iPath.c_str());
    ok = ok && done;
    if (ok) {
      iClosedPath = iPath;
      iClosedEnd = iSize;
    } else {
      iClosedPath.clear();
    }
  } else {
    iFile->close();
  }
  forgetFile();
  Env::get().lowerOpenFiles(1);
  return ok;
}

}  // namespace qv
