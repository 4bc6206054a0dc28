// The canonical hex-dump layout of a byte string.
#pragma once

#include <cstdint>
#include <span>
#include <string>

// The 16 hex positions of one dump line ("%02x " each, three blanks past the
// end of line, one more blank after the eighth).
void AppendHexColumns(std::string& out, std::span<const uint8_t> line);

// Every line as `hexdump -C -v` prints it (offsets from 0, no squeezing),
// without its closing offset line; empty for no bytes.
std::string FormatCanonicalHexDump(std::span<const uint8_t> bytes);
