// A migration cut off by a power loss after every storage call it makes, in
// memory: whatever the disk then holds keeps every rev readable with its
// document, and a second run completes the migration with the documents
// exactly as before.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "store/migrate/migrate.hpp"
#include "store/revs/revs.hpp"
#include "store/revs/zstd.hpp"
#include "store/storage/layout.hpp"
#include "store/storage/memory.hpp"
#include "store/verify/verify.hpp"
#include "support/backends.hpp"
#include "support/container_builder.hpp"
#include "support/run.hpp"

namespace {

using loomstave_store::MemoryStorage;
namespace layout = loomstave_store::layout;
namespace migrate = loomstave_store::migrate;

constexpr std::uint64_t kRevs = 50;

std::string document(std::uint64_t rev) {
  return R"({"version":3,"name":"rev )" + std::to_string(rev) + R"(","blocks":{"b1":{"title":{"name":"x"}}}})";
}

// A state of its own with the same durable files, folders and naming.
std::shared_ptr<MemoryStorage::State> clone(const MemoryStorage::State& from) {
  auto to = std::make_shared<MemoryStorage::State>();
  for (const auto& [name, inode] : from.files) to->put(name, inode->data);
  to->dirs = from.dirs;
  to->root = from.root;
  return to;
}

std::string text_of(const loomstave_doc::Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// The document each rev holds now, from its zstd copy when it has one (which
// a migration reads first), else from its gzip copy; "" when neither reads.
std::string held(const MemoryStorage::State& state, std::uint64_t rev) {
  if (auto zstd = state.get(layout::zstd_rev(rev))) {
    auto content = loomstave_store::zstd::decode(*zstd);
    return content ? text_of(*content) : std::string();
  }
  if (auto gzip = state.get(layout::gzip_rev(rev))) {
    auto content = loomstave_store::revs::unpack(*gzip);
    return content ? text_of(*content) : std::string();
  }
  return {};
}

migrate::Outcome run(const std::shared_ptr<MemoryStorage::State>& state) {
  loomstave_store::AnyStorage storage{MemoryStorage(state)};
  return migrate::to_gzip(storage);  // one thread
}

TEST(MigratePowerLoss, AfterEveryCallEveryRevKeepsACopyAndARerunCompletes) {
  loomstave_test::TempDir dir;
  loomstave_test::ContainerBuilder b(dir / "board.lsv");
  for (std::uint64_t rev = 1; rev <= kRevs; ++rev) {
    b.edit({.label = "edit " + std::to_string(rev)}, document(rev), loomstave_test::Packing::Zstd);
    if (rev % 10 == 0) b.tag(rev, "t" + std::to_string(rev));
  }
  b.write();
  const auto base = loomstave_test::memory_copy(b.root());

  // How many calls a whole run makes.
  const auto whole = clone(*base);
  ASSERT_TRUE(run(whole));
  const std::size_t calls = whole->calls.size();
  ASSERT_GT(calls, 10 * kRevs);

  const std::size_t rows = loomstave_store::scan(b.manifest()).verified.size();
  // The power is lost after each call in turn, the names left either as the
  // last syncs of their folders made them or as they stood.
  for (std::size_t cut = 1; cut <= calls + 1; ++cut)
    for (const bool names_written : {false, true}) {
      SCOPED_TRACE("power lost after call " + std::to_string(cut) + " of " + std::to_string(calls) +
                   (names_written ? ", every name written" : ""));
      const auto state = clone(*base);
      state->off_after = cut;
      const bool finished = run(state).has_value();
      state->power_loss(names_written);
      // Whatever is left, the manifest is whole, old or new.
      const auto manifest = state->get(std::string(layout::kManifest));
      ASSERT_TRUE(manifest);
      const auto scanned = loomstave_store::scan(text_of(*manifest));
      ASSERT_TRUE(std::holds_alternative<loomstave_store::Scan::Clean>(scanned.end));
      ASSERT_EQ(scanned.verified.size(), rows);
      for (std::uint64_t rev = 1; rev <= kRevs; ++rev) {
        ASSERT_EQ(held(*state, rev), document(rev)) << "rev " << rev;
      }
      if (finished) {
        // A migration that said it was done is done, power loss or not.
        auto listing = loomstave_store::dump::verify(loomstave_store::AnyStorage(MemoryStorage(state)));
        ASSERT_TRUE(listing);
        ASSERT_FALSE(listing->report) << listing->report->message;
      }
      // No late name without late rows; the second name, if it was left, goes.
      const auto again = run(state);
      ASSERT_TRUE(again) << again.error().display();
      EXPECT_FALSE(state->get(std::string(layout::kLate)));
      EXPECT_FALSE(state->get(std::string(layout::kKeptManifest)));
      for (std::uint64_t rev = 1; rev <= kRevs; ++rev) {
        EXPECT_FALSE(state->get(layout::zstd_rev(rev))) << "rev " << rev;
        ASSERT_EQ(held(*state, rev), document(rev)) << "rev " << rev;
      }
      auto listing = loomstave_store::dump::verify(loomstave_store::AnyStorage(MemoryStorage(state)));
      ASSERT_TRUE(listing);
      ASSERT_FALSE(listing->report) << listing->report->message;
    }
}

}  // namespace
