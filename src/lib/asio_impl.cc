// asio's own non-template code, compiled once for the whole tree (every
// user sees ASIO_SEPARATE_COMPILATION through lumidra_lib) instead of inline
// in each of the hundred-odd files that include it.
#include <asio/impl/src.hpp>
