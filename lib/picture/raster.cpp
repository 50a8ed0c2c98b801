#include "picture/raster.hpp"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <memory>
#include <type_traits>

#include <fmt/format.h>

namespace loomstave_picture {

namespace {

struct GObjectUnref {
  void operator()(RsvgHandle* h) const noexcept { g_object_unref(h); }
};
struct SurfaceDestroy {
  void operator()(cairo_surface_t* s) const noexcept { cairo_surface_destroy(s); }
};
struct CairoDestroy {
  void operator()(cairo_t* c) const noexcept { cairo_destroy(c); }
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
  GError* error = nullptr;
  // No base file: librsvg then loads nothing but data: URLs.
  std::unique_ptr<RsvgHandle, GObjectUnref> handle(
      rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(picture.svg.data()), picture.svg.size(), &error));
  if (!handle) return std::unexpected(RasterError{RasterError::Unreadable{take_message(error)}});

  const int w = static_cast<int>(picture.width);
  const int h = static_cast<int>(picture.height);
  std::unique_ptr<cairo_surface_t, SurfaceDestroy> surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    return std::unexpected(
        RasterError{RasterError::Failed{cairo_status_to_string(cairo_surface_status(surface.get()))}});
  }
  std::unique_ptr<cairo_t, CairoDestroy> cr(cairo_create(surface.get()));
  const RsvgRectangle viewport{0.0, 0.0, static_cast<double>(w), static_cast<double>(h)};
  if (!rsvg_handle_render_document(handle.get(), cr.get(), &viewport, &error)) {
    return std::unexpected(RasterError{RasterError::Failed{take_message(error)}});
  }
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
    return std::unexpected(RasterError{RasterError::Failed{cairo_status_to_string(cairo_status(cr.get()))}});
  }
  cairo_surface_flush(surface.get());
  std::vector<std::uint8_t> png;
  const cairo_status_t written = cairo_surface_write_to_png_stream(surface.get(), append_png, &png);
  if (written != CAIRO_STATUS_SUCCESS) {
    return std::unexpected(RasterError{RasterError::Failed{cairo_status_to_string(written)}});
  }
  return png;
}

}  // namespace loomstave_picture
