#include "session/gloamer_pump.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/log.h"
#include "core/task.h"
#include "base/logging.h"
#include "link/message_types.h"
#include "base/options.h"

namespace {

struct ChosenStateDir {
  std::string path;
  std::shared_ptr<const gloamer::StateDirs> dirs;
};

// Empty when no usable directory can be had. One that another user could
// change is not used: in its place comes a private one for this session.
std::optional<ChosenStateDir> GloamerStateDir() {
  std::string chosen;
  std::string why;
  struct stat st;
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = tmp && *tmp ? tmp : "/tmp";
  if (!GLOAMER_DIR.empty() || (!PC_DIR.empty() && stat(PC_DIR.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    chosen = !GLOAMER_DIR.empty() ? GLOAMER_DIR : (std::filesystem::path(PC_DIR) / "gloamer").string();
  } else {
    chosen = (std::filesystem::path(base) / "vexa-gloamer").string();
    // In the shared temporary directory another user could have made it
    // first: use it only when it is our own private directory.
    mkdir(chosen.c_str(), 0700);
    if (lstat(chosen.c_str(), &st) != 0) {
      why = core::ErrnoText(errno);
    } else if (!S_ISDIR(st.st_mode)) {
      why = "not a directory";
    } else if (st.st_uid != geteuid()) {
      why = "owned by another user";
    } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
      why = "writable by others";
    }
  }
  if (why.empty()) {
    auto dirs = gloamer::OpenStateDirs(chosen);
    if (dirs.ok()) return ChosenStateDir{chosen, dirs.value()};
    why = dirs.error().Message();
  }
  std::string fresh = base + "/vexa-gloamer-XXXXXX";
  auto dirs = mkdtemp(fresh.data()) ? gloamer::OpenStateDirs(fresh) : core::Errorf("%s", core::ErrnoText(errno));
  if (!dirs.ok()) {
    Logf("gloamer: state directory %q not used (%s), and no private one could be made: %s; the adapter is off",
         chosen, why, dirs.error().Message());
    return std::nullopt;
  }
  Logf("gloamer: state directory %q not used (%s); using %q for this session", chosen, why, fresh);
  return ChosenStateDir{fresh, dirs.value()};
}

}  // namespace

void Gloamer::Feed(std::span<const uint8_t> bytes) {
  core::Error e = toServer->Write(bytes.data(), bytes.size());
  if (!e) {
    overrun = false;
    return;
  }
  if (!e.Is(core::ErrPipeFull()) || overrun) return;
  overrun = true;
  Logf("gloamer: %d bytes from the board dropped: the adapter has %d bytes not yet read", bytes.size(),
       toServer->Buffered());
}

std::unique_ptr<Gloamer> StartGloamer(std::shared_ptr<ToPico> toPico) {
  auto stateDir = GloamerStateDir();
  if (!stateDir) return nullptr;
  auto rx = std::make_shared<core::BufferedPipe>(kGloamerInputBytes);
  auto tx = core::NewPipe();
  gloamer::Options opts;
  opts.StateDir = stateDir->path;
  opts.State = stateDir->dirs;
  if (GLOAMER_LOG) {
    opts.Logger = [](std::string_view fmt, std::span<const core::Arg> args) {
      core::LogLine(core::FormatArgs("[gloamer] " + std::string(fmt), args));
    };
  }
  auto g = std::make_unique<Gloamer>();
  g->server = gloamer::NewServer(rx, tx.writer, opts);
  g->toServer = rx;
  g->fromServerWriter = tx.writer;
  auto server = g->server;
  core::Error err = core::Go("gloamer", [server] { server->Serve(); });
  auto reader = tx.reader;
  if (!err) err = core::Go("gloamer-pump", [reader, toPico] {
    uint8_t buf[512];
    for (;;) {
      auto n = reader->Read(buf, sizeof buf);
      if (!n.ok()) break;
      core::Bytes msg;
      msg.reserve(1 + n.value());
      msg.push_back(P_GLOAMER);
      msg.insert(msg.end(), buf, buf + n.value());
      WriteBytes(*toPico, std::move(msg));
    }
  });
  if (err) {
    Logf("gloamer: %v; the adapter is off", err);
    g->Close();
    return nullptr;
  }
  return g;
}
