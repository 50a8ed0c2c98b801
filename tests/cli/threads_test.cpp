// The three commands through the built binary with LOOMSTAVE_THREADS=1 and
// with 8 on the same containers: the same bytes on standard output (but for
// the elapsed time of verify and migrate), the same bytes on standard error,
// the same exit status, and after migrate the same files. Threads may find
// faults in any order; the fault reported is the one the one-thread walk
// meets first.
//
//   * Containers of rich documents (every entity kind, artwork in assets/),
//     sound and with each kind of fault, alone and several at once, bombs
//     included: verify and log.
//   * Manifests of several of log's line chunks, with a fault of each kind
//     at the first row, on either side of a chunk edge, deep in a later
//     chunk and at the last row: log and verify.
//   * zstd containers, sound and failing part-way: migrate.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "doc/hash.hpp"
#include "support/container_builder.hpp"
#include "support/document_gen.hpp"
#include "support/gzip_bomb.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
using loomstave_test::ArtFormat;
using loomstave_test::Commit;
using loomstave_test::ContainerBuilder;
using loomstave_test::Outcome;
using loomstave_test::Packing;
using loomstave_test::RunOptions;
using loomstave_test::Spelling;
using loomstave_test::TempDir;
using loomstave_test::write_file;

// Runs the binary in `cwd` (so that the container's path, which the output
// names, is the same text for every run) with the given thread count.
Outcome command(const std::string& threads, const std::vector<std::string>& args, const std::string& cwd) {
  RunOptions options;
  options.env = {{"LOOMSTAVE_THREADS", threads}};
  options.cwd = cwd;
  // A guard against a hang, never a measure.
  options.timeout = std::chrono::seconds(600);
  return loomstave_test::loomstave(args, options);
}

// Standard output with the elapsed time at its end (verify's last line,
// migrate's ", in …") replaced by a mark; nothing else is touched, and a
// time that is not there stays missing.
std::string masked(const std::string& out) {
  static const std::regex elapsed("in [0-9]+\\.[0-9](s|ms|\u00b5s|ns)\n$");
  return std::regex_replace(out, elapsed, "in TIME\n");
}

void expect_same(const Outcome& one, const Outcome& many) {
  EXPECT_FALSE(one.timed_out);
  EXPECT_FALSE(many.timed_out);
  EXPECT_EQ(masked(many.out), masked(one.out));
  EXPECT_EQ(many.err, one.err);
  EXPECT_EQ(many.status, one.status);
}

// `args` on the container `name` in `dir`, on one thread and on eight.
// Returns the one-thread outcome.
Outcome differential(const std::string& dir, std::vector<std::string> args) {
  SCOPED_TRACE(args.front());
  const Outcome one = command("1", args, dir);
  const Outcome many = command("8", args, dir);
  expect_same(one, many);
  return one;
}

// ---------------------------------------------------------------------------
// Containers of rich documents.

constexpr std::uint64_t kRevs = 30;

// What a case does to an otherwise sound container.
struct Spoil {
  // Rev files written in place of the packed documents, under rows that name
  // their own stamps: faults that only the read pass can see.
  std::map<std::uint64_t, std::string> stored;
  // Called between rows: `at` is the rev the next row would create. Rows
  // appended here (a break, a misnumbered row) come before that rev's row.
  std::function<void(ContainerBuilder&, std::uint64_t at)> between;
  // Called once the manifest is written.
  std::function<void(const std::string& root)> after;
};

struct Board {
  std::string root;
  std::vector<std::string> art;  // asset file paths, in the order written
};

std::string rev_path(const std::string& root, std::uint64_t rev) {
  return root + "/" + ContainerBuilder::rev_entry(rev);
}

