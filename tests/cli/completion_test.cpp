// Shell completion (completions/): the bash function's and fish's answers for
// a table of partial command lines, and the zsh and fish files parse.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/container_builder.hpp"
#include "support/paths.hpp"
#include "support/run.hpp"

namespace {

using loomstave_test::Outcome;
using loomstave_test::run;
using loomstave_test::TempDir;

std::string completion(const std::string& file) { return loomstave_test::source_dir() + "/completions/" + file; }

// A working directory with containers (directories) and a plain file, which
// must never be offered as a container.
struct Tree {
  TempDir dir;
  Tree() {
    for (const char* d : {"board.lsv", "bare.lsv", "sub", "sub/inner.lsv", "with space.lsv", "-dash.lsv"}) {
      EXPECT_EQ(mkdir((dir / d).c_str(), 0777), 0) << d;
    }
    loomstave_test::write_file(dir / "notes.txt", "");
    loomstave_test::write_file(dir / "board.txt", "");
  }
};

struct Case {
  std::string line;                   // what has been typed, up to the cursor
  std::vector<std::string> expected;  // the candidates, sorted
};

const std::vector<std::string> kCommands{"diff", "help", "log", "migrate", "render", "show", "verify"};
const std::vector<std::string> kContainers{"-dash.lsv", "bare.lsv", "board.lsv", "sub", "with space.lsv"};

// What both shells must answer. Directory names are compared without the
// trailing slash fish adds.
const std::vector<Case> kCases{
    {"loomstave ", kCommands},
    {"loomstave v", {"verify"}},
    {"loomstave m", {"migrate"}},
    {"loomstave -", {"--help", "-h"}},
    {"loomstave --h", {"--help"}},
    {"loomstave help ", kCommands},
    {"loomstave help l", {"log"}},
    {"loomstave help -", {"--help", "-h"}},
    {"loomstave help log ", {}},
    {"loomstave help log -", {}},
    {"loomstave verify ", kContainers},
    {"loomstave verify b", {"bare.lsv", "board.lsv"}},
    {"loomstave log bo", {"board.lsv"}},
    {"loomstave migrate w", {"with space.lsv"}},
    {"loomstave log sub/", {"sub/inner.lsv"}},
    {"loomstave verify notes", {}},
    {"loomstave verify board.lsv ", {}},
    {"loomstave verify board.lsv -",
     {"--all", "--expect-head", "--expect-prefix", "--help", "--json", "--quiet", "-h", "-q"}},
    {"loomstave verify --a", {"--all"}},
    {"loomstave log -",
     {"--", "--author", "--first", "--help", "--json", "--last", "--since", "--tag", "--until", "-h"}},
    {"loomstave migrate board.lsv --j", {"--json"}},
    // Options before the container; one given is not offered again, nor
    // what it excludes; a digest is left to the user.
    {"loomstave verify --json ", kContainers},
    {"loomstave verify --all board.lsv ", {}},
    {"loomstave verify --json board.lsv -", {"--all", "--expect-head", "--expect-prefix", "--help", "-h"}},
    {"loomstave verify -q --all -", {"--", "--expect-head", "--expect-prefix", "--help", "-h"}},
    {"loomstave verify --expect-head ", {}},
    {"loomstave verify --expect-head abc ", kContainers},
    {"loomstave verify --expect-head=abc b", {"bare.lsv", "board.lsv"}},
    {"loomstave log --all ", {}},
    {"loomstave log --l", {"--last"}},
    {"loomstave log --first 3 --", {"--", "--author", "--help", "--json", "--since", "--tag", "--until"}},
    {"loomstave log --since ", {}},
    {"loomstave log --since 2024-03-05 b", {"bare.lsv", "board.lsv"}},
    // show and diff: the container, then revs (the keywords, and the tags of
    // a container whose log can be listed: none here, these hold no manifest).
    {"loomstave show ", kContainers},
    {"loomstave show board.lsv ", {"current", "latest"}},
    {"loomstave show board.lsv l", {"latest"}},
    {"loomstave show board.lsv 3 ", {}},
    {"loomstave show board.lsv -", {"--artwork", "--help", "--raw", "-h"}},
    {"loomstave show --raw board.lsv -", {"--help", "-h"}},
    {"loomstave show --artwork ", {}},
    {"loomstave diff board.lsv ", {"current", "latest"}},
    {"loomstave diff board.lsv 2 ", {"current", "latest"}},
    {"loomstave diff board.lsv 2 3 ", {}},
    {"loomstave diff --json board.lsv -", {"--help", "-h"}},
    // render: its revs, and the values of its options.
    {"loomstave render board.lsv ", {"current", "latest"}},
    {"loomstave render --format ", {"png", "svg"}},
    {"loomstave render -o no", {"notes.txt"}},
    {"loomstave render --scale ", {}},
    {"loomstave render board.lsv --d", {"--diff"}},
    {"loomstave render board.lsv --from ", {"current", "latest"}},
    {"loomstave log -- ", kContainers},
    {"loomstave log -- -", {"-dash.lsv"}},
    {"loomstave frob ", {}},
    {"loomstave -h ", {}},
};

std::vector<std::string> sorted_lines(const std::string& text, bool first_field, bool strip_slash) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (first_field) line = line.substr(0, line.find('\t'));
    if (strip_slash && line.size() > 1 && line.back() == '/') line.pop_back();
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += "[" + s + "]";
  return out;
}

