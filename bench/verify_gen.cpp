// Writes a large sound container, for timing `verify`.
//
// usage: verify_gen CONTAINER [REVS] [ENTITIES]   (defaults: 300 revs, 7,000 entities)
//        verify_gen CONTAINER --board BLOCKS
//        verify_gen CONTAINER --sparse GIB
//
// Every rev is a realistic document of about 1 MB of JSON (every entity kind,
// nested blocks, routes with waypoints, texts with escapes), packed as this
// program packs rev files. Artwork: every document places six pieces; even
// revs embed them, odd revs leave them to the container's assets directory,
// so verification fetches and checks them there. The manifest is a correct
// hash chain of edit rows with a few tags. Fixed seeds: every run writes the
// same bytes. With --board, one rev instead: a plain board of BLOCKS blocks,
// each with two pins and a route to the next (for timing `render`). With
// --sparse, one rev whose file is GIB GiB of holes and whose row names another
// stamp (for timing the stamp of one huge file).
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "doc/id.hpp"
#include "store/manifest/record.hpp"
#include "store/revs/revs.hpp"
#include "support/document_gen.hpp"

namespace {

void make_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "verify_gen: %s: %s\n", path.c_str(), std::strerror(errno));
    std::exit(1);
  }
}

void write_file(const std::string& path, const void* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) {
    std::fprintf(stderr, "verify_gen: %s: %s\n", path.c_str(), std::strerror(errno));
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h") {
    std::fprintf(argc < 2 ? stderr : stdout,
                 "usage: verify_gen CONTAINER [REVS] [ENTITIES]\n       verify_gen CONTAINER --board BLOCKS\n"
                 "       verify_gen CONTAINER --sparse GIB\n");
    return argc < 2 ? 2 : 0;
  }
  const std::string root = argv[1];
  const bool board = argc > 3 && std::string_view(argv[2]) == "--board";
  if (argc > 3 && std::string_view(argv[2]) == "--sparse") {
    make_dir(root);
    make_dir(root + "/revs");
    make_dir(root + "/assets");
    const std::string rev_path = root + "/" + loomstave_store::revs::entry(1);
    write_file(rev_path, "", 0);
    if (::truncate(rev_path.c_str(), static_cast<off_t>(std::strtoull(argv[3], nullptr, 10) << 30)) != 0) {
      std::fprintf(stderr, "verify_gen: %s: %s\n", rev_path.c_str(), std::strerror(errno));
      return 1;
    }
    loomstave_store::Row row;
    row.rev = 1;
    row.kind = loomstave_store::RowKind::Edit{};
    row.wall_time = 1709647629000;
    row.author = {"ana", std::nullopt};
    row.label = "a huge rev";
    row.scope = {loomstave_doc::Id<loomstave_doc::BlockKind>(1)};
    row.parent = loomstave_store::genesis();
    const std::string line = loomstave_store::canonical_bytes(row) + "\n";
    write_file(root + "/manifest.jsonl", line.data(), line.size());
    return 0;
  }
  const std::uint64_t revs = board ? 1 : argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 300;
  const std::size_t entities = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 7000;
  make_dir(root);
  make_dir(root + "/revs");
  make_dir(root + "/assets");

  using loomstave_store::Digest;
  std::string manifest;
  Digest parent = loomstave_store::genesis();
  std::size_t largest = 0;
  std::size_t total_json = 0;
  std::size_t total_gz = 0;
  auto append_row = [&](loomstave_store::Row row) {
    row.parent = parent;
    const std::string line = loomstave_store::canonical_bytes(row);
    parent = Digest::of(std::string_view(line));
    manifest += line;
    manifest += '\n';
  };

  for (std::uint64_t rev = 1; rev <= revs; ++rev) {
    const loomstave_test::DocumentShape shape{
        .entities = entities, .seed = rev, .artworks = 6, .embed_artwork = rev % 2 == 0};
    loomstave_test::GeneratedDocument doc;
    if (board) {
      doc.json = loomstave_test::blocks_with_pins_and_routes(entities);
    } else {
      doc = loomstave_test::generate_document(shape);
    }
    if (rev % 2 == 1) {
      for (const auto& art : doc.artwork) {
        const bool png = art.asset.format == loomstave_doc::Asset::Format::Png;
        write_file(fmt::format("{}/assets/{}.{}", root, art.hash.display(), png ? "png" : "svg"),
                   art.asset.bytes->data(), art.asset.bytes->size());
      }
    }
    const auto json = loomstave_doc::ByteView(reinterpret_cast<const std::uint8_t*>(doc.json.data()), doc.json.size());
    auto packed = loomstave_store::revs::pack(json);
    if (!packed) {
      std::fprintf(stderr, "verify_gen: %s\n", packed.error().display().c_str());
      return 1;
    }
    write_file(root + "/" + loomstave_store::revs::entry(rev), packed->data(), packed->size());
    largest = std::max(largest, doc.json.size());
    total_json += doc.json.size();
    total_gz += packed->size();

    loomstave_store::Row row;
    row.rev = rev;
    row.kind = loomstave_store::RowKind::Edit{};
    row.wall_time = 1709647629000 + rev * 61000;
    row.author = {rev % 3 == 0 ? "zo\u00eb" : "ana",
                  rev % 3 == 0 ? std::optional<std::string>("u-1003") : std::nullopt};
    row.label = fmt::format("edit {}", rev);
    row.scope = {loomstave_doc::Id<loomstave_doc::BlockKind>(1)};
    row.camera = {static_cast<float>(rev % 40) * 0.5f, -2.5f, 1.0f};
    row.hash = Digest::of(*packed);
    append_row(std::move(row));
    if (rev % 100 == 0) {
      loomstave_store::Row tag;
      tag.rev = rev;
      tag.kind = loomstave_store::RowKind::Tag{};
      tag.wall_time = 1709647629000 + rev * 61000 + 500;
      tag.author = {"ana", std::nullopt};
      tag.label = fmt::format("v{}", rev / 100);
      tag.scope = {loomstave_doc::Id<loomstave_doc::BlockKind>(1)};
      tag.hash = Digest::of(*packed);
      append_row(std::move(tag));
    }
  }
  write_file(root + "/manifest.jsonl", manifest.data(), manifest.size());
  std::printf("%s: %llu revs, %.1f MiB of JSON (largest %.2f MiB), %.1f MiB packed\n", root.c_str(),
              static_cast<unsigned long long>(revs), static_cast<double>(total_json) / (1 << 20),
              static_cast<double>(largest) / (1 << 20), static_cast<double>(total_gz) / (1 << 20));
  return 0;
}
