// Files in memory for the fuzz targets: an Env whose files named "mem:..."
// live in a map, so a run needs no disk.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/env.h"

namespace qv::fuzz {

// Serves file calls from strings held in a map, so a fuzz target can plant input before a run and
// inspect the output after it. An environment's open() finds or creates the map entry and hands
// back a file object that borrows a pointer to that string; reads and writes then act on the entry
// directly, with no buffer to flush. Map nodes stay put when other names are added, so open files
// survive that, but erasing or clearing an entry ends the life of the string under them. One
// environment passes names without its prefix to the host, the other answers from its own maps.
class MemFile : public File {
 public:
  MemFile(std::string* data, std::string path) : iData(data), iPath(std::move(path)) {}
  long read(void* b, size_t n) override {
    // The position moves by what was really read, so a short read leaves it at the end of the data
    // and the next read returns 0.
    long got = readAt(iPos, b, n);
    if (got > 0) iPos += static_cast<uint64_t>(got);
    return got;
  }
  bool write(const void* b, size_t n) override {
    if (!writeAt(iPos, b, n)) return false;
    iPos += n;
    return true;
  }
  long readAt(uint64_t o, void* b, size_t n) override {
    // This test also keeps the subtraction below from wrapping. With 10 bytes held, a read of 4 at
    // offset 8 copies 2, and one at offset 10 returns 0.
    if (o >= iData->size()) return 0;
    size_t k = std::min<size_t>(n, iData->size() - o);
    std::memcpy(b, iData->data() + o, k);
    return static_cast<long>(k);
  }
  bool writeAt(uint64_t o, const void* b, size_t n) override {
    // Grows the string but never shrinks it; a gap is filled with zero bytes. With 4 bytes held,
    // writing 2 at offset 6 makes the size 8, with bytes 4 and 5 zero.
    if (iData->size() < o + n) iData->resize(o + n);
    std::memcpy(iData->data() + o, b, n);
    return true;
  }
  // Any offset is accepted and the data does not grow until a write lands there.
  bool seek(uint64_t o) override {
    iPos = o;
    return true;
  }
  int64_t tell() override { return static_cast<int64_t>(iPos); }
  int64_t size() override { return static_cast<int64_t>(iData->size()); }
  // Cuts or extends with zero bytes and leaves the position where it was, so a later write() may
  // start beyond the new end.
  bool truncate(uint64_t l) override {
    iData->resize(l);
    return true;
  }
  bool sync() override { return true; }
  bool lock(uint64_t, uint64_t, bool, bool) override { return true; }
  bool unlock(uint64_t, uint64_t) override { return true; }
  bool close() override { return true; }
  const std::string& path() const override { return iPath; }

 private:
  // Not owned: it points at the value in the environment's map, which must outlive this object.
  std::string* iData;
  std::string iPath;
  uint64_t iPos = 0;
};

class MemEnv : public EnvWrapper {
 public:
  MemEnv() : EnvWrapper(Env::host()) {}
  std::unique_ptr<File> open(const std::string& p, OpenMode m, int* e = nullptr,
                             OpenRule r = OpenRule::kAny) override {
    if (p.rfind("mem:", 0) != 0) return target().open(p, m, e, r);
    auto it = iFiles.find(p);
    if (it == iFiles.end()) {
      // These two modes need an existing file; the other modes create an empty entry.
      if (m == OpenMode::kRead || m == OpenMode::kReadWrite) return nullptr;
      it = iFiles.emplace(p, std::string()).first;
    }
    if (m == OpenMode::kTruncate) it->second.clear();
    return std::make_unique<MemFile>(&it->second, p);
  }
  std::map<std::string, std::string> iFiles;
};

}  // namespace qv::fuzz

