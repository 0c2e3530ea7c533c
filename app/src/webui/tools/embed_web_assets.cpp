// embed_web_assets: the build step that puts the built page into the program.
//
//   embed_web_assets --dist <dir> --asm <file.S> --cpp <file.cpp> --function <name>
//                    [--icon <png> --icon-function <name>] [--fixture]
//
// Reads every file of the dist folder, checks that it is exactly the page's five files
// (index.html, favicon.png, assets/onb-onboarding-<tag>.js and .css,
// assets/onb-logo-<tag>.png; --fixture admits any files), records the policy hash of
// each script over its bytes as served and of each inline script of each HTML page,
// compresses each file with Brotli (equal files share one stream) and writes the streams
// as files beside <file.S>, which includes them with .incbin, and <file.cpp>, which
// defines `<name>()` returning the asset set. With --icon, the PNG is decoded to 32 x 32
// raw RGBA, stored the same way and returned by `<icon name>()`. A host tool of the build:
// never linked into a program.

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kl/js/ascii_case.hpp"

namespace {

namespace fs = std::filesystem;

struct Options {
  fs::path dist;
  fs::path asm_file;
  fs::path cpp_file;
  std::string function;
  std::optional<fs::path> icon;
  std::string icon_function;
  bool fixture = false;
};

struct ToolError {
  std::string text;
};

struct PageFile {
  std::string path;  // "/index.html"
  std::string bytes;
  std::size_t stream = 0;  // index into the streams
};

struct Hash {
  bool script = true;
  std::string source;
};

constexpr std::uint32_t kIconSide = 32;

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw ToolError{"cannot read " + file.string()};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw ToolError{"cannot read " + file.string()};
  return bytes;
}

void write_file(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw ToolError{"cannot write " + file.string()};
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw ToolError{std::string(arg) + " needs a value"};
      return argv[++i];
    };
    if (arg == "--dist") {
      options.dist = value();
    } else if (arg == "--asm") {
      options.asm_file = value();
    } else if (arg == "--cpp") {
      options.cpp_file = value();
    } else if (arg == "--function") {
      options.function = value();
    } else if (arg == "--icon") {
      options.icon = value();
    } else if (arg == "--icon-function") {
      options.icon_function = value();
    } else if (arg == "--fixture") {
      options.fixture = true;
    } else {
      throw ToolError{"unknown argument " + std::string(arg)};
    }
  }
  if (options.dist.empty() || options.asm_file.empty() || options.cpp_file.empty() || options.function.empty()) {
    throw ToolError{"usage: embed_web_assets --dist <dir> --asm <file.S> --cpp <file.cpp> --function <name> "
                    "[--icon <png> --icon-function <name>] [--fixture]"};
  }
  if (options.icon.has_value() != !options.icon_function.empty()) {
    throw ToolError{"--icon and --icon-function come together"};
  }
  return options;
}

/// Every regular file under the dist folder, by path.
std::vector<PageFile> read_dist(const fs::path& dist) {
  std::error_code error;
  if (!fs::is_directory(dist, error)) {
    throw ToolError{"no built page at " + dist.string() +
                    ": run `npm ci && npm run build` in app/ui, or set ZELTO_WEB_DIST"};
  }
  std::vector<PageFile> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dist)) {
    if (entry.is_directory()) continue;
    if (!entry.is_regular_file()) {
      throw ToolError{"the page at " + dist.string() + " holds " + entry.path().string() + ", which is not a file"};
    }
    files.push_back({"/" + fs::relative(entry.path(), dist).generic_string(), read_file(entry.path()), 0});
  }
  std::sort(files.begin(), files.end(), [](const PageFile& a, const PageFile& b) { return a.path < b.path; });
  return files;
}

