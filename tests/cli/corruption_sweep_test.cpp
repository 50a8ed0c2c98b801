// A corruption sweep over a small container (five revs, an asset every rev
// places, two tags, an undo): every byte of the manifest flipped (xor 0x01,
// xor 0x80) and the manifest cut at every length; a sample of the bytes of
// each rev file and of the asset flipped the same ways and cut. `verify`
// runs on every copy in process, and on a sample of copies through the built
// binary together with `log`.
//
// A hash chain cannot see two kinds of change, and only those may pass: a
// cut at a row boundary (a whole, shorter log) and a change inside the final
// row that still reads as a row (no row after it names its digest). Every
// other copy must be refused with a named fault; a cut at a row boundary
// must pass; rev files and artwork are stamped, so any change to them fails,
// naming the rev or the artwork.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/log/log.hpp"
#include "store/storage/native.hpp"
#include "store/verify/verify.hpp"
#include "support/container_builder.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
using loomstave_test::ArtFormat;
using loomstave_test::ContainerBuilder;
using loomstave_test::TempDir;

void put(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// The verdict of `verify`: passed, or the fault it names (the report's
// message, or the error's text).
struct Verdict {
  bool passed = false;
  std::string fault;
};

// In process, on one thread (the engine's verdict is the same on any number,
// and a pool per copy would be most of the sweep's time).
Verdict verify_here(const std::string& root) {
  auto listing = loomstave_store::dump::verify(loomstave_store::AnyStorage(loomstave_store::Native(root)));
  if (!listing) return {false, listing.error().display()};
  if (listing->report) return {false, listing->report->message};
  return {true, {}};
}

// One changed copy of one file.
struct Change {
  std::string description;
  std::string bytes;
};

std::vector<Change> flips_and_cuts(const std::string& original, const std::vector<std::size_t>& offsets,
                                   const std::vector<std::size_t>& lengths) {
  std::vector<Change> changes;
  for (const std::size_t at : offsets) {
    for (const unsigned mask : {0x01u, 0x80u}) {
      std::string bytes = original;
      bytes[at] = static_cast<char>(static_cast<unsigned char>(bytes[at]) ^ mask);
      changes.push_back({fmt::format("byte {} xor {:#04x}", at, mask), std::move(bytes)});
    }
  }
  for (const std::size_t length : lengths) {
    changes.push_back({fmt::format("cut to {} bytes", length), original.substr(0, length)});
  }
  return changes;
}

std::vector<std::size_t> every(std::size_t n) {
  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  return all;
}

// The header, the trailer and every seventh byte between.
std::vector<std::size_t> sample(std::size_t n) {
  std::vector<std::size_t> picked;
  for (std::size_t i = 0; i < n; ++i) {
    if (i < 12 || i + 8 >= n || i % 7 == 0) picked.push_back(i);
  }
  return picked;
}

class CorruptionSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    ContainerBuilder b(dir_ / "sweep.lsv");
    hash_ = b.asset(R"(<svg xmlns="http://www.w3.org/2000/svg"><circle r="4"/></svg>)", ArtFormat::Svg);
    const auto doc = [&](int n) {
      return fmt::format(R"({{"version":3,"name":"rev {}","images":{{"i1":{{"asset":"{}"}}}}}})", n, hash_);
    };
    b.edit({.label = "place the logo"}, doc(1));
    b.edit({.author = "zoë", .label = "rename — twice"}, doc(2));
    b.tag(2, "v1");
    b.edit({}, doc(3));
    b.undo(3, {}, doc(2));
    b.tag(4, "wip");
    b.edit({.label = "last"}, doc(5));
    root_ = b.write();
    manifest_ = b.manifest();
    ASSERT_TRUE(verify_here(root_).passed) << verify_here(root_).fault;
  }

  // Runs verify on the container with `entry` replaced by each change, then
  // puts the original back; `judge` sees each change and its verdict. Every
  // `stride`-th change is also run through the built binary, with `log`.
  template <class Judge>
  void sweep(const std::string& entry, const std::vector<Change>& changes, std::size_t stride, Judge judge) {
    const std::string path = root_ + "/" + entry;
    const std::string original = loomstave_test::read_file(path);
    for (std::size_t i = 0; i < changes.size(); ++i) {
      const Change& change = changes[i];
      put(path, change.bytes);
      const Verdict verdict = verify_here(root_);
      if (!verdict.passed) {
        EXPECT_FALSE(verdict.fault.empty()) << entry << ", " << change.description;
      }
      judge(change, verdict);
      // log reads the same manifest (its lines are dropped here); whatever
      // the bytes, it returns.
      loomstave_store::AnyStorage storage{loomstave_store::Native(root_)};
      (void)loomstave_store::dump::write_log(storage, loomstave_store::dump::LogSink{[](std::string_view) {}, {}}, {});
      if (i % stride == 0) through_binary(entry, change, verdict);
    }
    put(path, original);
  }

  void through_binary(const std::string& entry, const Change& change, const Verdict& verdict) {
    const auto verified = loomstave_test::loomstave({"verify", root_});
    EXPECT_EQ(verified.status, verdict.passed ? 0 : 1) << entry << ", " << change.description << "\n" << verified.err;
    EXPECT_EQ(verified.err.empty(), verdict.passed) << entry << ", " << change.description << "\n" << verified.err;
    if (!verdict.passed) {
      EXPECT_NE(verified.err.find(verdict.fault.substr(0, 40)), std::string::npos)
          << entry << ", " << change.description << "\n"
          << verified.err;
    }
    const auto logged = loomstave_test::loomstave({"log", root_});
    EXPECT_TRUE(logged.status == 0 || logged.status == 1)
        << entry << ", " << change.description << ": log ended with " << logged.status << "\n"
        << logged.err;
  }

  TempDir dir_;
  std::string root_;
  std::string manifest_;
  std::string hash_;
};

