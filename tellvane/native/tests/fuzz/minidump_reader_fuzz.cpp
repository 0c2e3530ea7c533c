// libFuzzer entry over the minidump reader: any bytes give an error text or a dump
// whose every view lies inside the input. Each view and string is read through, so
// AddressSanitizer sees a view that reaches past the bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tellvane/native/minidump_reader.hpp"

namespace {

volatile std::uint64_t g_sink = 0;

void touch(std::string_view bytes) {
  std::uint64_t sum = 0;
  for (char c : bytes) sum += static_cast<unsigned char>(c);
  g_sink = g_sink + sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tellvane::minidump;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Dump dump;
  if (const auto error = read_minidump(bytes, dump)) {
    touch(*error);
    return 0;
  }
  for (const Thread& thread : dump.threads) {
    touch(thread.stack.bytes);
    touch(thread.context);
    // The walker's reads: words of the stack and of the other dumped ranges.
    for (std::uint64_t at = thread.stack.start; at - thread.stack.start < thread.stack.bytes.size() + 16; at += 8) {
      if (const auto word = dump.read_u64(at)) dump.module_at(*word);
      if (at > UINT64_MAX - 8) break;
    }
  }
  for (const Module& module : dump.modules) {
    touch(module.code_file);
    touch(module.code_view);
    dump.module_at(module.base);
  }
  for (const MemoryRange& range : dump.memory) touch(range.bytes);
  if (dump.exception) touch(dump.exception->context);
  if (dump.system && dump.system->os_version) touch(*dump.system->os_version);
  if (dump.maps) {
    for (const Mapping& m : *dump.maps) touch(m.backing);
  }
  return 0;
}
