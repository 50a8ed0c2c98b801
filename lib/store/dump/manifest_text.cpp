/*
 * Reads the manifest entry, passes it on only once its bytes are known to be UTF-8, and walks the
 * text. Both the text and the bytes forms end in one shared check, which can start from a prefix
 * that was already validated during the read.
 */
#include "store/dump/manifest_text.hpp"

#include <string_view>

#include "store/storage/layout.hpp"
#include "store/text.hpp"

namespace loomstave_store::dump {

namespace {

std::string_view as_text(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// manifest_bytes_from for bytes whose first `valid` bytes are known to be
// UTF-8 (ending on a character boundary).
IoResult<Bytes> manifest_bytes_checked(IoResult<std::optional<Bytes>>&& read, std::size_t valid) {
  if (!read) {
    return std::unexpected(std::move(read.error()));
  }
  if (!*read) {
    return std::unexpected(IoError::not_found());
  }
  Bytes bytes = std::move(**read);
  const std::string_view text = as_text(bytes);
  // Only the part after `valid` is scanned: with 10 bytes and `valid` 6, a good prefix of 4 makes
  // 10 and the costly wording is skipped. The size test comes first because substr throws when its
  // start lies past the end.
  if (valid > text.size() || valid + valid_utf8_prefix(text.substr(valid)) != text.size()) {
    // The message is worded from the whole text.
    if (auto message = utf8_error(text)) {
      return std::unexpected(IoError::invalid_data(std::move(*message)));
    }
  }
  return bytes;
}

}  // namespace

IoResult<Bytes> manifest_bytes_from(IoResult<std::optional<Bytes>>&& read) {
  return manifest_bytes_checked(std::move(read), 0);
}

IoResult<std::string> manifest_text_from(IoResult<std::optional<Bytes>>&& read) {
  auto bytes = manifest_bytes_from(std::move(read));
  if (!bytes) {
    return std::unexpected(std::move(bytes.error()));
  }
  std::string text(as_text(*bytes));
  Bytes().swap(*bytes);  // released before the caller goes on
  return text;
}

IoResult<std::string> manifest_text(AnyStorage& storage) {
  return manifest_text_from(ready_now(storage.read(Entry(std::string(layout::kManifest)))));
}

IoResult<Bytes> manifest_bytes(AnyStorage& storage) {
  std::size_t valid = 0;
  const Landed check = [&](ByteView so_far) {
    if (valid <= so_far.size()) {
      const std::string_view text(reinterpret_cast<const char*>(so_far.data()), so_far.size());
      // Each call resumes where the last one stopped, so `so_far` must start at the file's first
      // byte each time. A character cut by the end of a piece stays uncounted until a later call
      // sees it whole.
      valid += valid_utf8_prefix(text.substr(valid));
    }
  };
  auto read = ready_now(storage.read(Entry(std::string(layout::kManifest)), check));
  return manifest_bytes_checked(std::move(read), valid);
}

Walk walk_text(std::string name, std::string text) {
  // Scanned before the text is moved into the Walk, as the move may leave it empty.
  Scan scanned = scan(text);
  return Walk{std::move(name), std::move(text), std::move(scanned)};
}

IoResult<Walk> walk(AnyStorage& storage) {
  std::string name = storage.names(Entry(std::string(layout::kManifest)));
  auto text = manifest_text(storage);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  return walk_text(std::move(name), std::move(*text));
}

}  // namespace loomstave_store::dump
