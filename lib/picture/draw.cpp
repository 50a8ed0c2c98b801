/*
 * Renders a document's content as one SVG string, with pixel sizes and a list of warnings. The
 * constructor resolves routes and pin anchors up front, then run() writes one layer after another,
 * later layers covering earlier ones. Each drawing step appends markup to a shared buffer and
 * widens a shared bounding box. The legend is placed from that box and widens it again, so the
 * size and paper can be filled in only after it, into space reserved in the opening tag. When
 * marks are given, changed entities get a halo, and removed ones are drawn from the earlier
 * document after the current ones of their layer.
 */
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "picture/palette.hpp"
#include "picture/picture.hpp"
#include "picture/scene.hpp"
#include "picture/svg_text.hpp"
#include "picture/text_layout.hpp"
#include "picture/visible_text.hpp"

namespace loomstave_picture {

namespace {

namespace doc = loomstave_doc;

// Blocks nest as groups down to this depth; deeper ones are written as
// siblings of their parent's group (still after it, so still drawn over it),
// which keeps the XML within what every parser takes.
constexpr std::size_t kMaxNesting = 32;
// Room in the opening tag for the size attributes and the paper, written
// last when the bounds are known.
constexpr std::size_t kHeaderHole = 400;

// Sizes in grid cells; Painter multiplies them by the scale.
constexpr double kMargin = 2.0;
constexpr double kPad = 0.3;
constexpr double kTitleSize = 0.8;
constexpr double kTypeSize = 0.65;
constexpr double kPinSize = 0.6;
constexpr double kTagSize = 0.5;
constexpr double kRouteNameSize = 0.6;
constexpr double kRouteLabelSize = 0.6;
constexpr double kFreeTextSize = 0.7;
constexpr double kAreaTitleSize = 0.7;
constexpr double kLegendSize = 0.7;
// Length of a pin's arrow or diamond, measured outward from the block's edge. Tags start beyond
// it.
constexpr double kGlyph = 0.5;
// A multiple of the font size. The surplus of 0.25 is split evenly above and below the text, which
// is why baselines are computed as top + 0.125 * size + kAscent * size.
constexpr double kLineHeight = 1.25;
constexpr double kAscent = 0.8;  // of the font size, above the baseline
constexpr double kDescent = 0.25;

// The box around what has been drawn so far, in pixels. It starts inside out, at plus and minus
// infinity, so the first add() sets all four sides without a special case.
struct Bounds {
  double x0 = std::numeric_limits<double>::infinity();
  double y0 = std::numeric_limits<double>::infinity();
  double x1 = -std::numeric_limits<double>::infinity();
  double y1 = -std::numeric_limits<double>::infinity();
  // Takes two opposite corners in either order, because both take part in each minimum and
  // maximum. A single point is added by passing it twice.
  void add(double ax, double ay, double bx, double by) {
    x0 = std::min({x0, ax, bx});
    y0 = std::min({y0, ay, by});
    x1 = std::max({x1, ax, bx});
    y1 = std::max({y1, ay, by});
  }
  // Holds until the first add(). Callers test it before using the sides, which are still infinite
  // at that point.
  [[nodiscard]] bool empty() const { return !(x0 <= x1 && y0 <= y1); }
};

// Which part of a text its x coordinate marks. It serves the bounds computation alone: the viewer
// aligns the text by the text-anchor of its CSS class, so the value passed must agree with the
// class, for instance Middle with "tt" and End with "pe".
enum class Anchor { Start, Middle, End };

// A rectangle in pixels with a non-negative size.
struct PxRect {
  double x, y, w, h;
};

// A class of two letters: the element's kind and its role's digit.
struct RoleClass {
  char text[2];
  operator std::string_view() const { return {text, 2}; }  // NOLINT: used as a text
};

// Builds the class name that style() defines for a role: kind 'b' with a role of value 3 gives
// "b3". The role takes one character, so its value must be from 0 to 9. The view taken from the
// result points into the result itself; pass it straight to a call rather than storing it.
RoleClass role_class(char kind, loomstave_doc::Role role) {
  return {{kind, static_cast<char>('0' + static_cast<int>(role))}};
}

// These words serve as CSS classes, as the labels of the legend and in warnings, so changing one
// means changing the matching selectors in style() too.
std::string_view mark_class(Mark m) {
  switch (m) {
    case Mark::Added: return "added";
    case Mark::Modified: return "modified";
    case Mark::Removed: return "removed";
  }
  return "";
}

class Painter {
 public:
  // An empty set of marks is treated like none when drawing, yet the legend still appears whenever
  // a marks object is passed. A scale of 0 counts as 1. The content is held by reference, so the
  // document must outlive the painter.
  Painter(const doc::Document& document, const Options& options, const Marks* marks)
      : now_(document.content()),
        marks_(marks != nullptr && !marks->marks.empty() ? marks : nullptr),
        before_(marks != nullptr ? marks->before : nullptr),
        legend_(marks != nullptr),
        s_(options.scale == 0 ? 1.0 : static_cast<double>(options.scale)),
        resolved_(now_),
        now_blocks_(now_.blocks) {}

