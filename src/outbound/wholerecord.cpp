#include "outbound/wholerecord.h"

#include <charconv>
#include <memory>
#include <string_view>

#include "platform/paths.h"

namespace qv {

namespace {

// The first line; a record of another form names nothing.
constexpr std::string_view kFirstLine = "quorvel whole work packets 1";

// Written here, then renamed over the record: a reader never sees half of one.
std::string unfinishedPath(const std::string& path) {
  std::string dir, name;
  splitPath(path, &dir, &name);
  return joinPath(dir, "." + name);
}

// One number and the space after it from the front of *line.
template <typename T>
bool takeNumber(std::string_view* line, T* value) {
  const char* end = line->data() + line->size();
  auto [at, error] = std::from_chars(line->data(), end, *value);
  if (error != std::errc() || at == end || *at != ' ') return false;
  line->remove_prefix(static_cast<size_t>(at - line->data()) + 1);
  return true;
}

// "size time device inode name": the name last, so that it may hold spaces.
bool parseLine(std::string_view line, std::string* name, PacketStamp* stamp) {
  int64_t modified = 0;
  if (!takeNumber(&line, &stamp->iSize) || !takeNumber(&line, &modified) ||
      !takeNumber(&line, &stamp->iId.device) || !takeNumber(&line, &stamp->iId.inode) || line.empty())
    return false;
  stamp->iModified = static_cast<std::time_t>(modified);
  name->assign(line);
  return true;
}

bool parse(const std::string& text, const std::string& workDir, WholePackets* packets) {
  std::string_view rest(text);
  auto nextLine = [&rest](std::string_view* line) {
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return false;
    *line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    return true;
  };
  std::string_view line;
  if (!nextLine(&line) || line != kFirstLine) return false;
  if (!nextLine(&line) || line.substr(0, 4) != "dir ") return false;
  const bool ours = line.substr(4) == workDir;
  // The last line counts the packets, so that a record cut short is told.
  while (nextLine(&line)) {
    if (line.substr(0, 4) == "end ") {
      size_t count = 0;
      auto [at, error] = std::from_chars(line.data() + 4, line.data() + line.size(), count);
      if (error != std::errc() || at != line.data() + line.size() || count != packets->size() || !rest.empty())
        return false;
      // Another directory's packets are not these.
      if (!ours) packets->clear();
      return true;
    }
    std::string name;
    PacketStamp stamp;
    if (!parseLine(line, &name, &stamp) || !packets->emplace(name, stamp).second) return false;
  }
  return false;
}

}  // namespace

bool stampOf(const std::string& path, PacketStamp* stamp) {
  FileInfo info;
  if (!Env::get().fileInfo(path, &info, false) || info.kind != FileKind::kRegular) return false;
  stamp->iSize = info.size;
  stamp->iModified = info.modified;
  stamp->iId = info.id;
  return true;
}

Status readWholeRecord(const std::string& path, const std::string& workDir, WholePackets* packets) {
  packets->clear();
  Env& env = Env::get();
  FileInfo info;
  if (!env.fileInfo(path, &info, false)) return Status::error(Status::Code::kNotFound, path + " does not exist");
  if (info.kind != FileKind::kRegular) return Status::error(Status::Code::kInvalid, path + " is not a regular file");
  std::string text;
  if (!readWholeFile(path, &text) || !parse(text, workDir, packets)) {
    packets->clear();
    return Status::error(Status::Code::kCorrupt, path + " cannot be read");
  }
  return Status::ok();
}

bool storeWholeRecord(const std::string& path, const std::string& workDir, const WholePackets& packets) {
  if (packets.empty()) return removeWholeRecord(path);
  // A name with a line break could not be read back: it is left out.
  if (workDir.find('\n') != std::string::npos) return removeWholeRecord(path);
  std::string text(kFirstLine);
  text += "\ndir " + workDir + '\n';
  size_t count = 0;
  for (const auto& [name, stamp] : packets) {
    if (name.empty() || name.find('\n') != std::string::npos) continue;
    ++count;
    text += std::to_string(stamp.iSize) + ' ' + std::to_string(static_cast<int64_t>(stamp.iModified)) + ' ' +
            std::to_string(stamp.iId.device) + ' ' + std::to_string(stamp.iId.inode) + ' ' + name + '\n';
  }
  text += "end " + std::to_string(count) + '\n';

  // Not synced: the packets it names are not either, and a kill leaves the
  // page cache as it was.
  Env& env = Env::get();
  const std::string unfinished = unfinishedPath(path);
  std::unique_ptr<File> file = env.open(unfinished, OpenMode::kExclusive, nullptr, OpenRule::kRegularNoLink);
  if (!file && env.exists(unfinished)) {
    // Left by a killed run (the run lock says nobody else writes here), or
    // something made in its place: never written through, it goes.
    env.remove(unfinished);
    file = env.open(unfinished, OpenMode::kExclusive, nullptr, OpenRule::kRegularNoLink);
  }
  if (!file) return false;
  const bool written = file->write(text.data(), text.size());
  const bool closed = file->close();
  file.reset();
  if (written && closed && env.rename(unfinished, path)) return true;
  env.remove(unfinished);
  return false;
}

bool removeWholeRecord(const std::string& path) {
  Env& env = Env::get();
  return env.remove(path) || !env.exists(path);
}

}  // namespace qv