namespace qv::fuzz {

// A whole file system in memory, for targets that must never touch the
// host's: every name, relative or absolute, is a file in the map, and a
// relative name lives under the current directory "/cfg". A name ending in
// ".fifo" stands for a FIFO and one ending in ".dir" for a directory, so
// that the rules for what is no regular file are exercised too. Time and
// sleeps are the host's; child commands never run.
class MemFsEnv : public EnvWrapper {
 public:
  MemFsEnv() : EnvWrapper(Env::host()) {}

  // The maps are looked up by this form, so callers outside must use it too: "a" becomes "/cfg/a"
  // before folding, and an empty name means the current directory.
  static std::string key(const std::string& p) {
    if (p.empty()) return "/cfg";
    return foldPath(p[0] == '/' ? p : "/cfg/" + p);
  }
  // The kind follows from the name alone, which is why a directory or FIFO exists without any map
  // entry.
  static FileKind kindOf(const std::string& k) {
    auto ends = [&k](const char* s) {
      size_t n = std::strlen(s);
      return k.size() >= n && k.compare(k.size() - n, n, s) == 0;
    };
    if (ends(".fifo")) return FileKind::kOther;
    if (ends(".dir") || k == "/" || k == "/cfg") return FileKind::kDirectory;
    return FileKind::kRegular;
  }
  // Numbers are handed out on first request, starting at 1, and kept by name so that repeated
  // queries agree.
  uint64_t inodeOf(const std::string& k) {
    auto it = iInodes.find(k);
    if (it != iInodes.end()) return it->second;
    uint64_t next = iInodes.size() + 1;
    iInodes[k] = next;
    return next;
  }

