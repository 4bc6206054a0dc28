/*
 * Turns a pak's key=value arguments and startup members into a PakHooks, then acts on it at two
 * moments. Before the boot, the os9 tool copies the startup text into a disk image under RwDir, so
 * the writable copies must be staged by then. After it, a task waits for the board's channel,
 * loads the BASIC program once the zero page looks set up, and types text. Parsing returns its
 * errors, while the later steps log theirs. With nostartup the actions stay empty, so both later
 * steps return at once.
 */
#include "services/pak_hooks.h"

#include "core/exit.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "base/logging.h"
#include "base/process.h"
#include "base/ucommand_lock.h"
#include "core/strings.h"
#include "core/task.h"
#include "link/board_channel.h"
#include "link/message_types.h"
#include "link/roderov.h"
#include "mirror/ram.h"
#include "services/file_handles.h"
#include "services/host_files.h"
#include "services/load_save.h"

namespace {

constexpr std::chrono::seconds kOs9ToolLimit{60};
constexpr uint32_t kZeroPage = 0x0010;
constexpr int32_t kZeroPageLength = 32;
constexpr uint32_t kLowestTxttab = 0x0600;
constexpr uint32_t kHighestTxttab = 0x7000;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool isTrue(const std::string& v) { return v == "1" || equalFold(v, "true"); }

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains the pattern is not
  // replaced again. An empty pattern would match without end; callers pass a non-empty one.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

core::Error writeAllFd(int fd, const std::string& path, const uint8_t* data, size_t n) {
  while (n > 0) {
    // A short write moves data on and goes round again; an interrupted one is simply retried.
    ssize_t w = write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return sysError("write", path, errno);
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// A new temporary file holding data; on any failure nothing is left behind.
core::Result<std::string> writeTempFile(const std::string& prefix, const std::string& suffix, const core::Bytes& data) {
  std::string path = tempDir() + "/" + prefix + "XXXXXX" + suffix;
  // mkstemps fills in the XXXXXX in place, so path becomes the real name; it needs the suffix
  // length to find them.
  int fd = mkstemps(path.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return sysError("open", tempDir() + "/" + prefix + "*" + suffix, errno);
  core::Error err = writeAllFd(fd, path, data.data(), data.size());
  // Closing can report a late write failure, but an earlier error is kept over it.
  if (close(fd) != 0 && !err) err = sysError("close", path, errno);
  if (err) {
    unlink(path.c_str());
    return err;
  }
  return path;
}

// The first writable copy, by name, that is a disk image.
std::string firstDiskCopy(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return "";
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  // readdir promises no order, so sorting makes the choice repeatable. It goes by byte: B.dsk
  // comes before a.dsk.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    struct stat st;
    if (fstatat(AT_FDCWD, (dir + "/" + n).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode) && endsWith(lower(n), ".dsk")) return dir + "/" + n;
  }
  return "";
}

void sleepFor(std::chrono::milliseconds d) {
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

}  // namespace

std::string unescapeTypeArg(const std::string& text) { return replaceAll(replaceAll(text, "\\r", "\r"), "\\n", "\n"); }

core::Result<PakHooks> ParsePakHooks(PakMount& pak, const std::vector<std::string>& args) {
  PakHooks h;
  // The manifest gives the default, which a type_mode argument below can override in either
  // direction.
  h.TypeSerial = pak.Manifest.Os9Level >= 1 ? true : pak.Manifest.PassCtrlC;
  std::string bas, startupPath, startupCmd, typeText;
  bool hasType = false;
  for (const std::string& a : args) {
    size_t eq = a.find('=');
    if (eq == std::string::npos) continue;
    // The key is trimmed and lower-cased but the value is kept as given, so " BAS =x" sets bas to
    // x. A repeated key takes its last value, and unknown keys are skipped.
    std::string key = lower(core::Trim(a.substr(0, eq)));
    std::string v = a.substr(eq + 1);
    if (key == "bas" || key == "startup.bas") {
      bas = v;
    } else if (key == "type" || key == "autotype") {
      typeText = unescapeTypeArg(v);
      hasType = true;
    } else if (key == "autorun") {
      h.Autorun = isTrue(v);
    } else if (key == "nostartup") {
      h.NoStartup = isTrue(v);
    } else if (key == "startup") {
      startupPath = v;
    } else if (key == "startup_cmd") {
      startupCmd = v;
    } else if (key == "type_mode") {
      h.TypeSerial = equalFold(v, "serial");
    } else if (key == "type_delay") {
      int64_t ms = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
      // The whole value must be a non-negative number: 250 is taken, while 1.5 stops at the point
      // and leaves the delay as it was.
      if (ec == std::errc() && end == v.data() + v.size() && ms >= 0) h.TypeDelayMs = ms;
    }
  }
  // Placed after the loop so that the settings are kept, and before any file is touched, so a
  // missing bas= path is no error here.
  if (h.NoStartup) return h;

  if (!startupCmd.empty()) {
    // Semicolons separate commands: "echo hi;dir" becomes two lines, each ended by a line feed.
    // startup_cmd wins over startup=, which wins over the member.
    std::string text = replaceAll(startupCmd, ";", "\n");
    if (!endsWith(text, "\n")) text += "\n";
    h.StartupText.assign(text.begin(), text.end());
  } else if (!startupPath.empty()) {
    // Held to a startup member's bound: the same text, from the host.
    auto got = ReadRegularHostFile(startupPath, kPakMaxWholeRead);
    if (!got.ok()) return core::Errorf("startup=%q: %w", startupPath, got.error());
    h.StartupText = std::move(got.value());
  } else if (auto [bytes, found] = pak.readMemberBytes("startup"); found) {
    h.StartupText = std::move(bytes);
  }

  if (!bas.empty()) {
    struct stat st;
    if (stat(bas.c_str(), &st) != 0) return core::Errorf("bas=%q: %w", bas, sysError("stat", bas, errno));
    h.BasFilePath = bas;
  } else if (auto [bytes, found] = pak.readMemberBytes("startup.bas"); found) {
    auto path = writeTempFile("cordel-startup-", ".bas", bytes);
    if (!path.ok()) return path.error();
    h.BasFilePath = path.value();
    h.BasTempFile = true;
    // Removed by the post-boot task, or at the exit when the program ends first.
    core::AddExitHook([file = path.value()] { unlink(file.c_str()); });
  }

  // hasType decides, not the text: an empty type= still suppresses the startup.type member.
  if (hasType) {
    h.TypeText = typeText;
  } else if (auto [bytes, found] = pak.readMemberBytes("startup.type"); found) {
    h.TypeText = unescapeTypeArg(std::string(bytes.begin(), bytes.end()));
  }
  return h;
}

void ApplyPreBootHooks(PakMount& pak, const PakHooks& hooks) {
  if (hooks.StartupText.empty() || pak.RwDir.empty()) return;
  std::string os9 = FindProgram("os9");
  if (os9.empty()) {
    Logf("pak: startup hook present, but 'os9' tool not in PATH; skipping OS-9 disk injection");
    return;
  }
  std::string target = firstDiskCopy(pak.RwDir);
  if (target.empty()) return;
  // The tool reads "image,path": a comma in the image's own path would split it elsewhere.
  if (target.find(',') != std::string::npos) {
    Logf("pak: os9 target %s has a comma in its path; skipping OS-9 disk injection", core::Outside(target));
    return;
  }
  auto tmp = writeTempFile("cordel-os9-startup-", "", hooks.StartupText);
  if (!tmp.ok()) {
    Logf("pak: startup temp file error: %v", tmp.error());
    return;
  }
  // The first element is the program's own name, so the temporary file is the tool's fourth
  // argument. The result is looked at after the unlink, so the file goes whether the tool worked
  // or not.
  auto r = RunProgramCombined(os9, {"os9", "copy", "-r", "-l", tmp.value(), target + ",startup"}, kOs9ToolLimit);
  unlink(tmp->c_str());
  if (!r.ok()) {
    Logf("pak: os9 copy startup to %s failed: %v (%s)", core::Outside(target), core::AsOutside(r.error()), "");
  } else if (r->status != 0) {
    std::string why = r->status < 0 ? "terminated by a signal" : Format("exit status %d", r->status);
    Logf("pak: os9 copy startup to %s failed: %v (%s)", core::Outside(target), why,
         core::Outside(core::Trim(r->output)));
  } else {
    Logf("pak: injected /startup into staged copy %s", core::Outside(target));
  }
}

bool BasicProgramAreaReady(const core::Bytes& zeroPage) {
  if (zeroPage.size() < static_cast<size_t>(kZeroPageLength)) return false;
  // TXTTAB is stored high byte first. In a read that starts at $0010 its bytes sit at index 9 and
  // 10, so 0x26 and 0x01 give 0x2601, within the inclusive bounds.
  uint32_t txttab = uint32_t{zeroPage[0x19 - kZeroPage]} << 8 | zeroPage[0x1A - kZeroPage];
  return txttab >= kLowestTxttab && txttab <= kHighestTxttab;
}

void RunPostBootHooks(const PakHooks& hooks, const PostBootWaits& waits) {
  // The destructor removes the temporary program on each way out, the early return without a
  // channel included.
  struct RemoveTemp {
    const PakHooks& h;
    ~RemoveTemp() {
      if (h.BasTempFile) unlink(h.BasFilePath.c_str());
    }
  } removeTemp{hooks};

  using Clock = std::chrono::steady_clock;
  std::shared_ptr<ToPico> ch;
  // The channel is looked for before the clock, so even a zero wait gets one look. ch then holds
  // its reference for the rest of the run.
  for (auto deadline = Clock::now() + waits.Link; !(ch = currentChannelToPico.load());) {
    if (Clock::now() >= deadline) {
      Logf("pak: post-boot hook timed out waiting for Pico channel");
      return;
    }
    sleepFor(waits.LinkPoll);
  }

  if (!hooks.BasFilePath.empty()) {
    bool ready = false;
    for (auto deadline = Clock::now() + waits.Basic; !ready && Clock::now() < deadline;) {
      // Without a RAM mirror the address cannot be translated, so the loop polls on; a failed read
      // is treated the same way.
      if (auto ram = the_ram.load()) {
        auto zp = fetchRamRange(*ch, static_cast<int32_t>(ram->Physical(kZeroPage)), kZeroPageLength);
        ready = zp.ok() && BasicProgramAreaReady(zp.value());
      }
      if (!ready) sleepFor(waits.BasicPoll);
    }
    // Neither a timeout nor a failed load returns from here: the text below is still typed.
    if (!ready) {
      Logf("pak: startup.bas timed out waiting for BASIC TXTTAB");
    } else {
      sleepFor(waits.BeforeLoad);
      core::Error err;
      {
        // A ~load typed meanwhile must not interleave with this one.
        std::lock_guard<std::mutex> l(uCmdMu);
        err = ExecuteLoadCommand(hooks.BasFilePath);
      }
      if (err) {
        Logf("pak: startup.bas load failed: %v", err);
      } else {
        Logf("pak: loaded startup.bas (%s)", hooks.BasFilePath);
        if (hooks.Autorun) {
          sleepFor(waits.BeforeRun);
          RpcRequest req;
          req.Method = kVerbType;
          req.Data = {'R', 'U', 'N', '\r'};
          (void)RodeRovCallReq(*ch, req, kTypePakHookTimeout);
        }
      }
    }
  }

  if (!hooks.TypeText.empty()) {
    // The delay counts from the end of the load step, not from the boot.
    sleepFor(std::chrono::milliseconds(hooks.TypeDelayMs));
    if (hooks.TypeSerial) {
      for (char c : hooks.TypeText) {
        // Serial typing turns a line feed into a carriage return; the RPC branch below sends the
        // text unchanged.
        uint8_t b = c == '\n' ? '\r' : static_cast<uint8_t>(c);
        WriteBytes(*ch, core::Bytes{C_PUTCHAR, b});
        sleepFor(waits.BetweenChars);
      }
    } else {
      RpcRequest req;
      req.Method = kVerbType;
      req.Data.assign(hooks.TypeText.begin(), hooks.TypeText.end());
      auto [resp, err] = RodeRovCallReq(*ch, req, kTypePakHookTimeout);
      if (err) Logf("pak: autotype RPC failed: %v", err);
    }
  }
}

void StartPostBootHooks(PakMount&, const PakHooks& hooks) {
  if (hooks.BasFilePath.empty() && hooks.TypeText.empty()) return;
  // hooks is captured by value, since the task may outlive the caller's object.
  core::GoOrExit("pak-post-boot", [hooks] { RunPostBootHooks(hooks, PostBootWaits{}); });
}
