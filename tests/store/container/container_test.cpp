/*
 * Checks how a container is opened, read through its rev and artwork views, and given up again.
 * Native directories are read directly, entry by entry, while the in-memory storage is copied
 * whole into a held map when opened, after which reads use the map and writes go to the map and a
 * queue. The memory storage's state is shared with the test, which logs its calls, injects errors
 * and makes it not ready. Access decides what destruction does: a locked container removes the
 * lock entry, a read-only one leaves it.
 */
#include "store/container/container.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "store/storage/native.hpp"
#include "support/held_memory.hpp"
#include "support/run.hpp"

namespace {

using loomstave_doc::Bytes;
using loomstave_store::Access;
using loomstave_store::Container;
using loomstave_store::ContainerError;
using loomstave_store::Direct;
using loomstave_store::Entry;
using loomstave_store::Held;
using loomstave_store::IoError;
using loomstave_store::Native;
using loomstave_store::ready_now;
using MemoryStorage = loomstave_test::HeldMemoryStorage;
using loomstave_test::TempDir;
using Hash = loomstave_store::assets::AssetHash;
using Format = loomstave_doc::Asset::Format;

using loomstave_test::bytes_of;

// ready_now turns the pollable opening into a plain result, which works here because native
// storage answers at once.
auto open_native(const std::string& root) { return ready_now(Container<Native>::opening_to_read(Native(root))); }

// True for directories as well as files; a stat that fails for whatever reason counts as absent.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

TEST(ContainerOpen, WithoutManifestIsNotAContainer) {
  TempDir dir;
  auto opened = open_native(dir.path());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().display(), dir.path() + " is not a loomstave diagram: it has no manifest.jsonl");
  EXPECT_EQ(opened.error().debug(), "NotAContainer(\"" + dir.path() + "\")");
  // A root that does not exist gives the same error as a directory without a manifest, not an I/O
  // error.
  auto missing = open_native(dir / "nowhere.lsv");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ContainerError(ContainerError::NotAContainer{dir / "nowhere.lsv"}));
}

TEST(ContainerOpen, ExistenceIsAllThatIsChecked) {
  TempDir dir;
  // The manifest is a directory, and there are no revs or assets.
  ASSERT_EQ(::mkdir((dir / "manifest.jsonl").c_str(), 0777), 0);
  // The lock is there before the opening, so this also shows that opening to read is not refused
  // by it.
  loomstave_test::write_file(dir / "lock", "held");
  {
    // The inner scope destroys the container before the lock is looked at again.
    auto opened = open_native(dir.path());
    ASSERT_TRUE(opened);
    EXPECT_TRUE(std::holds_alternative<Direct>(opened->kept()));
    EXPECT_EQ(opened->access(), Access::ReadOnly);
  }
  // Dropping a read-only container leaves the lock in place.
  EXPECT_TRUE(exists(dir / "lock"));
}

TEST(ContainerError, Texts) {
  EXPECT_EQ(ContainerError(ContainerError::Exists{"/d/b.lsv"}).display(), "/d/b.lsv already holds a diagram");
  EXPECT_EQ(ContainerError(ContainerError::NotAContainer{"/data/board.lsv"}).display(),
            "/data/board.lsv is not a loomstave diagram: it has no manifest.jsonl");
  // An I/O error shows its own text, with no path or prefix added.
  EXPECT_EQ(ContainerError(IoError::from_errno(EACCES)).display(), "Permission denied");
}

TEST(ContainerViews, FindSvgBeforePngAndNames) {
  TempDir dir;
  loomstave_test::write_file(dir / "manifest.jsonl", "");
  ASSERT_EQ(::mkdir((dir / "assets").c_str(), 0777), 0);
  const Hash both = Hash::of(bytes_of("both"));
  const Hash png_only = Hash::of(bytes_of("png"));
  const Hash neither = Hash::of(bytes_of("neither"));
  // The two files under one hash hold different bytes, so the result tells which was read. Neither
  // text hashes to the name it is stored under: find goes by the entry name and does not compare
  // the content with it.
  loomstave_test::write_file(dir / ("assets/" + both.display() + ".svg"), "svg bytes");
  loomstave_test::write_file(dir / ("assets/" + both.display() + ".png"), "png bytes");
  loomstave_test::write_file(dir / ("assets/" + png_only.display() + ".png"), "only png");

  auto opened = open_native(dir.path());
  ASSERT_TRUE(opened);
  auto artwork = opened->artwork();
  auto first = artwork.find(both);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->format, Format::Svg);
  EXPECT_EQ(first->bytes, bytes_of("svg bytes"));
  auto second = artwork.find(png_only);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->format, Format::Png);
  EXPECT_EQ(second->bytes, bytes_of("only png"));
  auto none = artwork.find(neither);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), IoError::not_found());
  // The name has no extension, since the hash alone does not say which format is stored.
  EXPECT_EQ(artwork.names(neither), dir / ("assets/" + neither.display()));
  EXPECT_EQ(loomstave_store::asset_entry(both, true).text(), "assets/" + both.display() + ".png");

  auto revs = opened->revs();
  EXPECT_EQ(revs.names(7), dir / "revs/000007.json.gz");
  // Two layers: the outer result is the I/O outcome, the inner optional says whether the rev
  // exists. An absent rev is thus a success with no value, whereas absent artwork above is a
  // not-found error.
  auto absent = revs.get(7);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
}

