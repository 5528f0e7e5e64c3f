// The qvpkt tool run as the sysop runs it, on packets from crashwrite and
// on damaged copies of them.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "platform/env.h"

namespace qv {
namespace {

// Runs qvpkt through the shell on FidoNet packets made by crashwrite, and compares its output with
// text built partly from the packet's own bytes. SetUp makes a private directory; qvpkt() runs the
// tool in it and collects the output there, so tests can name files without a path.
// crashwritePacket() supplies a good packet, from which the damaged ones are cut or patched. The
// expected status is 0 for a whole packet, 1 for a damaged one and 2 for wrong arguments or a file
// that cannot be opened.
class QvpktTest : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // Two random numbers go into the name so that test runs side by side do not share a directory.
    iDir = (std::filesystem::temp_directory_path() / ("qv-qvpkt-" + std::to_string(rd()) + std::to_string(rd())))
               .string();
    std::filesystem::create_directories(iDir);
  }
  void TearDown() override {
    std::error_code ec;
    // The form with an error code does not throw, so a directory that cannot be removed does not
    // fail the test.
    std::filesystem::remove_all(iDir, ec);
  }

  std::string file(const std::string& name) const { return iDir + "/" + name; }

  // Runs qvpkt with the arguments; its exit status, standard output in *out.
  int qvpkt(const std::string& args, std::string* out, std::string* err = nullptr) {
    // The program and the output files are quoted here, but the arguments go to the shell as
    // written, so callers quote paths themselves.
    std::string line = shellQuote(std::string(QV_BIN_DIR) + "/qvpkt") + " " + args + " >" +
                       shellQuote(file("out.txt")) + " 2>" + shellQuote(file("err.txt"));
    // iDir is the working directory, so a bare "damaged.pkt" is found there and the tool prints
    // the name just as it was given.
    int rc = Env::get().runCommand(line, iDir);
    out->clear();
    readWholeFile(file("out.txt"), out);
    if (err) readWholeFile(file("err.txt"), err);
    return rc;
  }

  // One netmail packet from crashwrite in dir sub; its path, "" when
  // crashwrite is not installed.
  std::string crashwritePacket(const std::string& sub) {
    if (Env::get().runCommand("command -v crashwrite >/dev/null 2>&1") != 0) return "";
    std::string dir = file(sub);
    std::filesystem::create_directories(dir);
    // Two lines of 12 bytes each, line feeds included. They are the "text 24 bytes" in
    // kMessageLine, so the two must change together.
    std::string text = "Hello world\nSecond line\n";
    EXPECT_TRUE(writeFileAtomically(file("text.txt"), text));
    std::string cmd = "crashwrite DIR " + shellQuote(dir) +
                      " FROMNAME 'Joe Sysop' FROMADDR 2:240/5.7 TONAME 'Ann User' TOADDR 2:241/1.3"
                      " SUBJECT 'Test subject' TEXT " + shellQuote(file("text.txt")) +
                      " PASSWORD Secret12 >/dev/null 2>&1";
    EXPECT_EQ(Env::get().runCommand(cmd), 0);
    auto found = Env::get().findFiles(dir, "*.pkt");
    // One call must make exactly one packet. The names found carry no directory, so it is put in
    // front of the result.
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? "" : dir + "/" + found[0];
  }

  std::string iDir;
};

// A macro because GTEST_SKIP returns from the function it stands in. Inside a helper it would
// leave the helper and let the test run on.
#define NEED_CRASHWRITE(p) \
  if ((p).empty()) GTEST_SKIP() << "crashwrite (Debian package crashmail) is not installed"

// Reads a 16-bit word, low byte first: the bytes E8 07 give 0x07E8, which is 2024. The casts keep
// bytes from 0x80 up from turning negative where char is signed. The caller makes sure that both
// bytes exist.
unsigned at16(const std::string& s, size_t off) {
  return static_cast<uint8_t>(s[off]) | (static_cast<uint8_t>(s[off + 1]) << 8);
}

// The header line of a crashwrite packet, from its own date fields.
std::string headerLines(const std::string& name, const std::string& bytes) {
  char buf[256];
  // The date is six words from offset 4: year, month, day, hour, minute, second. The month is
  // stored counting from 0, so a stored 2 is printed as 03.
  std::snprintf(buf, sizeof buf,
                "%s: packet from 2:240/5.7 to 2:241/1.3\n"
                "  date %04u-%02u-%02u %02u:%02u:%02u, type 2, product 0x00FE version 1.7, password set\n",
                name.c_str(), at16(bytes, 4), at16(bytes, 6) + 1, at16(bytes, 8), at16(bytes, 10), at16(bytes, 12),
                at16(bytes, 14));
  return buf;
}

const char* kMessageLine =
    "  1: from \"Joe Sysop\" to \"Ann User\", subject \"Test subject\", netmail 2:240/5.7 -> 2:241/1.3, "
    "attributes Private, text 24 bytes, 0 SEEN-BY\n";

