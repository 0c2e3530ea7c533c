#include "app/src/agent/zip_writer.hpp"

#include <zlib.h>

#include <limits>
#include <vector>

namespace zelto::agent {

namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kEndRecordSignature = 0x06054b50;
/// Version 2.0: deflate.
constexpr std::uint16_t kVersionNeeded = 20;
/// Made by Unix (3) so that readers take the external attributes' high half as st_mode.
constexpr std::uint16_t kVersionMadeBy = (3 << 8) | kVersionNeeded;
constexpr std::uint16_t kMethodDeflate = 8;
/// S_IFREG | 0644 in the high half.
constexpr std::uint32_t kRegularFileAttributes = (0100644u) << 16;
constexpr int kDeflateLevel = 6;
constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();

void put16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>(value >> 8));
}

void put32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

/// Raw deflate (no zlib header or trailer), as zip stores it.
std::expected<std::string, std::string> deflate_raw(std::string_view bytes) {
  z_stream stream{};
  if (deflateInit2(&stream, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected(std::string("deflate: ") + (stream.msg != nullptr ? stream.msg : "cannot start"));
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // deflateBound guarantees room for the whole stream in one call.
  const int result = deflate(&stream, Z_FINISH);
  const std::string error = stream.msg != nullptr ? stream.msg : "stream not finished";
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) return std::unexpected("deflate: " + error);
  return out;
}

struct Written {
  std::string_view name;
  std::uint32_t crc = 0;
  std::uint32_t compressed = 0;
  std::uint32_t size = 0;
  std::uint32_t offset = 0;
};

/// The fields the local and the central header share, from "version needed" on.
void put_common_fields(std::string& out, const Written& entry) {
  put16(out, kVersionNeeded);
  put16(out, 0);  // flags: no data descriptor, no encryption
  put16(out, kMethodDeflate);
  put16(out, kZipDosTime);
  put16(out, kZipDosDate);
  put32(out, entry.crc);
  put32(out, entry.compressed);
  put32(out, entry.size);
  put16(out, static_cast<std::uint16_t>(entry.name.size()));
  put16(out, 0);  // no extra field
}

}  // namespace

std::expected<std::string, std::string> zip_archive(std::span<const ZipFile> files) {
  if (files.size() > std::numeric_limits<std::uint16_t>::max()) return std::unexpected("zip: too many files");
  std::string out;
  std::vector<Written> written;
  written.reserve(files.size());
  for (const ZipFile& file : files) {
    if (file.name.empty() || file.name.size() > std::numeric_limits<std::uint16_t>::max()) {
      return std::unexpected("zip: invalid file name length");
    }
    // uInt is 32 bits: one deflate call takes the whole input only below that.
    if (file.bytes.size() >= kMax32) return std::unexpected("zip: file too large: " + std::string(file.name));
    auto deflated = deflate_raw(file.bytes);
    if (!deflated) return std::unexpected(deflated.error());
    if (deflated->size() >= kMax32 || out.size() >= kMax32) return std::unexpected("zip: archive too large");
    Written entry;
    entry.name = file.name;
    entry.crc = static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(file.bytes.data()), static_cast<uInt>(file.bytes.size())));
    entry.compressed = static_cast<std::uint32_t>(deflated->size());
    entry.size = static_cast<std::uint32_t>(file.bytes.size());
    entry.offset = static_cast<std::uint32_t>(out.size());
    put32(out, kLocalHeaderSignature);
    put_common_fields(out, entry);
    out.append(entry.name);
    out.append(*deflated);
    written.push_back(entry);
  }
  if (out.size() >= kMax32) return std::unexpected("zip: archive too large");
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  for (const Written& entry : written) {
    put32(out, kCentralHeaderSignature);
    put16(out, kVersionMadeBy);
    put_common_fields(out, entry);
    put16(out, 0);  // no comment
    put16(out, 0);  // disk 0
    put16(out, 0);  // internal attributes: binary
    put32(out, kRegularFileAttributes);
    put32(out, entry.offset);
    out.append(entry.name);
  }
  if (out.size() >= kMax32) return std::unexpected("zip: archive too large");
  const auto directory_size = static_cast<std::uint32_t>(out.size() - directory_offset);
  put32(out, kEndRecordSignature);
  put16(out, 0);  // this disk
  put16(out, 0);  // the disk the directory starts on
  put16(out, static_cast<std::uint16_t>(written.size()));
  put16(out, static_cast<std::uint16_t>(written.size()));
  put32(out, directory_size);
  put32(out, directory_offset);
  put16(out, 0);  // no archive comment
  return out;
}

}  // namespace zelto::agent
