// The configuration reference and the manual pages against the code: every
// keyword of the reader's table and every switch of the switch table has an
// entry with an example that reads without a complaint, every page is
// clean for groff, and each tool's options and words are on its page.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/tempdir.h"
#include "config/reader.h"
#include "config/sysconfig.h"
#include "docs/docstest.h"
#include "support/textcase.h"

namespace qv::test {
namespace {

const char* const kReference = "docs/configuration.md";

// One "### `Word`, `Other`" section of the reference: the words its
// heading names and its indented example blocks.
struct Section {
  std::vector<std::string> names;
  std::vector<std::string> examples;
};

// One table row whose first cell is a single code span: that word and the
// row's last code span, its example.
struct Row {
  std::string word;
  std::string example;
};

std::vector<std::string> codeSpans(const std::string& text) {
  std::vector<std::string> spans;
  size_t at = 0;
  while ((at = text.find('`', at)) != std::string::npos) {
    size_t end = text.find('`', at + 1);
    if (end == std::string::npos) break;
    spans.push_back(text.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  return spans;
}

std::vector<Section> sections(const std::string& page) {
  std::vector<Section> out;
  bool inSection = false;
  std::string block;
  auto endBlock = [&] {
    if (inSection && !block.empty()) out.back().examples.push_back(block);
    block.clear();
  };
  for (const std::string& line : splitLines(page)) {
    if (line.rfind("#", 0) == 0) {
      endBlock();
      inSection = line.rfind("### ", 0) == 0;
      if (inSection) out.push_back(Section{codeSpans(line), {}});
    } else if (line.rfind("    ", 0) == 0) {
      block += line.substr(4) + "\n";
    } else {
      endBlock();
    }
  }
  endBlock();
  return out;
}

std::vector<Row> rows(const std::string& page) {
  std::vector<Row> out;
  for (const std::string& line : splitLines(page)) {
    if (line.rfind("| `", 0) != 0) continue;
    size_t cellEnd = line.find(" |", 2);
    if (cellEnd == std::string::npos) continue;
    std::string cell = line.substr(2, cellEnd - 2);
    if (cell.size() < 3 || cell.back() != '`' || cell.find('`', 1) != cell.size() - 1) continue;
    std::vector<std::string> spans = codeSpans(line);
    out.push_back(Row{cell.substr(1, cell.size() - 2), spans.back()});
  }
  return out;
}

std::string firstWord(const std::string& text) {
  size_t start = text.find_first_not_of(' ');
  if (start == std::string::npos) return "";
  return text.substr(start, text.find(' ', start) - start);
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = text.find_first_not_of(" \n", at)) != std::string::npos) {
    size_t end = text.find_first_of(" \n", at);
    out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end;
  }
  return out;
}

class ReferenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    iPage = sourceText(kReference);
    iKeywords = tableWords(sourceText("src/config/reader.cpp"), "Keyword::k");
    iSwitches = tableWords(sourceText("src/config/switches.cpp"), "Switch::k");
    iSections = sections(iPage);
    iRows = rows(iPage);
  }

  bool isKeyword(const std::string& word) const {
    for (const std::string& k : iKeywords) {
      if (equalsNoCase(k, word)) return true;
    }
    return false;
  }

  std::string iPage;
  std::vector<std::string> iKeywords, iSwitches;
  std::vector<Section> iSections;
  std::vector<Row> iRows;
};

TEST_F(ReferenceTest, EveryKeywordOfTheReaderHasAnEntryWithAnExample) {
  // The tables are read from the code, so a keyword added there without an
  // entry here fails.
  ASSERT_GT(iKeywords.size(), 30u);
  for (const std::string& keyword : iKeywords) {
    const Section* entry = nullptr;
    for (const Section& s : iSections) {
      for (const std::string& name : s.names) {
        if (name == keyword && !entry) entry = &s;
      }
    }
    if (!entry) {
      ADD_FAILURE() << "no \"### `" << keyword << "`\" entry in " << kReference;
      continue;
    }
    bool example = false;
    for (const std::string& block : entry->examples) {
      for (const std::string& line : splitLines(block)) example |= equalsNoCase(firstWord(line), keyword);
    }
    EXPECT_TRUE(example) << "the entry of " << keyword << " has no example line beginning with it";
  }
}

