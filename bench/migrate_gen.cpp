// Writes a legacy container for timing `loomstave migrate`: N revs (300 by
// default), each about 1 MB of document JSON stored as revs/NNNNNN.json.zst
// by the `zstd` tool, under a manifest whose rows name the stamps of those
// zstd files, as an editor of the zstd era left them. The documents are also
// kept as plain JSON under DIR.json/ for timing the tools against.
//
// usage: migrate_gen DIR [REVS] [BYTES_PER_DOCUMENT]
//        migrate_gen DIR --documents PLAIN_DIR
// With --documents, the revs are the files PLAIN_DIR/000001.json,
// 000002.json, ... (as many as there are in a row), e.g. the documents of a
// verify_gen container, in place of the generated blocks-and-pins ones.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "store/manifest/record.hpp"
#include "store/migrate/migrate.hpp"

namespace {

namespace fs = std::filesystem;

// A document of blocks with a west and an east pin each, its names varied
// by rev so that no two revs are alike.
std::string document(std::uint64_t rev, std::size_t bytes) {
  std::string blocks;
  std::string pins;
  for (std::uint32_t b = 1; blocks.size() + pins.size() < bytes; ++b) {
    if (b > 1) {
      blocks += ',';
      pins += ',';
    }
    blocks += fmt::format(R"("b{}":{{"parent":"b{}","rect":{{"top_left":{{"x":{},"y":{}}},"size":{{"w":{},"h":{}}}}},)"
                          R"("title":{{"name":"unit {} of rev {}"}}}})",
                          b, b / 8, (b * 37) % 4000, (b * 53 + rev) % 3000, 8 + b % 9, 4 + b % 5, b, rev);
    pins += fmt::format(R"("p{}":{{"owner":"b{}","name":"in{}","slot":{{"side":"West","offset":{}}},"dir":"Input"}},)"
                        R"("p{}":{{"owner":"b{}","name":"out{}","slot":{{"side":"East","offset":{}}},"dir":"Output"}})",
                        2 * b - 1, b, (b + rev) % 97, b % 7, 2 * b, b, (b * rev) % 89, b % 5);
  }
  return fmt::format(R"({{"version":3,"name":"bench rev {}","top":"b1","blocks":{{{}}},"pins":{{{}}}}})", rev, blocks,
                     pins);
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h") {
    std::fprintf(argc < 2 ? stderr : stdout,
                 "usage: migrate_gen DIR [REVS] [BYTES_PER_DOCUMENT]\n       migrate_gen DIR --documents PLAIN_DIR\n");
    return argc < 2 ? 2 : 0;
  }
  const fs::path root = argv[1];
  const bool given = argc > 3 && std::string_view(argv[2]) == "--documents";
  const fs::path source = given ? fs::path(argv[3]) : fs::path();
  std::uint64_t revs = 300;
  std::size_t bytes = 1'000'000;
  if (given) {
    revs = 0;
    while (fs::is_regular_file(source / fmt::format("{:06}.json", revs + 1))) ++revs;
    if (revs == 0) {
      std::fprintf(stderr, "%s: no %s/000001.json\n", argv[0], source.c_str());
      return 1;
    }
  } else {
    revs = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : revs;
    bytes = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : bytes;
  }
  const fs::path plain = root.string() + ".json";
  fs::remove_all(root);
  fs::remove_all(plain);
  fs::create_directories(root / "revs");
  fs::create_directories(plain);

  std::vector<loomstave_store::Row> rows;
  loomstave_store::migrate::Stamps stamps;
  for (std::uint64_t rev = 1; rev <= revs; ++rev) {
    const fs::path json = plain / fmt::format("{:06}.json", rev);
    if (given) {
      fs::copy_file(source / json.filename(), json, fs::copy_options::overwrite_existing);
    } else {
      std::ofstream out(json, std::ios::binary);
      out << document(rev, bytes);
    }
    const fs::path zst = root / loomstave_store::migrate::zstd_entry(rev);
    const std::string command = fmt::format("zstd -q -f '{}' -o '{}'", json.string(), zst.string());
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "%s failed\n", command.c_str());
      return 1;
    }
    loomstave_store::Row row;
    row.rev = rev;
    row.kind = loomstave_store::RowKind::Edit{};
    row.wall_time = 1709647629000 + rev * 60'000;
    row.author = {"bench", std::nullopt};
    row.label = fmt::format("edit {}", rev);
    row.scope = {loomstave_doc::Id<loomstave_doc::BlockKind>(1)};
    rows.push_back(std::move(row));
    stamps.emplace_back(rev, loomstave_store::Digest::of(std::string_view(slurp(zst))));
  }
  loomstave_store::migrate::restamp(rows, stamps);
  std::ofstream(root / "manifest.jsonl", std::ios::binary) << loomstave_store::migrate::lines(rows);
  if (given) {
    std::printf("%s: %llu zstd revs of the documents in %s (copied to %s)\n", root.c_str(),
                static_cast<unsigned long long>(revs), source.c_str(), plain.c_str());
  } else {
    std::printf("%s: %llu zstd revs of about %zu bytes of JSON each (documents in %s)\n", root.c_str(),
                static_cast<unsigned long long>(revs), bytes, plain.c_str());
  }
  return 0;
}
