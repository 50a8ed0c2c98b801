/*
 * Opens a container's history for looking into and proves single revs from it on demand.
 * Look::open walks the manifest, folds the verified rows into a history and moves the storage into
 * a container. After that, resolve turns a name into a rev, and prove takes the rev through its
 * file, stamp, content, document and artwork, stopping at the first fault. Faults come back as a
 * LookFault in the result, and so does running short of memory while opening or proving. No method
 * here changes the history once it is open.
 */
#include "store/look/look.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <new>
#include <string_view>
#include <utility>

#include "store/dump/manifest_text.hpp"
#include "store/parallel/ordered.hpp"
#include "store/storage/layout.hpp"

namespace loomstave_store::dump {

namespace {

using loomstave_doc::Bytes;
using loomstave_doc::ByteView;

struct Display {
  std::string operator()(const LookFault::Io& f) const { return f.error.display(); }
  std::string operator()(const LookFault::Broken& f) const { return f.finding.message; }
  std::string operator()(const LookFault::NoSuchRev& f) const {
    return fmt::format("the history has no rev {}: its newest is r{} (loomstave log lists every rev)", f.written,
                       f.latest);
  }
  std::string operator()(const LookFault::NoSuchTag& f) const {
    return fmt::format("no rev carries the tag '{}' (loomstave log shows each rev's tags)", f.tag);
  }
  std::string operator()(const LookFault::Faulty& f) const { return f.finding.message; }
  std::string operator()(const LookFault::NotPlaced& f) const {
    return fmt::format("rev {} places no artwork addressed as {}", f.rev, f.hash.display());
  }
};

// The finding is filled from the fault before the fault is moved into the result. A placement
// fault brings its own location, which replaces the path given, so artwork() can pass an empty
// one.
LookFault faulty(revs::RevFault fault, Rev rev, std::string path) {
  Finding finding{fault.kind(), fault.display(), rev, std::move(path), {}, {}};
  if (const auto* placement = std::get_if<revs::Placement>(&fault.v)) finding.path = placement->fault.location;
  return LookFault{LookFault::Faulty{std::move(fault), std::move(finding)}};
}

ByteView view_of(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

}  // namespace

std::string LookFault::display() const { return std::visit(Display{}, v); }

// The case numbers are the positions of the alternatives in LookFault::v, so reordering them or
// inserting one there changes what each case means. Position 5, NotPlaced, takes the default.
std::string_view LookFault::kind() const noexcept {
  switch (v.index()) {
    case 0: return "io_error";
    case 1: return std::get<Broken>(v).finding.kind;
    case 2: return "no_such_rev";
    case 3: return "no_such_tag";
    case 4: return std::get<Faulty>(v).finding.kind;
    default: return "not_placed";
  }
}

// The doubled braces are fmt's escapes for single ones; only the inner {} takes the version.
std::string empty_content() { return fmt::format("{{\"version\":{}}}\n", loomstave_doc::FORMAT_VERSION); }

Look::Look(std::string manifest, History history, bool unfinished, Container<AnyStorage> container)
    : manifest_(std::move(manifest)),
      history_(std::move(history)),
      unfinished_(unfinished),
      container_(std::move(container)) {}

Looked<Look> Look::open(AnyStorage storage) {
  try {
    auto walked = walk(storage);
    if (!walked) return std::unexpected(LookFault{LookFault::Io{std::move(walked.error())}});
    const Scan::End end = std::move(walked->scan.end);
    if (std::holds_alternative<Scan::Break>(end)) {
      // The summary and the finding are made before ended() is handed the text, since line_count
      // still reads it here.
      std::string summary = fmt::format("{}: {} of {} rows verified before the break", walked->name,
                                        walked->scan.verified.size(), line_count(walked->text));
      Finding finding = manifest_finding(walked->name, end);
      std::optional<Report> report = ended(walked->name, std::move(walked->text), end);
      return std::unexpected(LookFault{LookFault::Broken{std::move(summary), std::move(*report), std::move(finding)}});
    }
    // A torn end comes here as well as a clean one: the verified rows are served either way, and
    // only the unfinished flag passed below tells them apart.
    History history = manifest::history(std::move(walked->scan.verified));
    auto opened = ready_now(Container<AnyStorage>::opening_to_read(std::move(storage)));
    if (!opened) {
      return std::unexpected(LookFault{LookFault::Io{IoError::not_a_container(opened.error().display())}});
    }
    return Look(std::move(walked->name), std::move(history), std::holds_alternative<Scan::Torn>(end),
                std::move(*opened));
  } catch (const std::bad_alloc&) {
    return std::unexpected(LookFault{LookFault::Io{IoError::out_of_memory()}});
  }
}

// Rev 0 is a valid answer: the number 0 passes the check, and an empty history gives 0 for the
// latest. A number that read_number saturated lies past the newest rev and ends as NoSuchRev.
Looked<Rev> Look::resolve(const RevName& name) const {
  switch (name.kind) {
    case RevName::Kind::Number:
      if (name.number > latest()) return std::unexpected(LookFault{LookFault::NoSuchRev{name.written, latest()}});
      return name.number;
    case RevName::Kind::Latest: return latest();
    case RevName::Kind::Current: return history_.trail.current();
    case RevName::Kind::Tag: break;
  }
  // The newest rev that carries the tag.
  for (auto it = history_.tags.end(); it != history_.tags.begin();) {
    // Stepped back before it is read, because end() refers to no element; with no tags at all the
    // loop is never entered.
    --it;
    if (it->second.find(std::string_view(name.tag)) != it->second.end()) return it->first;
  }
  return std::unexpected(LookFault{LookFault::NoSuchTag{name.tag}});
}

Rev Look::before(Rev rev) const {
  loomstave_doc::Trail trail;
  // Replays the rows of revs 1 to rev - 1 on a fresh trail: for rev 3 these are rows 0 and 1.
  // Adding to i, rather than subtracting from rev, keeps rev 0 from needing a case of its own.
  for (std::size_t i = 0; i + 1 < rev && i < history_.rows.size(); ++i) {
    const Row& row = history_.rows[i];
    const TrailStep step = trail_step(row.kind);
    trail.record(row.rev, step.step, step.of);
  }
  return trail.current();
}

Looked<Proven> Look::prove(Rev rev, Artwork artwork) {
  try {
    return prove_stored(rev, artwork);
  } catch (const std::bad_alloc&) {
    return std::unexpected(LookFault{LookFault::Io{IoError::out_of_memory()}});
  }
}

// Each result lands in the slot of its own rev, so the order in which threads finish does not
// matter. The loop below looks at slot 0 first, which makes the first rev's fault the one
// returned.
Looked<std::pair<Proven, Proven>> Look::prove_pair(Rev first, Rev second, std::size_t threads, Artwork artwork) {
  const std::array<Rev, 2> revs{first, second};
  std::array<std::optional<Looked<Proven>>, 2> proven;
  (void)parallel::ordered(
      2, threads, 2, [&](std::size_t i) { return prove(revs[i], artwork); },
      [&](std::size_t i, Looked<Proven>&& result) {
        proven[i] = std::move(result);
        return true;
      });
  // A rev whose result could not be handed back (the run was short of
  // memory there) is proven again here, alone.
  for (std::size_t i = 0; i < 2; ++i) {
    if (!proven[i]) proven[i] = prove(revs[i], artwork);
    if (!*proven[i]) return std::unexpected(std::move(proven[i]->error()));
  }
  // Moving a Proven moves its decoder and copies the content view as it is, so a decoder's output
  // has to stay at the same address when the decoder is moved.
  return std::pair<Proven, Proven>(std::move(**proven[0]), std::move(**proven[1]));
}

Looked<Proven> Look::prove_stored(Rev rev, Artwork artwork) {
  Proven proven;
  proven.rev_ = rev;
  if (rev == 0) {
    // Static because content_ is only a view: rev 0 has no decoder to hold its bytes, and the text
    // must outlive every Proven that points to it.
    static const std::string kEmpty = empty_content();
    proven.content_ = view_of(kEmpty);
    return proven;
  }
  // Also guards the row lookup below: rev n is row n - 1, so a rev past the newest would index
  // outside the rows.
  if (rev > latest()) return std::unexpected(LookFault{LookFault::NoSuchRev{std::to_string(rev), latest()}});
  const Digest& expected = history_.rows[rev - 1].hash;
  const std::size_t bound = layout::kMaxContent;
  const ReadLimit limit{revs::max_stored(bound), IoError::invalid_data(revs::too_large(bound))};
  const Entry gzip(layout::gzip_rev(rev));
  const Entry zstd(layout::zstd_rev(rev));

  // The gzip copy is the one read; the zstd copy of a container not yet
  // migrated (or of one whose migration stopped) only when the gzip copy is
  // absent or is not the one the row names.
  auto gz = container_.read_entry(gzip, limit);
  // A failed read ends the proof at once. An absent file is no error but an empty optional, and
  // only that or a wrong digest leads on to the zstd copy.
  if (!gz)
    return std::unexpected(
        faulty(revs::RevFault{revs::Unread{rev, std::move(gz.error())}}, rev, container_.storage().names(gzip)));
  std::optional<Digest> gz_found;
  if (*gz) {
    // The digest is taken over the stored, still compressed bytes, so a copy that does not match
    // its row never reaches a decoder.
    gz_found = Digest::of(**gz);
    if (*gz_found == expected) {
      proven.copy_ = Copy::Gzip;
      proven.stored_ = std::move(**gz);
    }
  }
  if (proven.copy_ == Copy::None) {
    auto zst = container_.read_entry(zstd, limit);
    if (!zst) {
      return std::unexpected(
          faulty(revs::RevFault{revs::Unread{rev, std::move(zst.error())}}, rev, container_.storage().names(zstd)));
    }
    // When neither copy matches, a gzip file that was present is the one reported, even if a wrong
    // zstd copy lies beside it. The zstd copy is named only when there is no gzip file, and with
    // neither present the fault names the gzip path.
    if (*zst && Digest::of(**zst) == expected) {
      proven.copy_ = Copy::Zstd;
      proven.stored_ = std::move(**zst);
    } else if (gz_found) {
      return std::unexpected(
          faulty(revs::RevFault{revs::Mismatched{rev, *gz_found, expected}}, rev, container_.storage().names(gzip)));
    } else if (*zst) {
      return std::unexpected(faulty(revs::RevFault{revs::Mismatched{rev, Digest::of(**zst), expected}}, rev,
                                    container_.storage().names(zstd)));
    } else {
      return std::unexpected(faulty(revs::RevFault{revs::Absent{rev, container_.storage().names(gzip)}}, rev,
                                    container_.storage().names(gzip)));
    }
  }
  const std::string path = container_.storage().names(proven.copy_ == Copy::Gzip ? gzip : zstd);

  if (proven.copy_ == Copy::Gzip) {
    // Built inside proven, not as a local, because content_ will point into its output.
    auto& inflater = proven.decoder_.emplace<revs::Inflater>(bound);
    auto content = inflater.inflate(proven.stored_);
    if (!content)
      return std::unexpected(faulty(revs::RevFault{revs::Unread{rev, std::move(content.error())}}, rev, path));
    // The file must be exactly one gzip member. Leftover bytes that start with 1f 8b, the gzip
    // signature, are reported as further members; anything else, a lone 1f included, as trailing
    // bytes.
    if (const std::size_t after = inflater.after(); after > 0) {
      const ByteView rest = ByteView(proven.stored_).last(after);
      if (rest.size() >= 2 && rest[0] == 0x1f && rest[1] == 0x8b) {
        return std::unexpected(faulty(revs::RevFault{revs::Members{rev, after}}, rev, path));
      }
      return std::unexpected(faulty(revs::RevFault{revs::Trailing{rev, after}}, rev, path));
    }
    proven.content_ = *content;
  } else {
    auto& decoder = proven.decoder_.emplace<zstd::Decoder>(bound);
    auto content = decoder.decode(proven.stored_);
    if (!content)
      return std::unexpected(faulty(revs::RevFault{revs::Unread{rev, std::move(content.error())}}, rev, path));
    proven.content_ = *content;
  }

  const std::string_view json(reinterpret_cast<const char*>(proven.content_.data()), proven.content_.size());
  auto document = loomstave_doc::read_document(json);
  if (!document) {
    return std::unexpected(faulty(revs::RevFault{revs::Undecodable{rev, std::move(document.error())}}, rev, path));
  }
  document->set_rev(rev);
  // Stored before the artwork is looked at, since both branches below work on proven's own
  // document.
  proven.document_ = std::move(*document);

  const auto source = container_.artwork();
  if (artwork == Artwork::Attached) {
    auto attached =
        proven.document_.attach_assets([&](const assets::AssetHash& hash) { return assets::hydrate(source, hash); });
    if (!attached) {
      return std::unexpected(faulty(revs::RevFault{revs::Placement{std::move(attached.error())}}, rev, path));
    }
    return proven;
  }
  for (const auto& hash : proven.document_.referenced_assets()) {
    // Artwork the document embeds needs no file in the container, so it is not looked for there.
    if (proven.document_.assets().contains(hash)) continue;
    auto verdict = assets::witness(source, hash);
    if (!verdict)
      return std::unexpected(faulty(revs::RevFault{revs::Placement{std::move(verdict.error())}}, rev, path));
  }
  return proven;
}

// An embedded copy is preferred and hashed again before it is handed out. Otherwise the hash must
// be one the document places before the container is read for it.
Looked<loomstave_doc::Asset> Look::artwork(const Proven& proven, const assets::AssetHash& hash) {
  const loomstave_doc::Document& document = proven.document();
  if (const auto* embedded = document.assets().find(hash)) {
    const ByteView bytes = *embedded->bytes;
    if (const auto found = assets::AssetHash::of(bytes); found != hash) {
      // This text stands where a file's path would, and faulty() makes it the finding's path.
      assets::ArtworkFault fault{fmt::format("rev {}'s own copy", proven.rev()), hash, assets::Replaced{found}};
      return std::unexpected(faulty(revs::RevFault{revs::Placement{std::move(fault)}}, proven.rev(), {}));
    }
    return *embedded;
  }
  const auto placed = document.referenced_assets();
  if (std::find(placed.begin(), placed.end(), hash) == placed.end()) {
    return std::unexpected(LookFault{LookFault::NotPlaced{proven.rev(), hash}});
  }
  try {
    auto fetched = assets::hydrate(container_.artwork(), hash);
    if (!fetched) {
      return std::unexpected(faulty(revs::RevFault{revs::Placement{std::move(fetched.error())}}, proven.rev(), {}));
    }
    return std::move(*fetched);
  } catch (const std::bad_alloc&) {
    return std::unexpected(LookFault{LookFault::Io{IoError::out_of_memory()}});
  }
}

}  // namespace loomstave_store::dump
