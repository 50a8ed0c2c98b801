// The order of `loomstave migrate`'s file-system calls, recorded by strace
// on the built binary, against what a power cut needs. A kill keeps the page
// cache; a power cut keeps only what was synced, in the order it was synced:
// - a file renamed into place was written and fsynced before the rename;
// - nothing is written to a file under its final name;
// - a zstd copy is removed only once the rename of its gzip copy is durable
//   (its directory fsynced after the rename);
// - the manifest is renamed into place last, after every change to the revs
//   is durable;
// - success is reported only once every change to the container's
//   directories is durable.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/container_builder.hpp"
#include "support/paths.hpp"
#include "support/run.hpp"
#include "support/spawn.hpp"

namespace {

namespace fs = std::filesystem;
using loomstave_test::ContainerBuilder;
using loomstave_test::Outcome;
using loomstave_test::Packing;
using loomstave_test::read_file;
using loomstave_test::TempDir;

std::string dir_of(const std::string& path) { return fs::path(path).parent_path().string(); }
std::string base_of(const std::string& path) { return fs::path(path).filename().string(); }

// What the checker found in a trace.
struct Findings {
  std::vector<std::string> faults;
  int renames = 0;        // renames into the container
  int removals = 0;       // zstd copies removed
  bool reported = false;  // something was written to standard output
};

// Reads an strace log (-f -y, %file and %desc) of a run on the container at
// `root` (an absolute, canonical path) and checks the order of its calls.
Findings check_order(const std::string& trace, const std::string& root) {
  Findings found;
  auto fault = [&found](std::string text) { found.faults.push_back(std::move(text)); };
  const auto inside = [&root](const std::string& path) { return path.rfind(root + "/", 0) == 0 || path == root; };
  const auto temporary = [](const std::string& path) { return base_of(path).rfind('.', 0) == 0; };

  struct FileState {
    bool dirty = false;   // created, truncated or written since its last fsync
    bool synced = false;  // fsynced at least once
  };
  std::map<std::string, FileState> files;                    // files opened for writing, by path
  std::map<std::string, std::vector<std::string>> unsynced;  // directory -> changes not yet durable
  std::set<std::string> directories;                         // paths opened as directories
  std::set<std::string> landed;                              // final names renamed into place
  std::string cwd;
  std::optional<std::string> manifest_renamed_after;  // a rename after the manifest's

  static const std::regex line_form(R"(^(?:\d+\s+)?(\w+)\((.*)\)\s+=\s+(-?\d+)(.*)$)");
  static const std::regex fd_form(R"(^(\d+)<([^>]*)>)");
  static const std::regex opened_form(R"(^(\d+)<([^>]*)>)");
  static const std::regex quoted(R"re("((?:[^"\\]|\\.)*)")re");
  static const std::regex cwd_form(R"(AT_FDCWD<([^>]*)>)");

  const auto absolute = [&cwd](const std::string& path) {
    return path.empty() || path[0] == '/' ? path : (fs::path(cwd) / path).lexically_normal().string();
  };
  const auto change = [&](const std::string& dir, std::string what) {
    if (inside(dir)) unsynced[dir].push_back(std::move(what));
  };

  // A call that another thread's call interrupts is written in two pieces,
  // "123 openat(... <unfinished ...>" and later "123 <... openat resumed>)
  // = 5"; it is taken whole where it completes.
  static const std::regex unfinished(R"(^(\d+)\s+(.*) <unfinished \.\.\.>$)");
  static const std::regex resumed(R"(^(\d+)\s+<\.\.\. \w+ resumed>(.*)$)");
  std::map<std::string, std::string> started;  // thread -> the first piece of its call

  std::size_t begin = 0;
  while (begin < trace.size()) {
    std::size_t end = trace.find('\n', begin);
    if (end == std::string::npos) end = trace.size();
    std::string line = trace.substr(begin, end - begin);
    begin = end + 1;
    if (std::smatch piece; std::regex_match(line, piece, unfinished)) {
      started[piece[1]] = piece[2];
      continue;
    }
    if (std::smatch piece; std::regex_match(line, piece, resumed)) {
      auto first = started.find(piece[1]);
      if (first == started.end()) continue;
      line = piece[1].str() + " " + first->second + piece[2].str();
      started.erase(first);
    }
    std::smatch m;
    if (!std::regex_match(line, m, line_form)) continue;  // signals, exits, unfinished calls
    const std::string call = m[1];
    const std::string args = m[2];
    const bool ok = m[3] != "-1";
    const std::string after = m[4];
    if (std::smatch c; cwd.empty() && std::regex_search(args, c, cwd_form)) cwd = c[1];
    if (!ok) continue;
    std::vector<std::string> strings;
    for (auto it = std::sregex_iterator(args.begin(), args.end(), quoted); it != std::sregex_iterator(); ++it) {
      strings.push_back((*it)[1]);
    }
    std::smatch fd;
    const bool has_fd = std::regex_search(args, fd, fd_form);
    const std::string fd_path = has_fd ? fd[2].str() : std::string();

    if (call == "openat" || call == "open" || call == "creat") {
      std::smatch opened;
      const std::string result = m[3].str() + after;
      if (!std::regex_search(result, opened, opened_form)) continue;
      const std::string path = opened[2];
      if (args.find("O_DIRECTORY") != std::string::npos) directories.insert(path);
      const bool writes =
          call == "creat" || args.find("O_WRONLY") != std::string::npos || args.find("O_RDWR") != std::string::npos;
      if (writes && inside(path)) {
        FileState& state = files[path];
        if (call == "creat" || args.find("O_CREAT") != std::string::npos || args.find("O_TRUNC") != std::string::npos) {
          state = FileState{true, false};
        }
      }
    } else if (call == "write" || call == "pwrite64" || call == "writev" || call == "pwritev" || call == "ftruncate") {
      if (has_fd && fd[1] == "1") {
        if (!found.reported) {
          found.reported = true;
          if (!manifest_renamed_after) fault("success was reported before the manifest was renamed into place");
          for (const auto& [dir, changes] : unsynced) {
            for (const std::string& what : changes) fault("success was reported before " + what + " was durable");
          }
        }
      } else if (inside(fd_path)) {
        if (!temporary(fd_path)) fault("a write reached the final name " + fd_path);
        FileState& state = files[fd_path];
        state.dirty = true;
      }
    } else if (call == "fsync" || call == "fdatasync") {
      if (directories.contains(fd_path)) {
        unsynced.erase(fd_path);
      } else if (auto state = files.find(fd_path); state != files.end()) {
        state->second = FileState{false, true};
      }
    } else if (call == "rename" || call == "renameat" || call == "renameat2") {
      if (strings.size() < 2) continue;
      const std::string from = absolute(strings[0]);
      const std::string to = absolute(strings[1]);
      if (!inside(to)) continue;
      ++found.renames;
      if (manifest_renamed_after) fault(to + " was renamed into place after the manifest");
      auto state = files.find(from);
      if (state == files.end() || state->second.dirty || !state->second.synced) {
        fault(to + " was renamed into place before its content was synced");
      }
      files.erase(from);
      if (base_of(to) == "manifest.jsonl") {
        for (const auto& [dir, changes] : unsynced) {
          if (dir == root) continue;  // the manifest's own directory is synced by its rename
          for (const std::string& what : changes) fault("the manifest landed before " + what + " was durable");
        }
        manifest_renamed_after = to;
      }
      landed.insert(to);
      change(dir_of(to), "the rename of " + to);
      if (dir_of(from) != dir_of(to)) change(dir_of(from), "the rename of " + from);
    } else if (call == "unlink" || call == "unlinkat") {
      if (strings.empty()) continue;
      const std::string path = absolute(strings[0]);
      if (!inside(path)) continue;
      const std::string name = base_of(path);
      if (name.ends_with(".json.zst")) {
        ++found.removals;
        const std::string gzip = dir_of(path) + "/" + name.substr(0, name.size() - 4) + ".gz";
        bool durable = landed.contains(gzip);
        for (const std::string& what : unsynced[dir_of(gzip)]) durable = durable && what != "the rename of " + gzip;
        if (!durable) fault(path + " was removed before " + gzip + " was durable");
      }
      change(dir_of(path), "the removal of " + path);
    } else if (call == "link" || call == "linkat") {
      if (strings.size() < 2) continue;
      const std::string to = absolute(strings.back());
      change(dir_of(to), "the link " + to);
    }
  }
  return found;
}

// A trace line as strace -y writes it.
std::string fd(int n, const std::string& path) { return std::to_string(n) + "<" + path + ">"; }

// The checker on traces that each break one rule (and on one that breaks
// none), so that a clean result on the real run means something.
TEST(MigrateOrder, CheckerNamesEachFault) {
  const std::string r = "/c.lsv";
  const std::string tmp = r + "/revs/.000001.json.gz.tmp";
  const std::string gz = r + "/revs/000001.json.gz";
  const std::string zst = r + "/revs/000001.json.zst";
  const std::string mtmp = r + "/.manifest.jsonl.tmp";
  const std::string man = r + "/manifest.jsonl";
  const std::string open_tmp = "1 openat(AT_FDCWD</>, \"" + tmp + "\", O_WRONLY|O_CREAT|O_TRUNC, 0666) = " + fd(5, tmp);
  const std::string write_tmp = "1 write(" + fd(5, tmp) + ", \"x\", 1) = 1";
  const std::string sync_tmp = "1 fsync(" + fd(5, tmp) + ") = 0";
  const std::string rename_gz = "1 rename(\"" + tmp + "\", \"" + gz + "\") = 0";
  const std::string open_revs =
      "1 openat(AT_FDCWD</>, \"" + r + "/revs\", O_RDONLY|O_DIRECTORY) = " + fd(6, r + "/revs");
  const std::string sync_revs = "1 fsync(" + fd(6, r + "/revs") + ") = 0";
  const std::string unlink_zst = "1 unlink(\"" + zst + "\") = 0";
  const std::string open_mtmp =
      "1 openat(AT_FDCWD</>, \"" + mtmp + "\", O_WRONLY|O_CREAT|O_TRUNC, 0666) = " + fd(5, mtmp);
  const std::string write_mtmp = "1 write(" + fd(5, mtmp) + ", \"x\", 1) = 1";
  const std::string sync_mtmp = "1 fsync(" + fd(5, mtmp) + ") = 0";
  const std::string rename_man = "1 rename(\"" + mtmp + "\", \"" + man + "\") = 0";
  const std::string open_root = "1 openat(AT_FDCWD</>, \"" + r + "\", O_RDONLY|O_DIRECTORY) = " + fd(7, r);
  const std::string sync_root = "1 fsync(" + fd(7, r) + ") = 0";
  const std::string report = "1 write(" + fd(1, "/out") + ", \"done\", 4) = 4";
  const std::vector<std::string> sound{open_tmp,  write_tmp,  sync_tmp,  rename_gz, open_revs,
                                       sync_revs, unlink_zst, sync_revs, open_mtmp, write_mtmp,
                                       sync_mtmp, rename_man, open_root, sync_root, report};
  const auto without = [&](std::vector<std::string> lines, const std::string& line, int nth = 1) {
    for (auto it = lines.begin(); it != lines.end(); ++it) {
      if (*it == line && --nth == 0) {
        lines.erase(it);
        break;
      }
    }
    return lines;
  };
  const auto joined = [](const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
  };
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string fault;  // empty: none
  };
  std::vector<std::string> written_late = sound;
  written_late.insert(written_late.begin() + 3, write_tmp);
  std::vector<std::string> direct = sound;
  direct.insert(direct.begin(), "1 write(" + fd(8, gz) + ", \"x\", 1) = 1");
  std::vector<std::string> rev_after = sound;
  rev_after.insert(rev_after.begin() + 12, rename_gz);
  // Another thread's call between the two pieces of the fsync: still sound,
  // but only when the pieces are put together again.
  std::vector<std::string> cut = sound;
  cut.erase(cut.begin() + 2);
  cut.insert(cut.begin() + 2, {"1 fsync(" + fd(5, tmp) + " <unfinished ...>",
                               "2 read(" + fd(9, zst) + ", \"x\", 1) = 1", "1 <... fsync resumed>) = 0"});
  const std::vector<Case> cases{
      {"sound", sound, ""},
      {"sound, a call cut by another thread's", cut, ""},
      {"no fsync before the rename", without(sound, sync_tmp),
       gz + " was renamed into place before its content was synced"},
      {"a write after the fsync", written_late, gz + " was renamed into place before its content was synced"},
      {"a write to a final name", direct, "a write reached the final name " + gz},
      {"the zstd copy removed before the directory sync", without(sound, sync_revs),
       zst + " was removed before " + gz + " was durable"},
      {"the removal not durable before the manifest", without(sound, sync_revs, 2),
       "the manifest landed before the removal of " + zst + " was durable"},
      {"a rev renamed after the manifest", rev_after, gz + " was renamed into place after the manifest"},
      {"no sync of the manifest's directory", without(sound, sync_root),
       "success was reported before the rename of " + man + " was durable"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Findings found = check_order(joined(test.lines), r);
    if (test.fault.empty()) {
      EXPECT_TRUE(found.faults.empty()) << found.faults.front();
    } else {
      ASSERT_FALSE(found.faults.empty());
      EXPECT_EQ(found.faults.front(), test.fault);
    }
  }
}

// The real run: zstd revs (one with a stale gzip copy beside it), a gzip
// rev, a tag; with LOOMSTAVE_THREADS unset (the revs prepared on several
// threads) and with 1.
class MigrateOrderRun : public ::testing::TestWithParam<const char*> {};

TEST_P(MigrateOrderRun, EveryFileIsDurableBeforeItIsReliedOn) {
  LOOMSTAVE_REQUIRE_STRACE();
  const std::string threads =
      GetParam() == nullptr ? std::string("LOOMSTAVE_THREADS") : std::string("LOOMSTAVE_THREADS=") + GetParam();
  TempDir tmp;
  const std::string root = fs::canonical(tmp.path()).string() + "/board.lsv";
  ContainerBuilder builder(root);
  for (std::uint64_t rev = 1; rev <= 4; ++rev) {
    builder.edit({}, R"({"version":3,"name":"rev )" + std::to_string(rev) + R"("})", Packing::Zstd);
  }
  builder.edit({}, R"({"version":3,"name":"rev 5"})", Packing::Gzip).tag(2, "v1").write();
  builder.rev_file(2, R"({"version":3,"name":"stale"})", Packing::Gzip);

  const std::string log = tmp / "trace.log";
  Outcome traced = loomstave_test::spawn({"strace", "-f", "-qq", "-y", "-E", threads, "-e", "trace=%file,%desc", "-o",
                                          log, loomstave_test::binary_path(), "migrate", root},
                                         tmp / "traced", true);
  ASSERT_EQ(traced.status, 0) << traced.err;
  ASSERT_EQ(traced.out.rfind(root + ": 4 revs rewritten as gzip, and the manifest re-stamped, in ", 0), 0u)
      << traced.out;
  const std::string trace = read_file(log);
  Findings found = check_order(trace, root);
  for (const std::string& fault : found.faults) ADD_FAILURE() << fault;
  // The trace was read: four revs and the manifest renamed, four copies removed.
  EXPECT_EQ(found.renames, 5);
  EXPECT_EQ(found.removals, 4);
  EXPECT_TRUE(found.reported);
  EXPECT_TRUE(found.faults.empty()) << trace;
}

INSTANTIATE_TEST_SUITE_P(Threads, MigrateOrderRun, ::testing::Values(nullptr, "1"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           return param.param == nullptr ? std::string("Default") : std::string("One");
                         });

}  // namespace
