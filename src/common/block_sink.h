#pragma once
// Output taken a block at a time: a producer (the JSON writer) fills the
// block the sink lends it and hands it back full, so one serialiser feeds a
// string or a file being written without building the whole text first.

#include <cstddef>
#include <span>

namespace lumidra {

class BlockSink {
 public:
  virtual ~BlockSink() = default;
  // The first block to fill (not empty).
  virtual std::span<char> first_block() = 0;
  // Takes the first `used` bytes of the block last lent; lends the next one.
  virtual std::span<char> take(std::size_t used) = 0;
};

}  // namespace lumidra
