/*
 * Checks how an archiver command template is turned into a shell line and run, and how a bundle's
 * archiver is recognised from its leading bytes. The template tests first compare expanded text,
 * then hand lines to a real shell and judge them by the files, output and status they leave. The
 * signature tests fill an ArchiverList, write small files into a temporary directory and ask
 * findArchiverFor which entry fits. The last test joins both halves: it packs a bundle through a
 * template and then identifies the result.
 */
#include "outbound/archiving.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "common/tempdir.h"
#include "config/sysconfig.h"
#include "platform/env.h"

namespace qv {
namespace {


// Folds the success flag and the output into one string, so a table row can compare either outcome
// with a single EXPECT_EQ.
std::string expand(const std::string& tmpl, const std::string& archive, const std::string& file) {
  std::string line = "<refused>";
  if (!expandArchiverCommand(tmpl, archive, file, &line)) return "<refused>";
  return line;
}

// Quoting depends on where the placeholder stands. Inside double quotes the value closes them,
// adds its own single-quoted piece and reopens them: "--file=%a" with /o/$x gives
// "--file="'/o/$x'"", so the shell joins one word and leaves $x unexpanded.
TEST(ArchiverTemplate, Expansion) {
  struct Case {
    const char* tmpl;
    const char* archive;
    const char* file;
    const char* line;
  } cases[] = {
      {"pkzip -a %a %f", "/out/00f0005f.mo0", "/out.sq/3a2b1c00.PKT", "pkzip -a '/out/00f0005f.mo0' '/out.sq/3a2b1c00.PKT'"},
      {"zip -j -q %a %f", "b", "p", "zip -j -q 'b' 'p'"},
      {"echo 100%% %x %", "a", "f", "echo 100% %x %"},
      {"unzip -o -j -qq %a", "/in/x.mo0", "", "unzip -o -j -qq '/in/x.mo0'"},
      // An empty value inserts nothing: no empty word.
      {"tool %a %f end", "", "", "tool   end"},
      // Inside quotes of the template the value joins the quoted word.
      {"tool '%a' '--file=%f'", "/o/b", "/w/p", "tool '/o/b' '--file=/w/p'"},
      {"tool '%a'", "it's", "", "tool 'it'\\''s'"},
      {"tool \"--file=%a\"", "/o/$x", "", "tool \"--file=\"'/o/$x'\"\""},
      // Options never: a relative value starting with '-'.
      {"tool %a '%f'", "-rf", "-x", "tool './-rf' './-x'"},
      // After a backslash a '%' is the shell's.
      {"tool \\%a", "x", "", "tool \\%a"},
      {"tool \\'%a", "x", "", "tool \\''x'"},
  };
  for (const Case& c : cases) EXPECT_EQ(expand(c.tmpl, c.archive, c.file), c.line) << c.tmpl;
}

TEST(ArchiverTemplate, ALineThatDoesNotFitIsRefused) {
  // "x " and two quotes around the value: 1023 characters fit, 1024 do not.
  std::string fits(kMaxCommandLine - 4, 'a');
  std::string line;
  EXPECT_TRUE(expandArchiverCommand("x %a", fits, "", &line));
  EXPECT_EQ(line.size(), kMaxCommandLine);
  // The same string still holds the line that fitted, so finding it empty afterwards proves that a
  // refusal clears the output.
  EXPECT_FALSE(expandArchiverCommand("x %a", fits + "a", "", &line));
  EXPECT_TRUE(line.empty());

  test::TempDir dir("qv-pack");
  // The / binds tighter than +, so this is touch, the path of "ran", then %a. A shell given even a
  // shortened line would create "ran"; its absence shows that nothing was started.
  Status s = runArchiverCommand("touch " + dir / "ran" + " %a", fits + "a", "");
  EXPECT_FALSE(s.isOk());
  EXPECT_NE(s.message().find("not run"), std::string::npos) << s.message();
  EXPECT_FALSE(Env::host().exists(dir / "ran"));
}

TEST(ArchiverTemplate, NoFileNameRunsAnything) {
  test::TempDir dir("qv-pack");
  ASSERT_FALSE(dir.path().empty());
  const std::string names[] = {
      "a;touch PWNED;b.mo0",  "$(touch PWNED)",      "`touch PWNED`",       "'; touch PWNED; '",
      "\"; touch PWNED; \"",  "x' 'y",               "a\\'b;touch PWNED",   "-rf",
      "two\nlines;touch PWNED", "a b > PWNED",       "|touch PWNED",        "'\"'\"$(touch PWNED)",
  };
  // Each template prints its arguments one per line; the values must come
  // out exactly, in every quoting of the template.
  const std::string out = shellQuote(dir / "args");
  // %% becomes a single %, so printf receives [%s]\n and repeats that format for each argument. A
  // value split into two words would therefore show up as an extra bracketed line.
  struct Form {
    std::string tmpl;
    std::string prefix;  // what the template puts before each value
  } forms[] = {
      {"printf '[%%s]\\n' %a %f >" + out, ""},
      {"printf '[%%s]\\n' '%a' '%f' >" + out, ""},
      {"printf '[%%s]\\n' '--file=%a' '--file=%f' >" + out, "--file="},
      {"printf '[%%s]\\n' \"%a\" \"%f\" >" + out, ""},
      {"printf '[%%s]\\n' \"--file=%a\" --file=%f >" + out, "--file="},
  };
  for (const Form& form : forms) {
    for (const std::string& name : names) {
      SCOPED_TRACE(form.tmpl + " / " + name);
      std::string archive = name;
      // The leading w/ keeps this value from starting with '-', so only the archive can gain a
      // "./" below.
      std::string file = "w/" + name;
      Status s = runArchiverCommand(form.tmpl, archive, file, dir.path());
      ASSERT_TRUE(s.isOk()) << s.message();
      std::string got;
      ASSERT_TRUE(readWholeFile(dir / "args", &got));
      // The "./" is expected even behind an option prefix: -rf in '--file=%a' prints as
      // [--file=./-rf].
      std::string shown = archive[0] == '-' ? "./" + archive : archive;
      EXPECT_EQ(got, "[" + form.prefix + shown + "]\n[" + form.prefix + file + "]\n");
      EXPECT_FALSE(Env::host().exists(dir / "PWNED"));
      // Without this, a later command that wrote nothing could pass on the output of the one
      // before.
      Env::host().remove(dir / "args");
    }
  }
}

TEST(ArchiverTemplate, ExitStatusAndWorkingDirectory) {
  test::TempDir dir("qv-pack");
  EXPECT_TRUE(runArchiverCommand("true %a", "x", "").isOk());
  // The shell leaves at exit 3 before it reaches the quoted name, so the name in the message must
  // come from the arguments, not from a program's complaint.
  Status failed = runArchiverCommand("exit 3; %a", "bundle.mo0", "");
  EXPECT_FALSE(failed.isOk());
  EXPECT_NE(failed.message().find("bundle.mo0"), std::string::npos);
  EXPECT_NE(failed.message().find("3"), std::string::npos);
  // $$ is the shell's own process id: it dies by a signal and has no exit status of its own, which
  // must still count as failure.
  EXPECT_FALSE(runArchiverCommand("kill -9 $$ %a", "x", "").isOk());
  // The name is relative, so the file lands in dir only if the command runs with that working
  // directory.
  EXPECT_TRUE(runArchiverCommand("touch %a", "made", "", dir.path()).isOk());
  EXPECT_TRUE(Env::host().isFile(dir / "made"));
}

class SignatureTest : public ::testing::Test {
 protected:
  // Bytes are stored by index, so ident must fit in iIdent. The list takes ownership of the
  // definition.
  void add(const char* name, int offset, const std::string& ident) {
    auto def = std::make_unique<ArchiverDef>(name);
    def->iIdentOffset = offset;
    def->iIdentLength = static_cast<int32_t>(ident.size());
    for (size_t i = 0; i < ident.size(); ++i) def->iIdent[i] = static_cast<uint8_t>(ident[i]);
    iList.insert(std::move(def));
  }
  std::string put(const std::string& name, const std::string& content) {
    std::string p = iDir / name;
    EXPECT_TRUE(writeFileAtomically(p, content));
    return p;
  }
  // The returned pointer belongs to the entry in iList and is good only until that entry is
  // removed; compare it at once.
  const char* found(const std::string& path) {
    const ArchiverDef* def = findArchiverFor(iList, path);
    return def ? def->iName.c_str() : "none";
  }

