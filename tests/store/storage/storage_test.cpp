// The entry vocabulary, the directory backend, ready_now, the lock release
// and the UTF-8 helpers they display paths with.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "store/logging.hpp"
#include "store/storage/lock.hpp"
#include "store/storage/native.hpp"
#include "store/storage/storage.hpp"
#include "store/text.hpp"

namespace {

using loomstave_store::Bytes;
using loomstave_store::ByteView;
using loomstave_store::Entry;
using loomstave_store::IoError;
using loomstave_store::IoResult;
using loomstave_store::Name;
using loomstave_store::Native;
using loomstave_store::Pending;
using loomstave_store::ready_now;

// Tests the storage layer from the bottom up: UTF-8 helpers, names and entries, ready_now, the
// directory backend, and last the lock release built on that backend. The text tests run tables of
// inputs and expected results. The backend tests call Native on a real temporary directory and
// pass each Pending through ready_now, which gives the result or an IoError. The lock tests also
// send log output to a string stream, so a warning can be compared word for word. TempDir owns the
// directory and removes it when it is destroyed.
class TempDir {
 public:
  // mkdtemp fills in the X's in place, so it needs a mutable buffer. A fatal gtest assertion can't
  // be used in a constructor, so a failure here aborts the whole test program.
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "loomstave-storage-XXXXXX").string();
    char* made = ::mkdtemp(templ.data());
    if (made == nullptr) {
      std::abort();
    }
    path_ = made;
  }
  ~TempDir() {
    // The error_code overload reports a failed removal instead of throwing, which in a destructor
    // would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would have a second destructor removing the same directory while the first owner still
  // used it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string at(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Creates or truncates the file but not its parent directories, which a test has to make first.
// The stream is closed on return, so the content can be read at once.
void put_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// Gives "" for a file that can't be opened as well as for an empty one.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Borrows the bytes of `s`. In ready_now(storage.write(..., view("x"))) the temporary string lives
// until the whole expression is done, so it outlasts the write.
ByteView view(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

std::string text(const Bytes& b) { return {b.begin(), b.end()}; }

// ---------------------------------------------------------------- UTF-8

TEST(Utf8Error, NamesTheFirstErrorAndItsIndex) {
  struct Case {
    std::string bytes;
    std::string message;  // empty: valid
  };
  // "Invalid" counts the bytes that were a good start before the one that broke the sequence, and
  // at least 1. "Incomplete" means the input ended while the sequence could still have become
  // valid. In "ab\xE2\x82\x28" the bytes E2 82 are a good start and 28 breaks it: 2 bytes from
  // index 2. The index counts bytes, so 16 a's, a two-byte scalar and 7 b's put the error at 25.
  const std::vector<Case> cases = {
      {"", ""},
      {"plain ascii", ""},
      {"h\xC3\xA9llo \xF0\x9F\x98\x80 \xE2\x82\xAC \xF4\x8F\xBF\xBF", ""},
      {"a\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xC3\x28", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},          // overlong lead
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong 3-byte
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // surrogate
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"\xF5\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xE2\x82\x28", "invalid utf-8 sequence of 2 bytes from index 2"},
      {"\xF0\x9F\x98\x28", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xC2", "incomplete utf-8 byte sequence from index 0"},
      {"ok\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
      {"\xE0", "incomplete utf-8 byte sequence from index 0"},
      // A sequence that can no longer be valid is invalid, not incomplete.
      {"\xE0\x9F", "invalid utf-8 sequence of 1 bytes from index 0"},
      // Errors after whole 8-byte ASCII runs and after multi-byte scalars.
      {std::string(13, 'a') + "\xFF", "invalid utf-8 sequence of 1 bytes from index 13"},
      {std::string(16, 'a') + "\xC3\xA9" + std::string(7, 'b') + "\x80",
       "invalid utf-8 sequence of 1 bytes from index 25"},
      {std::string(64, 'a') + "\xF0\x9F", "incomplete utf-8 byte sequence from index 64"},
      // Around 32-byte ASCII runs and two-byte scalars back to back.
      {std::string(40, 'a') + "\xC3", "incomplete utf-8 byte sequence from index 40"},
      {std::string(32, 'a') + "\xC3\xA9\xC3\x28", "invalid utf-8 sequence of 1 bytes from index 34"},
      {std::string(31, 'a') + "\xDF\xBF" + std::string(40, 'c') + "\x80",
       "invalid utf-8 sequence of 1 bytes from index 73"},
      {std::string(33, 'a') + "\xC1\xBF", "invalid utf-8 sequence of 1 bytes from index 33"},
  };
  for (const Case& c : cases) {
    // No value means the whole input is valid.
    std::optional<std::string> got = loomstave_store::utf8_error(c.bytes);
    if (c.message.empty()) {
      EXPECT_FALSE(got.has_value()) << loomstave_store::lossy_utf8(c.bytes) << ": " << got.value_or("");
    } else {
      // The "<valid>" default makes an undetected error show up as a readable mismatch. The input
      // is printed through lossy_utf8 because it is not valid UTF-8 itself.
      EXPECT_EQ(got.value_or("<valid>"), c.message) << loomstave_store::lossy_utf8(c.bytes);
    }
  }
}

TEST(Utf8Error, AgreesWithTheValidPrefix) {
  // 1000 x's, 3 bytes for U+20AC and 9 y's come before the bad byte, so the valid prefix is 1012
  // bytes. For fully valid text it is the whole length.
  std::string text = std::string(1000, 'x') + "\xE2\x82\xAC" + std::string(9, 'y') + "\xFE" + "tail";
  EXPECT_EQ(loomstave_store::valid_utf8_prefix(text), 1012U);
  EXPECT_EQ(loomstave_store::valid_utf8_prefix("all fine"), 8U);
}

TEST(LossyUtf8, OneReplacementPerMaximalInvalidSubpart) {
  // U+FFFD, the replacement character, encoded in UTF-8.
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string expected;
  };
  // A start that could still have become a scalar is replaced as one unit: F0 9F 98 before "("
  // gives a single replacement. ED can't be followed by A0, so ED A0 80 breaks at once and each of
  // its three bytes is replaced. F1 80 80, E1 80 and C2 are three cut-off starts, hence three.
  const std::vector<Case> cases = {
      {"b\xC3\xA9", "b\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\xE2\x82\x28", R + "("},
      {"\xF0\x9F\x98\x28", R + "("},
      {"\xF0\x9F\x98", R},  // an incomplete end is one replacement
      {"\xED\xA0\x80", R + R + R},
      {"\xC0\xAF", R + R},
      {"\x80\x80x", R + R + "x"},
      {"\xF1\x80\x80\xE1\x80\xC2", R + R + R},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(loomstave_store::lossy_utf8(c.bytes), c.expected);
  }
}

TEST(TrimUnicode, StripsWhiteSpacePropertyOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Both ends are trimmed and the space inside "x y" stays. In "x \xC2" the broken byte ends the
  // trim from the right, so the space before it stays as well.
  const std::vector<Case> cases = {
      {" \t\n\v\f\rx\r\n", "x"},
      {"\xC2\x85\xC2\xA0x\xE1\x9A\x80", "x"},                          // U+0085, U+00A0, U+1680
      {"\xE2\x80\x80\xE2\x80\x8Ax y\xE2\x80\xA8\xE2\x80\xA9", "x y"},  // U+2000, U+200A; U+2028, U+2029
      {"\xE2\x80\xAF\xE2\x81\x9Fx\xE3\x80\x80", "x"},                  // U+202F, U+205F, U+3000
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},      // U+200B is not white space
      {"\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},                              // nor is U+180E
      {"x \xC2", "x \xC2"},                                            // a broken tail is not white space
      {"   ", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(loomstave_store::trim_unicode(c.in), c.out) << loomstave_store::lossy_utf8(c.in);
  }
}

TEST(ScalarCount, CountsScalarsAndReplacements) {
  EXPECT_EQ(loomstave_store::scalar_count(""), 0U);
  // Six scalars in ten bytes: the accented e takes two bytes and the emoji four.
  EXPECT_EQ(loomstave_store::scalar_count("h\xC3\xA9llo\xF0\x9F\x98\x80"), 6U);
  // Counted as lossy_utf8 would show it: "a", one replacement for FF and three for ED A0 80.
  EXPECT_EQ(loomstave_store::scalar_count("a\xFF\xED\xA0\x80"), 5U);
}

// ---------------------------------------------------------------- names and entries

TEST(NameMake, AcceptsOneTrimmedComponent) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // Trimming comes first, so " .x" is refused for its leading dot and "   " for being empty. A
  // second component is refused, but a trailing slash adds none: "x/" is accepted and keeps its
  // slash.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {".lock", std::nullopt},
      {" .x", std::nullopt},
      {"..", std::nullopt},
      {"a/b", std::nullopt},
      {"/a", std::nullopt},
      {"x/..", std::nullopt},
      {"\tx\n", "x"},
      {"  plans  ", "plans"},
      {"\xE3\x80\x80plans\xC2\xA0", "plans"},
      {"x/", "x/"},
      {"x//", "x//"},
      {"x/.", "x/."},  // "." after the first component does not count
      {"board.lsv", "board.lsv"},
  };
  for (const Case& c : cases) {
    std::optional<Name> got = Name::make(c.in);
    // Fatal on a mismatch, because the comparison below reads *c.out and needs both sides to hold
    // a value.
    ASSERT_EQ(got.has_value(), c.out.has_value()) << '"' << c.in << '"';
    if (got) {
      EXPECT_EQ(got->text(), *c.out);
    }
  }
}

// Order must follow unsigned bytes: as a signed char, 0xC3 would be -61 and would sort before "z".
TEST(EntryTest, UnderJoinsWithoutValidationAndOrdersAsBytes) {
  EXPECT_EQ(Entry::under("assets", "ab.png").text(), "assets/ab.png");
  // The separator is added without looking at the directory part, so one that already ends in a
  // slash gets two.
  EXPECT_EQ(Entry::under("revs/", "x").text(), "revs//x");
  // Equality goes by the text alone, however the entry was built.
  EXPECT_EQ(Entry("revs/000003.json.gz"), Entry::under("revs", "000003.json.gz"));
  // Bytes above 0x7F order after ASCII, and a prefix first.
  EXPECT_LT(Entry("z"), Entry("\xC3\xA9"));
  EXPECT_LT(Entry("revs"), Entry("revs/"));
  EXPECT_LT(Entry(""), Entry("a"));
}

TEST(NativePath, JoinsRootAndEntry) {
  // The empty entry stands for the root itself and comes back unchanged, trailing slash included.
  // For other entries a slash is added only if the root lacks one.
  EXPECT_EQ(Native("/c/board.lsv").path(""), "/c/board.lsv");
  EXPECT_EQ(Native("/c/board.lsv/").path(""), "/c/board.lsv/");
  EXPECT_EQ(Native("/c/board.lsv").path("manifest.jsonl"), "/c/board.lsv/manifest.jsonl");
  EXPECT_EQ(Native("/c/board.lsv/").path("revs/000001.json.gz"), "/c/board.lsv/revs/000001.json.gz");
  // names() gives the display form, where a byte that is not UTF-8 becomes U+FFFD.
  EXPECT_EQ(Native("b\xFF.lsv").names("lock"), "b\xEF\xBF\xBD.lsv/lock");
  EXPECT_EQ(Native("b\xFF.lsv").names(""), "b\xEF\xBF\xBD.lsv");
}

TEST(NativeName, FinalComponentOrTheWholePath) {
  struct Case {
    std::string root;
    std::string name;
  };
  // The last component is used if Name would accept it, trimmed as Name trims it; a trailing slash
  // or "/." is ignored. Hidden, blank and ".." components are not acceptable, so the whole path is
  // the name, in display form. The literals are split after \xFF because the hex escape would
  // otherwise take in the following "d".
  const std::vector<Case> cases = {
      {"/plans/board.lsv", "board.lsv"},
      {"/plans/board.lsv/", "board.lsv"},
      {"/plans/board.lsv/.", "board.lsv"},
      {"board.lsv", "board.lsv"},
      {"/plans/.board.lsv", "/plans/.board.lsv"},
      {"/plans/   ", "/plans/   "},
      {"/plans/ board.lsv ", "board.lsv"},
      {"/plans/..", "/plans/.."},
      {"/", "/"},
      {".", "."},
      {"", ""},
      {"/plans/b\xFF"
       "d.lsv",
       "b\xEF\xBF\xBD"
       "d.lsv"},
      {"/x\xFE/.hidden", "/x\xEF\xBF\xBD/.hidden"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Native(c.root).name().text(), c.name) << loomstave_store::lossy_utf8(c.root);
  }
}

// ---------------------------------------------------------------- ready_now

struct WrappedError {
  explicit WrappedError(IoError e) : io(std::move(e)) {}
  IoError io;
};

TEST(ReadyNow, CompletedOperationsGiveTheirResult) {
  auto value = ready_now(Pending<IoResult<int>>(7));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 7);

  auto failed = ready_now(Pending<IoResult<int>>(std::unexpected(IoError::not_found())));
  ASSERT_FALSE(failed.has_value());
  // This error is made without an errno and has its own wording; a missing file on disk reads "No
  // such file or directory".
  EXPECT_EQ(failed.error().display(), "entity not found");

  // A step that completes on its first poll counts as ready.
  auto later =
      ready_now(Pending<IoResult<void>>::later([]() -> std::optional<IoResult<void>> { return IoResult<void>(); }));
  EXPECT_TRUE(later.has_value());

  // Pending<bool> carries no error of its own, yet ready_now still returns an expected, since the
  // operation might not have been ready.
  auto plain = ready_now(Pending<bool>(true));
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(*plain);
}

