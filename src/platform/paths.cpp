// The path helpers, the shell quoting of a word, and the whole-file helpers
// that go through Env::get() so that a test can make any step of them fail.
#include "platform/paths.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/env.h"

namespace qv {

namespace {

constexpr char kSep = '/';

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  bool aSep = a.back() == kSep;
  bool bSep = b.front() == kSep;
  if (aSep && bSep) return a + b.substr(1);
  if (aSep || bSep) return a + b;
  return a + kSep + b;
}

void splitPath(const std::string& path, std::string* dir, std::string* name) {
  size_t pos = path.rfind(kSep);
  std::string d, n;
  if (pos == std::string::npos) {
    n = path;
  } else {
    d = pos == 0 ? std::string(1, kSep) : path.substr(0, pos);
    n = path.substr(pos + 1);
  }
  if (dir) *dir = d;
  if (name) *name = n;
}

std::string trimTrailingSeparators(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == kSep) --end;
  return path.substr(0, end);
}

std::string foldPath(const std::string& path) {
  bool absolute = !path.empty() && path[0] == kSep;
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find(kSep, i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);  // a relative path keeps what it cannot fold
      }
      // ".." above the root stays at the root
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? std::string(1, kSep) : std::string();
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += kSep;
    out += parts[k];
  }
  // One character, not a literal: at -O3 GCC 12 warns falsely (-Wrestrict)
  // on assigning one here.
  if (out.empty()) out.assign(1, '.');
  return out;
}

std::string fullPath(const std::string& name) {
  if (!name.empty() && name[0] == kSep) return foldPath(name);
  std::string cwd = Env::get().currentDir();
  if (cwd.empty()) return "";
  return foldPath(joinPath(cwd, name));
}