/// A build tag of a file name: one or more of A-Z, a-z, 0-9, "_" and "-".
bool is_tag(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool is_tagged(std::string_view path, std::string_view prefix, std::string_view suffix) {
  return path.size() > prefix.size() + suffix.size() && path.starts_with(prefix) && path.ends_with(suffix) &&
         is_tag(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
}

/// The page is exactly its five files, one for each role.
void check_roles(const fs::path& dist, const std::vector<PageFile>& files) {
  struct Role {
    std::string_view name;
    bool (*matches)(std::string_view);
    int found = 0;
  };
  Role roles[] = {
      {"index.html", [](std::string_view p) { return p == "/index.html"; }},
      {"favicon.png", [](std::string_view p) { return p == "/favicon.png"; }},
      {"assets/onb-onboarding-<tag>.js", [](std::string_view p) { return is_tagged(p, "/assets/onb-onboarding-", ".js"); }},
      {"assets/onb-onboarding-<tag>.css",
       [](std::string_view p) { return is_tagged(p, "/assets/onb-onboarding-", ".css"); }},
      {"assets/onb-logo-<tag>.png", [](std::string_view p) { return is_tagged(p, "/assets/onb-logo-", ".png"); }},
  };
  std::vector<std::string> faults;
  for (const PageFile& file : files) {
    Role* role = std::find_if(std::begin(roles), std::end(roles), [&](const Role& r) { return r.matches(file.path); });
    if (role == std::end(roles)) {
      faults.push_back("it also holds " + file.path.substr(1));
    } else if (++role->found == 2) {
      faults.push_back("it holds more than one " + std::string(role->name));
    }
  }
  for (const Role& role : roles) {
    if (role.found == 0) faults.push_back("it lacks " + std::string(role.name));
  }
  if (faults.empty()) return;
  std::string text = "the page at " + dist.string() +
                     " must hold exactly index.html, favicon.png, assets/onb-onboarding-<tag>.js, "
                     "assets/onb-onboarding-<tag>.css and assets/onb-logo-<tag>.png";
  for (const std::string& fault : faults) text += "; " + fault;
  throw ToolError{text + " (rebuild it with `npm ci && npm run build` in app/ui)"};
}

/// "'sha256-" + padded standard base64 of the SHA-256 digest + "'".
std::string hash_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &digest_size, EVP_sha256(), nullptr) != 1) {
    throw ToolError{"SHA-256 failed"};
  }
  unsigned char base64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(base64, digest, static_cast<int>(digest_size));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64), static_cast<std::size_t>(length)) + "'";
}

/// The position of `needle` (lower-case ASCII) in `text` at or after `from`, ASCII case
/// ignored.
std::size_t find_folded(std::string_view text, std::string_view needle, std::size_t from) {
  for (std::size_t at = from; at + needle.size() <= text.size(); ++at) {
    std::size_t i = 0;
    while (i < needle.size() && ovik_kl::js::ascii_lower(text[at + i]) == needle[i]) ++i;
    if (i == needle.size()) return at;
  }
  return std::string_view::npos;
}

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

/// The texts of the page's inline scripts (script elements without a src attribute),
/// each exactly as the browser hashes it: the bytes between the start and the end tag.
std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> scripts;
  std::size_t at = 0;
  while ((at = find_folded(html, "<script", at)) != std::string_view::npos) {
    std::size_t i = at + 7;
    if (i < html.size() && !is_html_space(html[i]) && html[i] != '>' && html[i] != '/') {
      at = i;  // "<scripts" or the like: not a script element
      continue;
    }
    // The attributes up to the end of the start tag.
    bool has_src = false;
    while (i < html.size() && html[i] != '>') {
      if (is_html_space(html[i]) || html[i] == '/') {
        ++i;
        continue;
      }
      const std::size_t name_start = i;
      while (i < html.size() && !is_html_space(html[i]) && html[i] != '=' && html[i] != '>' && html[i] != '/') ++i;
      const std::string_view name = html.substr(name_start, i - name_start);
      has_src = has_src || (name.size() == 3 && find_folded(name, "src", 0) == 0);
      while (i < html.size() && is_html_space(html[i])) ++i;
      if (i >= html.size() || html[i] != '=') continue;
      ++i;
      while (i < html.size() && is_html_space(html[i])) ++i;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        const std::size_t close = html.find(html[i], i + 1);
        i = close == std::string_view::npos ? html.size() : close + 1;
      } else {
        while (i < html.size() && !is_html_space(html[i]) && html[i] != '>') ++i;
      }
    }
    if (i >= html.size()) break;
    const std::size_t body = i + 1;
    const std::size_t close = find_folded(html, "</script", body);
    if (close == std::string_view::npos) break;
    if (!has_src && close > body) scripts.push_back(html.substr(body, close - body));
    at = close + 8;
  }
  return scripts;
}

bool is_text_file(std::string_view path) {
  return path.ends_with(".html") || path.ends_with(".js") || path.ends_with(".css") || path.ends_with(".mjs");
}

