// The lines a test logged, read as the log module hands them out: without
// reopening the log file and without the stamps.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "log/log.h"

namespace qv::test {

// Collects every line logged while it lives (at the current log level),
// each followed by a line end. No log file needs to be open.
class CapturedLog : public LogSink {
 public:
  CapturedLog() { setLogSink(this); }
  ~CapturedLog() override { setLogSink(nullptr); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  void logged(int, std::string_view text) override {
    iText.append(text);
    iText += '\n';
  }
  // Everything logged so far.
  const std::string& text() const { return iText; }
  // What was logged since the last take, forgotten here.
  std::string take() { return std::exchange(iText, std::string()); }

 private:
  std::string iText;
};

}  // namespace qv::test