TEST_F(QvpktTest, ShowsCrashwritePacketExactly) {
  std::string path = crashwritePacket("cw");
  NEED_CRASHWRITE(path);
  std::string bytes;
  ASSERT_TRUE(readWholeFile(path, &bytes));
  std::string out, err;
  EXPECT_EQ(qvpkt(shellQuote(path), &out, &err), 0);
  EXPECT_EQ(out, headerLines(path, bytes) + kMessageLine + "1 messages\n");
  // The header says that a password is set, but the password itself must not appear, here or with
  // -v.
  EXPECT_EQ(out.find("Secret12"), std::string::npos);
  EXPECT_EQ(err, "");

  // -v adds the text as it travels.
  EXPECT_EQ(qvpkt("-v " + shellQuote(path), &out), 0);
  // The MSGID is made afresh for each packet, so the expected line is taken from the packet, up to
  // the CR that ends it.
  std::string msgid = bytes.substr(bytes.find("MSGID: "));
  msgid = msgid.substr(0, msgid.find('\r'));
  EXPECT_EQ(out, headerLines(path, bytes) + kMessageLine +
                     "    ^AFMPT 7\n    ^ATOPT 3\n    ^AINTL 2:241/1 2:240/5\n    ^A" + msgid +
                     "\n    Hello world\n    Second line\n1 messages\n");
  EXPECT_EQ(out.find("Secret12"), std::string::npos);
}

TEST_F(QvpktTest, ReportsEachKindOfDamageWithItsOffset) {
  std::string path = crashwritePacket("cw");
  NEED_CRASHWRITE(path);
  std::string bytes;
  ASSERT_TRUE(readWholeFile(path, &bytes));
  const size_t size = bytes.size();
  // The packet header takes 58 bytes, so message 1 starts at byte 58. Its fixed part takes 34
  // more, so a cut at 58 + 20 = 78 falls inside that part and one at 58 + 34 + 4 = 96 inside the
  // first name. The last two bytes are the packet's terminator, which the final case replaces with
  // a wrong type word. Strings holding a zero byte are given their length, or they would end at
  // it.
  struct {
    const char* name;
    std::string content;
    std::string damage;
  } cases[] = {
      {"cut inside the header", bytes.substr(0, 40), ""},
      {"cut inside the message header", bytes.substr(0, 58 + 20),
       "Ends early at byte 58, message 1: the file ends inside it (78 bytes).\n"},
      {"cut inside a name", bytes.substr(0, 58 + 34 + 4),
       "Ends early at byte 58, message 1: the file ends inside it (96 bytes).\n"},
      {"cut inside the text", bytes.substr(0, size - 10),
       "Ends early at byte 58, message 1: the file ends inside it (" + std::to_string(size - 10) + " bytes).\n"},
      {"wrong type word", bytes.substr(0, 58) + std::string("\x03\x00", 2) + bytes.substr(60), "Garbled at byte 58, message 1: type word 3.\n"},
      // A second message that is broken: the first is still shown.
      {"second message garbled", bytes.substr(0, size - 2) + std::string("\x07\x00", 2) + "junk",
       "Garbled at byte " + std::to_string(size - 2) + ", message 2: type word 7.\n"},
  };
  for (auto& c : cases) {
    std::string p = file("damaged.pkt");
    ASSERT_TRUE(writeFileAtomically(p, c.content));
    std::string out;
    EXPECT_EQ(qvpkt("damaged.pkt", &out), 1) << c.name;
    std::string want;
    // An empty damage text marks the case cut inside the packet header, where there are no header
    // fields to print.
    if (c.damage.empty()) {
      want = "damaged.pkt: not a packet\nEnds early at byte 40: the file is shorter than a packet header (58 bytes).\n"
             "0 messages\n";
    } else if (std::string(c.name) == "second message garbled") {
      // Message 1 is whole here, so it is printed and counted before the fault in message 2 is
      // reported.
      want = headerLines("damaged.pkt", bytes) + kMessageLine + c.damage + "1 messages\n";
    } else {
      want = headerLines("damaged.pkt", bytes) + c.damage + "0 messages\n";
    }
    EXPECT_EQ(out, want) << c.name;
  }
  // Without its terminator but whole: clean.
  ASSERT_TRUE(writeFileAtomically(file("noterm.pkt"), bytes.substr(0, size - 2)));
  std::string out;
  EXPECT_EQ(qvpkt("noterm.pkt", &out), 0);
  EXPECT_EQ(out, headerLines("noterm.pkt", bytes) + kMessageLine + "1 messages\n");
}

TEST_F(QvpktTest, ArgumentsAndUnreadableFiles) {
  std::string out, err;
  EXPECT_EQ(qvpkt("", &out, &err), 2);
  EXPECT_EQ(err, "usage: qvpkt [-v] FILE...\n");
  EXPECT_EQ(qvpkt("-x a.pkt", &out, &err), 2);
  EXPECT_NE(err.find("unknown option -x"), std::string::npos);
  EXPECT_EQ(qvpkt("missing.pkt", &out, &err), 2);
  EXPECT_EQ(err, "qvpkt: cannot open missing.pkt\n");
  // A missing file among good ones: the others are still shown.
  std::string path = crashwritePacket("cw");
  // The checks above need no packet, so they run even where crashwrite is not installed.
  NEED_CRASHWRITE(path);
  // The file that cannot be opened decides the status, although the packet after it is printed in
  // full.
  EXPECT_EQ(qvpkt("missing.pkt " + shellQuote(path), &out, &err), 2);
  EXPECT_NE(out.find("1 messages\n"), std::string::npos);
}

}  // namespace
}  // namespace qv