TEST_F(ReferenceTest, EverySwitchHasARowWithAnExample) {
  ASSERT_GT(iSwitches.size(), 20u);
  for (const std::string& sw : iSwitches) {
    const Row* row = nullptr;
    for (const Row& r : iRows) {
      if (r.word == sw) row = &r;
    }
    if (!row) {
      ADD_FAILURE() << "no row for the switch " << sw << " in " << kReference;
      continue;
    }
    EXPECT_TRUE(isKeyword(firstWord(row->example))) << sw << ": the example '" << row->example
                                                    << "' is no configuration line";
    bool shown = false;
    for (const std::string& w : words(row->example)) shown |= w.rfind(sw, 0) == 0;
    EXPECT_TRUE(shown) << sw << ": the example '" << row->example << "' does not use it";
  }
}

// Each example is read on its own, after the own addresses the examples
// use, by the reader itself: what it would print is a fault of the page.
TEST_F(ReferenceTest, EveryExampleReadsWithoutAComplaint) {
  std::vector<std::string> examples;
  for (const Section& s : iSections) {
    for (const std::string& block : s.examples) {
      if (isKeyword(firstWord(block))) examples.push_back(block);
    }
  }
  for (const Row& r : iRows) {
    if (isKeyword(firstWord(r.example))) examples.push_back(r.example + "\n");
  }
  ASSERT_GT(examples.size(), 50u);
  TempDir dir("qv-docs");
  const std::string file = dir / "example.cfg";
  for (const std::string& example : examples) {
    writeBytes(file, "Address 2:240/1\nAka 21:1/100\n" + example);
    SystemConfig cfg;
    ::testing::internal::CaptureStdout();
    readConfigFile(cfg, file);
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << example;
  }
}

const char* const kPrograms[] = {"quorvel", "qvbase", "qvpkt", "qvgen"};

TEST(ManPageTest, EveryPageIsCleanForGroff) {
  TempDir dir("qv-docs");
  for (const char* program : kPrograms) {
    const std::string page = joinPath(QV_SOURCE_DIR, std::string("man/") + program + ".1");
    ASSERT_TRUE(Env::host().exists(page)) << page;
    ShellRun r = runShell("groff -man -ww -z " + shellQuote(page), dir.path(), dir / "groff.out");
    EXPECT_EQ(r.exitCode, 0) << program << ": " << r.output;
    EXPECT_EQ(r.output, "") << program;
    std::string upper = program;
    for (char& c : upper) c = upperAscii(c);
    EXPECT_NE(sourceText(std::string("man/") + program + ".1").find(".TH " + upper + " 1 "), std::string::npos)
        << program;
  }
}

// The page is the one home of a tool's text: its Markdown page only points
// there.
TEST(ManPageTest, TheToolsMarkdownPagesPointToTheirPages) {
  for (const char* program : {"qvbase", "qvpkt", "qvgen"}) {
    const std::string md = sourceText(std::string("docs/") + program + ".md");
    EXPECT_NE(md.find(std::string("man/") + program + ".1"), std::string::npos) << program;
    EXPECT_LT(splitLines(md).size(), 12u) << program << ": docs/" << program << ".md holds text of its own";
  }
}

// Every option a tool's source compares its arguments with is on its page,
// and every command word of quorvel.
TEST(ManPageTest, EveryOptionAndCommandWordIsOnItsPage) {
  const std::regex option("\"(--?[a-z][a-z-]*)\"");
  for (const char* tool : {"qvbase", "qvpkt", "qvgen"}) {
    const std::string source = sourceText(std::string("src/tools/") + tool + ".cpp");
    const std::string page = sourceText(std::string("man/") + tool + ".1");
    std::set<std::string> seen;
    for (std::sregex_iterator it(source.begin(), source.end(), option), end; it != end; ++it) {
      std::string name = (*it)[1];
      if (!seen.insert(name).second) continue;
      std::string roff;
      for (char c : name) roff += c == '-' ? std::string("\\-") : std::string(1, c);
      EXPECT_NE(page.find(roff), std::string::npos) << tool << ": " << name << " is not on the page";
    }
    EXPECT_FALSE(seen.empty()) << tool;
  }
  const std::string driver = sourceText("src/run/driver.cpp");
  const std::string page = sourceText("man/quorvel.1");
  const std::regex command("\\{\"([A-Za-z]+)\", do");
  int words = 0;
  for (std::sregex_iterator it(driver.begin(), driver.end(), command), end; it != end; ++it, ++words) {
    std::string word = (*it)[1];
    for (char& c : word) c = lowerAscii(c);
    const std::regex heading("\n\\.SS ([^\n]* )?" + word + "( [^\n]*)?\n");
    EXPECT_TRUE(std::regex_search(page, heading)) << "no section for " << word << " in quorvel(1)";
  }
  EXPECT_EQ(words, 8);
}

}  // namespace
}  // namespace qv::test
