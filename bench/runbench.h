// What the benchmarks of whole runs share: starting a program as a child
// and timing it with its peak memory, medians, and the I/O floor of a load
// (reading its input once, writing the files a run left in 1 MiB writes).
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace qvbench {

namespace fs = std::filesystem;

constexpr size_t kFloorChunk = 1 << 20;

inline std::string bin(const std::string& name) { return std::string(QV_BIN_DIR) + "/" + name; }

inline double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Child {
  double seconds = 0;
  long peakKb = 0;
  int status = -1;
};

// Runs argv in dir with standard output and error to /dev/null.
inline Child run(const std::vector<std::string>& argv, const std::string& dir) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Child c;
  double t0 = now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    if (chdir(dir.c_str()) != 0) _exit(126);
    unsetenv("QUORVEL");
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage use{};
  wait4(pid, &status, 0, &use);
  c.seconds = now() - t0;
  c.peakKb = use.ru_maxrss;
  c.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return c;
}

inline void writeText(const fs::path& p, const std::string& text) {
  FILE* f = std::fopen(p.c_str(), "w");
  if (!f) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Reads every file once in 1 MiB reads.
inline void readFiles(const std::vector<fs::path>& files) {
  std::vector<char> buf(kFloorChunk);
  for (const fs::path& p : files) {
    int fd = open(p.c_str(), O_RDONLY);
    while (fd >= 0 && read(fd, buf.data(), buf.size()) > 0) {
    }
    if (fd >= 0) close(fd);
  }
}

// The directories the files below dir go into, made before the timing.
inline void makeParents(const fs::path& dir, const std::vector<std::pair<fs::path, uint64_t>>& files) {
  for (const auto& [name, size] : files) fs::create_directories((dir / name).parent_path());
}

// Writes files of these names (relative to dir, whose directories are
// there) and sizes in 1 MiB writes.
inline void writeFiles(const fs::path& dir, const std::vector<std::pair<fs::path, uint64_t>>& files) {
  std::vector<char> buf(kFloorChunk, 'x');
  for (const auto& [name, size] : files) {
    int fd = open((dir / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (uint64_t done = 0; done < size;) {
      size_t n = size_t(std::min<uint64_t>(kFloorChunk, size - done));
      if (write(fd, buf.data(), n) != ssize_t(n)) break;
      done += n;
    }
    close(fd);
  }
}

}  // namespace qvbench
