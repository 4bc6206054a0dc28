#include "session/gloamer_pump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/fd.h"
#include "core/exit.h"
#include "core/log.h"
#include "core/owned_path.h"
#include "core/task.h"
#include "base/logging.h"
#include "link/message_types.h"
#include "base/options.h"

namespace {

// The private state directories made for sessions in place of one another
// user could change. Each goes on every way out: with its server's Close, or
// at the exit, which also stops more from being made.
struct Fallbacks {
  std::mutex mu;
  bool ended = false;
  std::vector<std::weak_ptr<gloamer::Server>> live;  // one that has gone took its directory with it
};

Fallbacks& fallbacks() {
  static Fallbacks f;
  return f;
}

void RemoveFallbacks() {
  Fallbacks& f = fallbacks();
  std::lock_guard<std::mutex> l(f.mu);
  f.ended = true;
  for (const auto& w : f.live) {
    if (auto s = w.lock()) s->RemoveOwnStateDir();
  }
  f.live.clear();
}

// The server on this session's state directory; empty when no usable one
// can be had. One that another user could change is not used: in its place
// comes a private one for this session.
std::shared_ptr<gloamer::Server> NewGloamerServer(std::shared_ptr<core::Reader> in, std::shared_ptr<core::Writer> out,
                                                  gloamer::Options opts) {
  // The adapter's own directories in TMPDIR are private whenever they are made.
  constexpr mode_t privateMode = 0700;
  std::string chosen;
  std::string why;
  struct stat st;
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = tmp && *tmp ? tmp : "/tmp";
  if (!GLOAMER_DIR.empty() || (!PC_DIR.empty() && stat(PC_DIR.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    chosen = !GLOAMER_DIR.empty() ? GLOAMER_DIR : (std::filesystem::path(PC_DIR) / "gloamer").string();
  } else {
    chosen = (std::filesystem::path(base) / "vexa-gloamer").string();
    opts.StateDirMode = privateMode;
    // In the shared temporary directory another user could have made it
    // first: use it only when it is our own private directory.
    mkdir(chosen.c_str(), privateMode);
    core::Fd at(open(chosen.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (at.get() < 0 || fstat(at.get(), &st) != 0) {
      why = core::ErrnoText(errno);
    } else if (!S_ISDIR(st.st_mode)) {
      why = "not a directory";
    } else if (st.st_uid != geteuid()) {
      why = "owned by another user";
    } else if (std::string problem = core::OwnedStatProblem(at.get(), st); !problem.empty()) {
      // A group of the user's alone may write; an ACL entry counts as the kernel counts it.
      why = problem.starts_with("is ") ? problem.substr(3) : problem;
    }
  }
  if (why.empty()) {
    core::Error e = gloamer::MakeStateDirs(chosen, opts.StateDirMode);
    if (!e) {
      opts.StateDir = chosen;
      return gloamer::NewServer(std::move(in), std::move(out), std::move(opts));
    }
    why = e.Message();
  }

  static std::once_flag hooked;
  std::call_once(hooked, [] { core::AddExitHook(RemoveFallbacks); });
  std::string fresh = base + "/vexa-gloamer-XXXXXX";
  std::shared_ptr<gloamer::Server> server;
  core::Error err;
  {
    // Made and handed to its server with no exit in between that would miss
    // it. Nothing here logs: a line past -logmax exits, and the exit takes
    // this lock.
    Fallbacks& f = fallbacks();
    std::lock_guard<std::mutex> l(f.mu);
    if (f.ended) {
      err = core::Error::New("the program is ending");
    } else if (!mkdtemp(fresh.data())) {
      err = core::Errorf("%s", core::ErrnoText(errno));
    } else {
      opts.StateDir = fresh;
      opts.StateDirMode = privateMode;
      opts.OwnStateDir = true;
      server = std::make_shared<gloamer::Server>(std::move(in), std::move(out), std::move(opts));
      std::erase_if(f.live, [](const auto& w) { return w.expired(); });
      f.live.push_back(server);
    }
  }
  // Loaded as NewServer loads it, but outside the lock. From here on the exit
  // removes the directory, and the server makes nothing in it afterwards.
  if (server) {
    if ((err = server->makeStateDirs())) {
      server->RemoveOwnStateDir();
      server.reset();
    } else {
      server->loadOrInitConfig();
    }
  }
  if (err) {
    Logf("gloamer: state directory %q not used (%s), and no private one could be made: %s; the adapter is off",
         chosen, why, err.Message());
    return nullptr;
  }
  Logf("gloamer: state directory %q not used (%s); using %q for this session", chosen, why, fresh);
  return server;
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
  auto rx = std::make_shared<core::BufferedPipe>(kGloamerInputBytes);
  auto tx = core::NewPipe();
  gloamer::Options opts;
  if (GLOAMER_LOG) {
    opts.Logger = [](std::string_view fmt, std::span<const core::Arg> args) {
      core::LogLine(core::FormatArgs("[gloamer] " + std::string(fmt), args));
    };
  }
  auto g = std::make_unique<Gloamer>();
  g->server = NewGloamerServer(rx, tx.writer, std::move(opts));
  if (!g->server) return nullptr;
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