  std::unique_ptr<File> open(const std::string& p, OpenMode m, int* e = nullptr,
                             OpenRule r = OpenRule::kAny) override {
    std::string k = key(p);
    auto fail = [e](int code) -> std::unique_ptr<File> {
      if (e) *e = code;
      return nullptr;
    };
    FileKind kind = kindOf(k);
    // Under any rule but kAny both special kinds are refused here. Under kAny a directory still
    // fails below, while a FIFO name goes on to be handled as an ordinary entry.
    if (kind != FileKind::kRegular && r != OpenRule::kAny) return fail(kind == FileKind::kDirectory ? EISDIR : kNotRegularFile);
    if (kind == FileKind::kDirectory) return fail(EISDIR);
    auto it = iFiles.find(k);
    if (it == iFiles.end()) {
      if (m == OpenMode::kRead || m == OpenMode::kReadWrite) return fail(ENOENT);
      it = iFiles.emplace(k, std::string()).first;
      inodeOf(k);
    } else if (m == OpenMode::kExclusive) {
      // Reached only when the name was already there; a missing one was created in the branch
      // above.
      return fail(EEXIST);
    }
    if (m == OpenMode::kTruncate) it->second.clear();
    auto f = std::make_unique<MemFile>(&it->second, p);
    // Sets the starting position once; later writes follow the file's own position.
    if (m == OpenMode::kAppend) f->seek(it->second.size());
    if (e) *e = 0;
    return f;
  }
  bool exists(const std::string& p) override { return iFiles.count(key(p)) || kindOf(key(p)) != FileKind::kRegular; }
  bool isFile(const std::string& p) override { return iFiles.count(key(p)) && kindOf(key(p)) == FileKind::kRegular; }
  bool isDirectory(const std::string& p) override { return kindOf(key(p)) == FileKind::kDirectory; }
  int64_t fileSize(const std::string& p) override {
    auto it = iFiles.find(key(p));
    return it == iFiles.end() ? -1 : static_cast<int64_t>(it->second.size());
  }
  bool truncateFile(const std::string& p, uint64_t l) override {
    auto it = iFiles.find(key(p));
    if (it == iFiles.end()) return false;
    it->second.resize(l);
    return true;
  }
  bool remove(const std::string& p) override {
    iModes.erase(key(p));
    return iFiles.erase(key(p)) > 0;
  }
  bool rename(const std::string& f, const std::string& t) override {
    auto it = iFiles.find(key(f));
    if (it == iFiles.end() || kindOf(key(t)) != FileKind::kRegular) return false;
    // The content is moved out first because erasing the entry destroys the string. Whatever the
    // target name held is replaced.
    std::string data = std::move(it->second);
    iFiles.erase(it);
    iFiles[key(t)] = std::move(data);
    // The inode number travels with the content, so the file keeps its identity under the new
    // name.
    iInodes[key(t)] = inodeOf(key(f));
    iInodes.erase(key(f));
    if (iModes.count(key(f))) iModes[key(t)] = iModes[key(f)];
    return true;
  }
  bool renameNoReplace(const std::string& f, const std::string& t) override {
    // Checked through exists(), so a directory or FIFO name is refused as well as a file already
    // in the map.
    if (exists(t)) return false;
    return rename(f, t);
  }
  int fileMode(const std::string& p) override {
    FileInfo i;
    return fileInfo(p, &i) ? i.mode : -1;
  }
  bool setFileMode(const std::string& p, int m) override {
    if (!exists(p)) return false;
    // Keeps the permission, set-user-ID, set-group-ID and sticky bits and drops file type bits.
    iModes[key(p)] = m & 07777;
    return true;
  }
  bool fileId(const std::string& p, FileId* id) override {
    FileInfo i;
    if (!fileInfo(p, &i)) return false;
    if (id) *id = i.id;
    return true;
  }
  bool fileInfo(const std::string& p, FileInfo* info, bool = true) override {
    std::string k = key(p);
    FileKind kind = kindOf(k);
    auto it = iFiles.find(k);
    // Only a regular name needs an entry; directories and FIFOs succeed without one and report
    // size 0.
    if (kind == FileKind::kRegular && it == iFiles.end()) return false;
    if (info) {
      *info = FileInfo();
      info->kind = kind;
      info->id.device = 1;
      info->id.inode = inodeOf(k);
      info->size = it == iFiles.end() ? 0 : static_cast<int64_t>(it->second.size());
      // Counting first keeps a mere query from inserting a mode; a name whose mode was never set
      // reports 0644.
      info->mode = iModes.count(k) ? iModes[k] : 0644;
      info->modified = 0;  // old: every temporary left is stale
    }
    return true;
  }
  bool setFileOwner(const std::string& p, uint32_t, uint32_t) override { return exists(p); }
  std::string readLink(const std::string&) override { return ""; }
  bool makeDir(const std::string&) override { return false; }
  bool makePrivateDir(const std::string&) override { return false; }
  // Creates nothing: it succeeds just where the name already counts as a directory.
  bool makeDirs(const std::string& p) override { return isDirectory(p); }
  bool removeDir(const std::string&) override { return false; }
  bool removeTree(const std::string&) override { return false; }
  std::vector<std::string> findFiles(const std::string&, const std::string&) override { return {}; }
  std::vector<DirEntry> listDir(const std::string& d) override {
    std::string prefix = key(d);
    if (prefix.back() != '/') prefix += '/';
    std::vector<DirEntry> out;
    for (const auto& [k, data] : iFiles) {
      // Keeps direct children only. For "/cfg", the key "/cfg/a" is listed as "a", while
      // "/cfg/x.dir/b" is skipped for its further slash.
      if (k.compare(0, prefix.size(), prefix) != 0 || k.find('/', prefix.size()) != std::string::npos) continue;
      DirEntry e;
      e.name = k.substr(prefix.size());
      e.isFile = kindOf(k) == FileKind::kRegular;
      out.push_back(e);
    }
    return out;
  }
  std::string currentDir() override { return "/cfg"; }
  bool getEnv(const std::string&, std::string*) override { return false; }
  int runCommand(const std::string&, const std::string& = "") override { return -1; }

  std::map<std::string, std::string> iFiles;  // by folded absolute name
  std::map<std::string, uint64_t> iInodes;
  std::map<std::string, int> iModes;
};

}  // namespace qv::fuzz