std::string compress(std::string_view plain, bool text, std::string_view path) {
  std::string stream(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
  std::size_t size = stream.size();
  if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                            plain.size(), reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                            reinterpret_cast<std::uint8_t*>(stream.data())) != BROTLI_TRUE) {
    throw ToolError{"Brotli could not compress " + std::string(path)};
  }
  stream.resize(size);
  // The program decodes into a buffer of the plain size and serves what comes out: the
  // stream must give back exactly the bytes the hashes were taken over.
  std::string check(plain.size(), '\0');
  std::size_t decoded = check.size();
  if (BrotliDecoderDecompress(stream.size(), reinterpret_cast<const std::uint8_t*>(stream.data()), &decoded,
                              reinterpret_cast<std::uint8_t*>(check.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != plain.size() || check != plain) {
    throw ToolError{"the Brotli stream of " + std::string(path) + " does not decode to its file"};
  }
  return stream;
}

/// The icon as 32 x 32 RGBA rows from the top.
std::string decode_icon(const fs::path& png) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), &error);
  if (!pixbuf) {
    std::string text = "cannot read the window icon " + png.string() + ": " + (error ? error->message : "unknown");
    if (error) g_error_free(error);
    throw ToolError{text};
  }
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool fits = width == static_cast<int>(kIconSide) && height == static_cast<int>(kIconSide) &&
                    gdk_pixbuf_get_bits_per_sample(pixbuf) == 8 &&
                    gdk_pixbuf_get_colorspace(pixbuf) == GDK_COLORSPACE_RGB && (channels == 3 || channels == 4);
  std::string rgba;
  if (fits) {
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    rgba.reserve(kIconSide * kIconSide * 4);
    for (int y = 0; y < height; ++y) {
      const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
      for (int x = 0; x < width; ++x) {
        const guchar* pixel = row + static_cast<std::ptrdiff_t>(x) * channels;
        rgba.push_back(static_cast<char>(pixel[0]));
        rgba.push_back(static_cast<char>(pixel[1]));
        rgba.push_back(static_cast<char>(pixel[2]));
        rgba.push_back(static_cast<char>(channels == 4 ? pixel[3] : 0xFF));
      }
    }
  }
  g_object_unref(pixbuf);
  if (!fits) {
    throw ToolError{"the window icon " + png.string() + " must be a 32 x 32 picture with 8 bits per channel (it is " +
                    std::to_string(width) + " x " + std::to_string(height) + ")"};
  }
  return rgba;
}

/// `text` as a C++ string literal: printable ASCII as is, every other byte as an octal
/// escape.
std::string cpp_literal(std::string_view text) {
  std::string literal = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
      literal += ch;
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      literal += escape;
    }
  }
  return literal + "\"";
}

/// A file name in an assembler string: backslash and quote escaped.
std::string asm_literal(std::string_view text) {
  std::string literal = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') literal += '\\';
    literal += c;
  }
  return literal + "\"";
}

/// "a::b::name" -> {"a::b", "name"}; a bare name lives in zelto::webui.
std::pair<std::string, std::string> split_function(std::string_view qualified) {
  const std::size_t split = qualified.rfind("::");
  if (split == std::string_view::npos) return {"zelto::webui", std::string(qualified)};
  return {std::string(qualified.substr(0, split)), std::string(qualified.substr(split + 2))};
}

std::string symbol_stem(std::string_view qualified) {
  std::string stem = "zelto_web_assets_";
  for (std::size_t i = 0; i < qualified.size(); ++i) {
    if (qualified.substr(i, 2) == "::") {
      stem += '_';
      ++i;
    } else {
      stem += qualified[i];
    }
  }
  return stem;
}

