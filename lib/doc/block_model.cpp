/*
 * Ties the JSON keys of each entity to its members and reads entities through those ties. A record
 * overload of read_value hands its constexpr table to read_record together with the record's
 * stored name, so what is particular to an entity sits in its table. The waypoint list differs: it
 * walks its JSON array by hand and reads the elements one at a time.
 */
#include "doc/block_model.hpp"

#include <array>
#include <cstddef>

namespace loomstave_doc {

using loomstave_json::Status;

namespace {

// Field tables, in the order of the array form.
constexpr std::array<Field<Label>, 4> LABEL = {
    field<&Label::name>("name"),
    field<&Label::side>("side"),
    field<&Label::offset>("offset"),
    field<&Label::hidden>("hidden"),
};
constexpr std::array<Field<Icon>, 2> ICON = {
    field<&Icon::asset>("asset"),
    field<&Icon::rect>("rect"),
};
constexpr std::array<Field<Block>, 7> BLOCK = {
    field<&Block::parent>("parent"),
    field<&Block::rect>("rect"),
    field<&Block::locked>("locked"),
    field<&Block::role>("role"),
    field<&Block::icon>("icon"),
    field<&Block::title>("title"),
    field<&Block::type_label>("type_label"),
};
constexpr std::array<Field<Pin>, 10> PIN = {
    field<&Pin::owner>("owner"),
    field<&Pin::name>("name"),
    field<&Pin::type_name>("type_name"),
    field<&Pin::tag>("tag"),
    field<&Pin::tag_hidden>("tag_hidden"),
    field<&Pin::rect>("rect"),
    field<&Pin::slot>("slot"),
    field<&Pin::dir>("dir"),
    field<&Pin::port_accent>("port_accent"),
    field<&Pin::flip_lr>("flip_lr"),
};
constexpr std::array<Field<Route>, 6> ROUTE = {
    field<&Route::owner>("owner"),         field<&Route::name>("name"), field<&Route::role>("role"),
    field<&Route::waypoints>("waypoints"), field<&Route::from>("from"), field<&Route::to>("to"),
};
constexpr std::array<Field<RouteLabel>, 2> ROUTE_LABEL = {
    field<&RouteLabel::owner>("owner"),
    field<&RouteLabel::pos>("pos"),
};
constexpr std::array<Field<Text>, 5> TEXT = {
    field<&Text::owner>("owner"), field<&Text::text>("text"),   field<&Text::pos>("pos"),
    field<&Text::role>("role"),   field<&Text::width>("width"),
};
constexpr std::array<Field<Area>, 4> AREA = {
    field<&Area::owner>("owner"),
    field<&Area::rect>("rect"),
    field<&Area::role>("role"),
    field<&Area::title>("title"),
};
constexpr std::array<Field<Image>, 3> IMAGE = {
    field<&Image::owner>("owner"),
    field<&Image::asset>("asset"),
    field<&Image::rect>("rect"),
};

}  // namespace

// The table is a template argument, so it must be a compile-time constant. A member added to a
// struct is not read until it has a row, and moving a row changes the array form.
Status read_value(ReadContext& cx, Label& out) { return read_record<LABEL>(cx, out, "struct Label"); }
Status read_value(ReadContext& cx, Icon& out) { return read_record<ICON>(cx, out, "struct Icon"); }
Status read_value(ReadContext& cx, Block& out) { return read_record<BLOCK>(cx, out, "struct Block"); }
Status read_value(ReadContext& cx, Pin& out) { return read_record<PIN>(cx, out, "struct Pin"); }
Status read_value(ReadContext& cx, Route& out) { return read_record<ROUTE>(cx, out, "struct Route"); }
Status read_value(ReadContext& cx, RouteLabel& out) { return read_record<ROUTE_LABEL>(cx, out, "struct RouteLabel"); }
Status read_value(ReadContext& cx, Text& out) { return read_record<TEXT>(cx, out, "struct Text"); }
Status read_value(ReadContext& cx, Area& out) { return read_record<AREA>(cx, out, "struct Area"); }
Status read_value(ReadContext& cx, Image& out) { return read_record<IMAGE>(cx, out, "struct Image"); }

// Twenty waypoints show the flow: the first 16 fill the batch, the 17th first moves those to out
// and restarts held at 0, and the last 4 are appended after the loop. A failed element returns at
// once, leaving in out just the batches moved so far.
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
    // The batch is emptied when one more element is known to follow, so a list of exactly 16 still
    // reaches the vector in a single assign.
    if (held == kBatch) {
      out.insert(out.end(), batch.begin(), batch.end());
      held = 0;
    }
    Waypoint& next = batch[held++];
    // After a move to out the slot still holds an earlier waypoint; the reset keeps its values out
    // of fields the next record leaves unset.
    next = Waypoint{};
    if (auto s = read_value(cx, next); !s) return s;
  }
  const auto held_end = batch.begin() + static_cast<std::ptrdiff_t>(held);
  // Empty here means no full batch was moved, so held is the whole count, possibly 0.
  if (out.empty()) {
    out.assign(batch.begin(), held_end);
  } else {
    out.insert(out.end(), batch.begin(), held_end);
  }
  return {};
}

}  // namespace loomstave_doc
