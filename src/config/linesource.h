// The lines of one configuration file, read through a buffer of a fixed
// size, so that memory never grows with the file.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/env.h"

namespace qv {

class LineSource {
 public:
  // A longer line is refused whole.
  static constexpr size_t kMaxLine = 1 << 20;

  enum class Next {
    kLine,     // a line, without its line end
    kTooLong,  // a line longer than kMaxLine, read to its end and dropped
    kEnd,      // the end of the file
    kError,    // a read failed (error() has the errno)
  };

  explicit LineSource(std::unique_ptr<File> file);

  // The next line. LF, CR LF and a lone CR each end a line; a UTF-8
  // byte-order mark at the start of the file is skipped.
  Next next(std::string* line);
  // The number of the line last returned, counted from 1.
  int line() const { return iLine; }
  int error() const { return iError; }
  // What the bytes read so far showed: a NUL byte anywhere, a UTF-16
  // byte-order mark at the start. Such a file was not written as text.
  bool sawNul() const { return iSawNul; }
  bool utf16() const { return iUtf16; }

 private:
  // Refills the buffer; false at the end of the file or on an error.
  bool fill();

  static constexpr size_t kBuffer = 64 * 1024;

  std::unique_ptr<File> iFile;
  std::unique_ptr<char[]> iBuf;
  size_t iPos = 0;
  size_t iLen = 0;
  bool iStarted = false;
  bool iAtEnd = false;
  bool iAfterCr = false;  // an LF next belongs to the line end before it
  int iLine = 0;
  int iError = 0;
  bool iSawNul = false;
  bool iUtf16 = false;
};

}  // namespace qv
