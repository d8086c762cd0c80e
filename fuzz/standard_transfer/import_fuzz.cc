// The standards transfer reader on arbitrary bytes: no crash, no hang, and
// whatever it accepts is normalised for good: written again and read back it
// gives the same standards.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "standard_transfer/transfer_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumidra::standard_transfer;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto file = read_standard_export(bytes);
  if (!file.ok()) return 0;
  auto again = read_standard_export(write_standard_export_text(file.value()));
  if (!again.ok() || standards_of_export(again.value()) != standards_of_export(file.value())) std::abort();
  return 0;
}
