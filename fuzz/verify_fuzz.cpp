// The container walk of `verify` on a container whose whole content comes
// from the input: the first part is manifest.jsonl, each later part a file,
// named by its first line ("revs/000001.json.gz", "assets/HASH.svg", ...). A
// name under revs/ ending in ".json" is stored gzip-packed under the
// ".json.gz" name, so the document reader is reached past the CRC; a name
// starting with "!" makes reading that entry fail; the name "~not-ready"
// makes every storage operation not complete at once.
//
// The walk's steps run over an in-memory storage, held and direct; both must
// give the same listing, and a broken walk the same report as the log. When
// every name is a plain entry name, the engine itself (which reads only
// directories) then runs over the same files written to a scratch directory,
// on one thread and on three: both must give the listing of the in-memory
// walk, with the directory's locations in place of the memory's.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "parts.hpp"
#include "store/dump/dump.hpp"
#include "store/manifest/manifest.hpp"
#include "store/revs/container.hpp"
#include "store/revs/revs.hpp"
#include "support/memory_storage.hpp"

namespace {

using loomstave_store::Bytes;
using loomstave_store::Container;
using loomstave_store::Entry;
using loomstave_store::IoError;
using loomstave_store::IoResult;
using loomstave_store::Scan;
using loomstave_store::dump::Listing;
using loomstave_store::dump::Report;
using loomstave_test::MemoryStorage;

void check(bool ok) {
  if (!ok) std::abort();
}

// The same files reached without holding them: every read goes to the map.
class Direct {
 public:
  explicit Direct(MemoryStorage inner) : inner_(std::move(inner)) {}
  [[nodiscard]] loomstave_store::Name name() const { return inner_.name(); }
  [[nodiscard]] std::string names(const Entry& entry) const { return inner_.names(entry); }
  // Every operation as the held backend's, whatever its arguments.
  template <class... A>
  auto read(A&&... a) {
    return inner_.read(std::forward<A>(a)...);
  }
  template <class... A>
  auto stream(A&&... a) {
    return inner_.stream(std::forward<A>(a)...);
  }
  template <class... A>
  auto exists(A&&... a) {
    return inner_.exists(std::forward<A>(a)...);
  }
  template <class... A>
  auto write(A&&... a) {
    return inner_.write(std::forward<A>(a)...);
  }
  template <class... A>
  auto list(A&&... a) {
    return inner_.list(std::forward<A>(a)...);
  }
  template <class... A>
  auto remove(A&&... a) {
    return inner_.remove(std::forward<A>(a)...);
  }

