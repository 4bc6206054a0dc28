#include "link/wire_exec.h"

#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/exit.h"
#include "core/strings.h"
#include "core/format.h"
#include "base/process.h"
#include "link/wire_refusal.h"

namespace {

constexpr auto kDialTimeout = std::chrono::seconds(5);
constexpr auto kChildGrace = std::chrono::milliseconds(1500);

std::string ExitText(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return "";
    return core::Format("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return core::Format("signal: %s", strsignal(WTERMSIG(status)));
  return "";
}

// Waits for pid within the grace period, then kills it; its wait status.
int ReapChild(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return 0;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The exec children still open, with their stdin: the program's exit ends
// them the way a close does, so no board program outlives cordel.
std::mutex childrenMu;
std::map<pid_t, int> openChildren;

void EndOpenChildren() {
  std::map<pid_t, int> children;
  {
    std::lock_guard<std::mutex> l(childrenMu);
    children.swap(openChildren);
  }
  for (auto& [pid, stdinFd] : children) ::close(stdinFd);
  auto deadline = std::chrono::steady_clock::now() + kChildGrace;
  for (auto& [pid, stdinFd] : children) ReapChild(pid, deadline);
}

class ExecWireConn : public FdStream {
 public:
  ExecWireConn(pid_t pid, int stdoutFd, int stdinFd) : FdStream(stdoutFd, stdinFd), pid_(pid) {
    {
      static std::once_flag hookOnce;
      std::call_once(hookOnce, [] { core::AddExitHook(EndOpenChildren); });
      std::lock_guard<std::mutex> l(childrenMu);
      openChildren[pid_] = writeFd_;
    }
    beforeClose_ = [this] {
      {
        std::lock_guard<std::mutex> l(childrenMu);
        // The exit hook took it: it closes stdin and reaps the child itself.
        if (openChildren.erase(pid_) == 0) {
          writeFd_ = -1;
          return core::Error();
        }
      }
      // The child sees end of input first; it gets a grace period to leave.
      ::close(writeFd_);
      writeFd_ = -1;
      std::string t = ExitText(ReapChild(pid_, std::chrono::steady_clock::now() + kChildGrace));
      return t.empty() ? core::Error() : core::Error::New(t);
    };
  }

  // The close hook reads this object's members: close while they exist.
  ~ExecWireConn() override { Close(); }

 private:
  pid_t pid_;
};

core::Result<StreamPtr> StartExec(const std::string& cmdline) {
  auto args = splitCommandArgs(cmdline);
  if (!args.ok()) return args.error();
  std::string path = FindProgram(args.value()[0]);
  if (path.empty()) {
    return core::Errorf("exec: %q: executable file not found in $PATH", args.value()[0]);
  }
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return core::Error::New(std::string("pipe: ") + core::ErrnoText(errno));
  if (pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    return core::Error::New("pipe: " + core::ErrnoText(e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid;
  int rc = SpawnChild(path, args.value(), &fa, true, &pid);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return core::Errorf("fork/exec %s: %s", path, core::ErrnoText(rc));
  }
  return StreamPtr(std::make_shared<ExecWireConn>(pid, out[0], in[1]));
}

// Connects a socket of the given address, giving up after the dial time-out.
// refusal gives the cause of a connect that failed with errno e, if any.
// Only a connect the kernel completed is a connection: a full listen queue
// (EAGAIN) or one still in progress at the limit is a failed dial.
core::Result<int> ConnectWithTimeout(int family, const sockaddr* addr, socklen_t len,
                                     const std::function<core::Error(int e)>& refusal = nullptr) {
  auto failed = [&refusal](int fd, int e) {
    ::close(fd);
    return core::Error::New(core::ErrnoText(e), refusal ? refusal(e) : core::Error());
  };
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return core::Error::New("socket: " + core::ErrnoText(errno));
  if (connect(fd, addr, len) == 0) return fd;
  // EINTR: a non-blocking connect goes on in the background, as EINPROGRESS says.
  if (errno != EINPROGRESS && errno != EINTR) return failed(fd, errno);
  const auto deadline = std::chrono::steady_clock::now() + kDialTimeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLOUT, 0};
    int n = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(fd, errno);
    if (n == 0) {
      ::close(fd);
      return core::Error::New("i/o timeout");
    }
    break;
  }
  int soerr = 0;
  socklen_t sl = sizeof soerr;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) return failed(fd, errno);
  if (soerr != 0) return failed(fd, soerr);
  sockaddr_storage peer{};
  socklen_t pl = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) return failed(fd, errno);
  return fd;
}

// An IPv6 address split from the zone after its "%", which names the
// interface it is reached through; no zone for any other host.
struct ZonedHost {
  std::string address, zone;
  bool zoned = false;
};

ZonedHost SplitZone(const std::string& host) {
  const size_t percent = host.find('%');
  if (host.find(':') == std::string::npos || percent == std::string::npos) return {host, "", false};
  return {host.substr(0, percent), host.substr(percent + 1), true};
}

// A zone of digits alone is an interface's number, as the resolver reads it.
bool IsZoneNumber(const std::string& zone) {
  return !zone.empty() && zone.find_first_not_of("0123456789") == std::string::npos;
}

// What keeps the kernel from giving any interface the name zone, if
// anything: its own test of a new name, whose isspace takes 0xa0 too.
std::string UnnamableZone(const std::string& zone) {
  if (IsZoneNumber(zone)) return "";
  if (zone.size() >= IF_NAMESIZE) {
    return core::Format("is longer than an interface name can be (%d bytes)", IF_NAMESIZE - 1);
  }
  if (zone == "." || zone == "..") return "cannot be an interface name";
  const size_t bad = zone.find_first_of("/: \t\n\v\f\r\xa0");
  if (bad != std::string::npos) return core::Format("holds %q, which no interface name can", zone.substr(bad, 1));
  return "";
}

// The index of the interface a zone names: its name, else its number while
// an interface has it, as the resolver reads a link-local one. The resolver
// alone would take no name on any other address ("::1%lo"), and a number
// no interface has.
core::Result<unsigned> ZoneIndex(const std::string& zone) {
  if (unsigned index = if_nametoindex(zone.c_str())) return index;
  if (IsZoneNumber(zone)) {
    const unsigned long long n = std::strtoull(zone.c_str(), nullptr, 10);
    char name[IF_NAMESIZE];
    // No interface has 0: it is the scope of none.
    if (n != 0 && n <= UINT32_MAX && if_indextoname(unsigned(n), name)) return unsigned(n);
  }
  return MissingInterfaceRefusal(zone);
}

core::Result<StreamPtr> DialTcp(const std::string& address) {
  auto split = SplitTcpAddress(address);
  if (!split.ok()) return core::Errorf("dial tcp %s: %v", address, split.error());
  const auto& [host, port] = split.value();
  const ZonedHost zoned = SplitZone(host);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  unsigned scope = 0;
  if (zoned.zoned) {
    // Looked up at each dial: the interface may come later, with the board.
    auto index = ZoneIndex(zoned.zone);
    if (!index.ok()) return core::Errorf("dial tcp %s: %w", address, index.error());
    scope = index.value();
    hints.ai_family = AF_INET6;
    hints.ai_flags = AI_NUMERICHOST;
  }
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : zoned.address.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return core::Errorf("dial tcp %s: %w", address, HostNameRefusal(host, rc));
  core::Error last = core::Errorf("dial tcp %s: no address", address);
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (zoned.zoned) reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_scope_id = scope;
    auto fd = ConnectWithTimeout(ai->ai_family, ai->ai_addr, ai->ai_addrlen);
    if (fd.ok()) {
      freeaddrinfo(res);
      return StreamPtr(std::make_shared<FdStream>(fd.value(), fd.value()));
    }
    last = core::Errorf("dial tcp %s: %v", address, fd.error());
  }
  freeaddrinfo(res);
  return last;
}

