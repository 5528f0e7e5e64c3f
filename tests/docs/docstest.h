// What the tests of the documentation share: the tree's files read as text,
// the fenced and indented code of a Markdown page, and shell lines run with
// their output kept.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/files.h"
#include "platform/env.h"

namespace qv::test {

// A file of the source tree, the test failing when it is missing.
inline std::string sourceText(const std::string& relative) {
  std::string text;
  EXPECT_TRUE(readWholeFile(joinPath(QV_SOURCE_DIR, relative), &text)) << relative;
  return text;
}

inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  while (from <= text.size()) {
    size_t nl = text.find('\n', from);
    if (nl == std::string::npos) {
      if (from < text.size()) lines.push_back(text.substr(from));
      break;
    }
    lines.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  return lines;
}

// The quoted texts of a C++ table's entries, each the first string literal
// after a line's opening "{\"" up to a line holding marker ("Keyword::").
inline std::vector<std::string> tableWords(const std::string& source, const std::string& marker) {
  std::vector<std::string> words;
  for (const std::string& line : splitLines(source)) {
    size_t open = line.find("{\"");
    if (open == std::string::npos || line.find(marker) == std::string::npos) continue;
    size_t close = line.find('"', open + 2);
    if (close != std::string::npos) words.push_back(line.substr(open + 2, close - open - 2));
  }
  return words;
}

// The bodies of the ```sh blocks of a Markdown page, in order.
inline std::vector<std::string> shellBlocks(const std::string& page) {
  std::vector<std::string> blocks;
  std::string block;
  bool in = false;
  for (const std::string& line : splitLines(page)) {
    if (!in && line == "```sh") {
      in = true;
      block.clear();
    } else if (in && line == "```") {
      in = false;
      blocks.push_back(block);
    } else if (in) {
      block += line + "\n";
    }
  }
  return blocks;
}

struct ShellRun {
  int exitCode = -1;
  std::string output;  // standard output and standard error together
};

// Runs line through /bin/sh in workDir, its output kept in outFile.
inline ShellRun runShell(const std::string& line, const std::string& workDir, const std::string& outFile) {
  ShellRun r;
  r.exitCode = Env::host().runCommand("( " + line + " ) >" + shellQuote(outFile) + " 2>&1", workDir);
  readWholeFile(outFile, &r.output);
  return r;
}

// The folders the demo named ("Demo system in /tmp/quorvel-demo.XXXXXX")
// are removed: a test leaves nothing in /tmp.
inline void removeDemoFolders(const std::string& output) {
  const std::string mark = "Demo system in ";
  for (const std::string& line : splitLines(output)) {
    if (line.rfind(mark, 0) != 0) continue;
    const std::string dir = line.substr(mark.size());
    if (dir.rfind("/tmp/quorvel-demo.", 0) == 0 && dir.find("..") == std::string::npos) Env::host().removeTree(dir);
  }
}

}  // namespace qv::test