TEST(ContainerViews, ReadErrorsPassUnchanged) {
  TempDir dir;
  loomstave_test::write_file(dir / "manifest.jsonl", "");
  const Hash h = Hash::of(bytes_of("x"));
  // An svg entry that is a directory cannot be read: png is not tried.
  ASSERT_EQ(::mkdir((dir / "assets").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((dir / ("assets/" + h.display() + ".svg")).c_str(), 0777), 0);
  loomstave_test::write_file(dir / ("assets/" + h.display() + ".png"), "png");
  auto opened = open_native(dir.path());
  // The opening succeeds because a direct container does not read its assets until asked.
  ASSERT_TRUE(opened);
  auto found = opened->artwork().find(h);
  ASSERT_FALSE(found);
  // Only absence may lead on to the png. If any svg failure did, this would return the png bytes
  // and hide the fault.
  EXPECT_EQ(found.error(), IoError::from_errno(EISDIR));
}

// The test keeps this shared pointer while the container owns a MemoryStorage built on it, so the
// calls and files stay visible from outside. "other/file" lies outside the entries a container
// holds.
std::shared_ptr<MemoryStorage::State> sample_state() {
  auto state = std::make_shared<MemoryStorage::State>();
  state->put("manifest.jsonl", std::string_view("rows\n"));
  state->put("revs/000001.json.gz", std::string_view("rev one"));
  state->put("revs/000002.json.gz", std::string_view("rev two"));
  state->put("assets/aa.svg", std::string_view("art"));
  state->put("other/file", std::string_view("not kept"));
  return state;
}

TEST(ContainerHeld, OpeningReadsEverythingAndThenNeverTheStorage) {
  auto state = sample_state();
  auto opened = ready_now(Container<MemoryStorage>::opening_to_read(MemoryStorage(state)));
  ASSERT_TRUE(opened) << opened.error().display();
  // The manifest comes first, so a root without one fails before anything is listed. Rev 2 is read
  // before rev 1, and "other/file" is neither listed nor read.
  const std::vector<std::string> calls = {"exists manifest.jsonl",    "read manifest.jsonl",      "list revs",
                                          "read revs/000002.json.gz", "read revs/000001.json.gz", "list assets",
                                          "read assets/aa.svg"};
  EXPECT_EQ(state->calls, calls);
  const Held* held = std::get_if<Held>(&opened->kept());
  ASSERT_NE(held, nullptr);
  // One manifest, two revs and one asset.
  EXPECT_EQ(held->map.size(), 4u);
  EXPECT_TRUE(held->queue.empty());

  // Reads come from the held map; writes go to it and to the queue only.
  state->calls.clear();
  // Changes the storage underneath the open container; the read of rev 1 below must still give the
  // bytes copied at opening.
  state->put("revs/000001.json.gz", std::string_view("changed behind our back"));
  auto revs = opened->revs();
  EXPECT_EQ(*revs.get(1), bytes_of("rev one"));
  EXPECT_FALSE(revs.get(3)->has_value());
  ASSERT_TRUE(revs.put(3, bytes_of("rev three")));
  ASSERT_TRUE(revs.put(3, bytes_of("rev three again")));
  EXPECT_EQ(*revs.get(3), bytes_of("rev three again"));
  EXPECT_TRUE(state->calls.empty());
  EXPECT_FALSE(state->files.contains("revs/000003.json.gz"));
  held = std::get_if<Held>(&opened->kept());
  // Both writes of rev 3 stay queued in order, though the map keeps only the later bytes. The
  // queue does not merge writes to the same entry.
  ASSERT_EQ(held->queue.size(), 2u);
  EXPECT_EQ(held->queue[0].first.text(), "revs/000003.json.gz");
  EXPECT_EQ(std::get<loomstave_store::Put>(held->queue[1].second).bytes, bytes_of("rev three again"));
  // Names never consult the held state.
  EXPECT_EQ(revs.names(9), "mem:revs/000009.json.gz");
}

TEST(ContainerHeld, OpeningFailures) {
  // A read error while filling the held state ends the opening.
  auto state = sample_state();
  // Rev 2 is read before rev 1, so this error strikes when part of the state is already filled; no
  // partial container comes back.
  state->read_errors.emplace("revs/000001.json.gz", IoError::from_errno(EIO));
  auto failed = ready_now(Container<MemoryStorage>::opening_to_read(MemoryStorage(state)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ContainerError(IoError::from_errno(EIO)));
  EXPECT_EQ(failed.error().debug(), "Io(\"Input/output error\")");

  // A backend that is not ready at once: the would-block error.
  auto slow = sample_state();
  // ready_now does not wait for a slow backend: an opening that is still pending becomes an error.
  slow->not_ready = true;
  auto blocked = ready_now(Container<MemoryStorage>::opening_to_read(MemoryStorage(slow)));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().display(), "this storage is read as if it were ready, and it was not");

  // A missing manifest, with the root's location text.
  auto bare = std::make_shared<MemoryStorage::State>();
  auto none = ready_now(Container<MemoryStorage>::opening_to_read(MemoryStorage(bare)));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "mem: is not a loomstave diagram: it has no manifest.jsonl");
}

