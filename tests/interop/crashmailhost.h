// A crashmail system 2:200/1 in a fresh temporary directory, for the tests
// that run Debian's crashmail beside us: its folders, its settings file,
// and the calls of its programs.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "common/files.h"
#include "platform/env.h"
#include "system/systest.h"

namespace qv {

inline bool haveCrashmail() {
  return Env::get().runCommand("command -v crashwrite >/dev/null 2>&1 && command -v crashmail >/dev/null 2>&1") == 0;
}

#define NEED_CRASHMAIL()                                                                      \
  if (!qv::haveCrashmail())                                                                   \
  GTEST_SKIP() << "crashwrite and crashmail (Debian package crashmail) are not installed; " \
                  "scripts/install-deps installs them"

class CrashmailFixture : public testing::Test {
 protected:
  // The directory, named after prefix, with crashmail's folders and the
  // further ones given.
  void makeSystem(const char* prefix, std::initializer_list<const char*> moreDirs) {
    std::random_device rd;
    iDir = (std::filesystem::temp_directory_path() / (prefix + std::to_string(rd()) + std::to_string(rd()))).string();
    for (const char* d : {"in", "out", "tmp", "pkt", "msg/net", "msg/bad", "msg/echo", "cw"})
      std::filesystem::create_directories(path(d));
    for (const char* d : moreDirs) std::filesystem::create_directories(path(d));
  }

  // The settings of the system at 2:200/1: its nodes (and what goes with
  // them), the netmail area, the bad area and TEST.ECHO as *.MSG bases,
  // then the tail (the EXPORT line and the rest).
  void writePrefs(const std::string& nodes, const std::string& tail) {
    const std::string cfg =
        "SYSOP \"Test Sysop\"\n"
        "LOGFILE \"" + path("cm.log") + "\"\n"
        "LOGLEVEL 6\n"
        "DUPEFILE \"" + path("dupes") + "\" 200\n"
        "DUPEMODE IGNORE\n"
        "DEFAULTZONE 2\n"
        "INBOUND \"" + path("in") + "\"\n"
        "OUTBOUND \"" + path("out") + "\"\n"
        "TEMPDIR \"" + path("tmp") + "\"\n"
        "CREATEPKTDIR \"" + path("tmp") + "\"\n"
        "PACKETDIR \"" + path("pkt") + "\"\n"
        "STATSFILE \"" + path("stats") + "\"\n"
        "AKA 2:200/1.0\n"
        "DOMAIN \"FidoNet\"\n" +
        nodes +
        "NETMAIL \"NETMAIL\" 2:200/1.0 MSG \"" + path("msg/net") + "\"\n"
        "AREA \"BAD\" 2:200/1.0 MSG \"" + path("msg/bad") + "\"\n"
        "AREA \"TEST.ECHO\" 2:200/1.0 MSG \"" + path("msg/echo") + "\"\n" +
        tail;
    ASSERT_TRUE(writeFileAtomically(path("cm.prefs"), cfg));
  }

  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(iDir, ec);
  }

  std::string path(const std::string& name) const { return iDir + "/" + name; }
  std::string read(const std::string& name) { return test::fileBytes(path(name)); }

  // Crashmail tosses its inbound.
  int toss() {
    return Env::get().runCommand("crashmail SETTINGS " + shellQuote(path("cm.prefs")) + " TOSS >" +
                                 shellQuote(path("cm.out")) + " 2>&1");
  }

  // The texts of every *.MSG file of a directory.
  std::vector<std::string> msgFiles(const std::string& dir) {
    std::vector<std::string> v;
    for (const std::string& f : Env::get().findFiles(path(dir), "*.msg")) v.push_back(read(dir + "/" + f));
    return v;
  }

  std::string iDir;
};

}  // namespace qv