TEST(ReadyNow, NotReadyBecomesWouldBlockWithoutPollingAgain) {
  // Counts how often the step is asked. It would answer "not ready" each time, so a ready_now that
  // waited in a loop would not return.
  int polls = 0;
  auto op = Pending<IoResult<int>>::later([&polls]() -> std::optional<IoResult<int>> {
    ++polls;
    return std::nullopt;
  });
  auto got = ready_now(std::move(op));
  EXPECT_EQ(polls, 1);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), IoError::Kind::WouldBlock);
  EXPECT_EQ(got.error().display(), "this storage is read as if it were ready, and it was not");

  // Converted into the caller's error type, as are the operation's own errors.
  auto wrapped = ready_now<WrappedError>(
      Pending<IoResult<int>>::later([]() -> std::optional<IoResult<int>> { return std::nullopt; }));
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().io.display(), "this storage is read as if it were ready, and it was not");
  // An operation that did complete with an error keeps its kind through the conversion: WriteZero,
  // not WouldBlock.
  auto own = ready_now<WrappedError>(Pending<IoResult<void>>(std::unexpected(IoError::write_zero())));
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(own.error().io.kind(), IoError::Kind::WriteZero);
  // A payload without an error type gets the same WouldBlock, so not being ready can't be taken
  // for an empty list.
  auto list = ready_now(Pending<std::vector<std::string>>::later(
      []() -> std::optional<std::vector<std::string>> { return std::nullopt; }));
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().kind(), IoError::Kind::WouldBlock);
}

