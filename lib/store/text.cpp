#include "store/text.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace loomstave_store {
namespace {

// One step of decoding at a non-ASCII lead byte.
struct Step {
  enum class Kind { Valid, Invalid, Incomplete } kind;
  std::size_t length;  // bytes of the scalar, or of the maximal invalid subpart
};

// The range the second byte of a sequence must fall in for each lead byte;
// the third and fourth are always 0x80..0xBF.
Step step_at(const unsigned char* p, std::size_t left) {
  const unsigned char lead = p[0];
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead == 0xE0) {
    need = 3;
    lo = 0xA0;
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    need = 3;
  } else if (lead == 0xED) {
    need = 3;
    hi = 0x9F;
  } else if (lead == 0xF0) {
    need = 4;
    lo = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    need = 4;
  } else if (lead == 0xF4) {
    need = 4;
    hi = 0x8F;
  } else {
    return {Step::Kind::Invalid, 1};
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= left) {
      return {Step::Kind::Incomplete, i};
    }
    const unsigned char b = p[i];
    const bool fits = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!fits) {
      return {Step::Kind::Invalid, i};
    }
  }
  return {Step::Kind::Valid, need};
}

constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;

// The index of the first byte at or after `i` that is not ASCII.
std::size_t skip_ascii(const unsigned char* p, std::size_t n, std::size_t i) {
  // 32 bytes a step while the text is plain ASCII, then 8, then 1.
  while (i + 32 <= n) {
    std::uint64_t w[4];
    std::memcpy(w, p + i, 32);
    if (((w[0] | w[1] | w[2] | w[3]) & HIGH_BITS) != 0) {
      break;
    }
    i += 32;
  }
  while (i + 8 <= n) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    if ((word & HIGH_BITS) != 0) {
      break;
    }
    i += 8;
  }
  while (i < n && p[i] < 0x80) {
    ++i;
  }
  return i;
}

// The first failing step and where it starts; Valid with index n when the
// whole text is valid.
struct Failure {
  std::size_t index;
  Step step;
};

Failure first_failure(std::string_view bytes, std::size_t from = 0) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = from;
  while (true) {
    i = skip_ascii(p, n, i);
    if (i >= n) {
      return {n, {Step::Kind::Valid, 0}};
    }
    // The common case of Latin text, a valid two-byte sequence, without the
    // general step.
    if (p[i] >= 0xC2 && p[i] <= 0xDF && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
      i += 2;
      continue;
    }
    Step s = step_at(p + i, n - i);
    if (s.kind != Step::Kind::Valid) {
      return {i, s};
    }
    i += s.length;
  }
}

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

}  // namespace

std::size_t valid_utf8_prefix(std::string_view bytes) { return first_failure(bytes).index; }

std::optional<std::string> utf8_error(std::string_view bytes) {
  Failure f = first_failure(bytes);
  switch (f.step.kind) {
    case Step::Kind::Valid:
      return std::nullopt;
    case Step::Kind::Invalid:
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", f.step.length, f.index);
    case Step::Kind::Incomplete:
      return fmt::format("incomplete utf-8 byte sequence from index {}", f.index);
  }
  return std::nullopt;
}

std::string lossy_utf8(std::string_view bytes) {
  Failure f = first_failure(bytes);
  if (f.step.kind == Step::Kind::Valid) {
    return std::string(bytes);
  }
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t done = 0;
  while (true) {
    out.append(bytes.substr(done, f.index - done));
    if (f.step.kind == Step::Kind::Valid) {
      return out;
    }
    out.append(REPLACEMENT);
    if (f.step.kind == Step::Kind::Incomplete) {
      // The text ends inside the sequence: one replacement for the rest.
      return out;
    }
    done = f.index + f.step.length;
    f = first_failure(bytes, done);
  }
}

namespace {

// The length of the White_Space character the text starts with, else 0.
std::size_t space_at_front(std::string_view t) {
  if (t.empty()) {
    return 0;
  }
  const auto b0 = static_cast<unsigned char>(t[0]);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) {
    return 1;
  }
  if (t.starts_with("\xC2\x85") || t.starts_with("\xC2\xA0")) {
    return 2;
  }
  if (t.size() < 3) {
    return 0;
  }
  const auto b1 = static_cast<unsigned char>(t[1]);
  const auto b2 = static_cast<unsigned char>(t[2]);
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) {  // U+1680
    return 3;
  }
  if (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) {  // U+205F
    return 3;
  }
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) {  // U+3000
    return 3;
  }
  return 0;
}

// The length of the White_Space character the text ends with, else 0. The
// patterns are whole sequences opening with a lead byte, so a match at the
// end is always that character.
std::size_t space_at_back(std::string_view t) {
  for (std::size_t len = 1; len <= 3 && len <= t.size(); ++len) {
    std::string_view tail = t.substr(t.size() - len);
    if (space_at_front(tail) == len) {
      return len;
    }
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  while (std::size_t n = space_at_front(text)) {
    text.remove_prefix(n);
  }
  while (std::size_t n = space_at_back(text)) {
    text.remove_suffix(n);
  }
  return text;
}

std::size_t scalar_count(std::string_view text) {
  Failure f = first_failure(text);
  if (f.step.kind == Step::Kind::Valid) {
    std::size_t count = 0;
    for (char c : text) {
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
        ++count;
      }
    }
    return count;
  }
  return scalar_count(lossy_utf8(text));
}

}  // namespace loomstave_store
