/*
 * Converts ids and entity references to and from text. An id is a prefix character followed by a
 * decimal number; a reference is either "document" or a kind's word, one space and an id, with
 * assets named by a hash instead of a number. Parsing works on plain text and reports failure by
 * value, and the JSON readers wrap it, turning a failure into an error placed by the reader.
 * Writing appends to the caller's string, so a reference is built up in one buffer.
 */
#include "doc/id.hpp"

#include <charconv>
#include <utility>

namespace loomstave_doc {

namespace json = loomstave_json;

std::string BadId::display() const {
  std::string out = json::quoted(text);
  out += " does not name a ";
  out += kind;
  out += " id";
  return out;
}

std::string BadEntityRef::display() const { return json::quoted(text) + " does not name anything a commit can touch"; }

// Accepts more spellings than append_id writes: one '+' and leading zeros are allowed. With prefix
// 'b', "b+7" and "b007" both give 7, which is written back as "b7", so compare the numbers and not
// the texts.
std::optional<std::uint32_t> parse_id_number(std::string_view text, char prefix) noexcept {
  if (text.size() < 2 || text.front() != prefix) return std::nullopt;
  std::string_view digits = text.substr(1);
  if (digits.front() == '+') digits.remove_prefix(1);
  // Catches a prefix followed by '+' alone.
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps value within 32 bits before the next multiplication, so the
    // 64-bit arithmetic cannot overflow however long the text is. 4294967295 is accepted and
    // 4294967296 is not.
    if (value > 0xffffffffULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

void append_id(char prefix, std::uint32_t number, std::string& out) {
  // The longest id is the prefix and ten digits, 11 characters, so to_chars has room and its error
  // code needs no check.
  char buf[16];
  buf[0] = prefix;
  auto end = std::to_chars(buf + 1, buf + sizeof buf, number).ptr;
  out.append(buf, static_cast<std::size_t>(end - buf));
}

namespace {

// The kind supplies both the prefix to demand and the type of the resulting id, so a number under
// another kind's prefix is refused.
template <class K>
std::optional<EntityRef> parse_payload(std::string_view payload) {
  auto n = parse_id_number(payload, K::prefix);
  if (!n) return std::nullopt;
  return EntityRef(Id<K>(*n));
}

}  // namespace

// Splits at the first space and matches the word exactly. A new kind needs its own branch here, or
// its references will be written by append_to but refused on reading.
std::expected<EntityRef, BadEntityRef> EntityRef::parse(std::string_view text) {
  if (text == "document") return EntityRef();
  const auto space = text.find(' ');
  std::optional<EntityRef> result;
  if (space != std::string_view::npos) {
    const auto word = text.substr(0, space);
    const auto payload = text.substr(space + 1);
    if (word == BlockKind::word) {
      result = parse_payload<BlockKind>(payload);
    } else if (word == PinKind::word) {
      result = parse_payload<PinKind>(payload);
    } else if (word == RouteKind::word) {
      result = parse_payload<RouteKind>(payload);
    } else if (word == RouteLabelKind::word) {
      result = parse_payload<RouteLabelKind>(payload);
    } else if (word == TextKind::word) {
      result = parse_payload<TextKind>(payload);
    } else if (word == AreaKind::word) {
      result = parse_payload<AreaKind>(payload);
    } else if (word == ImageKind::word) {
      result = parse_payload<ImageKind>(payload);
    } else if (word == AssetKind::word) {
      // The reason parse_hex32 gives is dropped, so a malformed hash is reported like an unknown
      // word.
      if (auto h = parse_hex32(payload)) result = EntityRef(Hash<AssetKind>{*h});
    }
  }
  // Reached without a result when there is no space, the word is unknown or the payload is
  // malformed; the error carries the whole text.
  if (!result) return std::unexpected(BadEntityRef{std::string(text)});
  return *result;
}

// Writes the form that parse reads. The last branch serves each numbered kind through its Kind
// type, and assets are picked out before it because they hold a hash.
void EntityRef::append_to(std::string& out) const {
  std::visit(
      [&out]<class T>(const T& v) {
        if constexpr (std::is_same_v<T, Document>) {
          out += "document";
        } else if constexpr (std::is_same_v<T, Hash<AssetKind>>) {
          out += AssetKind::word;
          out += ' ';
          v.append_to(out);
        } else {
          out += T::Kind::word;
          out += ' ';
          v.append_to(out);
        }
      },
      value_);
}

std::string EntityRef::display() const {
  std::string out;
  append_to(out);
  return out;
}

json::Result<std::uint32_t> read_id_number(json::Reader& reader, std::string& scratch, char prefix,
                                           std::string_view word, std::string_view expected) {
  auto text = reader.string(scratch, expected);
  if (!text) return std::unexpected(std::move(text.error()));
  return id_number_from_key(reader, *text, prefix, word);
}

// Shared by string values, through read_id_number, and by object keys that were already read. The
// word is used only in the error message.
json::Result<std::uint32_t> id_number_from_key(const json::Reader& reader, std::string_view key, char prefix,
                                               std::string_view word) {
  auto n = parse_id_number(key, prefix);
  if (!n) return std::unexpected(reader.error_on_value(BadId{std::string(key), word}.display()));
  return *n;
}

json::Result<EntityRef> read_entity_ref(json::Reader& reader, std::string& scratch) {
  auto text = reader.string(scratch);
  if (!text) return std::unexpected(std::move(text.error()));
  auto parsed = EntityRef::parse(*text);
  if (!parsed) return std::unexpected(reader.error_on_value(parsed.error().display()));
  return *parsed;
}

}  // namespace loomstave_doc
