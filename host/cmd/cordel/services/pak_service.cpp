#include "services/pak_service.h"

RpcResponse handlePakRpcReq(const RpcRequest& req) {
  RpcResponse resp;
  resp.Serial = req.Serial;
  resp.Status = 1;
  resp.Message = "@pak is not available";
  return resp;
}
