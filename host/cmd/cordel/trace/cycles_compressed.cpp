/*
 * Both functions return at once and leave their arguments untouched.
 */
#include "trace/cycles_compressed.h"

void ResetDecompressCycles() {}
void HandleCompressedCycles(const core::Bytes& msg, CompressedStreamState& state) {}
