// `show`: the document of one rev on standard output, exactly as stored, once
// the rev is proven; or the rev file's bytes, or one piece of its artwork.
#include <unistd.h>

#include <string>
#include <string_view>

#include "cli.hpp"
#include "escape.hpp"
#include "look_out.hpp"
#include "output.hpp"
#include "store/look/look.hpp"
#include "store/storage/native.hpp"

namespace cli {

namespace {

std::string_view text_of(loomstave_doc::ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

[[noreturn]] void refuse_binary(const std::string& container) {
  print_failure(container, kBinaryOnTerminal);
  finish(1);
}

// Text from the container on standard output: on a terminal with its control
// characters escaped (its own layout kept), elsewhere byte for byte.
void write_text(std::string_view text, bool terminal) {
  if (terminal) {
    write(Stream::out, escape_document(text));
  } else {
    write(Stream::out, text);
  }
}

}  // namespace

void show_rev(const Show& command) {
  using loomstave_store::dump::Look;
  const std::string& container = command.container;
  const bool terminal = isatty(STDOUT_FILENO) == 1;
  // Compressed bytes are refused before anything is read; artwork only once
  // its format is known.
  if (command.raw && terminal) refuse_binary(container);
  auto look = Look::open(loomstave_store::AnyStorage(loomstave_store::Native(std::string{container})));
  if (!look) {
    print_look_fault(container, look.error());
    finish(1);
  }
  warn_if_unfinished(*look);
  auto rev = look->resolve(loomstave_store::dump::RevName::parse(command.rev));
  if (!rev) {
    print_look_fault(container, rev.error());
    finish(1);
  }
  auto proven = look->prove(*rev);
  if (!proven) {
    print_look_fault(container, proven.error());
    finish(1);
  }
  if (command.artwork) {
    // The parser let only hashes through.
    const auto hash = *loomstave_store::assets::AssetHash::parse(*command.artwork);
    auto asset = look->artwork(*proven, hash);
    if (!asset) {
      print_look_fault(container, asset.error());
      finish(1);
    }
    if (asset->format == loomstave_doc::Asset::Format::Png) {
      if (terminal) refuse_binary(container);
      write(Stream::out, text_of(*asset->bytes));
    } else {
      write_text(text_of(*asset->bytes), terminal);
    }
    finish(0);
  }
  if (command.raw) {
    write(Stream::out, text_of(proven->stored()));
  } else {
    write_text(text_of(proven->content()), terminal);
  }
  finish(0);
}

}  // namespace cli