// A container of kRevs revs, each a generated document placing artwork kept
// in assets/; an undo and a redo among them, tags and an untag, rows in the
// editor's spelling and with CRLF.
Board board(const TempDir& dir, const Spoil& spoil) {
  Board made{dir / "board.lsv", {}};
  ContainerBuilder b(made.root);
  std::map<std::string, std::string> written;  // hash hex -> path
  for (std::uint64_t rev = 1; rev <= kRevs; ++rev) {
    if (spoil.between) spoil.between(b, rev);
    const auto doc = loomstave_test::generate_document(
        {.entities = 150 + 20 * (rev % 5), .seed = rev, .artworks = 3, .embed_artwork = false});
    for (const auto& piece : doc.artwork) {
      const std::string bytes(piece.asset.bytes->begin(), piece.asset.bytes->end());
      const bool svg = piece.asset.format == loomstave_doc::Asset::Format::Svg;
      const std::string hash = b.asset(bytes, svg ? ArtFormat::Svg : ArtFormat::Png);
      const std::string path = made.root + "/assets/" + hash + (svg ? ".svg" : ".png");
      if (written.emplace(hash, path).second) made.art.push_back(path);
    }
    Commit commit{.author = rev % 4 == 0 ? "zoë" : "ana", .label = fmt::format("step {}", rev)};
    commit.touched = {fmt::format("pin p{}", rev)};
    if (rev % 7 == 0) commit.spelling = Spelling::Editor;
    if (rev % 9 == 0) commit.crlf = true;
    const auto stored = spoil.stored.find(rev);
    if (stored != spoil.stored.end()) commit.hash = ContainerBuilder::blake3_hex(stored->second);
    if (rev == 12) {
      b.undo(11, commit, doc.json);
    } else if (rev == 13) {
      b.redo(12, commit, doc.json);
    } else {
      b.edit(commit, doc.json);
    }
    if (stored != spoil.stored.end()) write_file(rev_path(made.root, rev), stored->second);
    if (rev == 10) b.tag(4, "v1");
    if (rev == 20) b.tag(4, "release 2").untag(4, "v1");
  }
  if (spoil.between) spoil.between(b, kRevs + 1);
  b.write();
  if (spoil.after) spoil.after(made.root);
  return made;
}

// The rows before rev `at` in the chain: a break, a misnumbered row, a step
// of a rev no row holds.
std::function<void(ContainerBuilder&, std::uint64_t)> before_rev(std::uint64_t at,
                                                                 std::function<void(ContainerBuilder&)> rows) {
  return [at, rows = std::move(rows)](ContainerBuilder& b, std::uint64_t next) {
    if (next == at) rows(b);
  };
}

const std::string& bomb() {
  static const std::string kBomb = loomstave_test::gzip_bomb_past(std::uint64_t{1} << 30);
  return kBomb;
}

