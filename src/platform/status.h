// The answer of an operation that can fail in several ways and whose reason
// is reported: a code, the host's error number where there is one, and a
// message that names the file.
#pragma once

#include <string>
#include <utility>

namespace qv {

class [[nodiscard]] Status {
 public:
  enum class Code { kOk, kNotFound, kExists, kIoError, kCorrupt, kBusy, kInvalid, kNoSpace };

  Status() = default;
  static Status ok() { return Status(); }
  static Status error(Code code, std::string message, int sysError = 0) {
    Status s;
    s.iCode = code;
    s.iMessage = std::move(message);
    s.iSysError = sysError;
    return s;
  }

  bool isOk() const { return iCode == Code::kOk; }
  explicit operator bool() const { return isOk(); }
  Code code() const { return iCode; }
  // The host's errno when the failure came from a system call, else 0.
  int sysError() const { return iSysError; }
  // Empty on success; otherwise a sentence naming the file.
  const std::string& message() const { return iMessage; }

 private:
  Code iCode = Code::kOk;
  int iSysError = 0;
  std::string iMessage;
};

}  // namespace qv