  // Good for one call: it moves the buffer and the warnings out at the end. The order matters,
  // since each layer adds to the bounds, legend() reads them to find its place, and fill_header()
  // needs them complete.
  Picture run(const doc::Document& document) {
    const doc::Content& c = now_;
    const std::size_t entities = c.blocks.size() + c.pins.size() + c.routes.size() + c.route_labels.size() +
                                 c.texts.size() + c.areas.size() + c.images.size();
    // An estimate to limit reallocation, not a limit; embedded artwork can take the buffer well
    // past it.
    out_.reserve(entities * 200 + 8192);
    out_ +=
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" version=\"1.1\" "
        "font-family=\"DejaVu Sans, sans-serif\"";
    // Offset of the reserved blanks, which sit inside the still unclosed svg tag. fill_header()
    // overwrites them with text of the same length, including the closing bracket, so nothing
    // written later moves.
    const std::size_t hole = out_.size();
    out_.append(kHeaderHole, ' ');
    out_ += '\n';
    if (!document.title().name.empty()) {
      out_ += "<title>";
      xml_text(document.title().name);
      out_ += "</title>\n";
    }
    style();

    // Layers are painted in this order, so pins cover the ends of routes, and labels and free
    // texts cover both.
    layer("blocks", [&] { blocks(); });
    layer("areas", [&] { areas(); });
    layer("images", [&] { images(); });
    layer("routes", [&] { routes(); });
    layer("pins", [&] { pins(); });
    layer("route-labels", [&] { route_labels(); });
    layer("texts", [&] { texts(); });
    // Reports the marks that the layers passed over in silence. It draws nothing and does not
    // touch the bounds.
    check_marks();
    if (legend_) legend();
    out_ += "</svg>\n";

    Picture picture;
    fill_header(hole, picture);
    picture.svg = std::move(out_);
    picture.warnings = std::move(warnings_);
    return picture;
  }

 private:
  // --- units and writing ---

  [[nodiscard]] double px(double cells) const { return cells * s_; }
  // Converts a fixed-point value with 16 fractional bits, counted in cells, to pixels. At scale 10
  // a raw value of 98304 is 1.5 cells, so 15 pixels.
  [[nodiscard]] double screen(doc::FracVal v) const { return static_cast<double>(v.raw()) * s_ / 65536.0; }

  void num(double v) { append_number(out_, v); }
  // `name` is written as it is: ` x="`.
  void attr(std::string_view name, double v) {
    out_ += name;
    num(v);
    out_ += '"';
  }
  // The result of visible() may lie in scratch_, so it is written out at once, before another call
  // can overwrite it.
  void xml_text(std::string_view raw) { append_xml(out_, visible(raw, scratch_)); }

  template <class F>
  void layer(std::string_view name, F&& body) {
    out_ += "<g id=\"";
    out_ += name;
    out_ += "\">\n";
    body();
    out_ += "</g>\n";
  }

  // Opens the entity's group: <g id="kind-id" class="kind[ mark]">.
  template <class K>
  void open(std::string_view kind, doc::Id<K> id, std::optional<Mark> mark) {
    out_ += "<g id=\"";
    out_ += kind;
    out_ += '-';
    id.append_to(out_);
    out_ += "\" class=\"";
    out_ += kind;
    if (mark) {
      out_ += ' ';
      out_ += mark_class(*mark);
    }
    out_ += "\">";
  }

  template <class K>
  [[nodiscard]] std::optional<Mark> mark_of(doc::Id<K> id) const {
    // An entity that is marked Removed but still present counts as unmarked here, so it is drawn
    // as it is now; check_marks() gives the warning.
    if (marks_ == nullptr) return std::nullopt;
    const auto it = marks_->marks.find(doc::EntityRef(id));
    if (it == marks_->marks.end() || it->second == Mark::Removed) return std::nullopt;
    return it->second;
  }

  // The entities of kind K marked Removed, each drawn from `before` by
  // `draw(id, entity)`. One that the document still holds, or that before
  // does not, is left to check_marks.
  template <class K, class T, class F>
  void removed(doc::EntityMap<K, T> doc::Content::*map, F&& draw) {
    // Without an earlier document there is nothing to draw removed entities from. The member
    // pointer selects the same map in both contents, and references to other kinds of entity are
    // skipped, so each layer draws just its own.
    if (marks_ == nullptr || before_ == nullptr) return;
    for (const auto& [ref, mark] : marks_->marks) {
      if (mark != Mark::Removed) continue;
      const auto* id = ref.template get_if<doc::Id<K>>();
      if (id == nullptr) continue;
      if ((now_.*map).contains(*id)) continue;
      const auto* entity = (before_->content().*map).find(*id);
      if (entity == nullptr) continue;
      draw(*id, **entity);
    }
  }

  void warn(std::string text) { warnings_.push_back(std::move(text)); }

  // A text of one line at (x, y) (the baseline), its bounds added.
  void text(double x, double y, std::string_view cls, std::string_view raw, double size_cells, Face face,
            Anchor anchor) {
    // The view may point into scratch_, which text_shown() leaves alone while it measures and
    // writes it.
    const std::string_view shown = visible(raw, scratch_);
    text_shown(x, y, cls, shown, size_cells, face, anchor);
  }

  // Takes text that has already been through visible(). The width is worked out from width_em()
  // and serves the bounds; the markup carries just the anchor point and the class, which sets font
  // size and alignment.
  void text_shown(double x, double y, std::string_view cls, std::string_view shown, double size_cells, Face face,
                  Anchor anchor) {
    const double size = px(size_cells);
    const double w = width_em(shown, face) * size;
    // With x = 100 and a width of 40, the left edge is 100 for Start, 80 for Middle and 60 for
    // End.
    const double left = anchor == Anchor::Start ? x : anchor == Anchor::Middle ? x - w / 2 : x - w;
    bounds_.add(left, y - kAscent * size, left + w, y + kDescent * size);
    out_ += "<text class=\"";
    out_ += cls;
    out_ += '"';
    attr(" x=\"", x);
    attr(" y=\"", y);
    out_ += '>';
    append_xml(out_, shown);
    out_ += "</text>";
  }

  // The bounds cover the geometric rectangle without its stroke, whose outer half falls in the
  // page margin.
  void rect(std::string_view cls, const PxRect& r, std::optional<double> rx = std::nullopt) {
    bounds_.add(r.x, r.y, r.x + r.w, r.y + r.h);
    out_ += "<rect class=\"";
    out_ += cls;
    out_ += '"';
    attr(" x=\"", r.x);
    attr(" y=\"", r.y);
    attr(" width=\"", r.w);
    attr(" height=\"", r.h);
    if (rx) attr(" rx=\"", *rx);
    out_ += "/>";
  }

