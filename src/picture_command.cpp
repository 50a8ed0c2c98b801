// `render`: a proven rev drawn as SVG or PNG, on standard output or into a
// file replaced atomically; with --diff, what a change did marked on it.
#include <unistd.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "doc/diff.hpp"
#include "look_out.hpp"
#include "output.hpp"
#include "picture/picture.hpp"
#include "picture/raster.hpp"
#include "store/look/look.hpp"
#include "store/storage/native.hpp"
#include "threads.hpp"

namespace cli {

namespace {

using loomstave_store::dump::Look;
using loomstave_store::dump::Proven;

// The marks of a change: each entity `diff` lists, by what happened to it.
loomstave_picture::Marks marks_of(const Proven& before, const Proven& after) {
  loomstave_picture::Marks marks;
  marks.before = &before.document();
  for (const auto& change : loomstave_doc::diff::changes(before.document(), after.document())) {
    using loomstave_doc::diff::ChangeKind;
    const auto mark = change.change == ChangeKind::Added     ? loomstave_picture::Mark::Added
                      : change.change == ChangeKind::Removed ? loomstave_picture::Mark::Removed
                                                             : loomstave_picture::Mark::Modified;
    marks.marks.emplace(change.what, mark);
  }
  return marks;
}

// Writes the bytes to the file through a temporary beside it, synced and
// renamed over it, so that a reader sees the old picture or the new one.
void write_file(const std::string& path, std::string_view bytes) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  loomstave_store::Native storage(dir);
  const loomstave_doc::ByteView view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  auto written = loomstave_store::ready_now(storage.write(loomstave_store::Entry(name), view));
  if (!written) {
    print_failure(path, written.error().display());
    finish(1);
  }
}

}  // namespace

void print_picture(const RenderPicture& command) {
  const std::string& container = command.container;
  // A PNG for standard output is refused before anything is read.
  if (command.png && !command.output && isatty(STDOUT_FILENO) == 1) {
    print_failure(container, kBinaryOnTerminal);
    finish(1);
  }
  const auto fail = [&](const loomstave_store::dump::LookFault& fault) {
    print_look_fault(container, fault);
    finish(1);
  };
  auto look = Look::open(loomstave_store::AnyStorage(loomstave_store::Native(std::string{container})));
  if (!look) fail(look.error());
  warn_if_unfinished(*look);
  auto rev = look->resolve(loomstave_store::dump::RevName::parse(command.rev));
  if (!rev) fail(rev.error());

  const loomstave_picture::Options options{command.scale};
  loomstave_picture::Picture picture;
  if (command.diff) {
    loomstave_doc::Rev from = look->before(*rev);
    if (command.from) {
      auto named = look->resolve(loomstave_store::dump::RevName::parse(*command.from));
      if (!named) fail(named.error());
      from = *named;
    }
    auto proven = look->prove_pair(from, *rev, engine_threads(), Look::Artwork::Attached);
    if (!proven) fail(proven.error());
    const loomstave_picture::Marks marks = marks_of(proven->first, proven->second);
    picture = loomstave_picture::draw(proven->second.document(), options, &marks);
  } else {
    auto proven = look->prove(*rev, Look::Artwork::Attached);
    if (!proven) fail(proven.error());
    picture = loomstave_picture::draw(proven->document(), options);
  }
  for (const std::string& warning : picture.warnings) print_failure(container, "warning: " + warning);

  std::string png;
  if (command.png) {
    auto raster = loomstave_picture::rasterise(picture);
    if (!raster) {
      print_failure(container, raster.error().display());
      finish(1);
    }
    png.assign(raster->begin(), raster->end());
  }
  const std::string_view bytes = command.png ? std::string_view(png) : std::string_view(picture.svg);
  if (command.output) {
    write_file(*command.output, bytes);
  } else {
    write(Stream::out, bytes);
  }
  finish(0);
}

}  // namespace cli
