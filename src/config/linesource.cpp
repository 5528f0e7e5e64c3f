/*
 * Cuts a file into lines from a fixed buffer: next consumes it and calls fill whenever it runs
 * dry, so one line may be gathered over several fills.
 */
#include "config/linesource.h"

#include <cerrno>
#include <cstring>

namespace qv {

LineSource::LineSource(std::unique_ptr<File> file) : iFile(std::move(file)), iBuf(new char[kBuffer]) {}

bool LineSource::fill() {
  if (iAtEnd) return false;
  long got = iFile->read(iBuf.get(), kBuffer);
  if (got <= 0) {
    // A nonzero iError is how next tells a failure from the end of the file, hence EIO when errno
    // is 0.
    if (got < 0) iError = errno != 0 ? errno : EIO;
    iAtEnd = true;
    iPos = iLen = 0;
    return false;
  }
  iPos = 0;
  iLen = static_cast<size_t>(got);
  if (!iSawNul && std::memchr(iBuf.get(), 0, iLen)) iSawNul = true;
  if (!iStarted) {
    iStarted = true;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(iBuf.get());
    if (iLen >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) iPos = 3;
    if (iLen >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF))) iUtf16 = true;
  }
  return true;
}

LineSource::Next LineSource::next(std::string* line) {
  line->clear();
  bool any = false;  // something of a line was read, if only its end
  bool tooLong = false;
  for (;;) {
    if (iPos >= iLen && !fill()) break;
    // After a CR, the LF may only arrive with the next fill, so it is dropped here rather than
    // looked for at the CR.
    if (iAfterCr) {
      iAfterCr = false;
      if (iBuf[iPos] == '\n') {
        ++iPos;
        continue;
      }
    }
    const char* start = iBuf.get() + iPos;
    size_t avail = iLen - iPos;
    // Two library scans are far quicker than one loop of our own over a
    // long line.
    const char* lf = static_cast<const char*>(std::memchr(start, '\n', avail));
    size_t n = lf ? static_cast<size_t>(lf - start) : avail;
    if (const char* cr = static_cast<const char*>(std::memchr(start, '\r', n))) n = static_cast<size_t>(cr - start);
    if (!tooLong) {
      // Past the limit the text is dropped but scanning goes on, so the following call starts on a
      // fresh line.
      if (line->size() + n > kMaxLine) {
        tooLong = true;
        line->clear();
        line->shrink_to_fit();
      } else {
        line->append(start, n);
      }
    }
    any = any || n > 0;
    iPos += n;
    if (n < avail) {
      iAfterCr = start[n] == '\r';
      ++iPos;
      ++iLine;
      return tooLong ? Next::kTooLong : Next::kLine;
    }
  }
  if (iError != 0) return Next::kError;
  // A file ending in a line end has no extra empty line after it.
  if (!any) return Next::kEnd;
  // The last line needs no line end.
  ++iLine;
  return tooLong ? Next::kTooLong : Next::kLine;
}

}  // namespace qv