// ---------------------------------------------------------------- the directory backend

class NativeTest : public ::testing::Test {
 protected:
  // Declared before `storage`, whose initializer reads dir.path(); members are built in
  // declaration order.
  TempDir dir;
  Native storage{dir.path()};
};

TEST_F(NativeTest, ReadGivesBytesNothingOrTheSystemError) {
  put_file(dir.at("manifest.jsonl"), "{\"a\":1}\n");
  put_file(dir.at("empty"), "");
  // The pattern repeats every 251 bytes, which fits no power-of-two block size: 4096 % 251 is 80.
  // A lost or repeated block of that size would therefore shift the bytes and fail the comparison.
  std::string big(300000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>(i * 7919 % 251);
  }
  put_file(dir.at("big"), big);
  ASSERT_EQ(::mkdir(dir.at("revs").c_str(), 0777), 0);

  auto present = ready_now(storage.read("manifest.jsonl"));
  // Two layers: the outer value says that the read did not fail, the inner one that the file
  // exists. Both are needed before **present.
  ASSERT_TRUE(present.has_value() && present->has_value());
  EXPECT_EQ(text(**present), "{\"a\":1}\n");

  auto empty = ready_now(storage.read("empty"));
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  // An empty file is present with zero bytes, which is distinct from the absence checked below.
  EXPECT_TRUE((*empty)->empty());

  auto whole = ready_now(storage.read("big"));
  ASSERT_TRUE(whole.has_value() && whole->has_value());
  EXPECT_EQ(text(**whole), big);

  auto missing = ready_now(storage.read("revs/000001.json.gz"));
  // Absence is a successful read holding no value, so a caller can tell it from a real failure.
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  auto directory = ready_now(storage.read("revs"));
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().os_error(), EISDIR);
  EXPECT_EQ(directory.error().display(), "Is a directory");

  // A missing parent directory is also absence (ENOENT), not an error.
  auto under_missing = ready_now(storage.read("assets/x.svg"));
  ASSERT_TRUE(under_missing.has_value());
  EXPECT_FALSE(under_missing->has_value());
}