core::Result<StreamPtr> DialUnix(const std::string& path) {
  if (auto err = UnixPathProblem(path)) return core::Errorf("dial unix %s: %v", path, err);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  // A socket the user may not connect to, or a path that is no socket, stays so however long we wait.
  auto fd = ConnectWithTimeout(AF_UNIX, reinterpret_cast<sockaddr*>(&sa), sizeof sa,
                               [&path](int e) { return SocketRefusalCause(e, path); });
  if (!fd.ok()) return core::Errorf("dial unix %s: %w", path, fd.error());
  return StreamPtr(std::make_shared<FdStream>(fd.value(), fd.value()));
}

}  // namespace

core::Result<std::pair<std::string, std::string>> SplitTcpAddress(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size() ||
      (address.front() == '[' && address.find(']') > colon)) {
    return core::Error::New("missing port in address");
  }
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::make_pair(host, port);
}

namespace {

// Whether host is an IPv6 address as the resolver reads one, judged without
// its zone: an interface not there yet makes it no less an address.
bool IsIpv6Literal(const std::string& host) {
  const std::string address = SplitZone(host).address;
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (getaddrinfo(address.c_str(), nullptr, &hints, &res) != 0) return false;
  freeaddrinfo(res);
  return true;
}

}  // namespace

core::Error TcpHostProblem(const std::string& address) {
  const std::string raw = address.substr(0, address.rfind(':'));
  std::string host = raw;
  const bool bracketed = !raw.empty() && raw.front() == '[';
  if (bracketed) {
    // The split has seen a "]" before the port's colon.
    const size_t close = raw.find(']');
    if (close + 1 != raw.size()) return core::Errorf("unexpected %q after \"]\" in address", raw.substr(close + 1));
    host = raw.substr(1, raw.size() - 2);
  }
  if (host.find_first_of(" \t\n\v\f\r") != std::string::npos) return core::Errorf("host %q holds a blank", host);
  if (host.find('@') != std::string::npos) {
    return core::Errorf("host %q holds an \"@\": a tcp:// address names no user", host);
  }
  if (host.find(':') != std::string::npos && !IsIpv6Literal(host)) {
    // "::1" alone reads as host ":" and port "1".
    if (!bracketed && IsIpv6Literal(address)) {
      return core::Error::New("missing port in address (an IPv6 address and a port are written [ADDRESS]:PORT)");
    }
    return core::Error::New("too many colons in address");
  }
  // No interface has an empty name, nor one the kernel refuses: no wait would end.
  if (const ZonedHost zoned = SplitZone(host); zoned.zoned) {
    if (zoned.zone.empty()) return core::Errorf("host %q has no zone after its \"%%\"", host);
    if (const std::string why = UnnamableZone(zoned.zone); !why.empty()) {
      return core::Errorf("the zone %q of host %q %s", zoned.zone, host, why);
    }
  }
  return core::Error();
}

