// Every C++ block of README.md compiles and links against the library as
// `cmake --install` puts it in place, built the way the README tells its
// readers to: `$(pkg-config --cflags --libs drel)`. A block is taken as a
// reader would paste it: its #include lines at the top of a file, the rest
// as the body of main(), unless it has a main() of its own. The compiler's
// messages name README.md and its lines.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace drel::test {
namespace {

using namespace std::chrono_literals;

struct CodeBlock {
  int line = 0;                                    // the line of the opening fence
  std::vector<std::pair<int, std::string>> lines;  // each with its line number
};

struct CodeBlocks {
  std::vector<CodeBlock> blocks;
  int unclosedAt = 0;  // the line of a fence that is never closed; 0: none
};

bool isCppFence(std::string_view info) {
  return info == "cpp" || info == "c++" || info == "C++" || info == "cxx";
}

// The C++ blocks of a Markdown text: those fenced with ``` and an info
// string of cpp, c++ or cxx. Other fenced blocks are skipped whole, so a
// C++ fence quoted inside one is no block.
CodeBlocks cppBlocks(const std::string& markdown) {
  CodeBlocks out;
  std::istringstream in(markdown);
  int n = 0;
  int openedAt = 0;
  bool cpp = false;
  for (std::string line; std::getline(in, line);) {
    ++n;
    std::string_view text = line;
    while (text.ends_with(' ') || text.ends_with('\t')) text.remove_suffix(1);
    const std::size_t indent = text.find_first_not_of(' ');
    if (indent != std::string_view::npos && indent < 4) text.remove_prefix(indent);
    if (text.starts_with("```")) {
      if (openedAt == 0) {
        openedAt = n;
        std::string_view info = text.substr(3);
        info = info.substr(0, info.find_first_of(" \t{"));
        cpp = isCppFence(info);
        if (cpp) out.blocks.push_back({n, {}});
      } else if (text.find_first_not_of('`') == std::string_view::npos) {
        openedAt = 0;
      }
      continue;
    }
    if (openedAt != 0 && cpp) out.blocks.back().lines.emplace_back(n, line);
  }
  out.unclosedAt = openedAt;
  return out;
}

bool isInclude(std::string_view line) {
  const std::size_t at = line.find_first_not_of(" \t");
  return at != std::string_view::npos && line.substr(at).starts_with("#include");
}

// The program of one block, each line preceded by a #line directive that
// gives its place in `document`.
std::string program(const CodeBlock& block, const std::string& document) {
  bool ownMain = false;
  for (const auto& [n, line] : block.lines) ownMain = ownMain || line.find("int main(") == 0;
  auto placed = [&](int n, const std::string& line) {
    return "#line " + std::to_string(n) + " \"" + document + "\"\n" + line + "\n";
  };
  std::string top, body;
  for (const auto& [n, line] : block.lines) {
    (ownMain || isInclude(line) ? top : body) += placed(n, line);
  }
  if (ownMain) return top;
  return top + "#line 1 \"(the main() around the block)\"\nint main() {\n" + body +
         "#line 2 \"(the main() around the block)\"\n}\n";
}

std::string readmeText() {
  std::ifstream in(std::string(DREL_SOURCE_DIR) + "/README.md");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The shell words that compile and link a program with the installed
// library, as the README shows it; the sanitizers of this build too, whose
// runtime the instrumented library needs.
std::string compileCommand(const std::string& source, const std::string& output) {
  return std::string(DREL_CXX) + " -std=c++20 " + DREL_SANITIZE_FLAGS + " -o " + output + " " +
         source + " $(pkg-config --cflags --libs drel)";
}

class ReadmeCode : public testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::create("drel-readme-code");
    ASSERT_TRUE(dir.ok()) << dir.error().text();
    dir_ = std::move(*dir);
    auto installed = run({DREL_CMAKE, "--install", DREL_BUILD_DIR, "--prefix", dir_.file("prefix"),
                          "--component", "dev"},
                         "", 60s);
    ASSERT_TRUE(installed.ok()) << installed.error().text();
    ASSERT_EQ(installed->exitStatus, 0) << installed->output;
  }

  // Compiles and links `source`; the compiler's output when that fails.
  Result<RunResult> build(const std::string& source, const std::string& name) {
    const std::string file = dir_.file(name + ".cc");
    if (Error err = writeFile(file, source)) return err;
    return run({"/bin/sh", "-c", compileCommand(file, dir_.file(name))}, "", 180s,
               {"PKG_CONFIG_PATH=" + dir_.file("prefix/") + DREL_LIBDIR + "/pkgconfig"});
  }

  TempDir dir_;
};

TEST_F(ReadmeCode, EveryCppBlockCompilesAndLinksAgainstTheInstalledLibrary) {
  const CodeBlocks found = cppBlocks(readmeText());
  ASSERT_EQ(found.unclosedAt, 0) << "README.md: the block fenced at line " << found.unclosedAt
                                 << " is never closed";
  ASSERT_FALSE(found.blocks.empty()) << "README.md shows no C++ block";
  for (const CodeBlock& block : found.blocks) {
    auto r = build(program(block, "README.md"), "block" + std::to_string(block.line));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->exitStatus, 0) << "the C++ block of README.md at line " << block.line
                                << " does not compile and link as a reader pastes it:\n"
                                << r->output;
  }
}

// A fault in a block shows at its line of the document, and blocks of other
// languages, also one that quotes a C++ fence, are left alone.
TEST_F(ReadmeCode, AFaultIsReportedAtItsLineOfTheDocument) {
  const std::string markdown =
      "# Title\n"
      "\n"
      "```sh\n"
      "cat <<'EOF'\n"
      "```cpp\n"
      "EOF\n"
      "```\n"
      "\n"
      "```cpp\n"
      "#include <string>\n"
      "\n"
      "std::string name = \"drel\";\n"
      "int port = key;\n"
      "```\n";
  const CodeBlocks found = cppBlocks(markdown);
  EXPECT_EQ(found.unclosedAt, 0);
  ASSERT_EQ(found.blocks.size(), 1u);
  EXPECT_EQ(found.blocks[0].line, 9);
  auto r = build(program(found.blocks[0], "DOC.md"), "faulty");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_NE(r->exitStatus, 0) << "a block with an undeclared name compiled:\n" << r->output;
  EXPECT_NE(r->output.find("DOC.md:13:"), std::string::npos)
      << "the compiler's message does not name line 13 of the document:\n"
      << r->output;

  EXPECT_EQ(cppBlocks("text\n```cpp\nint x;\n").unclosedAt, 2);
}

}  // namespace
}  // namespace drel::test
