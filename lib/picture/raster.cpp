#include "picture/raster.hpp"

#include <cairo.h>
#include <dlfcn.h>
#include <librsvg/rsvg.h>

#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "doc/hash.hpp"
#include "picture/svg_text.hpp"

namespace loomstave_picture {

namespace {

// librsvg and cairo, loaded when the first picture is rasterised. Linked in,
// they and the forty libraries they bring would be loaded by every run of
// every command, PNG or not: 8 ms and 8 MiB at each start. librsvg's handle
// reaches cairo's and gobject's functions too, as its dependencies.
struct Libraries {
  decltype(&rsvg_handle_new_from_data) new_from_data = nullptr;
  decltype(&rsvg_handle_get_intrinsic_size_in_pixels) intrinsic_size_in_pixels = nullptr;
  decltype(&rsvg_handle_get_intrinsic_dimensions) intrinsic_dimensions = nullptr;
  decltype(&rsvg_handle_render_document) render_document = nullptr;
  decltype(&g_object_unref) object_unref = nullptr;
  decltype(&cairo_image_surface_create) image_surface_create = nullptr;
  decltype(&cairo_surface_status) surface_status = nullptr;
  decltype(&cairo_surface_flush) surface_flush = nullptr;
  decltype(&cairo_surface_write_to_png_stream) write_to_png_stream = nullptr;
  decltype(&cairo_surface_destroy) surface_destroy = nullptr;
  decltype(&cairo_create) create = nullptr;
  decltype(&cairo_scale) scale = nullptr;
  decltype(&cairo_status) status = nullptr;
  decltype(&cairo_status_to_string) status_to_string = nullptr;
  decltype(&cairo_destroy) destroy = nullptr;
  std::string failure;  // why they could not be had; empty when they were
};

template <class F>
void bind(void* handle, const char* name, F& function, std::string& failure) {
  function = reinterpret_cast<F>(::dlsym(handle, name));
  if (function == nullptr && failure.empty()) failure = fmt::format("librsvg has no {}", name);
}

const Libraries& libraries() {
  static Libraries lib;
  static std::once_flag once;
  std::call_once(once, [] {
    void* rsvg = ::dlopen("librsvg-2.so.2", RTLD_NOW | RTLD_LOCAL);
    if (rsvg == nullptr) {
      const char* why = ::dlerror();
      lib.failure = fmt::format("librsvg could not be loaded: {}", why != nullptr ? why : "unknown error");
      return;
    }
    // Kept loaded for the life of the process, as a linked library would be.
    bind(rsvg, "rsvg_handle_new_from_data", lib.new_from_data, lib.failure);
    bind(rsvg, "rsvg_handle_get_intrinsic_size_in_pixels", lib.intrinsic_size_in_pixels, lib.failure);
    bind(rsvg, "rsvg_handle_get_intrinsic_dimensions", lib.intrinsic_dimensions, lib.failure);
    bind(rsvg, "rsvg_handle_render_document", lib.render_document, lib.failure);
    bind(rsvg, "g_object_unref", lib.object_unref, lib.failure);
    bind(rsvg, "cairo_image_surface_create", lib.image_surface_create, lib.failure);
    bind(rsvg, "cairo_surface_status", lib.surface_status, lib.failure);
    bind(rsvg, "cairo_surface_flush", lib.surface_flush, lib.failure);
    bind(rsvg, "cairo_surface_write_to_png_stream", lib.write_to_png_stream, lib.failure);
    bind(rsvg, "cairo_surface_destroy", lib.surface_destroy, lib.failure);
    bind(rsvg, "cairo_create", lib.create, lib.failure);
    bind(rsvg, "cairo_scale", lib.scale, lib.failure);
    bind(rsvg, "cairo_status", lib.status, lib.failure);
    bind(rsvg, "cairo_status_to_string", lib.status_to_string, lib.failure);
    bind(rsvg, "cairo_destroy", lib.destroy, lib.failure);
  });
  return lib;
}

struct GObjectUnref {
  void operator()(RsvgHandle* h) const noexcept { libraries().object_unref(h); }
};
struct SurfaceDestroy {
  void operator()(cairo_surface_t* s) const noexcept { libraries().surface_destroy(s); }
};
struct CairoDestroy {
  void operator()(cairo_t* c) const noexcept { libraries().destroy(c); }
};

std::string take_message(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(closure);
  out->insert(out->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

// At most this many pixels of SVG artwork, all placements together, are
// drawn ahead (below); the rest is left to librsvg as it is.
constexpr double kArtPixels = 64.0 * 1024 * 1024;
constexpr std::string_view kSvgUri = "xlink:href=\"data:image/svg+xml;base64,";

// The value of a numeric attribute within one tag, or nullopt.
std::optional<double> attribute(std::string_view tag, std::string_view name) {
  const std::string key = fmt::format(" {}=\"", name);
  const auto at = tag.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const char* first = tag.data() + at + key.size();
  double value = 0;
  const auto [end, ec] = std::from_chars(first, tag.data() + tag.size(), value);
  if (ec != std::errc() || end == first) return std::nullopt;
  return value;
}

// One SVG artwork drawn by librsvg at w × h pixels, stretched as the
// picture's <image> elements stretch it, as PNG bytes; nullopt when librsvg
// cannot read it or it has no size of its own.
std::optional<std::vector<std::uint8_t>> art_as_png(const loomstave_doc::Bytes& bytes, int w, int h) {
  const Libraries& lib = libraries();
  GError* error = nullptr;
  std::unique_ptr<RsvgHandle, GObjectUnref> art(lib.new_from_data(bytes.data(), bytes.size(), &error));
  if (!art) {
    if (error != nullptr) g_error_free(error);
    return std::nullopt;
  }
  double iw = 0, ih = 0;
  if (!lib.intrinsic_size_in_pixels(art.get(), &iw, &ih)) {
    gboolean has_w = FALSE, has_h = FALSE, has_box = FALSE;
    RsvgLength lw, lh;
    RsvgRectangle box;
    lib.intrinsic_dimensions(art.get(), &has_w, &lw, &has_h, &lh, &has_box, &box);
    if (!has_box) return std::nullopt;
    iw = box.width, ih = box.height;
  }
  if (!(iw > 0 && ih > 0)) return std::nullopt;
  std::unique_ptr<cairo_surface_t, SurfaceDestroy> surface(lib.image_surface_create(CAIRO_FORMAT_ARGB32, w, h));
  if (lib.surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  std::unique_ptr<cairo_t, CairoDestroy> cr(lib.create(surface.get()));
  lib.scale(cr.get(), w / iw, h / ih);
  const RsvgRectangle viewport{0.0, 0.0, iw, ih};
  if (!lib.render_document(art.get(), cr.get(), &viewport, &error)) {
    if (error != nullptr) g_error_free(error);
    return std::nullopt;
  }
  lib.surface_flush(surface.get());
  std::vector<std::uint8_t> png;
  if (lib.write_to_png_stream(surface.get(), append_png, &png) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  return png;
}

// librsvg draws the SVG of an <image> at the artwork's own size and scales
// that raster to the placement, so artwork placed larger than its own size
// comes out soft where a browser draws it anew. So each SVG artwork is drawn
// ahead at its placed size, and the picture handed to librsvg carries that
// PNG in its place. The picture's own writer makes every <image> alike (its
// width and height, then the URI), which is all this relies on; anything
// else is left as it is.
std::string with_art_drawn(const std::string& svg) {
  std::string out;
  std::map<std::tuple<std::string_view, int, int>, std::string> drawn;
  double budget = kArtPixels;
  std::size_t copied = 0;
  for (std::size_t at = svg.find(kSvgUri); at != std::string::npos; at = svg.find(kSvgUri, at + 1)) {
    const std::size_t tag = svg.rfind("<image", at);
    const std::size_t payload = at + kSvgUri.size();
    const std::size_t end = svg.find('"', payload);
    if (tag == std::string::npos || end == std::string::npos) break;
    const std::string_view head(svg.data() + tag, at - tag);
    const auto width = attribute(head, "width"), height = attribute(head, "height");
    if (!width || !height || !(*width >= 1 && *height >= 1)) continue;
    if (*width > static_cast<double>(kMaxPixels) || *height > static_cast<double>(kMaxPixels)) continue;
    const int w = static_cast<int>(std::ceil(*width)), h = static_cast<int>(std::ceil(*height));
    const std::string_view text(svg.data() + payload, end - payload);
    const auto key = std::make_tuple(text, w, h);
    auto found = drawn.find(key);
    if (found == drawn.end()) {
      const double pixels = static_cast<double>(w) * h;
      if (pixels > budget) continue;
      budget -= pixels;
      const auto bytes = loomstave_doc::base64_decode(text);
      if (!bytes) continue;
      const auto png = art_as_png(*bytes, w, h);
      if (!png) continue;
      std::string uri = "xlink:href=\"data:image/png;base64,";
      append_base64(uri, *png);
      found = drawn.emplace(key, std::move(uri)).first;
    }
    if (out.empty()) out.reserve(svg.size());
    out.append(svg, copied, at - copied);
    out += found->second;
    copied = end;
  }
  if (copied == 0) return svg;
  out.append(svg, copied, std::string::npos);
  return out;
}

}  // namespace

std::string RasterError::display() const {
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, TooLarge>) {
          return fmt::format("the picture would be {}\u00d7{} pixels, more than {} on a side: choose a smaller --scale",
                             r.width, r.height, kMaxPixels);
        } else if constexpr (std::is_same_v<T, Unreadable>) {
          return fmt::format("the picture could not be read by librsvg: {}", r.reason);
        } else {
          return fmt::format("the picture could not be rasterised: {}", r.reason);
        }
      },
      reason);
}

std::expected<std::vector<std::uint8_t>, RasterError> rasterise(const Picture& picture) {
  if (picture.width > kMaxPixels || picture.height > kMaxPixels || picture.width == 0 || picture.height == 0) {
    if (picture.width > kMaxPixels || picture.height > kMaxPixels) {
      return std::unexpected(RasterError{RasterError::TooLarge{picture.width, picture.height}});
    }
    return std::unexpected(RasterError{RasterError::Failed{"the picture is empty"}});
  }
  const Libraries& lib = libraries();
  if (!lib.failure.empty()) return std::unexpected(RasterError{RasterError::Failed{lib.failure}});
  GError* error = nullptr;
  const std::string svg = with_art_drawn(picture.svg);
  // No base file: librsvg then loads nothing but data: URLs.
  std::unique_ptr<RsvgHandle, GObjectUnref> handle(
      lib.new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error));
  if (!handle) return std::unexpected(RasterError{RasterError::Unreadable{take_message(error)}});

