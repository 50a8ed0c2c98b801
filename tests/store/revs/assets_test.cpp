/*
 * Checks that hydrate gives back artwork only when the stored bytes hash to the address they were
 * asked for. One container on disk holds two sound payloads and one overwritten after it was
 * stored, and a fourth address was never stored at all. Each is asked for through the artwork
 * source of the opened container. A success is judged by its format and by hashing its bytes
 * again, a failure by the kind of problem it carries and by its full text.
 */
#include "store/revs/assets.hpp"

#include <gtest/gtest.h>

#include <string>

#include "store/container/container.hpp"
#include "store/storage/native.hpp"
#include "support/container_builder.hpp"
#include "support/run.hpp"

namespace {

using loomstave_doc::Bytes;
using loomstave_store::ArtworkFault;
using loomstave_store::Container;
using loomstave_store::IoError;
using loomstave_store::Native;
using loomstave_store::assets::AssetHash;
using loomstave_store::assets::Replaced;
using loomstave_store::assets::Unreadable;
using loomstave_test::ArtFormat;
using loomstave_test::ContainerBuilder;
using Format = loomstave_doc::Asset::Format;

// The parse result is dereferenced unchecked, so the hex must be a well-formed address, as
// blake3_hex gives.
AssetHash hash_of(const std::string& hex) { return *AssetHash::parse(hex); }

TEST(Hydrate, ChecksTheBytesAgainstTheAddress) {
  loomstave_test::TempDir dir;
  ContainerBuilder b(dir / "c.lsv");
  b.write();
  const std::string png = b.asset("\x89PNG\r\n\x1a\n fake", ArtFormat::Png);
  const std::string svg = b.asset("<svg xmlns='http://www.w3.org/2000/svg'/>", ArtFormat::Svg);
  const std::string edited = b.asset("<svg>original</svg>", ArtFormat::Svg);
  // Overwrites the payload under its old address with one letter changed to a zero. The length and
  // the extension stay the same, so only hashing the bytes can tell.
  loomstave_test::write_file(dir / ("c.lsv/assets/" + edited + ".svg"), "<svg>0riginal</svg>");
  // A well-formed address with no file behind it, so the lookup itself has to fail.
  const std::string gone = ContainerBuilder::blake3_hex("never stored");

  auto container = loomstave_store::ready_now(Container<Native>::opening_to_read(Native(dir / "c.lsv")));
  ASSERT_TRUE(container);
  auto artwork = container->artwork();

  for (const auto& [hex, format] : {std::pair{png, Format::Png}, std::pair{svg, Format::Svg}}) {
    auto asset = loomstave_store::hydrate(artwork, hash_of(hex));
    ASSERT_TRUE(asset) << asset.error().display();
    EXPECT_EQ(asset->format, format);
    EXPECT_EQ(ContainerBuilder::blake3_hex(std::string(asset->bytes->begin(), asset->bytes->end())), hex);
  }

  auto replaced = loomstave_store::hydrate(artwork, hash_of(edited));
  ASSERT_FALSE(replaced);
  const ArtworkFault& r = replaced.error();
  // The location is the address without the .svg that the file on disk carries.
  EXPECT_EQ(r.location, dir / ("c.lsv/assets/" + edited));
  EXPECT_EQ(r.hash, hash_of(edited));
  ASSERT_TRUE(std::holds_alternative<Replaced>(r.problem));
  EXPECT_EQ(std::get<Replaced>(r.problem).found.display(), ContainerBuilder::blake3_hex("<svg>0riginal</svg>"));
  EXPECT_EQ(r.display(), "the document places artwork addressed as " + edited + ", but " + r.location +
                             " holds bytes that hash to " + ContainerBuilder::blake3_hex("<svg>0riginal</svg>") +
                             " \u2014 the payload has been replaced");

  auto missing = loomstave_store::hydrate(artwork, hash_of(gone));
  ASSERT_FALSE(missing);
  ASSERT_TRUE(std::holds_alternative<Unreadable>(missing.error().problem));
  EXPECT_EQ(std::get<Unreadable>(missing.error().problem).error, IoError::not_found());
  EXPECT_EQ(missing.error().display(), "the document places artwork the container no longer holds: " +
                                           dir / ("c.lsv/assets/" + gone) + " (entity not found)");
}

}  // namespace
