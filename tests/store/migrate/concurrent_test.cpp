// Migration with a writer coming along: an editor that keeps to the lock
// (takes it, opens the manifest, appends a row, closes, removes the lock),
// one that ignores it, and a second migration. Whatever the moment, no row
// the editor writes is lost: it stays in a manifest that was not replaced,
// lands in the new one, or is kept in the old file under its late name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "store/migrate/migrate.hpp"
#include "store/storage/layout.hpp"
#include "store/storage/native.hpp"
#include "store/verify/verify.hpp"
#include "support/container_builder.hpp"
#include "support/outcomes.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
namespace migrate = loomstave_store::migrate;
using loomstave_test::files_under;
using loomstave_test::copy_container;
using loomstave_test::ContainerBuilder;
using loomstave_test::Packing;
using loomstave_test::read_file;
using loomstave_test::TempDir;
using loomstave_test::write_file;
using Moment = migrate::Moment;

// The migration of the directory container at `root`, with a writer at its
// moments when one is given.
migrate::Outcome migrated(const std::string& root, migrate::Seam seam = {}) {
  loomstave_store::AnyStorage storage{loomstave_store::Native(root)};
  migrate::MigrateOptions options;
  options.seam = std::move(seam);
  return migrate::to_gzip(storage, options);
}

const std::string kChanged = "the container changed while it was migrated; run migrate again to complete it";
std::string late_text(const std::string& path) {
  return "the editor took the container while it was migrated; anything it wrote to the old manifest is kept in " +
         path;
}

std::string doc(std::uint64_t n) { return R"({"version":3,"name":"rev )" + std::to_string(n) + R"("})"; }

void build(const std::string& root, std::uint64_t revs) { loomstave_test::write_legacy_container(root, revs); }

// An editor at work on a container, one step at a time. Its row is a tag of
// rev 1 linked to the last row of the file it opened, naming that row's
// stamp, written with one write; a system call that fails throws.
class Editor {
 public:
  explicit Editor(std::string root) : root_(std::move(root)) {}
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;
  ~Editor() {
    if (fd_ >= 0) ::close(fd_);
  }