TEST(NativeRead, FilesThatReportNoSizeAreReadWhole) {
  // Files under /proc report size 0 and still have content.
  auto status = ready_now(Native("/proc/self").read("status"));
  ASSERT_TRUE(status.has_value() && status->has_value());
  // A reader that trusted the reported size would return nothing here. "Name:" is a field that
  // Linux writes in this file.
  EXPECT_NE(text(**status).find("Name:"), std::string::npos);
}

TEST_F(NativeTest, ExistsFollowsLinksAndNeverFails) {
  ASSERT_EQ(::mkdir(dir.at("manifest.jsonl").c_str(), 0777), 0);
  put_file(dir.at("file"), "x");
  ASSERT_EQ(::symlink("file", dir.at("good-link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", dir.at("dangling").c_str()), 0);
  // A link to itself can't be resolved, and such a failed lookup counts as not existing.
  ASSERT_EQ(::symlink("loop", dir.at("loop").c_str()), 0);

  // Dereferences the result unchecked, which relies on this backend being ready at the first poll.
  auto check = [&](const char* entry) { return *ready_now(storage.exists(entry)); };
  EXPECT_TRUE(check("manifest.jsonl"));  // a directory counts
  EXPECT_TRUE(check("file"));
  EXPECT_TRUE(check("good-link"));
  // The empty entry is the root directory itself.
  EXPECT_TRUE(check(""));
  EXPECT_FALSE(check("dangling"));
  EXPECT_FALSE(check("loop"));
  EXPECT_FALSE(check("missing"));
  // Looking below a regular file fails with ENOTDIR rather than ENOENT, and still gives false.
  EXPECT_FALSE(check("file/below"));
}

TEST_F(NativeTest, ListYieldsEveryNameOrNothing) {
  ASSERT_EQ(::mkdir(dir.at("revs").c_str(), 0777), 0);
  put_file(dir.at("revs/000001.json.gz"), "a");
  put_file(dir.at("revs/.000002.json.gz.tmp"), "b");
  // The name on disk holds a raw 0xFF; the listing gives it in display form, with U+FFFD in its
  // place.
  put_file(dir.at("revs/bad\xFFname"), "c");
  ASSERT_EQ(::mkdir(dir.at("revs/sub").c_str(), 0777), 0);

  auto listed = *ready_now(storage.list("revs"));
  // Directory order is not fixed, so the names are sorted before they are compared.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{".000002.json.gz.tmp", "000001.json.gz", "bad\xEF\xBF\xBDname", "sub"}));

  // A missing directory, a regular file and an unreadable directory all list as empty, so a caller
  // can't tell these from a directory with no entries.
  EXPECT_TRUE(ready_now(storage.list("assets"))->empty());
  EXPECT_TRUE(ready_now(storage.list("revs/000001.json.gz"))->empty());  // not a directory

  // Root can read the directory whatever its mode, so the check would fail there. The mode is
  // restored afterwards, as TempDir must list "revs" to remove it.
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(dir.at("revs").c_str(), 0), 0);
    EXPECT_TRUE(ready_now(storage.list("revs"))->empty());
    ::chmod(dir.at("revs").c_str(), 0755);
  }
}

