// tolvex-asset-pack: packs a front-end folder into the program at build time.
//
//   tolvex-asset-pack <folder> <output folder> <name>
//
// Every regular file below <folder> is Brotli-compressed (quality 11) and
// appended to <output>/<name>.bin; <output>/<name>.cpp embeds that blob with
// an assembler .incbin and holds the index: a perfect hash (seed and
// displacement pairs, host/asset_hash.h) placing each entry, keyed by its
// path relative to the folder with a leading "/", at the slot its key hashes
// to. <output>/tolvex/<name>.h declares `tolvex::generated::<name>()`, which
// returns the table as a host::EmbeddedAssets. The output only depends on
// the folder's content, so rebuilds are reproducible.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host/asset_hash.h"

namespace fs = std::filesystem;

namespace {

struct File {
  std::string key;
  std::vector<std::uint8_t> stored;
  std::uint64_t file_size = 0;
  std::uint64_t offset = 0;
};

int fail(const std::string& what) {
  std::fprintf(stderr, "tolvex-asset-pack: %s\n", what.c_str());
  return 1;
}

std::optional<std::vector<std::uint8_t>> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::optional<std::vector<std::uint8_t>> compress(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
  std::size_t size = out.size();
  if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(), bytes.data(),
                            &size, out.data()) != BROTLI_TRUE) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

struct PerfectHash {
  std::uint64_t seed = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> displacements;
  std::vector<std::size_t> slot_of;  // file index -> slot
};

// Hash and displace: keys go to buckets by their hash; buckets, largest
// first, get the first displacement pair that puts all their keys in free
// slots. A seed that leaves a bucket without a pair is replaced by the next.
std::optional<PerfectHash> build_hash(const std::vector<File>& files) {
  const std::size_t n = files.size();
  PerfectHash out;
  if (n == 0) return out;
  const std::size_t buckets = (n + 4) / 5;
  for (std::uint64_t attempt = 0; attempt < 1000; ++attempt) {
    const std::uint64_t seed = tolvex::host::asset_hash_mix(0x7a3c9e15d2b84f61ULL + attempt);
    std::vector<tolvex::host::AssetHash> hashes;
    hashes.reserve(n);
    for (const auto& f : files) hashes.push_back(tolvex::host::asset_hash(f.key, seed));
    std::vector<std::vector<std::size_t>> members(buckets);
    for (std::size_t i = 0; i < n; ++i) members[hashes[i].bucket % buckets].push_back(i);
    std::vector<std::size_t> order(buckets);
    for (std::size_t b = 0; b < buckets; ++b) order[b] = b;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return members[a].size() > members[b].size(); });
    std::vector<bool> taken(n, false);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> displacements(buckets, {0, 0});
    std::vector<std::size_t> slot_of(n, 0);
    bool placed_all = true;
    for (std::size_t b : order) {
      if (members[b].empty()) continue;
      bool placed = false;
      std::vector<std::size_t> slots;
      for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
        for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
          slots.clear();
          bool ok = true;
          for (std::size_t i : members[b]) {
            auto slot = static_cast<std::size_t>(tolvex::host::asset_slot(hashes[i], d1, d2, n));
            if (taken[slot] || std::find(slots.begin(), slots.end(), slot) != slots.end()) {
              ok = false;
              break;
            }
            slots.push_back(slot);
          }
          if (!ok) continue;
          for (std::size_t k = 0; k < slots.size(); ++k) {
            taken[slots[k]] = true;
            slot_of[members[b][k]] = slots[k];
          }
          displacements[b] = {d1, d2};
          placed = true;
        }
      }
      if (!placed) {
        placed_all = false;
        break;
      }
    }
    if (!placed_all) continue;
    out.seed = seed;
    out.displacements = std::move(displacements);
    out.slot_of = std::move(slot_of);
    return out;
  }
  return std::nullopt;
}

std::string cpp_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20 || u >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", u);
      out += buf;
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

