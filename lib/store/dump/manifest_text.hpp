// The manifest as text: read through the storage, checked to be UTF-8, and
// walked. The common first steps of the engines.
#pragma once

#include <string>
#include <utility>

#include "doc/bytes.hpp"
#include "store/manifest/manifest.hpp"
#include "store/storage/any.hpp"
#include "store/storage/io_error.hpp"

namespace loomstave_store::dump {

// The manifest's content as text, from the result of reading its entry: a
// read error unchanged; an absent entry as IoError::not_found(); bytes that
// are not UTF-8 as an invalid-data error carrying the decoder's message.
IoResult<std::string> manifest_text_from(IoResult<std::optional<Bytes>>&& read);
// The same checks, keeping the bytes as read (no copy into a string).
IoResult<Bytes> manifest_bytes_from(IoResult<std::optional<Bytes>>&& read);

// Reads "manifest.jsonl" through the storage and returns it as text (above).
IoResult<std::string> manifest_text(AnyStorage& storage);
// The same as bytes, the UTF-8 check run on each piece of the file as it is
// read, while it is still in the cache.
IoResult<Bytes> manifest_bytes(AnyStorage& storage);

// The manifest read and walked: its location text, its text and the scan.
struct Walk {
  std::string name;
  std::string text;
  Scan scan;
};
Walk walk_text(std::string name, std::string text);
IoResult<Walk> walk(AnyStorage& storage);

}  // namespace loomstave_store::dump