TEST_F(NativeTest, RemoveTakesFilesAndEmptyDirectories) {
  put_file(dir.at("lock"), "");
  ASSERT_EQ(::mkdir(dir.at("empty").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(dir.at("full").c_str(), 0777), 0);
  put_file(dir.at("full/x"), "x");

  EXPECT_TRUE(ready_now(storage.remove("lock")).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.at("lock")));
  EXPECT_TRUE(ready_now(storage.remove("empty")).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.at("empty")));

  // Removing what is already gone is an error here, unlike reading it. The lock release turns this
  // same error into its warning.
  auto missing = ready_now(storage.remove("lock"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), IoError::Kind::NotFound);
  EXPECT_EQ(missing.error().display(), "No such file or directory");

  auto full = ready_now(storage.remove("full"));
  ASSERT_FALSE(full.has_value());
  // Removal does not descend into directories: a full one is refused and its file stays.
  EXPECT_EQ(full.error().os_error(), ENOTEMPTY);
  EXPECT_EQ(full.error().display(), "Directory not empty");
  EXPECT_TRUE(std::filesystem::exists(dir.at("full/x")));
}

TEST_F(NativeTest, WriteCreatesParentsAndReplacesWhole) {
  auto wrote = ready_now(storage.write("revs/000001.json.gz", view("gz bytes")));
  ASSERT_TRUE(wrote.has_value()) << wrote.error().display();
  EXPECT_EQ(file_text(dir.at("revs/000001.json.gz")), "gz bytes");
  // The temporary goes beside the target under a dotted name, and the rename takes it away.
  EXPECT_FALSE(std::filesystem::exists(dir.at("revs/.000001.json.gz.tmp")));

  // Longer than the new content, so a write over the old bytes without truncation would leave a
  // tail after "new\n".
  put_file(dir.at("manifest.jsonl"), "a much longer old content\n");
  ASSERT_TRUE(ready_now(storage.write("manifest.jsonl", view("new\n"))).has_value());
  EXPECT_EQ(file_text(dir.at("manifest.jsonl")), "new\n");

  // A missing container directory is created as well.
  Native fresh(dir.at("new.lsv"));
  // Two levels are missing here, new.lsv and assets inside it, and the write makes both.
  ASSERT_TRUE(ready_now(fresh.write("assets/a.svg", view("<svg/>"))).has_value());
  EXPECT_EQ(file_text(dir.at("new.lsv/assets/a.svg")), "<svg/>");
}

