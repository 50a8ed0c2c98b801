// UTF-8 helpers for byte strings that may or may not be UTF-8: paths, file
// names and manifest text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace loomstave_store {

// The text with every maximal invalid subpart of the UTF-8 decoding replaced
// by one U+FFFD (the usual lossy decoding). Valid input comes back unchanged.
std::string lossy_utf8(std::string_view bytes);

// Nothing when `bytes` is valid UTF-8. Otherwise the message for the first
// error, where the index is the number of valid bytes before it:
//   "invalid utf-8 sequence of {} bytes from index {}"  (the length of the
//     maximal invalid subpart there, 1 to 3)
//   "incomplete utf-8 byte sequence from index {}"  (the text ends inside a
//     sequence that could still have been valid)
std::optional<std::string> utf8_error(std::string_view bytes);

// The number of valid UTF-8 bytes before the first error (bytes.size() when
// the text is valid).
std::size_t valid_utf8_prefix(std::string_view bytes);

// The text without Unicode white space (the White_Space property) at either
// end. Invalid UTF-8 is never white space.
std::string_view trim_unicode(std::string_view text);

// The number of Unicode scalar values of the text; for invalid UTF-8, the
// number of characters of its lossy decoding.
std::size_t scalar_count(std::string_view text);

}  // namespace loomstave_store