  void lock() const {
    const int fd = ::open((root_ + "/lock").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("the editor cannot take the lock");
    ::close(fd);
  }
  void open() {
    fd_ = ::open((root_ + "/manifest.jsonl").c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("the editor cannot open the manifest");
  }
  // Appends the row (with its line feed) and returns it.
  std::string append(const std::string& label) {
    std::string text;
    char buffer[65536];
    for (off_t at = 0;;) {
      const ssize_t got = ::pread(fd_, buffer, sizeof buffer, at);
      if (got < 0) throw std::runtime_error("the editor cannot read the manifest");
      if (got == 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
      at += got;
    }
    const std::size_t end = text.size() - 1;  // the final line feed
    const std::string last = text.substr(text.rfind('\n', end - 1) + 1, end - text.rfind('\n', end - 1) - 1);
    static const std::regex stamp_member(R"re("hash":"([0-9a-f]{64})")re");
    std::smatch stamp;
    if (!std::regex_search(last, stamp, stamp_member)) throw std::runtime_error("no stamp in the last row");
    ContainerBuilder row;
    row.chain_to(ContainerBuilder::blake3_hex(last)).tag(1, label, {.hash = stamp[1].str()});
    const std::string line = row.rows().back() + "\n";
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("the editor cannot append");
    }
    return line;
  }
  void close() {
    ::close(fd_);
    fd_ = -1;
  }
  void unlock() const {
    if (::unlink((root_ + "/lock").c_str()) != 0) throw std::runtime_error("the editor cannot remove the lock");
  }
  // The whole visit.
  std::string session(const std::string& label) {
    lock();
    open();
    std::string line = append(label);
    close();
    unlock();
    return line;
  }

 private:
  std::string root_;
  int fd_ = -1;
};

using loomstave_test::said;

::testing::AssertionResult verifies(const std::string& root) {
  auto listing = loomstave_store::dump::verify(loomstave_store::AnyStorage(loomstave_store::Native(root)));
  if (!listing) return ::testing::AssertionFailure() << listing.error().display();
  if (listing->report) return ::testing::AssertionFailure() << listing->report->message;
  return ::testing::AssertionSuccess();
}

// A small legacy container, and the manifest an undisturbed migration of it
// lands (the packer is deterministic, so a disturbed run lands the same).
class Scene {
 public:
  Scene() {
    build(pristine_, 3);
    copy_container(pristine_, root_);
    const std::string reference = tmp_ / "reference.lsv";
    copy_container(pristine_, reference);
    auto done = migrated(reference);
    if (!done) throw std::runtime_error("the reference run failed: " + done.error().display());
    old_ = read_file(pristine_ + "/manifest.jsonl");
    new_ = read_file(reference + "/manifest.jsonl");
  }
  [[nodiscard]] const std::string& root() const { return root_; }
  [[nodiscard]] std::string at(const std::string& entry) const { return root_ + "/" + entry; }
  [[nodiscard]] const std::string& old_manifest() const { return old_; }
  [[nodiscard]] const std::string& new_manifest() const { return new_; }
  [[nodiscard]] std::string manifest() const { return read_file(at("manifest.jsonl")); }

 private:
  TempDir tmp_;
  std::string pristine_ = tmp_ / "pristine.lsv";
  std::string root_ = tmp_ / "board.lsv";
  std::string old_;
  std::string new_;
};

// The editor acts at one moment of the run's end (or after the run), and its
// row lands where the case says.
TEST(MigrateWithEditor, EveryMomentKeepsTheRow) {
  enum class Lands { InOldManifest, InNewManifest, Late, Nowhere };
  struct Case {
    const char* name;
    std::function<void(Editor&, Moment)> during;
    std::function<void(Editor&)> after;
    bool fails_changed;  // else Late when the row is late, else success
    Lands lands;
  };
  std::string row;  // the editor's line
  const auto whole = [&row](Moment when) {
    return [&row, when](Editor& e, Moment now) {
      if (now == when) row = e.session("late");
    };
  };
  const auto finish = [&row](Editor& e) {
    row = e.append("late");
    e.close();
    e.unlock();
  };
  const std::vector<Case> cases{
      {"appends before the check", whole(Moment::BeforeCheck), {}, true, Lands::InOldManifest},
      {"appends between the check and the rename", whole(Moment::BeforeRename), {}, false, Lands::Late},
      {"opened the old manifest before the rename, appends before the last look",
       [&](Editor& e, Moment now) {
         if (now == Moment::BeforeRename) {
           e.lock();
           e.open();
         }
         if (now == Moment::BeforeLastLook) finish(e);
       },
       {},
       false,
       Lands::Late},
      {"holds the lock at the last look, appends once the run has ended",
       [](Editor& e, Moment now) {
         if (now == Moment::BeforeRename) {
           e.lock();
           e.open();
         }
       },
       finish, false, Lands::Late},
      {"ignores the lock, opened the manifest before the check, appends before the last look",
       [&](Editor& e, Moment now) {
         if (now == Moment::BeforeCheck) e.open();
         if (now == Moment::BeforeLastLook) {
           row = e.append("late");
           e.close();
         }
       },
       {},
       false,
       Lands::Late},
      {"comes after the rename, so finds the new manifest",
       whole(Moment::BeforeLastLook),
       {},
       false,
       Lands::InNewManifest},
      {"holds the lock at the check, writes nothing",
       [](Editor& e, Moment now) {
         if (now == Moment::BeforeCheck) e.lock();
       },
       [](Editor& e) { e.unlock(); }, true, Lands::Nowhere},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Scene scene;
    Editor editor(scene.root());
    row.clear();
    migrate::Outcome outcome = migrated(scene.root(), [&](Moment now) { test.during(editor, now); });
    if (test.after) test.after(editor);
    const std::string late_path = scene.at("manifest.jsonl.late");

    if (test.fails_changed) {
      ASSERT_FALSE(outcome) << said(outcome);
      EXPECT_EQ(outcome.error().display(), kChanged);
    } else if (test.lands == Lands::Late) {
      ASSERT_FALSE(outcome) << said(outcome);
      EXPECT_EQ(outcome.error().display(), late_text(late_path));
    } else {
      ASSERT_TRUE(outcome) << said(outcome);
    }
    switch (test.lands) {
      case Lands::InOldManifest: EXPECT_EQ(scene.manifest(), scene.old_manifest() + row); break;
      case Lands::Nowhere: EXPECT_EQ(scene.manifest(), scene.old_manifest()); break;
      case Lands::InNewManifest: EXPECT_EQ(scene.manifest(), scene.new_manifest() + row); break;
      case Lands::Late:
        EXPECT_EQ(scene.manifest(), scene.new_manifest());
        EXPECT_EQ(read_file(late_path), scene.old_manifest() + row);
        break;
    }
    if (test.lands != Lands::Late) {
      EXPECT_FALSE(fs::exists(late_path));
    }
    EXPECT_FALSE(fs::exists(scene.at("lock")));
    // Every rev is gzip already; a run undisturbed completes the container,
    // the row carried over wherever it was in the manifest.
    for (std::uint64_t rev = 1; rev <= 3; ++rev) {
      EXPECT_FALSE(fs::exists(scene.at(migrate::zstd_entry(rev)))) << rev;
    }
    migrate::Outcome again = migrated(scene.root());
    ASSERT_TRUE(again) << said(again);
    EXPECT_TRUE(verifies(scene.root()));
    const bool row_in_manifest = test.lands == Lands::InOldManifest || test.lands == Lands::InNewManifest;
    EXPECT_EQ(scene.manifest().find("\"label\":\"late\"") != std::string::npos, row_in_manifest);
  }
}

// A late name is never replaced: the first free one is taken, and with none
// free the failure says the old manifest could not be kept. A run that needs
// no late name leaves those beside the manifest as they were.
TEST(MigrateWithEditor, LateNamesAreNeverReplaced) {
  const auto taken = [](const Scene& scene, int names) {
    for (int n = 0; n < names; ++n)
      write_file(scene.at(loomstave_store::layout::late(n)), "mine " + std::to_string(n) + "\n");
  };
  const auto untouched = [](const Scene& scene, int names) {
    for (int n = 0; n < names; ++n) {
      EXPECT_EQ(read_file(scene.at(loomstave_store::layout::late(n))), "mine " + std::to_string(n) + "\n") << n;
    }
  };
  EXPECT_EQ(loomstave_store::layout::late(0), "manifest.jsonl.late");
  EXPECT_EQ(loomstave_store::layout::late(2), "manifest.jsonl.late.2");
  {
    SCOPED_TRACE("two names taken");
    Scene scene;
    taken(scene, 2);
    Editor editor(scene.root());
    std::string row;
    migrate::Outcome outcome = migrated(scene.root(), [&](Moment now) {
      if (now == Moment::BeforeRename) row = editor.session("late");
    });
    ASSERT_FALSE(outcome) << said(outcome);
    EXPECT_EQ(outcome.error().display(), late_text(scene.at("manifest.jsonl.late.2")));
    EXPECT_EQ(read_file(scene.at("manifest.jsonl.late.2")), scene.old_manifest() + row);
    untouched(scene, 2);
  }
  {
    SCOPED_TRACE("a run that needs none");
    Scene scene;
    taken(scene, 1);
    migrate::Outcome outcome = migrated(scene.root());
    ASSERT_TRUE(outcome) << said(outcome);
    untouched(scene, 1);
    EXPECT_FALSE(fs::exists(scene.at("manifest.jsonl.late.1")));
  }
  {
    SCOPED_TRACE("every name taken");
    Scene scene;
    taken(scene, loomstave_store::layout::kLateNames);
    Editor editor(scene.root());
    migrate::Outcome outcome = migrated(scene.root(), [&](Moment now) {
      if (now == Moment::BeforeRename) editor.session("late");
    });
    ASSERT_FALSE(outcome) << said(outcome);
    EXPECT_EQ(outcome.error().display(),
              "the editor took the container while it was migrated; the old manifest, and anything it wrote to it, "
              "could not be kept: File exists");
    EXPECT_EQ(scene.manifest(), scene.new_manifest());
    untouched(scene, loomstave_store::layout::kLateNames);
  }
}

// A second migration while one holds the directory's lock refuses at once
// and touches nothing; once the lock is let go it completes.
TEST(MigrateWithEditor, SecondMigrationRefuses) {
  Scene scene;
  const auto before = files_under(scene.root());
  const int held = ::open(scene.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  migrate::Outcome outcome = migrated(scene.root());
  ASSERT_FALSE(outcome) << said(outcome);
  EXPECT_EQ(outcome.error().display(), "another migrate is running on this container");
  EXPECT_EQ(files_under(scene.root()), before);
  ::close(held);
  outcome = migrated(scene.root());
  ASSERT_TRUE(outcome) << said(outcome);
  EXPECT_EQ(scene.manifest(), scene.new_manifest());
}

// The editor's whole visit at a random moment of a migration of 300 revs,
// fifty times: its row is always in the manifest or in a late name, and the
// container always completes.
TEST(MigrateWithEditor, RaceLosesNoRow) {
  constexpr int kRuns = 50;
  TempDir tmp;
  const std::string pristine = tmp / "pristine.lsv";
  build(pristine, 300);

  // How long an undisturbed run takes here: the editor comes at a moment
  // drawn from a little more than that.
  const std::string timed = tmp / "timed.lsv";
  copy_container(pristine, timed);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(migrated(timed));
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);

  std::vector<std::string> problems(kRuns);
  std::vector<std::string> outcomes(kRuns);
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      std::mt19937 random(static_cast<unsigned>(w) + 1);
      for (int i; (i = next.fetch_add(1)) < kRuns;) {
        const std::string root = tmp / ("run" + std::to_string(i) + ".lsv");
        copy_container(pristine, root);
        const std::string label = "late " + std::to_string(i);
        std::uniform_int_distribution<long> delay(0, span.count() * 6 / 5);
        const auto wait = std::chrono::microseconds(delay(random));
        std::string trouble;
        std::thread editor([&] {
          std::this_thread::sleep_for(wait);
          try {
            Editor(root).session(label);
          } catch (const std::exception& e) {
            trouble = e.what();
          }
        });
        migrate::Outcome outcome = migrated(root);
        editor.join();
        outcomes[i] = said(outcome);
        if (!trouble.empty()) {
          problems[i] = trouble;
          continue;
        }
        const std::string member = "\"label\":" + ContainerBuilder::json_string(label);
        bool found = read_file(root + "/manifest.jsonl").find(member) != std::string::npos;
        for (int n = 0; n < loomstave_store::layout::kLateNames && !found; ++n) {
          const std::string late = root + "/" + loomstave_store::layout::late(n);
          found = fs::exists(late) && read_file(late).find(member) != std::string::npos;
        }
        if (!found) problems[i] = "the row is lost";
        if (!outcome) {
          migrate::Outcome again = migrated(root);
          if (!again) problems[i] += "; a second run failed: " + again.error().display();
        }
        if (!verifies(root)) problems[i] += "; the container does not verify";
        fs::remove_all(root);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  for (int i = 0; i < kRuns; ++i) EXPECT_EQ(problems[i], "") << "run " << i << " " << outcomes[i];
}

}  // namespace