core::Error TcpPortProblem(const std::string& port) {
  char* end = nullptr;
  errno = 0;
  const unsigned long written = std::strtoul(port.c_str(), &end, 10);
  const bool number = *end == '\0', wrapped = errno == ERANGE;
  const core::Error invalid = core::Errorf("invalid port %q", port);
  // Asked of the dial's own reader, which takes a number past 65535 modulo 65536.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  if (getaddrinfo(nullptr, port.c_str(), &hints, &res) != 0) {
    return number ? invalid : core::Errorf("unknown port %q", port);
  }
  const sockaddr* sa = res->ai_addr;
  const unsigned got = ntohs(sa->sa_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port
                                                        : reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  freeaddrinfo(res);
  // Nothing listens on port 0, and a number that wrapped is not the port the user gave.
  if (got == 0 || (number && (wrapped || written != got))) return invalid;
  return core::Error();
}

core::Error UnixPathProblem(const std::string& path) {
  if (path.empty()) return core::Error::New("missing socket path");
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return core::Errorf("socket path too long (%d bytes, at most %d)", path.size(), sizeof(sockaddr_un::sun_path) - 1);
  }
  return core::Error();
}

core::Error WireAddressProblem(const std::string& name) {
  if (core::StartsWith(name, "tcp://")) {
    const std::string address = name.substr(6);
    auto split = SplitTcpAddress(address);
    if (!split.ok()) return split.error();
    if (auto err = TcpHostProblem(address)) return err;
    return TcpPortProblem(split.value().second);
  }
  if (core::StartsWith(name, "unix://")) return UnixPathProblem(name.substr(7));
  return core::Error();
}

core::Result<std::vector<std::string>> splitCommandArgs(const std::string& line) {
  std::vector<std::string> args;
  std::string cur;
  bool started = false, escaped = false, inSingle = false, inDouble = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (escaped) {
      cur.push_back(c);
      escaped = false;
    } else if (inSingle) {
      if (c == '\'') inSingle = false;
      else cur.push_back(c);
    } else if (inDouble) {
      if (c == '"') {
        inDouble = false;
      } else if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
        cur.push_back(line[++i]);
      } else {
        cur.push_back(c);
      }
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (started) {
        args.push_back(cur);
        cur.clear();
        started = false;
      }
    } else if (c == '"') {
      inDouble = started = true;
    } else if (c == '\'') {
      inSingle = started = true;
    } else if (c == '\\') {
      escaped = started = true;
    } else {
      cur.push_back(c);
      started = true;
    }
  }
  if (inSingle || inDouble) return core::Errorf("unterminated quote in exec wire command: %q", line);
  if (started) args.push_back(cur);
  if (args.empty()) return core::Error::New("empty exec wire command");
  return args;
}

core::Result<StreamPtr> openNonSerialWire(const std::string& name, bool& handled) {
  handled = true;
  if (core::StartsWith(name, "exec:")) return StartExec(name.substr(5));
  if (core::StartsWith(name, "tcp://")) return DialTcp(name.substr(6));
  if (core::StartsWith(name, "unix://")) return DialUnix(name.substr(7));
  handled = false;
  return core::Error();
}