TEST_F(NativeTest, WriteFailsWhenAParentIsAFile) {
  put_file(dir.at("revs"), "not a directory");
  auto wrote = ready_now(storage.write("revs/000001.json.gz", view("x")));
  ASSERT_FALSE(wrote.has_value());
  // The kind is Os rather than NotFound, so the blocked path is not mistaken for a missing one.
  // The file in the way is left as it was.
  EXPECT_EQ(wrote.error().kind(), IoError::Kind::Os);
  EXPECT_EQ(file_text(dir.at("revs")), "not a directory");
}

TEST_F(NativeTest, WriteThroughLinksInsideTheContainer) {
  // Two links that stay inside the container, one at the file and one at its directory. Writes go
  // through both, and the manifest link survives its write.
  put_file(dir.at("real.jsonl"), "old");
  ASSERT_EQ(::symlink("real.jsonl", dir.at("manifest.jsonl").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.at("store").c_str(), 0777), 0);
  ASSERT_EQ(::symlink("store", dir.at("revs").c_str()), 0);

  ASSERT_TRUE(ready_now(storage.write("manifest.jsonl", view("new"))).has_value());
  EXPECT_EQ(file_text(dir.at("real.jsonl")), "new");
  EXPECT_TRUE(std::filesystem::is_symlink(dir.at("manifest.jsonl")));

  ASSERT_TRUE(ready_now(storage.write("revs/000001.json.gz", view("r1"))).has_value());
  EXPECT_EQ(file_text(dir.at("store/000001.json.gz")), "r1");

  // A root given through a link is resolved before comparing.
  ASSERT_EQ(::symlink(dir.path().c_str(), (dir.path() + ".link").c_str()), 0);
  Native linked(dir.path() + ".link");
  // The link lies beside the directory, where TempDir would not remove it, so it is unlinked
  // before an assertion can end the test.
  auto through = ready_now(linked.write("manifest.jsonl", view("via link")));
  ::unlink((dir.path() + ".link").c_str());
  ASSERT_TRUE(through.has_value()) << through.error().display();
  EXPECT_EQ(file_text(dir.at("real.jsonl")), "via link");
}

