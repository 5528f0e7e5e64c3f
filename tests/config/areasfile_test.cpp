// The rewrite of the areas file at the end of a run, and the start-up that
// reads it.
#include "config/areasfile.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/logsink.h"
#include "config/reader.h"
#include "configtest.h"
#include "log/log.h"

namespace qv {
namespace {

using test::ConfigTest;
using test::expectSameArea;

class AreasFileTest : public ConfigTest {
 protected:
  void TearDown() override {
    setLogLevel(9);  // a loglevel line applies at once
    ConfigTest::TearDown();
  }
  // Reads a main file (with own addresses) and then the areas file, as a run
  // does. What reading the areas file printed, its path written "F".
  std::string load(SystemConfig& cfg, const std::string& mainText) {
    std::string main = put("main.cfg", mainText + "AreasCfg " + path("areas.cfg") + "\n");
    readCaptured(cfg, main);
    cfg.iAreasFileRewritable = cfg.iMainAddress.isValid();
    return withF(readCaptured(cfg, cfg.iAreasCfg), cfg.iAreasCfg);
  }
};

const char* kAreasText =
    "; my areas\n"
    "NETAREA NETMAIL /net\n"
    "ECHOAREA ZED /z 2:240/5\n"
    "ECHOAREA alpha /a -$ 2:240/5 6\n"
    "ECHOAREA BROKEN /" /* refused: path too long */;

TEST_F(AreasFileTest, RewriteKeepsOnlyEchoAreasInTagOrderAndRefusedLines) {
  std::string areas = std::string(kAreasText) + std::string(260, 'x') + " 2:240/5\n" +
                      "ECHOAREA Middle /m -create 2:240/7\n" + "ECHOAREA FROMMAIN /other\n";
  put("areas.cfg", areas);
  SystemConfig cfg;
  load(cfg, "Address 2:240/1\nECHOAREA FromMain /main 2:240/9\n");
  ASSERT_TRUE(rewriteAreasFile(cfg));
  EXPECT_EQ(get("areas.cfg"),
            "ECHOAREA alpha /a -$ -p2:240/1 5 6 \n"
            "ECHOAREA FromMain /main -p2:240/1 9 \n"
            "ECHOAREA Middle /m -create -p2:240/1 7 \n"
            "ECHOAREA ZED /z -p2:240/1 5 \n"
            "ECHOAREA BROKEN /" +
                std::string(260, 'x') + " 2:240/5\n");
  // A second run reads its own output back to the same file.
  SystemConfig again;
  load(again, "Address 2:240/1\nECHOAREA FromMain /main 2:240/9\n");
  std::string first = get("areas.cfg");
  ASSERT_TRUE(rewriteAreasFile(again));
  EXPECT_EQ(get("areas.cfg"), first);
  EXPECT_EQ(again.iEchoAreas.count(), 4u);
}

// The messages without their line numbers, in order: the rewrite sorts the
// lines by tag.
std::string messagesOf(std::string console) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < console.size();) {
    size_t nl = console.find('\n', at);
    std::string line = console.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    size_t number = line.find("(Line ");
    if (number != std::string::npos) line.erase(number, line.find(')', number) + 1 - number);
    lines.push_back(line);
    at = nl == std::string::npos ? console.size() : nl + 1;
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// A line with a refused word still defines its area: it is written once, as
// that area's line with the word as it stood, before any -p. There every
// word reads as it did, so each run refuses it again with the same message,
// and a partial address never becomes a link.
TEST_F(AreasFileTest, RefusedWordsStayInTheirAreasLineAcrossRuns) {
  put("areas.cfg",
      "ECHOAREA x1 base/x1 -x240/5 -lw5 -lx\n"                      // 0:240/5: no -p before it
      "ECHOAREA P /p 240/5 2:240/6\n"                                // zone 0 before any full address
      "ECHOAREA Q \"/q\" \"-pwd:a b\" -p2:240/9 -$ 2:240/7\r\n"   // quotes, a link's switch, not our address
      "ECHOAREA U /u 2:240/5 \"open\n"                               // a quote left open
      "ECHOAREA P /second bad\n");                                   // defines no area: kept whole
  const std::string main = "Address 2:240/1\n";
  const std::string written =
      "ECHOAREA P /p 240/5 -p2:240/1 6 \n"
      "ECHOAREA Q /q \"-pwd:a b\" -p2:240/9 -$ -p2:240/1 7 \n"
      "ECHOAREA U /u \"open\" -p2:240/1 5 \n"
      "ECHOAREA x1 base/x1 -x240/5 -p2:240/1 \n"
      "ECHOAREA P /second bad\n";

  SystemConfig first;
  std::string console = load(first, main);
  EXPECT_EQ(console,
            "F (Line 1): Invalid address: '-x240/5'\n"
            "F (Line 2): Invalid address: '240/5'\n"
            "F (Line 3): Invalid switch: '-pwd:a b'\n"
            "F (Line 3): Not a system address: '-p2:240/9'\n"
            "F (Line 4): Invalid switch: 'open'\n"
            "F (Line 5): Invalid switch: 'bad'\n");
  ASSERT_TRUE(rewriteAreasFile(first));
  EXPECT_EQ(get("areas.cfg"), written);

  // The next two runs refuse the same words with the same messages, read the
  // same areas and write the same file.
  for (int run = 2; run <= 3; ++run) {
    SystemConfig again;
    EXPECT_EQ(messagesOf(load(again, main)), messagesOf(console)) << "run " << run;
    ASSERT_EQ(again.iEchoAreas.count(), first.iEchoAreas.count());
    for (AreaListIterator it(first.iEchoAreas); it.valid(); it.next()) {
      expectSameArea(*it.current(), findArea(again.iEchoAreas, it.current()->iTag));
    }
    ASSERT_TRUE(rewriteAreasFile(again));
    EXPECT_EQ(get("areas.cfg"), written) << "run " << run;
  }
}

TEST_F(AreasFileTest, RefusedLinesOfOtherFilesStayThere) {
  put("areas.cfg", "ECHOAREA A /a\n");
  SystemConfig cfg;
  load(cfg, "Address 2:240/1\nECHOAREA M /m bad\n");
  ASSERT_EQ(cfg.iRejectedAreaLines.size(), 1u);
  ASSERT_TRUE(rewriteAreasFile(cfg));
  EXPECT_EQ(get("areas.cfg"), "ECHOAREA A /a -p2:240/1 \nECHOAREA M /m -p2:240/1 \n");
}

TEST_F(AreasFileTest, NoRewriteWithoutConfiguration) {
  put("areas.cfg", kAreasText);
  SystemConfig cfg;
  load(cfg, "; no address here\n");
  EXPECT_FALSE(cfg.iAreasFileRewritable);
  Status status = rewriteAreasFile(cfg);
  EXPECT_EQ(status.code(), Status::Code::Invalid);
  EXPECT_NE(status.message().find(path("areas.cfg")), std::string::npos) << status.message();
  EXPECT_EQ(get("areas.cfg"), kAreasText);
}

TEST_F(AreasFileTest, RewriteCreatesAMissingFileAndKeepsPermissions) {
  SystemConfig cfg;
  load(cfg, "Address 2:240/1\nECHOAREA A /a\n");
  ASSERT_TRUE(rewriteAreasFile(cfg));
  EXPECT_EQ(get("areas.cfg"), "ECHOAREA A /a -p2:240/1 \n");
  ASSERT_TRUE(Env::host().setFileMode(path("areas.cfg"), 0640));
  ASSERT_TRUE(rewriteAreasFile(cfg));
  EXPECT_EQ(Env::host().fileMode(path("areas.cfg")) & 0777, 0640);
}

TEST_F(AreasFileTest, SymbolicLinkStaysALink) {
  ASSERT_TRUE(Env::host().makeDir(path("real")));
  put("real/areas.cfg", "ECHOAREA A /a\n");
  ASSERT_EQ(Env::host().runCommand("ln -s real/areas.cfg areas.cfg", dir()), 0);
  SystemConfig cfg;
  load(cfg, "Address 2:240/1\n");
  ASSERT_TRUE(rewriteAreasFile(cfg));
  EXPECT_EQ(Env::host().readLink(path("areas.cfg")), "real/areas.cfg");
  EXPECT_EQ(get("real/areas.cfg"), "ECHOAREA A /a -p2:240/1 \n");
}

// Fails the writing of any temporary file beside the areas file.
class FailingEnv : public EnvWrapper {
 public:
  enum class Fault { kHalfWrite, kSync, kClose, kRename };
  explicit FailingEnv(Fault fault) : EnvWrapper(Env::host()), iFault(fault) {}

  class FailingFile : public FileWrapper {
   public:
    FailingFile(std::unique_ptr<File> target, Fault fault) : FileWrapper(std::move(target)), iFault(fault) {}
    bool write(const void* b, size_t n) override {
      if (iFault != Fault::kHalfWrite) return FileWrapper::write(b, n);
      FileWrapper::write(b, n / 2);  // the disk filled up halfway
      return false;
    }
    bool sync() override { return iFault == Fault::kSync ? false : FileWrapper::sync(); }
    bool close() override {
      bool ok = FileWrapper::close();
      return iFault == Fault::kClose ? false : ok;
    }

   private:
    Fault iFault;
  };

  std::unique_ptr<File> open(const std::string& p, OpenMode m, int* e = nullptr,
                             OpenRule r = OpenRule::kAny) override {
    auto f = EnvWrapper::open(p, m, e, r);
    if (!f || p.find("areas.cfg") == std::string::npos || m == OpenMode::kRead) return f;
    return std::make_unique<FailingFile>(std::move(f), iFault);
  }
  bool rename(const std::string& f, const std::string& t) override {
    if (iFault == Fault::kRename) return false;
    return EnvWrapper::rename(f, t);
  }

 private:
  Fault iFault;
};

TEST_F(AreasFileTest, FailedWriteKeepsTheOldFile) {
  for (auto fault : {FailingEnv::Fault::kHalfWrite, FailingEnv::Fault::kSync, FailingEnv::Fault::kClose,
                     FailingEnv::Fault::kRename}) {
    std::string old = "ECHOAREA A /a 2:240/5\nECHOAREA B /b 2:240/6\n";
    put("areas.cfg", old);
    SystemConfig cfg;
    load(cfg, "Address 2:240/1\n");
    test::CapturedLog log;
    {
      FailingEnv env(fault);
      ScopedEnv scope(env);
      Status status = rewriteAreasFile(cfg);
      EXPECT_EQ(status.code(), Status::Code::IoError);
      EXPECT_EQ(status.message(), "Unable to write areas file '" + path("areas.cfg") + "'");
    }
    EXPECT_EQ(get("areas.cfg"), old);
    EXPECT_EQ(log.text(), "Unable to write areas file '" + path("areas.cfg") + "'\n");
    // No temporary is left lying beside it.
    for (const DirEntry& e : Env::host().listDir(dir())) {
      EXPECT_TRUE(e.name == "areas.cfg" || e.name == "main.cfg") << e.name;
    }
  }
}

// Start-up as the driver runs it: QUORVEL (any case) names the main file.
class StartupTest : public AreasFileTest {
 protected:
  SystemConfig cfg;
  void TearDown() override {
    unsetenv("QuorVel");
    unsetenv("QUORVEL");
    AreasFileTest::TearDown();
  }
};

TEST_F(StartupTest, MainFileFromTheVariableThenTheAreasFile) {
  put("links.cfg", "Node 2:240/5 -pwd:x\nNode 6\n");
  std::string main = put("my.cfg",
                         "Address 2:240/1\nAka 2:240/2\ninclude " + path("links.cfg") + "\nAreasCfg " +
                             path("areas.cfg") + "\n");
  put("areas.cfg",
      "; areas of the system\n"
      "NETAREA NETMAIL /var/mail/netmail\n"
      "ECHOAREA \"LOCAL TALK\" \"/var/mail/local talk\" -$ -d\"Talk, with spaces\" -p2:240/2 2:240/5 6\n"
      "ECHOAREA ANNOUNCE /var/mail/ann -$m200 -$s10 -lr2 -lw4 -gB -p2:240/1 -x.6 2:240/6\n");
  setenv("QuorVel", main.c_str(), 1);
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(loadConfiguration(cfg));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(cfg.iLinks.count(), 2u);
  ASSERT_TRUE(rewriteAreasFile(cfg));
  EXPECT_EQ(get("areas.cfg"),
            "ECHOAREA ANNOUNCE /var/mail/ann -$m200 -$s10 -p2:240/1 -lr2 -lw4 -gB -x.6 6 \n"
            "ECHOAREA \"LOCAL TALK\" \"/var/mail/local talk\" -$ -p2:240/2 -d\"Talk, with spaces\" 5 6 \n");
  SystemConfig again;
  EXPECT_TRUE(loadConfiguration(again));
  ASSERT_EQ(again.iEchoAreas.count(), 2u);
  EXPECT_EQ(again.iNetAreas.count(), 0u);
  for (AreaListIterator it(cfg.iEchoAreas); it.valid(); it.next()) {
    expectSameArea(*it.current(), findArea(again.iEchoAreas, it.current()->iTag));
  }
}

TEST_F(StartupTest, MissingMainFileIsSilentAndRewritesNothing) {
  setenv("QUORVEL", path("absent.cfg").c_str(), 1);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(loadConfiguration(cfg));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(rewriteAreasFile(cfg).isOk());
}

}  // namespace
}  // namespace qv
