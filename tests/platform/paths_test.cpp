/*
 * Checks the functions that join, split, fold, match and quote paths, and the calendar's English
 * names, mostly by tables of inputs and expected results. Nearly all of it is work on text that
 * needs no files. fullPath is the exception, as it asks the installed Env for the current
 * directory: one test installs a wrapper with a directory of its own, another compares with the
 * host's. The last test changes the locale of the whole process and has to put it back.
 */
#include <gtest/gtest.h>

#include <clocale>

#include "platform/calendar.h"
#include "platform/env.h"
#include "platform/paths.h"

namespace qv {
namespace {

// Exactly one slash joins two parts, whichever of them brings it, and an empty part adds none. An
// absolute second part does not replace the first: "/in" and "/abs" give "/in/abs".
TEST(Paths, JoinPath) {
  struct Case {
    const char *a, *b, *out;
  } cases[] = {
      {"a", "b", "a/b"},       {"a/", "b", "a/b"},   {"a", "/b", "a/b"},     {"a/", "/b", "a/b"},
      {"", "b", "b"},          {"a", "", "a"},       {"/", "x.pkt", "/x.pkt"}, {"/in", "/abs", "/in/abs"},
      {"", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(joinPath(c.a, c.b), c.out) << c.a << " + " << c.b;
}

// The cut is at the last slash, which belongs to neither part, except that the root keeps its own:
// "/y" gives "/" and "y".
TEST(Paths, SplitPath) {
  struct Case {
    const char *path, *dir, *name;
  } cases[] = {
      {"/x/y.pkt", "/x", "y.pkt"}, {"y", "", "y"}, {"/y", "/", "y"},
      {"a/b/", "a/b", ""},         {"", "", ""},   {"rel/dir/f", "rel/dir", "f"},
  };
  for (const Case& c : cases) {
    // Filled beforehand to show that both results are written even when they are empty.
    std::string dir = "junk", name = "junk";
    splitPath(c.path, &dir, &name);
    EXPECT_EQ(dir, c.dir) << c.path;
    EXPECT_EQ(name, c.name) << c.path;
  }
}

// The root is the one place where a slash has to stay.
TEST(Paths, TrimTrailingSeparators) {
  EXPECT_EQ(trimTrailingSeparators("/a/b//"), "/a/b");
  EXPECT_EQ(trimTrailingSeparators("/"), "/");
  EXPECT_EQ(trimTrailingSeparators("///"), "/");
  EXPECT_EQ(trimTrailingSeparators("a"), "a");
  EXPECT_EQ(trimTrailingSeparators(""), "");
}

// Folds the text alone. A ".." above the root is dropped, one above a relative start is kept
// ("a/../../b" becomes "../b"), and a path that folds to nothing becomes ".".
TEST(Paths, FoldPath) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"/a/./b/../c", "/a/c"}, {"/a//b/", "/a/b"},   {"/..", "/"},          {"/a/../..", "/"},
      {"/", "/"},              {"/a/b/c/../../d", "/a/d"}, {"/a/.hidden/..x", "/a/.hidden/..x"},
      {"a/../../b", "../b"},   {"./a", "a"},         {"a/..", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(foldPath(c.in), c.out) << c.in;
}

// The current directory comes from the installed Env, so the folding is
// checked without changing the process's directory.
class FixedCwd : public EnvWrapper {
 public:
  FixedCwd(std::string cwd) : EnvWrapper(Env::host()), iCwd(std::move(cwd)) {}
  std::string currentDir() override { return iCwd; }
  // Public so that a test can change the directory while the wrapper is installed.
  std::string iCwd;
};

// From /home/fido/work three of the four ".." in "../../../../etc" reach the root and the fourth
// has no effect, which leaves "/etc".
TEST(Paths, FullPathJoinsAndFolds) {
  FixedCwd env("/home/fido/work");
  ScopedEnv scoped(env);
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"x.pkt", "/home/fido/work/x.pkt"},
      {"./in/../out/x.pkt", "/home/fido/work/out/x.pkt"},
      {"../../../../etc", "/etc"},
      {"/abs/./p/../q", "/abs/q"},
      {".", "/home/fido/work"},
      {"", "/home/fido/work"},
  };
  for (const Case& c : cases) EXPECT_EQ(fullPath(c.in), c.out) << c.in;