  // Draws a frame 0.3 cells outside the rectangle when the entity is marked, and nothing
  // otherwise. It has no colour of its own: that comes from the mark class of the enclosing group,
  // so it must be written directly inside that group.
  void halo(const PxRect& r, std::optional<Mark> mark) {
    if (!mark) return;
    const double m = px(0.3);
    rect("mk", {r.x - m, r.y - m, r.w + 2 * m, r.h + 2 * m});
  }

  [[nodiscard]] PxRect grid_rect(const doc::GridRect& g) const {
    return {px(g.top_left.x), px(g.top_left.y), px(g.size.w), px(g.size.h)};
  }

  // A screen rectangle in pixels, from (ox, oy); a negative size spans the
  // same ground from the other corner.
  [[nodiscard]] PxRect screen_rect(double ox, double oy, const doc::ScreenRect& r) const {
    double x = ox + screen(r.top_left.x), y = oy + screen(r.top_left.y);
    double w = screen(r.size.w), h = screen(r.size.h);
    // The corner has to move before the sign is flipped: x = 10 with w = -4 becomes x = 6 with w =
    // 4.
    if (w < 0) x += w, w = -w;
    if (h < 0) y += h, h = -h;
    return {x, y, w, h};
  }

  // An artwork at the rectangle, or an empty outline (and a warning naming
  // `who`) when the asset is in neither document.
  void artwork(const doc::Hash<doc::AssetKind>& hash, const PxRect& r, const doc::EntityRef& who) {
    // The current document is searched first, then the earlier one, since a removed entity may use
    // artwork that the current document has dropped. An asset whose bytes are absent is handled
    // like one not found.
    const doc::Asset* asset = now_.assets.find(hash);
    if (asset == nullptr && before_ != nullptr) asset = before_->assets().find(hash);
    if (asset == nullptr || !asset->bytes) {
      warn(fmt::format("{}: its artwork {} is not among the document's assets; drawn as an empty outline",
                       who.display(), hash.display()));
      rect("empty", r);
      return;
    }
    bounds_.add(r.x, r.y, r.x + r.w, r.y + r.h);
    out_ += "<image";
    attr(" x=\"", r.x);
    attr(" y=\"", r.y);
    attr(" width=\"", r.w);
    attr(" height=\"", r.h);
    out_ += " preserveAspectRatio=\"none\" xlink:href=\"";
    // encoded_ is sorted by hash, so this finds either the finished data URI or the place where it
    // belongs. Artwork used several times is encoded once, though its full text is written at each
    // use.
    const auto cached = std::lower_bound(
        encoded_.begin(), encoded_.end(), hash,
        [](const std::pair<doc::Hash<doc::AssetKind>, std::string>& e, const auto& h) { return e.first < h; });
    if (cached != encoded_.end() && cached->first == hash) {
      out_ += cached->second;
    } else {
      std::string uri =
          asset->format == doc::Asset::Format::Svg ? "data:image/svg+xml;base64," : "data:image/png;base64,";
      append_base64(uri, *asset->bytes);
      // Written out before the string is moved into the cache. Inserting at the position found
      // above keeps the cache sorted.
      out_ += uri;
      encoded_.insert(cached, {hash, std::move(uri)});
    }
    out_ += "\"/>";
  }

  // Warns about an owner that does not exist and draws nothing. An owner number of 0 means there
  // is none. The current content is recognised by its address and looked up through the index;
  // other content is searched directly.
  void owner_check(const doc::EntityRef& who, doc::Id<doc::BlockKind> owner, const doc::Content& c) {
    if (owner.number() == 0) return;
    if (&c == &now_ ? now_blocks_.find(owner).has_value() : c.blocks.contains(owner)) return;
    warn(fmt::format("{}: its owner {} is not in the document", who.display(), owner.display()));
  }

  // --- style ---