std::string one_line(std::string_view text) {
  std::string line(text);
  std::replace_if(line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return line;
}

struct Blob {
  std::string symbol;
  fs::path file;
  std::size_t size = 0;
};

std::string assembly(const std::vector<Blob>& blobs) {
  std::ostringstream out;
  out << "/* Generated by embed_web_assets; do not edit. */\n";
  out << "\t.section .rodata.zelto_web_assets,\"a\",@progbits\n";
  for (const Blob& blob : blobs) {
    out << "\t.balign 16\n"
        << "\t.globl " << blob.symbol << "\n"
        << "\t.hidden " << blob.symbol << "\n"
        << "\t.type " << blob.symbol << ", @object\n"
        << blob.symbol << ":\n"
        << "\t.incbin " << asm_literal(fs::absolute(blob.file).string()) << "\n"
        << "\t.size " << blob.symbol << ", " << blob.size << "\n";
  }
  out << "\t.section .note.GNU-stack,\"\",@progbits\n";
  return out.str();
}

std::string index_source(const Options& options, const std::vector<PageFile>& files, const std::vector<Blob>& streams,
                         const std::vector<Hash>& global_hashes,
                         const std::vector<std::pair<std::string, std::vector<Hash>>>& page_hashes,
                         const std::optional<Blob>& icon) {
  const auto hash_list = [](const std::vector<Hash>& hashes) {
    std::string list = "{";
    for (const Hash& hash : hashes) {
      list += std::string("{::zelto::webui::CspHash::Kind::") + (hash.script ? "script" : "style") + ", " +
              cpp_literal(hash.source) + "}, ";
    }
    return list + "}";
  };
  std::ostringstream out;
  out << "// Generated by embed_web_assets from " << one_line(options.dist.string()) << "; do not edit.\n"
      << "#include <cstdint>\n\n"
      << "#include \"app/src/webui/embedded_assets.hpp\"\n\n";
  std::vector<Blob> declared = streams;
  if (icon) declared.push_back(*icon);
  for (const Blob& blob : declared) {
    out << "extern \"C\" __attribute__((visibility(\"hidden\"))) const std::uint8_t " << blob.symbol << "[];\n";
  }
  const auto [set_namespace, set_name] = split_function(options.function);
  out << "\nnamespace " << set_namespace << " {\n\n"
      << "const ::zelto::webui::EmbeddedAssetSet& " << set_name << "() {\n"
      << "  static const ::zelto::webui::EmbeddedAssetSet set = [] {\n"
      << "    ::zelto::webui::EmbeddedAssetSet built;\n";
  for (const PageFile& file : files) {
    const Blob& blob = streams[file.stream];
    out << "    built.assets.emplace(" << cpp_literal(file.path) << ", std::span<const std::uint8_t>(" << blob.symbol
        << ", " << blob.size << "));\n"
        << "    built.plain_sizes.emplace(" << cpp_literal(file.path) << ", " << file.bytes.size() << ");\n";
  }
  out << "    built.global_hashes = " << hash_list(global_hashes) << ";\n";
  for (const auto& [page, hashes] : page_hashes) {
    out << "    built.page_hashes.emplace(" << cpp_literal(page) << ", std::vector<::zelto::webui::CspHash>"
        << hash_list(hashes) << ");\n";
  }
  out << "    return built;\n"
      << "  }();\n"
      << "  return set;\n"
      << "}\n\n"
      << "}  // namespace " << set_namespace << "\n";
  if (icon) {
    const auto [icon_namespace, icon_name] = split_function(options.icon_function);
    out << "\nnamespace " << icon_namespace << " {\n\n"
        << "::zelto::webui::RawIcon " << icon_name << "() {\n"
        << "  return ::zelto::webui::RawIcon{" << kIconSide << ", " << kIconSide
        << ", std::span<const std::uint8_t>(" << icon->symbol << ", " << icon->size << ")};\n"
        << "}\n\n"
        << "}  // namespace " << icon_namespace << "\n";
  }
  return out.str();
}

void run(const Options& options) {
  std::vector<PageFile> files = read_dist(options.dist);
  if (!options.fixture) check_roles(options.dist, files);

  std::vector<Hash> global_hashes;
  std::vector<std::pair<std::string, std::vector<Hash>>> page_hashes;
  for (const PageFile& file : files) {
    if (file.path.ends_with(".js") || file.path.ends_with(".mjs")) global_hashes.push_back({true, hash_source(file.bytes)});
    if (file.path.ends_with(".html")) {
      std::vector<Hash> own;
      for (const std::string_view script : inline_scripts(file.bytes)) own.push_back({true, hash_source(script)});
      page_hashes.emplace_back(file.path, std::move(own));
    }
  }

  const fs::path out_dir = options.asm_file.parent_path();
  const std::string file_stem = options.asm_file.stem().string();
  const std::string symbols = symbol_stem(options.function);
  std::vector<Blob> streams;
  std::map<std::string_view, std::size_t> stream_of_bytes;
  for (PageFile& file : files) {
    if (const auto same = stream_of_bytes.find(file.bytes); same != stream_of_bytes.end()) {
      file.stream = same->second;
      continue;
    }
    const std::string stream = compress(file.bytes, is_text_file(file.path), file.path);
    Blob blob{symbols + "_" + std::to_string(streams.size()),
              out_dir / (file_stem + "." + std::to_string(streams.size()) + ".br"), stream.size()};
    write_file(blob.file, stream);
    file.stream = streams.size();
    stream_of_bytes.emplace(file.bytes, streams.size());
    streams.push_back(std::move(blob));
  }

  std::optional<Blob> icon;
  if (options.icon) {
    const std::string rgba = decode_icon(*options.icon);
    icon = Blob{symbols + "_icon", out_dir / (file_stem + ".icon.rgba"), rgba.size()};
    write_file(icon->file, rgba);
  }

  std::vector<Blob> all_blobs = streams;
  if (icon) all_blobs.push_back(*icon);
  write_file(options.asm_file, assembly(all_blobs));
  write_file(options.cpp_file, index_source(options, files, streams, global_hashes, page_hashes, icon));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    run(parse_options(argc, argv));
    return 0;
  } catch (const ToolError& error) {
    std::cerr << "embed_web_assets: " << error.text << "\n";
  } catch (const std::exception& error) {
    std::cerr << "embed_web_assets: " << error.what() << "\n";
  }
  return 1;
}
