// The simulated FujiNet server, fed through the link.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/format.h"
#include "core/pipe.h"

namespace gloamer {

struct Options {
  std::string StateDir;
  // Printf-style logging; empty for none.
  std::function<void(std::string_view fmt, std::span<const core::Arg> args)> Logf;
};

class Server {
 public:
  Server(std::shared_ptr<core::Reader> in, std::shared_ptr<core::Writer> out, Options opts);
  // Serves requests until the input ends.
  void Serve();
  void Close();

 private:
  std::shared_ptr<core::Reader> in_;
  std::shared_ptr<core::Writer> out_;
  Options opts_;
};

std::shared_ptr<Server> NewServer(std::shared_ptr<core::Reader> in, std::shared_ptr<core::Writer> out, Options opts);

}  // namespace gloamer