TEST(ThreadCounts, VerifyAndLogAgreeOnEveryFault) {
  const std::string crc_broken = [] {
    std::string gz = ContainerBuilder::gzip(R"({"version":3,"name":"crc"})");
    gz[gz.size() - 6] = static_cast<char>(gz[gz.size() - 6] ^ 0x10);
    return gz;
  }();
  const std::string not_json = ContainerBuilder::gzip("{\"version\":3,\"blocks\":");
  const std::string newer = ContainerBuilder::gzip(R"({"version":4})");
  const auto replace = [](std::uint64_t rev) {
    return [rev](const std::string& root) { write_file(rev_path(root, rev), "other bytes"); };
  };
  struct Case {
    const char* what;
    Spoil spoil;
    const char* fault;  // a text verify's report holds; null: sound
  };
  const std::vector<Case> cases = {
      {"sound", {}, nullptr},
      {"a torn final row",
       {.between = before_rev(kRevs + 1, [](ContainerBuilder& b) { b.torn(R"({"rev":31,)"); })},
       "the manifest ends in a row that was never finished"},
      {"a break",
       {.between = before_rev(17, [](ContainerBuilder& b) { b.chain_to(std::string(64, 'c')); })},
       "the manifest has been rewritten here"},
      {"a misnumbered rev",
       {.between = before_rev(8, [](ContainerBuilder& b) { b.edit({.rev = 9}); })},
       "the row claims rev 9, but the manifest reaches 8"},
      {"a step of a rev no row holds",
       {.between = before_rev(25, [](ContainerBuilder& b) { b.undo(40, {}, ContainerBuilder::kEmptyDocument); })},
       "the row steps rev 40, which no row before it holds"},
      {"a row that does not parse",
       {.between = before_rev(3, [](ContainerBuilder& b) { b.line("{\"rev\":3"); })},
       "the row does not parse"},
      {"a mismatched stamp", {.after = replace(19)}, "rev 19's copy holds bytes that hash to"},
      {"a mismatched stamp on the last rev", {.after = replace(kRevs)}, "rev 30's copy holds bytes that hash to"},
      {"an absent rev file",
       {.after = [](const std::string& root) { ::unlink(rev_path(root, 22).c_str()); }},
       "rev 22 was never written to"},
      {"a rev file that is a directory",
       {.after =
            [](const std::string& root) {
              ::unlink(rev_path(root, 14).c_str());
              ::mkdir(rev_path(root, 14).c_str(), 0777);
            }},
       "rev 14's copy could not be read"},
      {"not gzip under its own stamp", {.stored = {{16, "not gzip at all"}}}, "invalid gzip header"},
      {"a broken CRC under its own stamp", {.stored = {{2, crc_broken}}}, "rev 2's copy"},
      {"not a document", {.stored = {{27, not_json}}}, "rev 27's copy is not a document this build reads"},
      {"a newer document", {.stored = {{1, newer}}}, "newer than this build reads"},
      {"a bomb", {.stored = {{21, bomb()}}}, "the decompressed document would exceed the 1 GiB limit"},
      {"bombs from the first rev on",
       {.stored = {{1, bomb()}, {2, bomb()}, {4, bomb()}, {7, bomb()}}},
       "rev 1's copy could not be read: the decompressed document would exceed the 1 GiB limit"},
      {"missing artwork",
       {.after =
            [](const std::string& root) {
              for (const auto& entry : fs::directory_iterator(root + "/assets")) {
                fs::remove(entry.path());
                return;
              }
            }},
       "the document places artwork the container no longer holds"},
      {"bad artwork",
       {.after =
            [](const std::string& root) {
              for (const auto& entry : fs::directory_iterator(root + "/assets")) {
                write_file(entry.path().string(), "<svg>edited</svg>");
                return;
              }
            }},
       "the payload has been replaced"},
      {"read faults at once: the first rev's wins",
       {.stored = {{9, not_json}, {11, crc_broken}, {18, bomb()}, {26, newer}}},
       "rev 9's copy is not a document this build reads"},
      {"all artwork gone and a bomb behind: the first rev's artwork wins",
       {.stored = {{5, bomb()}},
        .after =
            [](const std::string& root) {
              for (const auto& entry : fs::directory_iterator(root + "/assets")) fs::remove(entry.path());
            }},
       "the document places artwork the container no longer holds"},
      {"stamp and read faults at once: the first stamp fault wins",
       {.stored = {{3, crc_broken}, {4, bomb()}},
        .after =
            [=](const std::string& root) {
              replace(24)(root);
              replace(11)(root);
              ::unlink(rev_path(root, 29).c_str());
            }},
       "rev 11's copy holds bytes that hash to"},
      {"a torn row behind a read fault",
       {.stored = {{28, newer}}, .between = before_rev(kRevs + 1, [](ContainerBuilder& b) { b.torn(R"({"rev")"); })},
       "newer than this build reads"},
      {"a break ahead of rev faults: the walk stops first",
       {.stored = {{2, bomb()}},
        .between = before_rev(6, [](ContainerBuilder& b) { b.chain_to(std::string(64, 'e')); }),
        .after = replace(3)},
       "the manifest has been rewritten here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    board(dir, c.spoil);
    const Outcome verified = differential(dir.path(), {"verify", "board.lsv"});
    if (c.fault == nullptr) {
      EXPECT_EQ(verified.status, 0) << verified.err;
      EXPECT_EQ(verified.err, "");
    } else {
      EXPECT_EQ(verified.status, 1);
      EXPECT_NE(verified.err.find(c.fault), std::string::npos) << verified.err;
    }
    EXPECT_NE(masked(verified.out), verified.out) << "no elapsed time at the end:\n" << verified.out;
    differential(dir.path(), {"log", "board.lsv"});
  }
}

// ---------------------------------------------------------------------------
// Manifests of several of log's chunks (a chunk is about 1 MiB of lines).

constexpr std::size_t kEdge = std::size_t{1} << 20;
constexpr std::size_t kRows = 14000;  // a little over three chunks

// A sound manifest with no rev files (the log needs none; verify stops at the
// first absent one, after the walk), kept as its lines so that a case can put
// a faulty line in the place of one. Rows past a fault are never accepted,
// so they may keep linking to the line they replace.
struct Sound {
  std::vector<std::string> lines;     // with their line endings
  std::vector<std::string> digests;   // of each row, as written
  std::vector<std::uint64_t> before;  // the rev reached before each row
};

// kRows rows (edits, an undo and a tag now and then, some in the editor's
// spelling, some with CRLF; labels with non-ASCII letters), then a tag on
// rev 1, whose line comes long after the first chunk it changes the look of.
// The rows in `editor` are spelled by the editor and end in CRLF.
Sound sound_manifest(const std::vector<std::size_t>& editor = {}) {
  ContainerBuilder b;
  Sound sound;
  for (std::size_t i = 1; i <= kRows; ++i) {
    Commit commit{.author = i % 3 == 0 ? "zoë" : "ana", .label = fmt::format("change {} — «{}»", i, i * 37 % 101)};
    commit.wall_time += i * 61000;
    if (i % 5 == 0) commit.touched = {fmt::format("pin p{}", i), "block b2"};
    const bool spelled = std::find(editor.begin(), editor.end(), i) != editor.end();
    if (i % 13 == 0 || spelled) commit.spelling = Spelling::Editor;
    if (i % 17 == 0 || spelled) commit.crlf = true;
    sound.before.push_back(b.reached());
    if (i % 997 == 0) {
      b.undo(b.reached() - 1, commit);
    } else if (i % 1999 == 0) {
      b.tag(b.reached() - 3, fmt::format("t{}", i), commit);
    } else {
      b.edit(commit);
    }
  }
  b.tag(1, "a late and rather long tag name");
  std::string_view text = b.manifest();
  while (!text.empty()) {
    const std::size_t end = text.find('\n') + 1;
    sound.lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  sound.digests = b.digests();
  return sound;
}

enum class Fault { Break, Misnumbered, Unheld, Unparsed, NotUtf8 };

// The line that puts `fault` at row `row` (1-based).
std::string faulty_line(const Sound& sound, std::size_t row, Fault fault) {
  const std::uint64_t reached = sound.before[row - 1];
  ContainerBuilder b;
  b.chain_to(row == 1 ? ContainerBuilder::genesis_hex() : sound.digests[row - 2]);
  switch (fault) {
    case Fault::Break: b.chain_to(std::string(64, 'b')).edit({.rev = reached + 1}); break;
    case Fault::Misnumbered: b.edit({.rev = reached + 2}); break;
    case Fault::Unheld: b.undo(reached + 3, {.rev = reached + 1}); break;
    case Fault::Unparsed: return "{\"rev\":1,\"kind\":\"edit\",\n";
    case Fault::NotUtf8: return "{\"label\":\"caf\xc3\"}\n";
  }
  return b.manifest();
}

struct Spoilt {
  std::map<std::size_t, Fault> faults;  // row (1-based) -> fault put there
  bool torn = false;                    // an unfinished row at the end
};

void write_manifest(const std::string& root, const Sound& sound, const Spoilt& spoilt) {
  fs::create_directories(root + "/revs");
  fs::create_directories(root + "/assets");
  std::string text;
  for (std::size_t i = 0; i < sound.lines.size(); ++i) {
    const auto fault = spoilt.faults.find(i + 1);
    text += fault == spoilt.faults.end() ? sound.lines[i] : faulty_line(sound, i + 1, fault->second);
  }
  if (spoilt.torn) text += R"({"rev":99999,"kind":)";
  write_file(root + "/manifest.jsonl", text);
}

// The 1-based rows that hold the given byte offsets.
std::vector<std::size_t> rows_holding(const Sound& sound, const std::vector<std::size_t>& offsets) {
  std::vector<std::size_t> found;
  for (const std::size_t offset : offsets) {
    std::size_t at = 0;
    std::size_t row = 0;
    while (row < sound.lines.size() && at + sound.lines[row].size() <= offset) at += sound.lines[row++].size();
    found.push_back(row + 1);
  }
  return found;
}

// Returns verify's one-thread outcome.
Outcome expect_log_and_verify_agree(const std::string& dir, bool sound) {
  const Outcome logged = differential(dir, {"log", "m.lsv"});
  EXPECT_EQ(logged.status, sound ? 0 : 1) << logged.err;
  return differential(dir, {"verify", "m.lsv"});
}

// The rows that hold the first byte past each chunk edge, and one deep in
// the last chunk.
struct Edges {
  std::size_t last_of_first;  // the row holding the first chunk's last byte ends that chunk
  std::size_t last_of_second;
  std::size_t deep;
};

Edges edges(const Sound& sound) {
  const std::vector<std::size_t> at = rows_holding(sound, {kEdge - 1, 2 * kEdge - 1, 3 * kEdge - 200});
  EXPECT_LT(at.back(), kRows) << "the manifest is shorter than three chunks";
  return {at[0], at[1], at[2]};
}

class FaultPlaces : public testing::TestWithParam<Fault> {};

// One fault of the kind at each place: the first row, either side of each
// chunk edge, deep in the last chunk, the last row.
TEST_P(FaultPlaces, LogAndVerifyAgreeWhereverTheFaultFalls) {
  const Sound sound = sound_manifest();
  const Edges at = edges(sound);
  const std::vector<std::pair<const char*, std::size_t>> places = {
      {"the first row", 1},
      {"the last row of the first chunk", at.last_of_first},
      {"the first row of the second chunk", at.last_of_first + 1},
      {"the row after", at.last_of_first + 2},
      {"the last row of the second chunk", at.last_of_second},
      {"the first row of the third chunk", at.last_of_second + 1},
      {"deep in the last chunk", at.deep},
      {"the last row", kRows},
  };
  for (const auto& [place, row] : places) {
    SCOPED_TRACE(place);
    TempDir dir;
    write_manifest(dir / "m.lsv", sound, {.faults = {{row, GetParam()}}});
    const Outcome verified = expect_log_and_verify_agree(dir.path(), false);
    // The fault is where it was put: the walk stops right before it (bytes
    // that are not UTF-8 stop the reading of the manifest instead).
    if (GetParam() != Fault::NotUtf8) {
      EXPECT_NE(
          verified.out.find(fmt::format(": {} of {} rows verified before the break", row - 1, sound.lines.size())),
          std::string::npos)
          << verified.out;
    } else {
      EXPECT_EQ(verified.out, "");
    }
  }
}

std::string fault_name(const testing::TestParamInfo<Fault>& param) {
  switch (param.param) {
    case Fault::Break: return "Break";
    case Fault::Misnumbered: return "Misnumbered";
    case Fault::Unheld: return "Unheld";
    case Fault::Unparsed: return "Unparsed";
    case Fault::NotUtf8: return "NotUtf8";
  }
  return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(ThreadCounts, FaultPlaces,
                         testing::Values(Fault::Break, Fault::Misnumbered, Fault::Unheld, Fault::Unparsed,
                                         Fault::NotUtf8),
                         fault_name);

TEST(ThreadCounts, LogAndVerifyAgreeOnSeveralFaultsAcrossChunks) {
  const Sound sound = sound_manifest();
  const Edges at = edges(sound);
  const std::vector<std::pair<const char*, Spoilt>> cases = {
      {"sound", {}},
      {"torn", {.torn = true}},
      {"two faults in two chunks: the first wins",
       {.faults = {{at.last_of_first + 1, Fault::Misnumbered}, {at.last_of_second + 1, Fault::Break}}}},
      {"three faults in one chunk and the next",
       {.faults = {{at.last_of_second - 5, Fault::Unparsed},
                   {at.last_of_second, Fault::Break},
                   {at.last_of_second + 1, Fault::Unheld}}}},
      {"a fault in the last chunk and a torn row", {.faults = {{at.deep, Fault::Unparsed}}, .torn = true}},
      {"bad UTF-8 in two chunks", {.faults = {{at.last_of_first, Fault::NotUtf8}, {at.deep, Fault::NotUtf8}}}},
  };
  for (const auto& [what, spoilt] : cases) {
    SCOPED_TRACE(what);
    TempDir dir;
    write_manifest(dir / "m.lsv", sound, spoilt);
    expect_log_and_verify_agree(dir.path(), spoilt.faults.empty() && !spoilt.torn);
  }
}

TEST(ThreadCounts, LogAgreesOnTheEditorsRowsAtChunkEdgesAndOnTinyManifests) {
  const Edges at = edges(sound_manifest());
  {
    SCOPED_TRACE("the editor's rows at the chunk edges");
    const Sound spelled =
        sound_manifest({at.last_of_first, at.last_of_first + 1, at.last_of_second, at.last_of_second + 1, kRows});
    TempDir dir;
    write_manifest(dir / "m.lsv", spelled, {});
    expect_log_and_verify_agree(dir.path(), true);
  }
  const std::vector<std::pair<const char*, std::string>> tiny = {
      {"empty", ""},
      {"one torn row", R"({"rev":1,"kind":"edit")"},
      {"a blank line", "\n"},
      {"bad UTF-8 alone", "\xff\n"},
  };
  for (const auto& [what, text] : tiny) {
    SCOPED_TRACE(what);
    TempDir dir;
    fs::create_directories(dir / "m.lsv/revs");
    fs::create_directories(dir / "m.lsv/assets");
    write_file(dir / "m.lsv/manifest.jsonl", text);
    expect_log_and_verify_agree(dir.path(), text.empty());
  }
}

// ---------------------------------------------------------------------------
// migrate.

// Every entry under `root`, by its path from there: a file's bytes, or "/"
// for a directory.
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    entries[name] = entry.is_directory() ? "/" : loomstave_test::read_file(entry.path().string());
  }
  return entries;
}

TEST(ThreadCounts, MigrateLeavesTheSameFiles) {
  struct Case {
    const char* what;
    std::function<void(const std::string& root)> make;
    int status;
  };
  const auto zstd_board = [](std::uint64_t revs, std::function<void(ContainerBuilder&, std::uint64_t)> each) {
    return [revs, each = std::move(each)](const std::string& root) {
      ContainerBuilder b(root);
      for (std::uint64_t rev = 1; rev <= revs; ++rev) {
        const auto doc = loomstave_test::generate_document({.entities = 100 + rev * 10, .seed = rev});
        b.edit({.label = fmt::format("rev {}", rev)}, doc.json, rev % 4 == 0 ? Packing::Gzip : Packing::Zstd);
        if (each) each(b, rev);
      }
      b.write();
    };
  };
  const std::vector<Case> cases = {
      {"every rev zstd but some", zstd_board(24, nullptr), 0},
      {"a torn final row, which migrate drops",
       zstd_board(20,
                  [](ContainerBuilder& b, std::uint64_t rev) {
                    if (rev == 20) b.torn(R"({"rev":21)");
                  }),
       0},
      {"tags among the rows",
       zstd_board(20,
                  [](ContainerBuilder& b, std::uint64_t rev) {
                    if (rev % 5 == 0) b.tag(rev - 1, fmt::format("t{}", rev));
                  }),
       0},
      {"a rev that does not decode, part-way",
       [&](const std::string& root) {
         zstd_board(24, nullptr)(root);
         write_file(root + "/" + ContainerBuilder::rev_entry(13, Packing::Zstd), "not zstd");
       },
       1},
      {"the first rev gone",
       [&](const std::string& root) {
         zstd_board(16, nullptr)(root);
         fs::remove(root + "/" + ContainerBuilder::rev_entry(1, Packing::Zstd));
       },
       1},
      {"a break in the manifest",
       zstd_board(16,
                  [](ContainerBuilder& b, std::uint64_t rev) {
                    if (rev == 9) b.chain_to(std::string(64, 'd'));
                  }),
       1},
      {"already gzip",
       [](const std::string& root) {
         ContainerBuilder b(root);
         for (int rev = 1; rev <= 10; ++rev) b.edit();
         b.write();
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir one_dir;
    TempDir many_dir;
    c.make(one_dir / "board.lsv");
    fs::copy(one_dir / "board.lsv", many_dir / "board.lsv", fs::copy_options::recursive);
    ASSERT_EQ(tree(one_dir / "board.lsv"), tree(many_dir / "board.lsv"));
    const Outcome one = command("1", {"migrate", "board.lsv"}, one_dir.path());
    const Outcome many = command("8", {"migrate", "board.lsv"}, many_dir.path());
    expect_same(one, many);
    EXPECT_EQ(one.status, c.status) << one.err;
    if (c.status == 0) {
      EXPECT_NE(masked(one.out), one.out) << one.out;
    }
    EXPECT_TRUE(tree(one_dir / "board.lsv") == tree(many_dir / "board.lsv"));
    // And the containers left read the same on both thread counts.
    const Outcome after_one = differential(one_dir.path(), {"verify", "board.lsv"});
    if (c.status == 0) {
      EXPECT_EQ(after_one.status, 0) << after_one.err;
    }
  }
}

}  // namespace