TEST_F(NativeTest, WriteRefusesToLeaveTheContainer) {
  // A separate directory tree, so anything that appears in it can only have come through a link
  // out of the container.
  TempDir outside;
  put_file(outside.at("victim"), "precious");
  ASSERT_EQ(::mkdir(dir.at("box.lsv").c_str(), 0777), 0);
  // The container is a subdirectory, which leaves room under `dir` for the sibling made further
  // down.
  Native box(dir.at("box.lsv"));

  // A "revs" directory linked elsewhere, before its file exists.
  ASSERT_EQ(::symlink(outside.path().c_str(), dir.at("box.lsv/revs").c_str()), 0);
  auto rev = ready_now(box.write("revs/000001.json.gz", view("x")));
  ASSERT_FALSE(rev.has_value());
  EXPECT_EQ(rev.error().kind(), IoError::Kind::InvalidInput);
  // The message names the path as asked for, not the place it leads to.
  EXPECT_EQ(rev.error().display(), dir.at("box.lsv/revs/000001.json.gz") + " leads outside the container");
  EXPECT_FALSE(std::filesystem::exists(outside.at("000001.json.gz")));
  // The temporary is checked too, because it would have been written beside the resolved target,
  // which is outside.
  EXPECT_FALSE(std::filesystem::exists(outside.at(".000001.json.gz.tmp")));

  // An existing target linked to a file elsewhere.
  ASSERT_EQ(::symlink(outside.at("victim").c_str(), dir.at("box.lsv/manifest.jsonl").c_str()), 0);
  auto manifest = ready_now(box.write("manifest.jsonl", view("overwritten")));
  ASSERT_FALSE(manifest.has_value());
  EXPECT_EQ(manifest.error().display(), dir.at("box.lsv/manifest.jsonl") + " leads outside the container");
  EXPECT_EQ(file_text(outside.at("victim")), "precious");

  // A sibling whose name starts like the root is still outside.
  ASSERT_EQ(::mkdir(dir.at("box.lsv2").c_str(), 0777), 0);
  // The link resolves to .../box.lsv2, whose text begins with .../box.lsv. A plain prefix test
  // would let it pass; the comparison has to end at a whole path component.
  ASSERT_EQ(::symlink("../box.lsv2", dir.at("box.lsv/assets").c_str()), 0);
  auto asset = ready_now(box.write("assets/a.svg", view("x")));
  ASSERT_FALSE(asset.has_value());
  EXPECT_EQ(asset.error().kind(), IoError::Kind::InvalidInput);

  // A dangling link pointing out is replaced in place, never followed.
  ASSERT_EQ(::symlink(outside.at("new-file").c_str(), dir.at("box.lsv/lock").c_str()), 0);
  // manifest.jsonl above was refused because its link leads to an existing file. This link leads
  // to nothing, so the link itself is replaced by a regular file inside the container.
  ASSERT_TRUE(ready_now(box.write("lock", view("mine"))).has_value());
  EXPECT_FALSE(std::filesystem::exists(outside.at("new-file")));
  EXPECT_FALSE(std::filesystem::is_symlink(dir.at("box.lsv/lock")));
  EXPECT_EQ(file_text(dir.at("box.lsv/lock")), "mine");
}

// ---------------------------------------------------------------- the lock

class LockRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(captured);
    logger = std::make_shared<spdlog::logger>("capture", sink);
    logger->set_pattern("%l %v");
    // The logger lets every level through, so what reaches `captured` depends on the installed
    // filter alone.
    logger->set_level(spdlog::level::trace);
  }
  // Uninstalls the logger and filter before the fixture goes, since the sink writes to `captured`
  // and one filter refers to a test's local variable.
  void TearDown() override { loomstave_store::logging::install(nullptr, nullptr); }

  // The sink keeps a reference to this stream, so it is declared before the logger and destroyed
  // after it.
  std::ostringstream captured;
  std::shared_ptr<spdlog::logger> logger;
  TempDir dir;
};