  void style() {
    auto rule = [&](std::string_view selector, std::string_view body) {
      out_ += selector;
      out_ += '{';
      out_ += body;
      out_ += '}';
    };
    auto size = [&](double cells) { return fmt::format("font-size:{}px", number_text(px(cells))); };
    const std::string thick = number_text(px(0.125));
    const std::string thin = number_text(px(0.0625));
    out_ += "<style type=\"text/css\">";
    rule("text", fmt::format("fill:{};{};stroke:none", hex(kInk), size(kPinSize)));
    rule(".tt", fmt::format("{};font-weight:bold;text-anchor:middle", size(kTitleSize)));
    rule(".ty", fmt::format("{};font-style:italic;fill:{};text-anchor:middle", size(kTypeSize), hex(kQuietInk)));
    rule(".pn", size(kPinSize));
    rule(".pe", fmt::format("{};text-anchor:end", size(kPinSize)));
    rule(".pt", fmt::format("{};font-style:italic;fill:{}", size(kTagSize), hex(kQuietInk)));
    rule(".pu", fmt::format("{};font-style:italic;fill:{};text-anchor:end", size(kTagSize), hex(kQuietInk)));
    rule(".rn", size(kRouteNameSize));
    rule(".rm", fmt::format("{};text-anchor:middle", size(kRouteNameSize)));
    rule(".rl", fmt::format("{};text-anchor:middle", size(kRouteLabelSize)));
    rule(".ft", size(kFreeTextSize));
    rule(".at", fmt::format("{};font-weight:bold", size(kAreaTitleSize)));
    rule(".lg", size(kLegendSize));
    rule(".lock", fmt::format("fill:none;stroke:{};stroke-width:{}px", hex(kInk), thin));
    rule(".empty", fmt::format("fill:none;stroke:{};stroke-width:{}px", hex(kQuietInk), thin));
    rule(".legend", fmt::format("fill:{};stroke:{};stroke-width:{}px", hex(kPaper), hex(kQuietInk), thin));
    // The number in each selector must match the digit that role_class() and draw_pin() write.
    // Blocks get a tinted fill, areas a translucent one, routes just a stroke, pins and text bars
    // a solid fill, and route labels a paper fill.
    for (std::size_t r = 0; r < doc::ROLE_NAMES.size(); ++r) {
      const Rgb colour = role_colour(static_cast<doc::Role>(r));
      const std::string c = hex(colour);
      rule(fmt::format(".b{}", r),
           fmt::format("fill:{};stroke:{};stroke-width:{}px", hex(tint(colour, kBlockTint)), c, thick));
      rule(fmt::format(".a{}", r), fmt::format("fill:{};fill-opacity:{};stroke:{};stroke-width:{}px", c,
                                               number_text(kAreaTint / 100.0), c, thin));
      rule(fmt::format(".r{}", r),
           fmt::format("fill:none;stroke:{};stroke-width:{}px;stroke-linejoin:round;stroke-linecap:round", c, thick));
      rule(fmt::format(".p{},.x{}", r, r), fmt::format("fill:{};stroke:none", c));
      rule(fmt::format(".l{}", r), fmt::format("fill:{};stroke:{};stroke-width:{}px", hex(kPaper), c, thin));
    }
    // Marks: a halo around what changed, solid when added, dotted when
    // modified; removed entities themselves dashed.
    const std::string wide = number_text(px(0.2));
    rule(".mk", fmt::format("fill:none;stroke-width:{}px;stroke-linecap:round", wide));
    rule(".added>.mk", fmt::format("stroke:{}", hex(mark_colour(Mark::Added))));
    // A dash of length 0 with round caps shows as a dot as wide as the stroke. At scale 10 that
    // gives dots 2 pixels across, repeating every 4 pixels.
    rule(".modified>.mk",
         fmt::format("stroke:{};stroke-dasharray:0 {}", hex(mark_colour(Mark::Modified)), number_text(px(0.4))));
    const std::string removed = hex(mark_colour(Mark::Removed));
    const std::string dashes = fmt::format("{} {}", number_text(px(0.5)), number_text(px(0.3)));
    rule(".removed>rect,.removed>path,.removed>polyline,.removed>circle",
         fmt::format("fill:none;stroke:{};stroke-width:{}px;stroke-dasharray:{}", removed, thick, dashes));
    // The selector list above also matches halo shapes and outranks the plain .mk rule, which
    // would leave them with the thin stroke. This more specific rule restores the wide one.
    rule(".removed>.mk", fmt::format("stroke-width:{}px", wide));
    rule(".removed>text", fmt::format("fill:{}", removed));
    rule(".removed>image", "opacity:0.4");
    out_ += "</style>\n";
  }

  [[nodiscard]] static std::string number_text(double v) {
    std::string s;
    append_number(s, v);
    return s;
  }

  // --- areas ---

  void areas() {
    for (const auto& [id, area] : now_.areas) draw_area(id, *area, mark_of(id), now_);
    removed(&doc::Content::areas, [&](doc::Id<doc::AreaKind> id, const doc::Area& a) {
      draw_area(id, a, Mark::Removed, before_->content());
    });
  }

  // The content passed in is the one the area comes from, so that a removed area has its owner
  // looked up in the earlier document.
  void draw_area(doc::Id<doc::AreaKind> id, const doc::Area& area, std::optional<Mark> mark, const doc::Content& c) {
    owner_check(id, area.owner, c);
    open("area", id, mark);
    const PxRect r = grid_rect(area.rect);
    rect(role_class('a', area.role), r, px(0.4));
    halo(r, mark);
    if (!area.title.hidden && !area.title.name.empty()) {
      const double size = px(kAreaTitleSize);
      // The default is the top side; the next two lines override it. At scale 10 the font size is
      // 7, so in an area 100 pixels high the baseline lies 8.6 pixels from the top, or at 52.45
      // when centred and 95.25 at the bottom.
      double y = r.y + px(kPad) + kAscent * size;
      if (area.title.side == doc::LabelSide::Center) y = r.y + r.h / 2 + 0.35 * size;
      if (area.title.side == doc::LabelSide::Bottom) y = r.y + r.h - px(kPad) - kDescent * size;
      text(r.x + px(0.4), y, "at", area.title.name, kAreaTitleSize, Face::Bold, Anchor::Start);
    }
    out_ += "</g>\n";
  }

  // --- blocks ---

  void blocks() {
    const auto& entries = now_.blocks.entries();
    const BlockForest forest = block_forest(now_);
    for (const auto& cut : forest.cuts) {
      const auto& [id, block] = entries[cut.block];
      if (cut.why == BlockForest::Why::MissingParent) {
        warn(fmt::format("{}: its parent {} is not in the document; drawn at top level", doc::EntityRef(id).display(),
                         block->parent.display()));
      } else {
        warn(fmt::format("{}: its parent chain comes back to it; drawn at top level", doc::EntityRef(id).display()));
      }
    }
    // One block on the current path: next is the child to visit next, open tells whether its group
    // still needs a closing tag, and child_depth is the nesting depth handed to its children.
    struct Frame {
      std::size_t block;
      std::size_t next = 0;
      bool open = false;
      std::size_t child_depth = 0;
    };
    std::vector<Frame> stack;
    const auto enter = [&](std::size_t b, std::size_t depth) {
      const auto& [id, block] = entries[b];
      draw_block_body(id, *block, mark_of(id));
      Frame f{b};
      // At depth 30 the group stays open and the children get depth 31. At depth 31 it is closed
      // straight away and the children also get 31, so they follow as siblings and at most 32
      // block groups are open together.
      f.open = depth + 1 < kMaxNesting;
      if (!f.open) out_ += "</g>\n";
      f.child_depth = f.open ? depth + 1 : depth;
      stack.push_back(f);
    };
    for (const std::size_t root : forest.roots) {
      enter(root, 0);
      while (!stack.empty()) {
        // This reference is good only until enter() is called, because pushing a frame can move
        // the stack's storage. The child index is therefore advanced first, and the loop restarts
        // right after the call.
        Frame& top = stack.back();
        const auto& kids = forest.children[top.block];
        if (top.next < kids.size()) {
          const std::size_t child = kids[top.next++];
          enter(child, top.child_depth);
          continue;
        }
        if (top.open) out_ += "</g>\n";
        stack.pop_back();
      }
    }
    // Removed blocks are written flat after the whole forest, without their former nesting, so
    // each group is closed at once.
    removed(&doc::Content::blocks, [&](doc::Id<doc::BlockKind> id, const doc::Block& b) {
      draw_block_body(id, b, Mark::Removed);
      out_ += "</g>\n";
    });
  }