  const int w = static_cast<int>(picture.width);
  const int h = static_cast<int>(picture.height);
  std::unique_ptr<cairo_surface_t, SurfaceDestroy> surface(lib.image_surface_create(CAIRO_FORMAT_ARGB32, w, h));
  if (lib.surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    return std::unexpected(RasterError{RasterError::Failed{lib.status_to_string(lib.surface_status(surface.get()))}});
  }
  std::unique_ptr<cairo_t, CairoDestroy> cr(lib.create(surface.get()));
  const RsvgRectangle viewport{0.0, 0.0, static_cast<double>(w), static_cast<double>(h)};
  if (!lib.render_document(handle.get(), cr.get(), &viewport, &error)) {
    return std::unexpected(RasterError{RasterError::Failed{take_message(error)}});
  }
  if (lib.status(cr.get()) != CAIRO_STATUS_SUCCESS) {
    return std::unexpected(RasterError{RasterError::Failed{lib.status_to_string(lib.status(cr.get()))}});
  }
  lib.surface_flush(surface.get());
  std::vector<std::uint8_t> png;
  const cairo_status_t written = lib.write_to_png_stream(surface.get(), append_png, &png);
  if (written != CAIRO_STATUS_SUCCESS) {
    return std::unexpected(RasterError{RasterError::Failed{lib.status_to_string(written)}});
  }
  return png;
}

}  // namespace loomstave_picture