TEST_F(LockRelease, RemovesTheLockQuietly) {
  loomstave_store::logging::install(logger, nullptr);
  // The backend can be built before its directory exists; the path matters only once an operation
  // uses it.
  Native storage(dir.at("board.lsv"));
  ASSERT_EQ(::mkdir(dir.at("board.lsv").c_str(), 0777), 0);
  put_file(dir.at("board.lsv/lock"), "owner");
  loomstave_store::lock::release(storage);
  EXPECT_FALSE(std::filesystem::exists(dir.at("board.lsv/lock")));

  ASSERT_EQ(::mkdir(dir.at("board.lsv/lock").c_str(), 0777), 0);  // a lock directory
  loomstave_store::lock::release(storage);
  EXPECT_FALSE(std::filesystem::exists(dir.at("board.lsv/lock")));
  // Both releases, of a lock file and of an empty lock directory, succeed without logging
  // anything.
  EXPECT_EQ(captured.str(), "");
}

TEST_F(LockRelease, WarnsThroughTheDefaultFilterWhenTheLockStays) {
  loomstave_store::logging::install(logger, nullptr);  // default filter "loomstave=warn"
  ASSERT_EQ(::mkdir(dir.at("board.lsv").c_str(), 0777), 0);
  Native storage(dir.at("board.lsv"));
  loomstave_store::lock::release(storage);  // already gone
  // release reports the failure only as a warning, made from the storage's name() and the error's
  // text. The calling code goes on.
  EXPECT_EQ(captured.str(), "warning the lock on board.lsv was not released: No such file or directory\n");

  // Empties the stream so that the next comparison sees just the next warning.
  captured.str("");
  ASSERT_EQ(::mkdir(dir.at("board.lsv/lock").c_str(), 0777), 0);
  // A file inside keeps the lock directory from being removed, so the release fails with
  // ENOTEMPTY.
  put_file(dir.at("board.lsv/lock/pid"), "1");
  loomstave_store::lock::release(storage);
  EXPECT_EQ(captured.str(), "warning the lock on board.lsv was not released: Directory not empty\n");
  EXPECT_TRUE(std::filesystem::exists(dir.at("board.lsv/lock/pid")));

  // A name that is not acceptable is the whole path.
  captured.str("");
  Native hidden(dir.at(".hidden.lsv"));
  loomstave_store::lock::release(hidden);
  EXPECT_EQ(captured.str(),
            "warning the lock on " + dir.at(".hidden.lsv") + " was not released: No such file or directory\n");
}

TEST_F(LockRelease, FilterDecidesOnTargetAndLevel) {
  std::vector<std::pair<spdlog::level::level_enum, std::string>> asked;
  // The filter is asked with the level and target of a message, and false drops it. The target is
  // copied into a string because the view might not outlive the call.
  loomstave_store::logging::install(logger, [&asked](spdlog::level::level_enum level, std::string_view target) {
    asked.emplace_back(level, std::string(target));
    return false;
  });
  Native storage(dir.at("missing.lsv"));
  loomstave_store::lock::release(storage);
  EXPECT_EQ(captured.str(), "");
  // Fatal, because front() on an empty vector is undefined.
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front().first, spdlog::level::warn);
  EXPECT_EQ(asked.front().second, "loomstave_store::lock");

  // "loomstave=warn" passes warn and above for targets that begin with "loomstave", which takes in
  // loomstave_store::lock. Info is below the level, and "other::loomstave" has the word in the
  // wrong place.
  EXPECT_TRUE(loomstave_store::logging::default_filter(spdlog::level::warn, "loomstave_store::lock"));
  EXPECT_TRUE(loomstave_store::logging::default_filter(spdlog::level::err, "loomstave"));
  EXPECT_FALSE(loomstave_store::logging::default_filter(spdlog::level::info, "loomstave_store::lock"));
  EXPECT_FALSE(loomstave_store::logging::default_filter(spdlog::level::err, "other::loomstave"));
}

}  // namespace
