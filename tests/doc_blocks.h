#pragma once
// The fenced blocks of the project's Markdown pages, for the tests that run
// the examples those pages show (docs/architecture.md lists the kinds).

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "util/testing/temp_dir.h"  // ReadFile

namespace validator::testing {

// The top of the source tree (set by CMake).
inline const std::string kSourceDir = VALIDATOR_SOURCE_DIR;

struct DocBlock {
  std::string page;  // relative to the source tree
  int line = 0;      // of the opening fence
  std::string info;  // the info string: "lua", "lua fragment", ...
  std::string text;  // without the fences and a list item's indentation
};

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::string TrimBlanks(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Every fenced block of `page`. A fence may be indented (a block inside a
// list item); the block's lines lose that indentation.
inline std::vector<DocBlock> DocBlocks(const std::string& page) {
  std::vector<DocBlock> blocks;
  const std::vector<std::string> lines = SplitLines(ReadFile(kSourceDir + "/" + page));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string fence = TrimBlanks(lines[i]);
    if (fence.rfind("```", 0) != 0) continue;
    const std::size_t indent = lines[i].find('`');
    DocBlock block{page, static_cast<int>(i + 1), TrimBlanks(fence.substr(3)), ""};
    for (++i; i < lines.size() && TrimBlanks(lines[i]) != "```"; ++i) {
      const std::string& line = lines[i];
      const bool indented = line.size() >= indent && line.find_first_not_of(' ') >= indent;
      block.text += (indented ? line.substr(indent) : TrimBlanks(line)) + "\n";
    }
    blocks.push_back(block);
  }
  return blocks;
}

// The blocks of `page` whose info string is `info`.
inline std::vector<DocBlock> DocBlocks(const std::string& page, const std::string& info) {
  std::vector<DocBlock> blocks = DocBlocks(page);
  blocks.erase(std::remove_if(blocks.begin(), blocks.end(), [&](const DocBlock& b) { return b.info != info; }),
               blocks.end());
  return blocks;
}

}  // namespace validator::testing
