/*
 * Turns JSON into the diagram's entities by handing the reader context to the shared record
 * reader, together with a field table fixed at compile time and the record's name. Which keys
 * exist and where they go is therefore decided in the tables, not here. Waypoint lists are the
 * exception: they are read element by element through a stack buffer.
 */
#include "doc/block_model.hpp"

#include <array>
#include <cstddef>

#include "doc/entity_fields.hpp"

namespace loomstave_doc {

using loomstave_json::Status;

Status read_value(ReadContext& cx, Label& out) { return read_record<LABEL_FIELDS>(cx, out, "struct Label"); }
Status read_value(ReadContext& cx, Icon& out) { return read_record<ICON_FIELDS>(cx, out, "struct Icon"); }
Status read_value(ReadContext& cx, Block& out) { return read_record<BLOCK_FIELDS>(cx, out, "struct Block"); }
Status read_value(ReadContext& cx, Pin& out) { return read_record<PIN_FIELDS>(cx, out, "struct Pin"); }
Status read_value(ReadContext& cx, Route& out) { return read_record<ROUTE_FIELDS>(cx, out, "struct Route"); }
Status read_value(ReadContext& cx, RouteLabel& out) {
  return read_record<ROUTE_LABEL_FIELDS>(cx, out, "struct RouteLabel");
}
Status read_value(ReadContext& cx, Text& out) { return read_record<TEXT_FIELDS>(cx, out, "struct Text"); }
Status read_value(ReadContext& cx, Area& out) { return read_record<AREA_FIELDS>(cx, out, "struct Area"); }
Status read_value(ReadContext& cx, Image& out) { return read_record<IMAGE_FIELDS>(cx, out, "struct Image"); }

Status read_value(ReadContext& cx, std::vector<Waypoint>& out) {
  auto& r = cx.reader;
  if (auto s = r.begin_array(); !s) return s;
  // Routes bend a few times: gather the waypoints on the stack and allocate
  // the vector once, at its final size.
  constexpr std::size_t kBatch = 16;
  std::array<Waypoint, kBatch> batch;
  std::size_t held = 0;
  out.clear();
  for (;;) {
    auto more = r.element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    // The flush waits until another element is known to exist, so exactly 16 waypoints never reach
    // it. With 40, it runs before the 17th and the 33rd, leaving 8 for the tail.
    if (held == kBatch) {
      out.insert(out.end(), batch.begin(), batch.end());
      held = 0;
    }
    Waypoint& next = batch[held++];
    // Slots are reused after a flush: without this reset, waypoint 17 would start from the values
    // of waypoint 1.
    next = Waypoint{};
    if (auto s = read_value(cx, next); !s) return s;
  }
  const auto held_end = batch.begin() + static_cast<std::ptrdiff_t>(held);
  // Still empty means no flush happened, so this one assign sizes the vector exactly, also for an
  // empty array.
  if (out.empty()) {
    out.assign(batch.begin(), held_end);
  } else {
    out.insert(out.end(), batch.begin(), held_end);
  }
  return {};
}

}  // namespace loomstave_doc
