// Decodes arbitrary records; whatever decodes must survive a re-encode unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "link/rpc_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  RpcRequest q = DecodeRpcRequest(in);
  if (!(DecodeRpcRequest(EncodeRpcRequest(q)) == q)) abort();
  RpcResponse p = DecodeRpcResponse(in);
  if (!(DecodeRpcResponse(EncodeRpcResponse(p)) == p)) abort();
  return 0;
}
