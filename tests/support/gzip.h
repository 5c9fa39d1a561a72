#pragma once
// gzip encoding for test servers, without a compression library: the data
// goes out as one fixed-Huffman deflate block in which runs of one byte
// become back-references, so a long run compresses about 1:1000. That is
// enough to send bodies that inflate far beyond their size on the wire.

#include <string>
#include <string_view>

namespace drel::test {

std::string gzipEncode(std::string_view data);

}  // namespace drel::test