bool wildcardMatch(const std::string& pattern, const std::string& name) {
  // Greedy match with one backtrack point: the last '*' seen.
  size_t p = 0, n = 0;
  size_t starP = std::string::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || lowerAscii(pattern[p]) == lowerAscii(name[n]))) {
      ++p;
      ++n;
    } else if (starP != std::string::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string baseName(const std::string& path) {
  std::string name;
  splitPath(path, nullptr, &name);
  return name;
}

std::string extensionOf(const std::string& path) {
  const std::string name = baseName(path);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::string withExtension(const std::string& path, const std::string& ext) {
  const size_t slash = path.rfind(kSep);
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + "." + ext;
  return path.substr(0, dot + 1) + ext;
}

std::string shellQuote(const std::string& word) {
  std::string out = "'";
  if (!word.empty() && word[0] == '-') out += "./";  // never taken for an option
  for (char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

bool readWholeFile(const std::string& path, std::string* out) {
  Env& env = Env::get();
  std::unique_ptr<File> f = env.open(path, OpenMode::kRead);
  if (!f) return false;
  std::string data;
  int64_t size = f->size();
  if (size > 0) data.reserve(static_cast<size_t>(size));
  char buf[65536];
  for (;;) {
    long got = f->read(buf, sizeof buf);
    if (got < 0) return false;
    if (got == 0) break;
    data.append(buf, static_cast<size_t>(got));
  }
  if (!f->close()) return false;
  if (out) *out = std::move(data);
  return true;
}

namespace {

// The file a path names once its symbolic links are followed, so that the
// new contents are written beside the real file and the link stays a link.
std::string resolveLinks(Env& env, const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::string target = env.readLink(current);
    if (target.empty()) return current;
    if (target[0] == kSep) {
      current = target;
    } else {
      std::string dir;
      splitPath(current, &dir, nullptr);
      current = joinPath(dir, target);
    }
  }
  return current;  // a loop: the rename below fails on it
}

// The temporaries of name start with this; the rest is ".<stamp>.<n>.tmp".
std::string temporaryPrefix(const std::string& name) {
  // Built piece by piece: GCC 12 warns falsely (-Wrestrict) on "." + string.
  std::string prefix(1, '.');
  prefix.append(name, 0, 200);
  prefix += '.';
  return prefix;
}

bool isHex(const std::string& s, size_t from, size_t to) {
  if (from >= to) return false;
  for (size_t i = from; i < to; ++i) {
    char c = s[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A killed writer leaves its temporary behind; one old enough that no
// writer can still be busy with it goes.
void removeStaleTemporaries(Env& env, const std::string& dir, const std::string& name) {
  const std::string prefix = temporaryPrefix(name);
  const std::string suffix = ".tmp";
  std::time_t now = env.now();
  for (const DirEntry& e : env.listDir(dir.empty() ? "." : dir)) {
    const std::string& n = e.name;
    if (!e.isFile || n.size() <= prefix.size() + suffix.size() || n.compare(0, prefix.size(), prefix) != 0 ||
        n.compare(n.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    size_t dot = n.find('.', prefix.size());
    size_t end = n.size() - suffix.size();
    if (dot == std::string::npos || !isHex(n, prefix.size(), dot) || !isHex(n, dot + 1, end)) continue;
    std::string full = joinPath(dir, n);
    FileInfo info;
    if (!env.fileInfo(full, &info, false) || info.kind != FileKind::kRegular) continue;
    if (now - info.modified > kStaleTemporarySeconds) env.remove(full);
  }
}

}  // namespace

std::string errorText(int error) {
  if (error == kNotRegularFile) return "Not a regular file";
  return std::strerror(error);
}

bool writeFileAtomically(const std::string& path, const std::string& content, int mode) {
  Env& env = Env::get();
  std::string target = resolveLinks(env, path);
  std::string dir, name;
  splitPath(target, &dir, &name);
  if (name.empty()) return false;
  removeStaleTemporaries(env, dir, name);

  // A name of our own in the same directory, so that the rename stays on one
  // file system; exclusive creation keeps two writers apart.
  // The clock is read again for every attempt and the process id keeps
  // two writers of the same instant apart.
  const unsigned n = static_cast<unsigned>(getpid());
  std::unique_ptr<File> f;
  std::string temp;
  for (int attempt = 0; attempt < 100 && !f; ++attempt) {
    uint64_t stamp = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) + attempt;
    char suffix[48];
    snprintf(suffix, sizeof suffix, "%llx.%x.tmp", static_cast<unsigned long long>(stamp & 0xffffffffffULL), n);
    // The name is shortened so that a long one still leaves room for the suffix.
    temp = joinPath(dir, temporaryPrefix(name) + suffix);
    int error = 0;
    f = env.open(temp, OpenMode::kExclusive, &error);
    if (!f && error != EEXIST) return false;
  }
  if (!f) return false;

  auto fail = [&]() {
    f.reset();
    env.remove(temp);
    return false;
  };
  // Owner, group and mode are set before anything is written, so that the
  // contents of a private file are never readable through the temporary;
  // the mode comes after the owner, whose change may clear its bits.
  FileInfo old;
  bool hadOld = env.fileInfo(target, &old);
  FileInfo mine;
  if (hadOld && env.fileInfo(temp, &mine, false) && (mine.owner != old.owner || mine.group != old.group)) {
    // One who may not give the file away may still keep its group.
    if (!env.setFileOwner(temp, old.owner, old.group) && mine.group != old.group)
      env.setFileOwner(temp, mine.owner, old.group);
  }
  int newMode = mode;
  if (newMode < 0 && hadOld) newMode = old.mode;
  if (newMode < 0) {
    // A new file: 0644 under the umask. The temporary was created 0666
    // under the umask, so masking it gives just that.
    int tempMode = env.fileMode(temp);
    newMode = tempMode < 0 ? 0644 : (tempMode & 0644);
  }
  if (!env.setFileMode(temp, newMode & 07777)) return fail();
  if (!content.empty() && !f->write(content.data(), content.size())) return fail();
  if (!f->sync()) return fail();
  if (!f->close()) return fail();
  if (!env.rename(temp, target)) return fail();

  // The rename itself is made durable by syncing the directory; a file
  // system that refuses that has still replaced the file.
  if (std::unique_ptr<File> d = env.open(dir.empty() ? "." : dir, OpenMode::kRead)) d->sync();
  return true;
}

}  // namespace qv