TEST(ContainerHeld, OpeningResumesWhenPolledAgain) {
  auto state = sample_state();
  state->not_ready = true;
  auto opening = Container<MemoryStorage>::opening_to_read(MemoryStorage(state));
  // An empty optional means still pending. The same opening object is polled again below and
  // completes, without being started anew.
  EXPECT_FALSE(opening.poll());
  state->not_ready = false;
  auto opened = opening.poll();
  ASSERT_TRUE(opened);
  // The first check is that the poll finished, this one that the opening it finished succeeded.
  ASSERT_TRUE(*opened);
  EXPECT_EQ(std::get<Held>((*opened)->kept()).map.size(), 4u);
}

// The rev view's streamed and bounded reads give the same bytes as a plain
// read, from a directory and from a held container alike.
TEST(ContainerViews, StreamedAndBoundedReadsOfRevs) {
  TempDir dir;
  loomstave_test::write_file(dir / "manifest.jsonl", "");
  ASSERT_EQ(::mkdir((dir / "revs").c_str(), 0777), 0);
  loomstave_test::write_file(dir / "revs/000001.json.gz", "rev one");
  loomstave_test::write_file(dir / "revs/000002.json.gz", "rev two");
  auto direct = open_native(dir.path());
  ASSERT_TRUE(direct);
  auto held = ready_now(Container<MemoryStorage>::opening_to_read(MemoryStorage(sample_state())));
  ASSERT_TRUE(held);
  // "rev one" and "rev two" are 7 bytes each, so a limit of 7 just admits them and 6 is one byte
  // short. The error stored in the limit is the one handed back when it is exceeded.
  const loomstave_store::ReadLimit fits{7, IoError::other("over")};
  const loomstave_store::ReadLimit tight{6, IoError::other("over")};
  // Takes the common Backing interface, so the same expectations run against both kinds of view.
  auto check = [&](loomstave_store::revs::Backing& revs) {
    std::string joined;
    auto streamed = revs.stream(1, [&](loomstave_store::ByteView b) { joined.append(b.begin(), b.end()); });
    ASSERT_TRUE(streamed);
    EXPECT_TRUE(*streamed);
    EXPECT_EQ(joined, "rev one");
    // A missing rev is reported as false, without a single call to the block callback.
    auto absent = revs.stream(3, [](loomstave_store::ByteView) { ADD_FAILURE() << "a block of nothing"; });
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
    EXPECT_EQ(*revs.get(2, fits), bytes_of("rev two"));
    EXPECT_EQ(revs.get(2, tight), std::unexpected(IoError::other("over")));
    // Absence comes before the limit: with nothing to read, even the tight one gives no error.
    EXPECT_FALSE(revs.get(3, tight)->has_value());
  };
  // Named variables are needed because check takes a non-const reference, which a temporary cannot
  // bind to.
  auto direct_revs = direct->revs();
  auto held_revs = held->revs();
  {
    SCOPED_TRACE("direct");
    check(direct_revs);
  }
  {
    SCOPED_TRACE("held");
    check(held_revs);
  }
}

TEST(ContainerDrop, LockedReleasesTheLockReadOnlyDoesNot) {
  auto state = sample_state();
  state->dirs.insert("lock");
  { Container<MemoryStorage> c(MemoryStorage(state), Direct{}, Access::ReadOnly); }
  EXPECT_TRUE(state->dirs.contains("lock"));
  {
    Container<MemoryStorage> c(MemoryStorage(state), Direct{}, Access::Locked);
    // A moved-from container gives nothing back; only the last owner does.
    Container<MemoryStorage> moved(std::move(c));
    EXPECT_EQ(moved.access(), Access::Locked);
  }
  EXPECT_FALSE(state->dirs.contains("lock"));
  // Both objects are destroyed at the end of the scope, moved first and then c. A count of 2 would
  // mean the moved-from container had released a lock it no longer owned.
  EXPECT_EQ(std::count(state->calls.begin(), state->calls.end(), "remove lock"), 1);
  // Held state: queued writes are dropped, never carried out.
  {
    auto opened = ready_now(Container<MemoryStorage>::opening_to_read(MemoryStorage(state)));
    ASSERT_TRUE(opened);
    // The write succeeds although the container was opened to read, since it only reaches the held
    // state.
    ASSERT_TRUE(opened->write_entry(Entry("revs/000005.json.gz"), bytes_of("queued")));
  }
  EXPECT_FALSE(state->files.contains("revs/000005.json.gz"));
}

}  // namespace