  // The block's own group, left open for its children.
  void draw_block_body(doc::Id<doc::BlockKind> id, const doc::Block& block, std::optional<Mark> mark) {
    open("block", id, mark);
    const PxRect r = grid_rect(block.rect);
    rect(role_class('b', block.role), r);
    halo(r, mark);
    // The icon's rectangle is relative to the block's top-left corner, unlike that of a free
    // image, which is measured from the origin.
    if (!block.icon.asset.is_zero()) artwork(block.icon.asset, screen_rect(r.x, r.y, block.icon.rect), id);
    if (block.locked) lock(r);
    block_labels(block, r);
  }

  // Draws a padlock in a square of side l, set 0.25 cells in from the block's top-right corner. y
  // is the top of the body: the body takes 0.55 l below it, and the shackle 0.45 l above it, a
  // straight part of 0.15 l and an arc of radius 0.3 l.
  void lock(const PxRect& r) {
    const double l = px(0.6);
    const double x = r.x + r.w - px(0.25) - l;
    const double y = r.y + px(0.25) + 0.45 * l;
    out_ += "<path class=\"lock\" d=\"M";
    num(x);
    out_ += ' ';
    num(y);
    out_ += 'h';
    num(l);
    out_ += 'v';
    num(0.55 * l);
    out_ += 'h';
    num(-l);
    out_ += "zM";
    num(x + 0.2 * l);
    out_ += ' ';
    num(y);
    out_ += 'v';
    num(-0.15 * l);
    out_ += 'a';
    num(0.3 * l);
    out_ += ' ';
    num(0.3 * l);
    out_ += " 0 0 1 ";
    num(0.6 * l);
    out_ += " 0v";
    num(0.15 * l);
    out_ += "\"/>";
    bounds_.add(x, y - 0.45 * l, x + l, y + 0.55 * l);
  }

  // Stacks the title and the type label for each side separately, so two labels on the same side
  // share one column, title first, while labels on different sides are placed independently.
  void block_labels(const doc::Block& block, const PxRect& r) {
    struct Line {
      const doc::Label* label;
      std::string_view cls;
      double size;
      Face face;
    };
    const Line lines[] = {{&block.title, "tt", kTitleSize, Face::Bold},
                          {&block.type_label, "ty", kTypeSize, Face::Regular}};
    for (const doc::LabelSide side : {doc::LabelSide::Top, doc::LabelSide::Center, doc::LabelSide::Bottom}) {
      const Line* on_side[2];
      std::size_t count = 0;
      double height = 0;
      for (const Line& line : lines) {
        // Hidden and empty labels take no space, so the remaining one is placed as if it were
        // alone.
        if (line.label->hidden || line.label->name.empty() || line.label->side != side) continue;
        on_side[count++] = &line;
        height += kLineHeight * px(line.size);
      }
      if (count == 0) continue;
      double top = r.y + px(kPad);
      // At scale 10 the two lines are 10 and 8.125 pixels high. Centred in a block 40 pixels high,
      // they start 10.9375 below its top, and the title's baseline is 7.4 further down.
      if (side == doc::LabelSide::Center) top = r.y + (r.h - height) / 2;
      if (side == doc::LabelSide::Bottom) top = r.y + r.h - px(kPad) - height;
      for (std::size_t i = 0; i < count; ++i) {
        const double size = px(on_side[i]->size);
        const double baseline = top + (kLineHeight - 1) / 2 * size + kAscent * size;
        text(r.x + r.w / 2, baseline, on_side[i]->cls, on_side[i]->label->name, on_side[i]->size, on_side[i]->face,
             Anchor::Middle);
        top += kLineHeight * size;
      }
    }
  }

  // --- images ---

  void images() {
    for (const auto& [id, image] : now_.images) draw_image(id, *image, mark_of(id), now_);
    removed(&doc::Content::images, [&](doc::Id<doc::ImageKind> id, const doc::Image& i) {
      draw_image(id, i, Mark::Removed, before_->content());
    });
  }

  void draw_image(doc::Id<doc::ImageKind> id, const doc::Image& image, std::optional<Mark> mark,
                  const doc::Content& c) {
    owner_check(id, image.owner, c);
    open("image", id, mark);
    const PxRect r = screen_rect(0, 0, image.rect);
    artwork(image.asset, r, id);
    halo(r, mark);
    out_ += "</g>\n";
  }

  // --- routes ---

  void routes() {
    const auto& entries = now_.routes.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // The resolved paths share their index with the map's entries. A removed route has no such
      // index, so its path is computed afresh from the earlier content, where its pins may still
      // exist.
      draw_route(entries[i].first, *entries[i].second, resolved_.path(i), mark_of(entries[i].first), now_);
    }
    removed(&doc::Content::routes, [&](doc::Id<doc::RouteKind> id, const doc::Route& r) {
      draw_route(id, r, route_path(before_->content(), r), Mark::Removed, before_->content());
    });
  }

  void polyline(std::string_view cls, const std::vector<GridXY>& points) {
    out_ += "<polyline class=\"";
    out_ += cls;
    out_ += "\" points=\"";
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (i != 0) out_ += ' ';
      const double x = px(static_cast<double>(points[i].x)), y = px(static_cast<double>(points[i].y));
      num(x);
      out_ += ',';
      num(y);
      bounds_.add(x, y, x, y);
    }
    out_ += "\"/>";
  }