// Runs the bash completion function the way bash's `complete -F` does: words
// split at blanks, the current word last (empty after a trailing blank).
// compopt only works inside a real completion, so it is a no-op here.
constexpr const char* kBashDriver = R"(
source "$1" || exit 3
[[ $(complete -p loomstave) == "complete -F _loomstave loomstave" ]] || exit 4
compopt() { :; }
line=$2
read -ra COMP_WORDS <<<"$line"
[[ $line == *' ' ]] && COMP_WORDS+=("")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE=$line
COMP_POINT=${#line}
_loomstave loomstave "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
)";

TEST(Completion, BashAnswersForPartialCommandLines) {
  Tree tree;
  for (const Case& c : kCases) {
    const Outcome o =
        run({"bash", "--norc", "--noprofile", "-c", kBashDriver, "bash", completion("loomstave.bash"), c.line},
            {{}, tree.dir.path(), ""});
    ASSERT_EQ(o.status, 0) << c.line << ": " << o.err;
    EXPECT_EQ(o.err, "") << c.line;
    EXPECT_EQ(joined(sorted_lines(o.out, false, false)), joined(c.expected)) << "bash, '" << c.line << "'";
  }
}

TEST(Completion, FishAnswersForPartialCommandLines) {
  Tree tree;
  TempDir home;  // fish keeps its history and variables under the home
  const std::vector<std::pair<std::string, std::optional<std::string>>> env{
      {"HOME", home.path()}, {"XDG_CONFIG_HOME", home.path()}, {"XDG_DATA_HOME", home.path()}};
  for (const Case& c : kCases) {
    const std::string script = "source " + completion("loomstave.fish") + "; complete -C '" + c.line + "'";
    const Outcome o = run({"fish", "--no-config", "-c", script}, {env, tree.dir.path(), ""});
    ASSERT_EQ(o.status, 0) << c.line << ": " << o.err;
    EXPECT_EQ(o.err, "") << c.line;
    EXPECT_EQ(joined(sorted_lines(o.out, true, true)), joined(c.expected)) << "fish, '" << c.line << "'";
  }
}

// A rev is offered by the names of the tags the container's log shows,
// asked of the loomstave on the PATH.
TEST(Completion, RevsOfferTheContainersTags) {
  Tree tree;
  loomstave_test::ContainerBuilder(tree.dir / "tagged.lsv").edit().edit().tag(1, "v1.0").tag(2, "review").write();
  const std::string bin = loomstave_test::binary_path();
  const std::string path = bin.substr(0, bin.rfind('/')) + ":" + std::getenv("PATH");
  const std::vector<std::string> expected{"current", "latest", "review", "v1.0"};
  const Outcome bash = run({"bash", "--norc", "--noprofile", "-c", kBashDriver, "bash", completion("loomstave.bash"),
                            "loomstave diff tagged.lsv "},
                           {{{"PATH", path}}, tree.dir.path(), ""});
  EXPECT_EQ(bash.status, 0) << bash.err;
  EXPECT_EQ(joined(sorted_lines(bash.out, false, false)), joined(expected));
  TempDir home;
  const std::string script = "source " + completion("loomstave.fish") + "; complete -C 'loomstave show tagged.lsv '";
  const Outcome fish =
      run({"fish", "--no-config", "-c", script},
          {{{"PATH", path}, {"HOME", home.path()}, {"XDG_CONFIG_HOME", home.path()}, {"XDG_DATA_HOME", home.path()}},
           tree.dir.path(),
           ""});
  EXPECT_EQ(fish.status, 0) << fish.err;
  EXPECT_EQ(joined(sorted_lines(fish.out, true, true)), joined(expected));
}

TEST(Completion, ZshAndFishFilesParse) {
  const Outcome zsh = run({"zsh", "-n", completion("_loomstave")});
  EXPECT_EQ(zsh.status, 0) << zsh.err;
  EXPECT_EQ(zsh.err, "");
  const Outcome fish = run({"fish", "--no-execute", completion("loomstave.fish")});
  EXPECT_EQ(fish.status, 0) << fish.err;
  EXPECT_EQ(fish.err, "");
  // zsh finds the function by the file's first line.
  EXPECT_EQ(loomstave_test::read_file(completion("_loomstave")).rfind("#compdef loomstave\n", 0), 0u);
}

}  // namespace