  test::TempDir iDir{"qv-pack"};
  ArchiverList iList;
};

TEST_F(SignatureTest, FirstMatchInNameOrder) {
  add("ZIP", 0, "PK\x03\x04");
  add("ARJ", 0, "\x60\xea");
  add("LATE", 2, "\x03\x04");  // also matches a zip, but sorts after ARJ only
  add("ANY", 0, "");           // no IDENT: matches nothing
  add("NEG", -1, "PK");        // a negative offset matches nothing
  EXPECT_STREQ(found(put("a.mo0", std::string("PK\x03\x04rest", 8))), "LATE");
  // A temporary that carries nothing but the name is enough to pick the entry to remove. With LATE
  // gone, the same bytes fall through to ZIP.
  iList.remove(ArchiverDef("LATE"));
  EXPECT_STREQ(found(put("b.mo0", std::string("PK\x03\x04rest", 8))), "ZIP");
  EXPECT_STREQ(found(put("c.mo0", std::string("\x60\xea..", 4))), "ARJ");
  EXPECT_STREQ(found(put("d.mo0", "PK")), "none");     // ends before the signature does
  EXPECT_STREQ(found(put("e.mo0", "")), "none");
  EXPECT_STREQ(found(put("f.mo0", "plain text")), "none");
  EXPECT_STREQ(found(iDir / "missing.mo0"), "none");
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here.
  ASSERT_EQ(mkfifo((iDir / "fifo.mo0").c_str(), 0600), 0);
  EXPECT_STREQ(found(iDir / "fifo.mo0"), "none");  // and does not block
}

// The signature is compared at its offset, not searched for: bytes 2 to 4 of "xx-lh5-" are "-lh",
// but those of "-lh5-" are "h5-".
TEST_F(SignatureTest, AnOffsetInsideTheFile) {
  add("LHA", 2, "-lh");
  EXPECT_STREQ(found(put("a.mo0", "xx-lh5-")), "LHA");
  EXPECT_STREQ(found(put("b.mo0", "-lh5-")), "none");
}

TEST_F(SignatureTest, ARealZipIsRecognisedByTheExampleIdent) {
  if (!Env::host().isFile("/usr/bin/zip")) GTEST_SKIP() << "zip is not installed (scripts/install-deps)";
  add("ZIP", 0, "PK\x03\x04");
  add("ARC", 0, "\x1a");
  std::string pkt = put("00000001.pkt", std::string(100, 'p'));
  // zip appends .zip to an archive name without an extension; this one has .mo0, so the bundle
  // keeps the path looked up below.
  std::string bundle = iDir / "00f0005f.mo0";
  ASSERT_TRUE(runArchiverCommand("zip -j -q %a %f", bundle, pkt).isOk());
  EXPECT_STREQ(found(bundle), "ZIP");
}

}  // namespace
}  // namespace qv