TEST_F(CorruptionSweep, ManifestPassesOnlyWhatTheChainCannotSee) {
  const std::string& text = manifest_;
  ASSERT_EQ(text.back(), '\n');
  // The final row's line, line feed excluded.
  const std::size_t final_start = text.rfind('\n', text.size() - 2) + 1;
  const std::size_t final_end = text.size() - 1;

  std::size_t passed_in_final_row = 0;
  std::size_t passed_cuts = 0;
  const auto changes = flips_and_cuts(text, every(text.size()), every(text.size()));
  sweep("manifest.jsonl", changes, 197, [&](const Change& change, const Verdict& verdict) {
    if (change.bytes.size() < text.size()) {
      const bool at_boundary = change.bytes.empty() || change.bytes.back() == '\n';
      EXPECT_EQ(verdict.passed, at_boundary) << change.description << ": " << verdict.fault;
      passed_cuts += verdict.passed ? 1 : 0;
      return;
    }
    if (!verdict.passed) return;
    std::size_t at = 0;
    while (change.bytes[at] == text[at]) ++at;
    EXPECT_TRUE(at >= final_start && at < final_end) << change.description << " passed outside the final row";
    ++passed_in_final_row;
  });
  // The two blind spots are real: both kinds of change do pass.
  EXPECT_EQ(passed_cuts, static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
  EXPECT_GT(passed_in_final_row, 0u);
}

TEST_F(CorruptionSweep, EveryChangeToARevFileIsNamed) {
  for (std::uint64_t rev = 1; rev <= 5; ++rev) {
    const std::string entry = ContainerBuilder::rev_entry(rev);
    const std::string original = loomstave_test::read_file(root_ + "/" + entry);
    const auto changes = flips_and_cuts(original, sample(original.size()), sample(original.size()));
    sweep(entry, changes, 29, [&](const Change& change, const Verdict& verdict) {
      EXPECT_FALSE(verdict.passed) << entry << ", " << change.description;
      EXPECT_TRUE(verdict.fault.starts_with(fmt::format("rev {}'s copy holds bytes that hash to ", rev)))
          << entry << ", " << change.description << ": " << verdict.fault;
    });
  }
}

TEST_F(CorruptionSweep, EveryChangeToTheArtworkIsNamed) {
  const std::string entry = "assets/" + hash_ + ".svg";
  const std::string original = loomstave_test::read_file(root_ + "/" + entry);
  const auto changes = flips_and_cuts(original, sample(original.size()), every(original.size()));
  sweep(entry, changes, 23, [&](const Change& change, const Verdict& verdict) {
    EXPECT_FALSE(verdict.passed) << change.description;
    EXPECT_TRUE(verdict.fault.starts_with("the document places artwork addressed as " + hash_) &&
                verdict.fault.ends_with("the payload has been replaced"))
        << change.description << ": " << verdict.fault;
  });
}

}  // namespace