  void draw_route(doc::Id<doc::RouteKind> id, const doc::Route& route, const RoutePath& path, std::optional<Mark> mark,
                  const doc::Content& c) {
    const doc::EntityRef who(id);
    owner_check(who, route.owner, c);
    if (path.from_missing) {
      warn(fmt::format("{}: its from pin {} is not in the document", who.display(), route.from.display()));
    }
    if (path.to_missing) {
      warn(fmt::format("{}: its to pin {} is not in the document", who.display(), route.to.display()));
    }
    open("route", id, mark);
    if (path.points.size() >= 2) {
      // The halo is written before the route itself, so it shows as a wider band beneath the line.
      if (mark) polyline("mk", path.points);
      polyline(role_class('r', route.role), path.points);
    }
    // A path with a single point has no line to draw but can still carry its name; route_name()
    // needs at least one point.
    if (!route.name.empty() && !path.points.empty()) route_name(route.name, path.points);
    out_ += "</g>\n";
  }

  // The name beside the middle of the longest segment: above a level one,
  // right of an upright one.
  void route_name(std::string_view name, const std::vector<GridXY>& points) {
    std::size_t best = 0;
    double best_len = -1;
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
      const auto dx = static_cast<double>(points[i + 1].x - points[i].x);
      const auto dy = static_cast<double>(points[i + 1].y - points[i].y);
      const double len = dx * dx + dy * dy;
      // Squared lengths are enough for comparing. The strict comparison keeps the first of equally
      // long segments. For points (0,0), (4,0), (4,10) the values are 16 and 100, so the name goes
      // beside the second segment, at its middle (4,5).
      if (len > best_len) best = i, best_len = len;
    }
    const GridXY a = points[best];
    // With a single point both ends coincide, the differences are 0, and the name goes above the
    // point.
    const GridXY b = points.size() > 1 ? points[best + 1] : points[best];
    const double mx = px(static_cast<double>(a.x + b.x) / 2), my = px(static_cast<double>(a.y + b.y) / 2);
    if (std::abs(b.x - a.x) >= std::abs(b.y - a.y)) {
      text(mx, my - px(0.3), "rm", name, kRouteNameSize, Face::Regular, Anchor::Middle);
    } else {
      text(mx + px(0.3), my + 0.35 * px(kRouteNameSize), "rn", name, kRouteNameSize, Face::Regular, Anchor::Start);
    }
  }

  // --- pins ---

  void pins() {
    const auto& entries = now_.pins.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      draw_pin(entries[i].first, *entries[i].second, resolved_.anchor(i), mark_of(entries[i].first));
    }
    removed(&doc::Content::pins, [&](doc::Id<doc::PinKind> id, const doc::Pin& p) {
      draw_pin(id, p, pin_anchor(before_->content(), p), Mark::Removed);
    });
  }

  // The anchor gives the point on the edge and the side it faces. An unplaced pin is still drawn,
  // after a warning. Multiplying offsets by out mirrors the same layout for both sides.
  void draw_pin(doc::Id<doc::PinKind> id, const doc::Pin& pin, const PinAnchor& anchor, std::optional<Mark> mark) {
    const doc::EntityRef who(id);
    if (!anchor.placed) {
      warn(fmt::format("{}: its owner {} is not in the document; drawn at its own rectangle", who.display(),
                       pin.owner.display()));
    }
    open("pin", id, mark);
    const double x = px(static_cast<double>(anchor.at.x)), y = px(static_cast<double>(anchor.at.y));
    const bool east = anchor.side == doc::PinSide::East;
    const double out = east ? 1.0 : -1.0;  // away from the block
    const double g = px(kGlyph);
    // Outside the edge: an arrow into the block for an input, out of it for
    // an output, a diamond for both ways.
    double pts[4][2];
    std::size_t n = 3;
    if (pin.dir == doc::PinDir::InOut) {
      // For an east pin at x = 100 and scale 10, the diamond is centred on 102.5 and reaches from
      // 100 to 105, the same span as an arrow.
      const double cx = x + out * g / 2;
      pts[0][0] = cx - g / 2, pts[0][1] = y;
      pts[1][0] = cx, pts[1][1] = y - g / 2;
      pts[2][0] = cx + g / 2, pts[2][1] = y;
      pts[3][0] = cx, pts[3][1] = y + g / 2;
      n = 4;
    } else {
      const bool inward = pin.dir == doc::PinDir::Input;
      // For the same pin, an input has its flat side at 105 and its tip at 100, touching the
      // block; an output has them the other way round. A direction other than InOut or Input is
      // drawn as an output.
      const double base = inward ? x + out * g : x;  // the flat side
      const double tip = inward ? x : x + out * g;
      pts[0][0] = base, pts[0][1] = y - g / 2;
      pts[1][0] = tip, pts[1][1] = y;
      pts[2][0] = base, pts[2][1] = y + g / 2;
    }
    out_ += "<path class=\"p";
    out_ += static_cast<char>('0' + static_cast<int>(pin.port_accent));
    out_ += "\" d=\"M";
    for (std::size_t i = 0; i < n; ++i) {
      if (i != 0) out_ += 'L';
      num(pts[i][0]);
      out_ += ' ';
      num(pts[i][1]);
      bounds_.add(pts[i][0], pts[i][1], pts[i][0], pts[i][1]);
    }
    out_ += "Z\"/>";
    if (mark) {
      out_ += "<circle class=\"mk\"";
      attr(" cx=\"", x + out * g / 2);
      attr(" cy=\"", y);
      attr(" r=\"", px(0.55));
      out_ += "/>";
    }
    const double name_size = px(kPinSize);
    if (!pin.name.empty()) {
      // The name goes inside the block and the tag outside, beyond the glyph. Both read away from
      // the edge, so their alignments are opposite on one side and swap between east and west.
      text(x - out * px(kPad), y + 0.35 * name_size, east ? "pe" : "pn", pin.name, kPinSize, Face::Regular,
           east ? Anchor::End : Anchor::Start);
    }
    if (!pin.tag_hidden && !pin.tag.empty()) {
      text(x + out * (g + px(0.2)), y - px(0.2), east ? "pt" : "pu", pin.tag, kTagSize, Face::Regular,
           east ? Anchor::Start : Anchor::End);
    }
    out_ += "</g>\n";
  }

  // --- route labels ---

  void route_labels() {
    for (const auto& [id, label] : now_.route_labels) draw_route_label(id, *label, mark_of(id), now_);
    removed(&doc::Content::route_labels, [&](doc::Id<doc::RouteLabelKind> id, const doc::RouteLabel& l) {
      draw_route_label(id, l, Mark::Removed, before_->content());
    });
  }

  void draw_route_label(doc::Id<doc::RouteLabelKind> id, const doc::RouteLabel& label, std::optional<Mark> mark,
                        const doc::Content& c) {
    const doc::EntityRef who(id);
    const doc::Route* route = nullptr;
    RoutePath own_path;
    // Points either at the path already resolved for the current document or at own_path, which
    // must stay alive until the label is drawn.
    const RoutePath* path = &own_path;
    if (&c == &now_) {
      if (const auto i = resolved_.route(label.owner)) {
        route = now_.routes.entries()[*i].second.get();
        path = &resolved_.path(*i);
      }
    } else if (const auto* found = c.routes.find(label.owner)) {
      route = found->get();
      own_path = route_path(c, *route);
    }
    if (route == nullptr) {
      warn(fmt::format("{}: its route {} is not in the document", who.display(), label.owner.display()));
    }
    open("route-label", id, mark);
    if (route != nullptr) {
      // The position is fixed point with 16 fractional bits, so a raw value of 32768 is passed on
      // as 0.5. If no point results, the group is still written, but empty.
      const auto at = point_along(path->points, static_cast<double>(label.pos.raw()) / 65536.0);
      if (at) {
        const std::string_view shown = visible(route->name, scratch_);
        const double size = px(kRouteLabelSize);
        // The padding of 0.6 cells is also the smallest width, so a route without a name still
        // gets a visible box.
        const double w = std::max(width_em(shown, Face::Regular) * size + px(0.6), px(0.6));
        const double h = size + px(0.35);
        const double cx = px(at->x), cy = px(at->y);
        const PxRect box{cx - w / 2, cy - h / 2, w, h};
        // The box first, from a copy: `shown` may live in the scratch.
        const std::string name(shown);
        rect(role_class('l', route->role), box, px(0.2));
        halo(box, mark);
        if (!name.empty()) text_shown(cx, cy + 0.35 * size, "rl", name, kRouteLabelSize, Face::Regular, Anchor::Middle);
      }
    }
    out_ += "</g>\n";
  }

  // --- free texts ---

  void texts() {
    for (const auto& [id, t] : now_.texts) draw_text(id, *t, mark_of(id), now_);
    removed(&doc::Content::texts, [&](doc::Id<doc::TextKind> id, const doc::Text& t) {
      draw_text(id, t, Mark::Removed, before_->content());
    });
  }

  void draw_text(doc::Id<doc::TextKind> id, const doc::Text& t, std::optional<Mark> mark, const doc::Content& c) {
    owner_check(id, t.owner, c);
    open("text", id, mark);
    const double size = px(kFreeTextSize);
    const double lh = kLineHeight * size;
    const std::string shown(visible(t.text, scratch_, true));
    std::optional<double> max_em;
    // Converts the width from cells to multiples of the font size, the unit that width_em() works
    // in. A width of 7 cells at a font size of 0.7 gives 10, whatever the scale. Without a width,
    // wrap() gets no limit.
    if (t.width) max_em = px(static_cast<double>(*t.width)) / size;
    const auto lines = wrap(shown, max_em, Face::Regular);
    const double x = px(t.pos.x), y = px(t.pos.y);
    const PxRect bar{x - px(0.3), y, px(0.12), lh * static_cast<double>(lines.size())};
    rect(role_class('x', t.role), bar);
    double baseline = y + (kLineHeight - 1) / 2 * size + kAscent * size;
    double widest = 0;
    for (const auto line : lines) {
      // A blank line writes no element but still moves the baseline down, so the spacing between
      // paragraphs is kept.
      if (!line.empty()) text_shown(x, baseline, "ft", line, kFreeTextSize, Face::Regular, Anchor::Start);
      widest = std::max(widest, width_em(line, Face::Regular) * size);
      baseline += lh;
    }
    // Starts at the bar, 0.3 cells left of the text, and the added 0.3 brings its right edge to
    // the end of the widest line.
    halo({bar.x, y, widest + px(0.3), bar.h}, mark);
    out_ += "</g>\n";
  }

  // --- marks ---

  void check_marks() {
    if (marks_ == nullptr) return;
    for (const auto& [ref, mark] : marks_->marks) {
      // The document itself and its assets have no group of their own to mark, so they are passed
      // over without a warning.
      if (ref.get_if<doc::EntityRef::Document>() != nullptr || ref.get_if<doc::Hash<doc::AssetKind>>() != nullptr) {
        continue;
      }
      const bool now = holds(now_, ref);
      if (mark != Mark::Removed) {
        if (!now) {
          warn(fmt::format("{}: marked {}, but the document does not hold it", ref.display(), mark_class(mark)));
        }
        continue;
      }
      // The cases are tested in this order so that a mark yields one warning at most. A removed
      // entity found in the earlier document matches none of them, as it has been drawn.
      if (now) {
        warn(fmt::format("{}: marked removed, but the document still holds it; drawn as it is now", ref.display()));
      } else if (before_ == nullptr) {
        warn(fmt::format("{}: marked removed, but there is no document before the change to draw it from",
                         ref.display()));
      } else if (!holds(before_->content(), ref)) {
        warn(fmt::format("{}: marked removed, but the document before the change does not hold it", ref.display()));
      }
    }
  }

  // Looks the reference up in the map for its kind. Kinds not listed count as held, so they give
  // no warning of being absent.
  [[nodiscard]] static bool holds(const doc::Content& c, const doc::EntityRef& ref) {
    return std::visit(
        [&](const auto& v) -> bool {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, doc::Id<doc::BlockKind>>) return c.blocks.contains(v);
          if constexpr (std::is_same_v<T, doc::Id<doc::PinKind>>) return c.pins.contains(v);
          if constexpr (std::is_same_v<T, doc::Id<doc::RouteKind>>) return c.routes.contains(v);
          if constexpr (std::is_same_v<T, doc::Id<doc::RouteLabelKind>>) return c.route_labels.contains(v);
          if constexpr (std::is_same_v<T, doc::Id<doc::TextKind>>) return c.texts.contains(v);
          if constexpr (std::is_same_v<T, doc::Id<doc::AreaKind>>) return c.areas.contains(v);
          if constexpr (std::is_same_v<T, doc::Id<doc::ImageKind>>) return c.images.contains(v);
          return true;
        },
        ref.value());
  }

  // The legend, above the top-left corner of everything else.
  void legend() {
    const double size = px(kLegendSize);
    const double row = px(1.2);
    const double w = px(7.5);
    const double h = row * 3 + px(0.6);
    double x0 = px(0), y0 = px(0);
    // Must be read before the box is drawn, since rect() widens the bounds. An empty picture
    // places the legend relative to the origin.
    if (!bounds_.empty()) x0 = bounds_.x0, y0 = bounds_.y0;
    // Leaves a gap of one cell below the box. At scale 10 the height is 42, so with content
    // starting at y = 20 the box runs from -32 to 10.
    const PxRect box{x0, y0 - h - px(1), w, h};
    out_ += "<g id=\"legend\">";
    rect("legend", box, px(0.2));
    double y = box.y + px(0.3) + row / 2;
    // The rows use the same group and halo classes as real entities, so the sample strokes follow
    // style() without separate rules.
    for (const Mark m : {Mark::Added, Mark::Modified, Mark::Removed}) {
      out_ += "<g class=\"";
      out_ += mark_class(m);
      out_ += "\"><path class=\"mk\" d=\"M";
      num(box.x + px(0.5));
      out_ += ' ';
      num(y);
      out_ += 'h';
      num(px(2.5));
      out_ += "\"/>";
      text(box.x + px(3.5), y + 0.35 * size, "lg", mark_class(m), kLegendSize, Face::Regular, Anchor::Start);
      out_ += "</g>";
      y += row;
    }
    out_ += "</g>\n";
  }

  // --- the header, last ---

  void fill_header(std::size_t hole, Picture& picture) {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    if (!bounds_.empty()) x0 = bounds_.x0, y0 = bounds_.y0, x1 = bounds_.x1, y1 = bounds_.y1;
    const double m = px(kMargin);
    // Whole pixels, so that grid lines fall on pixel edges.
    const double left = std::clamp(std::floor(x0 - m), -kMaxCoordinate, kMaxCoordinate);
    const double top = std::clamp(std::floor(y0 - m), -kMaxCoordinate, kMaxCoordinate);
    const double right = std::clamp(std::ceil(x1 + m), -kMaxCoordinate, kMaxCoordinate);
    const double bottom = std::clamp(std::ceil(y1 + m), -kMaxCoordinate, kMaxCoordinate);
    // Keeps each dimension at 1 or more even if clamping leaves both sides at the same value.
    picture.width = static_cast<std::uint64_t>(std::max(1.0, right - left));
    picture.height = static_cast<std::uint64_t>(std::max(1.0, bottom - top));
    // The attributes and the paper together must fit in kHeaderHole, because the padding between
    // them is an unsigned difference. Raise that constant when adding to either string.
    std::string head;
    fmt::format_to(std::back_inserter(head), " width=\"{}\" height=\"{}\" viewBox=\"", picture.width, picture.height);
    append_number(head, left);
    head += ' ';
    append_number(head, top);
    fmt::format_to(std::back_inserter(head), " {} {}\"", picture.width, picture.height);
    // Begins by closing the svg tag. As the first element after it, the paper lies beneath all the
    // layers.
    std::string paper = "><rect x=\"";
    append_number(paper, left);
    paper += "\" y=\"";
    append_number(paper, top);
    fmt::format_to(std::back_inserter(paper), "\" width=\"{}\" height=\"{}\" fill=\"{}\"/>", picture.width,
                   picture.height, hex(kPaper));
    // The attributes, spaces (still inside the tag), then the tag's end and
    // the paper: exactly the hole.
    head.append(kHeaderHole - head.size() - paper.size(), ' ');
    head += paper;
    out_.replace(hole, kHeaderHole, head);
  }

  // Declared ahead of resolved_ and now_blocks_, which are initialised from it; members are
  // initialised in order of declaration.
  const doc::Content& now_;
  // Null when there is nothing to mark, whether no marks were given or the set was empty.
  const Marks* marks_;
  // The document before the change, or null. It is a source for removed entities and for artwork
  // that the current document lacks.
  const doc::Document* before_;
  bool legend_;
  double s_;
  std::string out_;
  // Working space shared by the calls to visible(). A later call may overwrite an earlier result,
  // so a text needed for longer is copied first.
  std::string scratch_;
  Bounds bounds_;
  std::vector<std::string> warnings_;
  // Data URIs by asset hash, kept in ascending order for the binary search in artwork().
  std::vector<std::pair<doc::Hash<doc::AssetKind>, std::string>> encoded_;
  Resolved resolved_;
  EntityIndex<doc::BlockKind, doc::Block> now_blocks_;
};

}  // namespace

// Each call uses a fresh painter, so no state carries over. Marks may be null, which also leaves
// out the legend; the document and the marks need to live just until the call returns.
Picture draw(const doc::Document& document, const Options& options, const Marks* marks) {
  Painter painter(document, options, marks);
  return painter.run(document);
}

}  // namespace loomstave_picture