 private:
  MemoryStorage inner_;
};
static_assert(loomstave_store::Storage<Direct>);
static_assert(!loomstave_store::is_held_in_memory<Direct>);

// dump::verify's steps, one rev at a time, over any backend.
template <loomstave_store::Storage S>
IoResult<Listing> verify(S storage) {
  namespace dump = loomstave_store::dump;
  auto walked = dump::walk(storage);
  if (!walked) return std::unexpected(std::move(walked.error()));
  const std::string name = std::move(walked->name);
  const std::size_t total = dump::line_count(walked->text);
  const std::size_t verified = walked->scan.verified.size();
  const Scan::End end = std::move(walked->scan.end);
  const auto folded = loomstave_store::manifest::history(std::move(walked->scan.verified));
  std::optional<Report> walk_report = dump::ended(name, std::move(walked->text), end);

  Listing listing;
  if (std::holds_alternative<Scan::Break>(end)) {
    listing.lines.push_back(fmt::format("{}: {} of {} rows verified before the break", name, verified, total));
    listing.report = std::move(walk_report);
    return listing;
  }
  listing.lines.push_back(fmt::format("{}: {} of {} rows verified \u2014 every chain link", name, verified, total));
  listing.lines.push_back(fmt::format("head {}", folded.head.display()));

  auto opened = loomstave_store::ready_now(Container<S>::opening_to_read(std::move(storage)));
  if (!opened) return std::unexpected(IoError::other(opened.error().display()));
  Container<S>& container = *opened;
  auto revs = container.revs();
  auto artwork = container.artwork();

  std::optional<loomstave_store::revs::RevFault> witness_fault;
  for (const auto& row : folded.rows) {
    auto witnessed = loomstave_store::revs::witnessed(revs, row.rev, row.hash);
    if (!witnessed) {
      listing.lines.push_back(witnessed.error().display());
      witness_fault = std::move(witnessed.error());
      break;
    }
  }
  if (!witness_fault) {
    listing.lines.push_back(fmt::format("{} rev files hold the bytes their rows name", folded.rows.size()));
  }
  std::optional<loomstave_store::revs::RevFault> read_fault;
  loomstave_store::revs::Inflater inflater;
  for (const auto& row : folded.rows) {
    auto document = loomstave_store::revs::read(revs, row.rev, inflater);
    if (!document) {
      read_fault = std::move(document.error());
      break;
    }
    auto whole = loomstave_store::revs::attached(std::move(*document), artwork);
    if (!whole) {
      read_fault = std::move(whole.error());
      break;
    }
  }
  const auto rev_report = [](const loomstave_store::revs::RevFault& f) {
    return Report{f.display(), std::nullopt, {}, {}};
  };
  if (witness_fault) {
    listing.report = rev_report(*witness_fault);
  } else if (read_fault) {
    listing.report = rev_report(*read_fault);
  } else {
    listing.report = std::move(walk_report);
  }
  return listing;
}

struct Setup {
  std::shared_ptr<MemoryStorage::State> state = std::make_shared<MemoryStorage::State>();
  bool plain = true;     // no read errors, every operation ready
  bool writable = true;  // every entry a plain name under revs/ or assets/
};

// revs/NAME or assets/NAME, NAME of letters, digits, '.', '_' and '-' and
// not a dot or two: what can be written under a scratch directory as it is.
bool plain_entry(std::string_view name) {
  std::string_view leaf;
  if (name.starts_with("revs/")) {
    leaf = name.substr(5);
  } else if (name.starts_with("assets/")) {
    leaf = name.substr(7);
  } else {
    return false;
  }
  if (leaf.empty() || leaf == "." || leaf == ".." || leaf.size() > 200) return false;
  for (const char c : leaf) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Setup build(std::string_view input) {
  Setup setup;
  auto& s = *setup.state;
  const auto parts = loomstave_fuzz::split(input);
  const auto manifest = loomstave_fuzz::as_bytes(parts.front());
  s.files["manifest.jsonl"] = Bytes(manifest.begin(), manifest.end());
  bool not_ready = false;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const auto [name, content] = loomstave_fuzz::named(parts[i]);
    const auto bytes = loomstave_fuzz::as_bytes(content);
    if (name == "~not-ready") {
      not_ready = true;
      setup.plain = false;
    } else if (name.starts_with("!")) {
      s.read_errors.insert_or_assign(std::string(name.substr(1)), IoError::from_errno(EIO));
      setup.plain = false;
    } else if (name.starts_with("revs/") && name.ends_with(".json")) {
      auto packed = loomstave_store::revs::pack(bytes);
      check(packed.has_value());
      setup.writable = setup.writable && plain_entry(name);
      s.files[std::string(name) + ".gz"] = std::move(*packed);
    } else {
      setup.writable = setup.writable && plain_entry(name);
      s.files[std::string(name)] = Bytes(bytes.begin(), bytes.end());
    }
  }
  s.not_ready = not_ready;
  return setup;
}

void check_shape(const Listing& listing) {
  check(!listing.lines.empty());
  if (listing.lines.size() == 1) {
    check(listing.lines[0].ends_with("rows verified before the break"));
    check(listing.report.has_value() && listing.report->span.has_value());
    return;
  }
  check(listing.lines.size() == 3);
  check(listing.lines[0].ends_with("rows verified \u2014 every chain link"));
  check(listing.lines[1].starts_with("head ") && listing.lines[1].size() == 5 + 64);
  if (!listing.lines[2].ends_with("rev files hold the bytes their rows name")) {
    // A witness fault is both the third line and the report.
    check(listing.report.has_value() && listing.report->message == listing.lines[2]);
  }
}

// A directory of this process's own for the engine's runs, emptied for each
// and removed when the process ends.
struct Scratch {
  std::filesystem::path dir;
  Scratch() {
    const std::filesystem::path base = std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                                           : std::filesystem::temp_directory_path();
    dir = base / fmt::format("loomstave-verify-fuzz-{}", ::getpid());
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

const std::filesystem::path& scratch() {
  static const Scratch scratch;
  return scratch.dir;
}

void write_files(const MemoryStorage::State& state, const std::filesystem::path& root) {
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  std::filesystem::create_directories(root / "revs");
  std::filesystem::create_directories(root / "assets");
  for (const auto& [name, bytes] : state.files) {
    std::ofstream out(root / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    check(out.good());
  }
}

// The text with the directory's location prefix read as the memory's.
std::string as_memory(std::string text, const std::string& prefix) {
  for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 4)) {
    text.replace(at, prefix.size(), "mem:");
  }
  return text;
}

Listing as_memory(Listing listing, const std::string& prefix) {
  for (auto& line : listing.lines) line = as_memory(std::move(line), prefix);
  if (listing.report) {
    listing.report->message = as_memory(std::move(listing.report->message), prefix);
    listing.report->source_name = as_memory(std::move(listing.report->source_name), prefix);
  }
  return listing;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The engines' default thread count (the log's, below): one.
  static const bool one_thread = ::setenv("LOOMSTAVE_THREADS", "1", 0) == 0;
  check(one_thread);
  const std::string_view input = loomstave_fuzz::as_text(data, size);
  Setup held = build(input);
  auto by_held = verify(MemoryStorage(held.state));
  if (by_held) check_shape(*by_held);

  if (!held.plain) return 0;
  Setup direct = build(input);
  auto by_direct = verify(Direct(MemoryStorage(direct.state)));
  check(by_held.has_value() == by_direct.has_value());
  if (by_held) {
    check(by_held->lines == by_direct->lines && by_held->report == by_direct->report);
    if (by_held->lines.size() == 1) {
      // A broken walk: the log reports the same break.
      MemoryStorage again(direct.state);
      auto log = loomstave_store::dump::dump(again);
      check(log.has_value() && log->report == by_held->report);
    }
  } else {
    check(by_held.error() == by_direct.error());
  }
  if (!held.writable) return 0;

  // The engine over the same files in a directory, on one thread and three.
  const auto& root = scratch();
  write_files(*direct.state, root);
  const std::string prefix = root.string() + "/";
  // The comparison reads the directory's location as the memory's; an input
  // that spells out the location itself (the fuzzer can learn it from that
  // very search) would be rewritten too.
  if (input.find(prefix) != std::string_view::npos) return 0;
  auto one = loomstave_store::dump::verify(loomstave_store::Native(root.string()), loomstave_store::no_progress(), 1);
  auto three = loomstave_store::dump::verify(loomstave_store::Native(root.string()), loomstave_store::no_progress(), 3);
  check(one.has_value() == by_held.has_value() && three.has_value() == by_held.has_value());
  if (by_held) {
    check(one->lines == three->lines && one->report == three->report);
    const Listing seen = as_memory(std::move(*one), prefix);
    check(seen.lines == by_held->lines && seen.report == by_held->report);
  }
  return 0;
}