  env.iCwd = "";  // the current directory is unknown
  // A relative path cannot be completed without a current directory and gives an empty string; an
  // absolute one does not need it.
  EXPECT_EQ(fullPath("x"), "");
  EXPECT_EQ(fullPath("/x"), "/x");
}

TEST(Paths, FullPathOnHost) {
  std::string cwd = Env::host().currentDir();
  ASSERT_FALSE(cwd.empty());
  EXPECT_EQ(fullPath("a/./b"), foldPath(cwd + "/a/b"));
}

// The whole name must match. "*" may stand for nothing, "?" needs one character. "*a*a" on
// "banana" shows that a star must be able to take more when the first "a" it finds leaves text
// over.
TEST(Paths, WildcardMatch) {
  struct Case {
    const char *pattern, *name;
    bool match;
  } cases[] = {
      {"*.PKT", "a.pkt", true},      {"*.PKT", "B.Pkt", true},     {"*.PKT", "a.pkt.bak", false},
      {"*.Mo?", "x.MO0", true},      {"*.Mo?", "x.mo0", true},     {"*.Mo?", "x.mo", false},
      {"*.Mo?", "x.mo01", false},    {"*", "", true},              {"*", "anything", true},
      {"?", "", false},              {"", "", true},               {"", "a", false},
      {"a*b*c", "aXXbYYc", true},    {"a*b*c", "aXXbYY", false},   {"*a*a", "banana", true},
      {"0000*.?LO", "00000001.FLO", true}, {"*.*", "noext", false}, {"**x", "x", true},
      {"\xC4*", "\xE4x", false},  // only ASCII letters fold
  };
  for (const Case& c : cases)
    EXPECT_EQ(wildcardMatch(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
}

// The extension is what follows the last dot of the last part. withExtension replaces just that,
// so "y.OUT.bad" becomes "y.OUT.PKT", and ".hidden", being all extension, becomes ".PKT".
TEST(Paths, PartsOfAFileName) {
  struct Case {
    const char *path, *base, *ext, *withPkt;
  } cases[] = {
      {"/x/y.OUT", "y.OUT", "OUT", "/x/y.PKT"},
      {"/x/y.OUT.bad", "y.OUT.bad", "bad", "/x/y.OUT.PKT"},
      {"y.out", "y.out", "out", "y.PKT"},
      {"/x.d/y", "y", "", "/x.d/y.PKT"},  // a dot in a directory is no extension
      {"/x/y.", "y.", "", "/x/y.PKT"},
      {"/x/.hidden", ".hidden", "hidden", "/x/.PKT"},
      {"/x/", "", "", "/x/.PKT"},
      {"", "", "", ".PKT"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(baseName(c.path), c.base) << c.path;
    EXPECT_EQ(extensionOf(c.path), c.ext) << c.path;
    EXPECT_EQ(withExtension(c.path, "PKT"), c.withPkt) << c.path;
  }
}

// A quote in the text closes the quoting, is escaped and opens it again. A leading dash gets "./"
// so that a command does not take the name for an option.
TEST(Paths, ShellQuoteText) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"plain", "'plain'"},          {"", "''"},
      {"it's", "'it'\\''s'"},        {"-rf", "'./-rf'"},
      {"/abs/-x", "'/abs/-x'"},      {"a b", "'a b'"},
  };
  for (const Case& c : cases) EXPECT_EQ(shellQuote(c.in), c.out) << c.in;
}

TEST(Paths, EnglishNamesWhateverTheLocale) {
  const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  // Copied into a string, because a later setlocale may overwrite the text it returned.
  std::string saved = std::setlocale(LC_ALL, nullptr);
  const char* other = nullptr;
  // The same locale goes by several spellings, and a name that is not installed changes nothing,
  // so the first that works is taken.
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "es_ES.UTF-8"}) {
    if (std::setlocale(LC_ALL, name)) {
      other = name;
      break;
    }
  }
  if (!other) std::printf("no other locale installed; the names are checked under %s\n", saved.c_str());
  for (int m = 1; m <= 12; ++m) EXPECT_STREQ(monthAbbrev(m), months[m - 1]) << other;
  for (int d = 0; d < 7; ++d) EXPECT_STREQ(weekdayAbbrev(d), days[d]) << other;
  const char* const letters[] = {"Su", "Mo", "Tu", "We", "Th", "Fr", "Sa"};
  for (int d = 0; d < 7; ++d) EXPECT_STREQ(weekdayLetters(d), letters[d]) << other;
  std::setlocale(LC_ALL, saved.c_str());
  // Months count from 1 and weekdays from 0, so 0 is out of range for the first and 7 for the
  // second. Both give a placeholder of the usual width.
  EXPECT_STREQ(monthAbbrev(0), "???");
  EXPECT_STREQ(monthAbbrev(13), "???");
  EXPECT_STREQ(weekdayAbbrev(7), "???");
  EXPECT_STREQ(weekdayAbbrev(-1), "???");
  EXPECT_STREQ(weekdayLetters(7), "??");
  EXPECT_STREQ(weekdayLetters(-1), "??");
}

}  // namespace
}  // namespace qv