bool write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: tolvex-asset-pack <folder> <output folder> <name>");
  const fs::path folder = argv[1];
  const fs::path output = argv[2];
  const std::string name = argv[3];
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return fail(folder.string() + " is not a folder");

  std::vector<File> files;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string key;
    for (const auto& part : fs::relative(it->path(), folder)) key += "/" + part.string();
    auto bytes = read_all(it->path());
    if (!bytes) return fail("cannot read " + it->path().string());
    auto stored = compress(*bytes);
    if (!stored) return fail("cannot compress " + it->path().string());
    files.push_back(File{.key = std::move(key), .stored = std::move(*stored), .file_size = bytes->size()});
  }
  if (ec) return fail("cannot walk " + folder.string() + ": " + ec.message());
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });

  auto hash = build_hash(files);
  if (!hash) return fail("no perfect hash found for " + std::to_string(files.size()) + " keys");

  fs::create_directories(output / "tolvex", ec);
  if (ec) return fail("cannot create " + output.string() + ": " + ec.message());

  std::string blob;
  for (auto& f : files) {
    f.offset = blob.size();
    blob.append(f.stored.begin(), f.stored.end());
  }
  const fs::path blob_path = fs::absolute(output / (name + ".bin"));
  if (!write_text(blob_path, blob)) return fail("cannot write " + blob_path.string());

  std::vector<const File*> by_slot(files.size(), nullptr);
  for (std::size_t i = 0; i < files.size(); ++i) by_slot[hash->slot_of[i]] = &files[i];

  const std::string symbol = "tolvex_asset_blob_" + name;
  std::ostringstream cpp;
  cpp << "// Generated by tolvex-asset-pack from " << folder.filename().string() << "; do not edit.\n"
      << "#include \"tolvex/" << name << ".h\"\n\n#include <cstdint>\n\n"
      << "__asm__(\".section .rodata." << symbol << ",\\\"a\\\",@progbits\\n\"\n"
      << "        \".balign 16\\n\"\n"
      << "        \".global " << symbol << "\\n\"\n"
      << "        \".hidden " << symbol << "\\n\"\n"
      << "        \"" << symbol << ":\\n\"\n"
      << "        " << cpp_string(".incbin \"" + blob_path.string() + "\"\n") << "\n"
      << "        \".byte 0\\n\"\n"
      << "        \".previous\\n\");\n\n"
      << "extern \"C\" const std::uint8_t " << symbol << "[];\n\n"
      << "namespace tolvex::generated {\n\nnamespace {\n\n";
  if (!files.empty()) {
    cpp << "constexpr host::AssetDisplacement kDisplacements[] = {\n";
    for (const auto& [d1, d2] : hash->displacements) cpp << "    {" << d1 << "u, " << d2 << "u},\n";
    cpp << "};\n\nconstexpr host::EmbeddedEntry kEntries[] = {\n";
    for (const File* f : by_slot) {
      cpp << "    {" << cpp_string(f->key) << ", " << f->offset << "u, " << f->stored.size() << "u, " << f->file_size
          << "u},\n";
    }
    cpp << "};\n\n";
  }
  cpp << "}  // namespace\n\nhost::EmbeddedAssets " << name << "() {\n";
  if (files.empty()) {
    cpp << "  return host::EmbeddedAssets{.seed = " << hash->seed << "u, .displacements = {}, .entries = {}, .blob = {}};\n";
  } else {
    cpp << "  return host::EmbeddedAssets{.seed = " << hash->seed << "u,\n"
        << "                              .displacements = kDisplacements,\n"
        << "                              .entries = kEntries,\n"
        << "                              .blob = {" << symbol << ", " << blob.size() << "u}};\n";
  }
  cpp << "}\n\n}  // namespace tolvex::generated\n";
  if (!write_text(output / (name + ".cpp"), cpp.str())) return fail("cannot write the index");

  std::ostringstream header;
  header << "// Generated by tolvex-asset-pack; do not edit.\n#pragma once\n\n#include \"host/assets.h\"\n\n"
         << "namespace tolvex::generated {\n\n// The packed files of " << folder.filename().string() << ".\n"
         << "[[nodiscard]] host::EmbeddedAssets " << name << "();\n\n}  // namespace tolvex::generated\n";
  if (!write_text(output / "tolvex" / (name + ".h"), header.str())) return fail("cannot write the header");
  return 0;
}
