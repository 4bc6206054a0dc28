#include "services/pc_service.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "link/message_types.h"
#include "base/options.h"
#include "base/testing/log_capture.h"

namespace {

namespace fs = std::filesystem;

std::string Text(const core::Bytes& b) { return std::string(b.begin(), b.end()); }
core::Bytes Bytes(std::string_view s) { return core::Bytes(s.begin(), s.end()); }

void WriteFile(const fs::path& p, std::string_view content) {
  std::ofstream f(p, std::ios::binary);
  f << content;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Sends what one fd receives to a file while alive; Text() gives what came.
class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd) {
    char tmpl[] = "/tmp/pccapXXXXXX";
    file_ = mkstemp(tmpl);
    path_ = tmpl;
    saved_ = dup(fd_);
    dup2(file_, fd_);
  }
  ~FdCapture() {
    dup2(saved_, fd_);
    close(saved_);
    close(file_);
    unlink(path_.c_str());
  }
  std::string Text() { return ReadFile(path_); }

 private:
  int fd_, file_, saved_;
  std::string path_;
};

class PcService : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pcsvcXXXXXX";
    base_ = mkdtemp(tmpl);
    root_ = base_ / "pc";
    fs::create_directory(root_);
    WriteFile(base_ / "secret", "outside");
    savedDir_ = PC_DIR;
    PC_DIR = root_.string();
    pcWarned = false;
  }
  void TearDown() override {
    cordelHandles.clear();
    cordelDirHandles.clear();
    pakVirtualDirs.clear();
    PC_DIR = savedDir_;
    pcWarned = false;
    fs::remove_all(base_);
  }

  // Serves one request; every reply must carry the request's serial.
  RpcResponse Call(RpcRequest req) {
    req.Serial = ++serial_;
    RpcResponse r = handleRpcReq(req);
    EXPECT_EQ(r.Serial, req.Serial) << req.Method << " " << req.Path;
    return r;
  }
  RpcResponse Call(std::string method, std::string path = "") {
    RpcRequest q;
    q.Method = std::move(method);
    q.Path = std::move(path);
    return Call(q);
  }
  int32_t Open(const std::string& path, int32_t flags) {
    RpcRequest q;
    q.Method = "open";
    q.Path = path;
    q.Flags = flags;
    RpcResponse r = Call(q);
    EXPECT_EQ(r.Status, 0) << path << ": " << r.Message;
    return r.Handle;
  }
  RpcResponse OnHandle(std::string method, int32_t h, int32_t length = 0, core::Bytes data = {}) {
    RpcRequest q;
    q.Method = std::move(method);
    q.Handle = h;
    q.Length = length;
    q.Data = std::move(data);
    return Call(q);
  }
  RpcResponse Seek(int32_t h, int32_t offset, int32_t whence) {
    RpcRequest q;
    q.Method = "seek";
    q.Handle = h;
    q.Offset = offset;
    q.Whence = whence;
    return Call(q);
  }
  // Every name a dir_read listing gives until its end, with "/" after directories.
  std::vector<std::string> List(int32_t h) {
    std::vector<std::string> names;
    for (int i = 0; i < 100; i++) {
      RpcResponse r = OnHandle("dir_read", h);
      EXPECT_EQ(r.Status, 0) << r.Message;
      if (r.Data.empty()) break;
      names.push_back(Text(r.Data) + (r.IsDir ? "/" : ""));
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Host(const std::string& rel) { return (fs::canonical(root_) / rel).string(); }

  fs::path base_, root_;
  std::string savedDir_;
  int32_t serial_ = 100;
};

TEST_F(PcService, PathsResolveInsideTheRoot) {
  WriteFile(root_ / "x", "12345");
  fs::create_directory(root_ / "a");
  struct Case {
    std::string path;
    int32_t isDir;
    std::string name;
    int32_t size;
  };
  const std::string rootName = root_.filename().string();
  const std::vector<Case> cases = {
      {"", 1, rootName, -1},      {"/", 1, rootName, -1},      {".", 1, rootName, -1},
      {"..", 1, rootName, -1},    {"a/../..", 1, rootName, -1}, {"a/../../..", 1, rootName, -1},
      {"../x", 0, "x", 5},        {"/x", 0, "x", 5},           {"//a/.//../x", 0, "x", 5},
      {"../../../../secret", -1, "", 0},
  };
  for (const Case& c : cases) {
    RpcResponse r = Call("stat", c.path);
    if (c.isDir < 0) {
      EXPECT_EQ(r.Status, 1) << c.path;
      EXPECT_EQ(r.Message, "lstat " + Host("secret") + ": no such file or directory") << c.path;
      continue;
    }
    EXPECT_EQ(r.Status, 0) << c.path << ": " << r.Message;
    EXPECT_EQ(r.IsDir, c.isDir) << c.path;
    EXPECT_EQ(Text(r.Data), c.name) << c.path;
    if (c.size >= 0) {
      EXPECT_EQ(r.Size, c.size) << c.path;
    }
  }
}

TEST_F(PcService, LinksSpecialFilesAndBadCharactersAreRefused) {
  fs::create_directory(root_ / "d");
  WriteFile(root_ / "d" / "f", "in");
  WriteFile(root_ / "plain", "p");
  fs::create_symlink(base_ / "secret", root_ / "out");
  fs::create_symlink(root_ / "d", root_ / "inlink");
  fs::create_symlink(base_, root_ / "updir");
  ASSERT_EQ(mkfifo((root_ / "fifo").c_str(), 0644), 0);
  struct Case {
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"out", "pc out: file does not exist"},
      {"inlink", "pc inlink: file does not exist"},
      {"inlink/f", "pc inlink/f: file does not exist"},
      {"updir/secret", "pc updir/secret: file does not exist"},
      {"fifo", "pc fifo: file does not exist"},
      {"fifo/x", "pc fifo/x: not a directory"},
      {"plain/x", "pc plain/x: not a directory"},
      {"d\\f", "pc d\\f: invalid argument"},
      {std::string("d/f\0x", 5), std::string("pc d/f\0x: invalid argument", 26)},
  };
  for (const Case& c : cases) {
    for (const char* verb : {"stat", "open", "dir_open", "remove", "rename"}) {
      RpcResponse r = Call(verb, c.path);
      EXPECT_EQ(r.Status, 1) << verb << " " << c.path;
      EXPECT_EQ(r.Message, c.message) << verb << " " << c.path;
      EXPECT_EQ(r.Handle, 0);
    }
  }
  EXPECT_EQ(ReadFile(base_ / "secret"), "outside");
  EXPECT_TRUE(fs::is_symlink(root_ / "out"));
  EXPECT_TRUE(cordelHandles.empty());
  EXPECT_TRUE(cordelDirHandles.empty());
}

TEST_F(PcService, WritesAndEscapesCannotCreateOutside) {
  fs::create_symlink(base_, root_ / "updir");
  struct Case {
    std::string path;
    bool inside;  // made inside the root; otherwise refused
  };
  const std::vector<Case> cases = {{"../one", true}, {"/../../two", true}, {"a/../../../three", true},
                                   {"updir/four", false}};
  for (const Case& c : cases) {
    RpcRequest q;
    q.Method = "open";
    q.Path = c.path;
    q.Flags = 2 | 0x100;
    RpcResponse r = Call(q);
    EXPECT_EQ(r.Status, c.inside ? 0 : 1) << c.path << ": " << r.Message;
    RpcResponse m = Call("mkdir", c.path + "dir");
    EXPECT_EQ(m.Status, c.inside ? 0 : 1) << c.path << ": " << m.Message;
    if (!c.inside) {
      EXPECT_EQ(r.Message, "pc " + c.path + ": file does not exist");
      EXPECT_EQ(m.Message, "pc " + c.path + "dir: file does not exist");
    }
    std::string name = fs::path(c.path).filename().string();
    EXPECT_EQ(fs::exists(root_ / name), c.inside) << c.path;
    EXPECT_EQ(fs::is_directory(root_ / (name + "dir")), c.inside) << c.path;
    EXPECT_FALSE(fs::exists(base_ / name)) << c.path;
    EXPECT_FALSE(fs::exists(base_ / (name + "dir"))) << c.path;
  }
}

TEST_F(PcService, FileRoundTripThroughHandles) {
  int32_t w = Open("note.txt", 2 | 0x100);
  EXPECT_EQ(OnHandle("write", w, 0, Bytes("hello world")).Status, 0);
  EXPECT_EQ(OnHandle("close", w).Status, 0);
  EXPECT_EQ(ReadFile(root_ / "note.txt"), "hello world");
  EXPECT_EQ(fs::status(root_ / "note.txt").permissions() & fs::perms::others_write, fs::perms::none);

  int32_t r = Open("note.txt", 1);
  EXPECT_NE(r, w) << "handles are never reused";
  RpcResponse got = OnHandle("read", r, 0);
  EXPECT_EQ(got.Status, 0);
  EXPECT_TRUE(got.Data.empty()) << "a read of 0 bytes reads nothing";
  EXPECT_EQ(Text(OnHandle("read", r, 5).Data), "hello");
  RpcResponse pos = Seek(r, 6, 0);
  EXPECT_EQ(pos.Status, 0);
  EXPECT_EQ(pos.Size, 6);
  EXPECT_EQ(Text(OnHandle("read", r, -1).Data), "world") << "a negative length reads up to the limit";
  got = OnHandle("read", r, 10);
  EXPECT_EQ(got.Status, 0) << "the end of the file is no error";
  EXPECT_TRUE(got.Data.empty());
  EXPECT_EQ(Seek(r, -5, 2).Size, 6);
  EXPECT_EQ(Seek(r, 2, 1).Size, 8);
  RpcResponse bad = Seek(r, -100, 0);
  EXPECT_EQ(bad.Status, 1);
  EXPECT_EQ(bad.Message, "seek " + Host("note.txt") + ": invalid argument");
  RpcResponse ro = OnHandle("write", r, 0, Bytes("x"));
  EXPECT_EQ(ro.Status, 1) << "a failed write is never a success";
  EXPECT_EQ(ro.Message, "write " + Host("note.txt") + ": bad file descriptor");
  EXPECT_EQ(OnHandle("close", r).Status, 0);
  EXPECT_EQ(OnHandle("read", r, 1).Message, "Invalid handle") << "a closed handle is gone";
}

TEST_F(PcService, ReadIsCutTo64K) {
  WriteFile(root_ / "big", std::string(70000, 'b'));
  int32_t h = Open("big", 1);
  for (int32_t length : {100000, -1, 65537}) {
    Seek(h, 0, 0);
    EXPECT_EQ(OnHandle("read", h, length).Data.size(), 65536u) << length;
  }
  EXPECT_EQ(OnHandle("read", h, 65536).Data.size(), 70000u - 65536u) << "a short read is answered unchanged";
}

TEST_F(PcService, OpenFlags) {
  struct Case {
    std::string name;
    int32_t flags;
    std::string before;  // empty: no file
    std::string write;
    std::string after;
    std::string error;  // a failed open's message, with HOST for the host path
  };
  const std::vector<Case> cases = {
      {"mode 0 is read-write", 0, "abc", "X", "Xbc", ""},
      {"mode 3 is read-write", 3, "abc", "X", "Xbc", ""},
      {"write-only", 2, "abc", "XY", "XYc", ""},
      {"create", 2 | 0x100, "", "new", "new", ""},
      {"truncate", 2 | 0x400, "abcdef", "X", "X", ""},
      {"append", 2 | 0x800, "abc", "X", "abcX", ""},
      {"other bits ignored", 2 | 0x1000 | 0x40, "abc", "X", "Xbc", ""},
      {"exclusive on an existing file", 2 | 0x100 | 0x200, "abc", "", "abc", "open HOST: file exists"},
      {"missing without create", 2, "", "", "", "lstat HOST: no such file or directory"},
  };
  for (const Case& c : cases) {
    fs::path p = root_ / "f";
    fs::remove(p);
    if (!c.before.empty()) WriteFile(p, c.before);
    RpcRequest q;
    q.Method = "open";
    q.Path = "f";
    q.Flags = c.flags;
    RpcResponse r = Call(q);
    if (!c.error.empty()) {
      std::string want = c.error;
      want.replace(want.find("HOST"), 4, Host("f"));
      EXPECT_EQ(r.Status, 1) << c.name;
      EXPECT_EQ(r.Message, want) << c.name;
      continue;
    }
    ASSERT_EQ(r.Status, 0) << c.name << ": " << r.Message;
    EXPECT_EQ(OnHandle("write", r.Handle, 0, Bytes(c.write)).Status, 0) << c.name;
    EXPECT_EQ(ReadFile(p), c.after) << c.name;
    if ((c.flags & 3) != 2) {
      Seek(r.Handle, 0, 0);
      EXPECT_EQ(Text(OnHandle("read", r.Handle, 100).Data), c.after) << c.name << " reads too";
    }
    OnHandle("close", r.Handle);
  }
}

TEST_F(PcService, UnknownAndMismatchedHandles) {
  WriteFile(root_ / "f", "x");
  int32_t file = Open("f", 1);
  RpcResponse d = Call("dir_open", "");
  ASSERT_EQ(d.Status, 0);
  int32_t dir = d.Handle;
  struct Case {
    std::string verb;
    int32_t handle;
    std::string message;  // empty: success
  };
  const std::vector<Case> cases = {
      {"read", 999, "Invalid handle"},     {"write", 999, "Invalid handle"},  {"seek", 999, "Invalid handle"},
      {"dir_read", 999, "Invalid handle"}, {"close", 999, ""},                {"dir_close", 999, ""},
      {"dir_read", file, "Invalid handle"}, {"read", dir, "Invalid handle"},  {"write", dir, "Invalid handle"},
      {"seek", dir, "Invalid handle"},     {"close", dir, ""},
  };
  for (const Case& c : cases) {
    RpcResponse r = OnHandle(c.verb, c.handle, 1, Bytes("z"));
    EXPECT_EQ(r.Status, c.message.empty() ? 0 : 1) << c.verb << " " << c.handle;
    EXPECT_EQ(r.Message, c.message) << c.verb << " " << c.handle;
  }
  EXPECT_EQ(List(dir), std::vector<std::string>{"f"}) << "close of a directory handle leaves it open";
  EXPECT_EQ(ReadFile(root_ / "f"), "x");
}

TEST_F(PcService, DirectoryListingKeepsOnlyFilesAndDirectories) {
  WriteFile(root_ / "regular", "12345");
  fs::create_directory(root_ / "sub");
  fs::create_symlink(root_ / "regular", root_ / "link");
  ASSERT_EQ(mkfifo((root_ / "pipe").c_str(), 0644), 0);
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock = (root_ / "sock").string();
  ASSERT_LT(sock.size(), sizeof(addr.sun_path));
  std::copy(sock.begin(), sock.end(), addr.sun_path);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

  RpcResponse d = Call("dir_open", "/");
  ASSERT_EQ(d.Status, 0) << d.Message;
  RpcResponse first = OnHandle("dir_read", d.Handle);
  bool sawSize = Text(first.Data) == "regular" ? first.Size == 5 : true;
  EXPECT_TRUE(sawSize);
  std::vector<std::string> names = {Text(first.Data) + (first.IsDir ? "/" : "")};
  for (const std::string& n : List(d.Handle)) names.push_back(n);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"regular", "sub/"}));
  for (int i = 0; i < 3; i++) {
    RpcResponse end = OnHandle("dir_read", d.Handle);
    EXPECT_EQ(end.Status, 0);
    EXPECT_TRUE(end.Data.empty());
    EXPECT_EQ(end.IsDir, 0);
    EXPECT_EQ(end.Size, 0);
  }
  EXPECT_EQ(OnHandle("dir_close", d.Handle).Status, 0);
  EXPECT_EQ(OnHandle("dir_read", d.Handle).Message, "Invalid handle");
  close(s);

  RpcResponse notDir = Call("dir_open", "regular");
  EXPECT_EQ(notDir.Status, 1);
  EXPECT_EQ(notDir.Message, "not a directory");
  EXPECT_EQ(notDir.Handle, 0);
}

TEST_F(PcService, PakVirtualListingIsServedAndClosed) {
  int32_t h = takeHandle();
  pakVirtualDirs[h] = virtualDirState{{{"GAME.BIN", false, 0x100000005LL}, {"rw", true, 0}}, 0};
  RpcResponse a = OnHandle("dir_read", h);
  EXPECT_EQ(Text(a.Data), "GAME.BIN");
  EXPECT_EQ(a.IsDir, 0);
  EXPECT_EQ(a.Size, 5) << "the low 32 bits";
  RpcResponse b = OnHandle("dir_read", h);
  EXPECT_EQ(Text(b.Data), "rw");
  EXPECT_EQ(b.IsDir, 1);
  for (int i = 0; i < 2; i++) {
    RpcResponse end = OnHandle("dir_read", h);
    EXPECT_EQ(end.Status, 0);
    EXPECT_TRUE(end.Data.empty());
  }
  EXPECT_EQ(OnHandle("dir_close", h).Status, 0);
  EXPECT_TRUE(pakVirtualDirs.empty());
  EXPECT_EQ(OnHandle("dir_read", h).Message, "Invalid handle");
}

TEST_F(PcService, MkdirRemoveRename) {
  fs::create_directory(root_ / "full");
  WriteFile(root_ / "full" / "f", "1");
  WriteFile(root_ / "a", "A");
  struct Case {
    std::string verb, path, path2;
    std::string message;  // empty: success; HOST and HOST2 stand for the host paths
  };
  const std::vector<Case> cases = {
      {"mkdir", "d", "", ""},
      {"mkdir", "d", "", "mkdir HOST: file exists"},
      {"mkdir", "", "", "mkdir HOST: file exists"},
      {"mkdir", "no/d", "", "lstat HOST: no such file or directory"},
      {"open-create", "no/f", "", "lstat HOST: no such file or directory"},
      {"remove", "full", "", "remove HOST: directory not empty"},
      {"remove", "d", "", ""},
      {"remove", "d", "", "lstat HOST: no such file or directory"},
      {"rename", "a", "full/b", ""},
      {"rename", "a", "b", "lstat HOST: no such file or directory"},
      {"rename", "full/b", "no/c", "lstat HOST2: no such file or directory"},
      {"rename", "full/b", "../../b", ""},
      {"remove", "b", "", ""},
      {"unknown", "b", "", "Unknown RPC method: frob"},
  };
  for (const Case& c : cases) {
    RpcRequest q;
    q.Method = c.verb == "open-create" ? "open" : c.verb == "unknown" ? "frob" : c.verb;
    q.Flags = c.verb == "open-create" ? 2 | 0x100 : 0;
    q.Path = c.path;
    q.Path2 = c.path2;
    RpcResponse r = Call(q);
    std::string want = c.message;
    std::string first = c.path.find("no/") == 0 ? "no" : c.path;
    if (auto p = want.find("HOST2"); p != std::string::npos) want.replace(p, 5, Host("no"));
    if (auto p = want.find("HOST"); p != std::string::npos)
      want.replace(p, 4, first.empty() ? fs::canonical(root_).string() : Host(first));
    EXPECT_EQ(r.Status, want.empty() ? 0 : 1) << c.verb << " " << c.path << ": " << r.Message;
    EXPECT_EQ(r.Message, want) << c.verb << " " << c.path;
  }
  EXPECT_FALSE(fs::exists(root_ / "a"));
  EXPECT_FALSE(fs::exists(root_ / "b"));
  EXPECT_FALSE(fs::exists(base_ / "b"));
  EXPECT_TRUE(fs::exists(root_ / "full" / "f"));
}

TEST_F(PcService, RemoveOfTheRootIsRefused) {
  for (const char* verb : {"remove", "rename"}) {
    RpcRequest q;
    q.Method = verb;
    q.Path = "/";
    q.Path2 = "x";
    EXPECT_EQ(Call(q).Status, 1) << verb;
    EXPECT_TRUE(fs::is_directory(root_)) << verb;
  }
}

TEST_F(PcService, PakPathsGoToThePakService) {
  struct Case {
    std::string path;
    bool pak;
  };
  const std::vector<Case> cases = {{"@pak", true},     {"@pak/", true},   {"@pak/x/y", true},
                                   {"@pakx", false},   {"@PAK", false},   {"/@pak", false},
                                   {"@pa", false}};
  for (const Case& c : cases) {
    for (const char* verb : {"stat", "read", "frob"}) {
      RpcResponse r = Call(verb, c.path);
      EXPECT_EQ(r.Status, 1);
      // No pak is mounted here.
      bool pakAnswer = r.Message == "no /pak mounted" || r.Message.rfind("unsupported /pak RPC method: ", 0) == 0;
      EXPECT_EQ(pakAnswer, c.pak) << verb << " " << c.path << ": " << r.Message;
    }
  }
}

TEST_F(PcService, MissingDirectoryWarnsOnceUntilItReturns) {
  PC_DIR = (base_ / "gone").string();
  const std::string want = "no /pc: " + PC_DIR + " does not exist";
  LogCapture logs;
  std::string stderrText;
  {
    FdCapture err(2);
    EXPECT_EQ(Call("stat", "x").Message, want);
    EXPECT_EQ(Call("open", "").Message, want);
    EXPECT_EQ(Call("mkdir", "d").Message, want);
    EXPECT_EQ(OnHandle("read", 5).Message, "Invalid handle") << "non-resolving verbs do not look at /pc";
    stderrText = err.Text();
  }
  EXPECT_EQ(stderrText, "cordel: /pc is disabled: " + PC_DIR + " does not exist\n");
  WriteFile(base_ / "gone", "a file is no directory");
  EXPECT_EQ(Call("stat", "").Message, want);
  fs::remove(base_ / "gone");
  fs::create_directory(base_ / "gone");
  EXPECT_EQ(Call("stat", "").Status, 0);
  EXPECT_EQ(Call("stat", "").Status, 0);
  fs::remove(base_ / "gone");
  {
    FdCapture err(2);
    EXPECT_EQ(Call("stat", "").Message, want);
    EXPECT_EQ(err.Text(), "cordel: /pc is disabled: " + PC_DIR + " does not exist\n") << "warned again";
  }
  const std::string disabled = core::Format(
      "/pc is disabled: directory %q does not exist (create it, or give -pc); all /pc operations will fail", PC_DIR);
  const std::string back = core::Format("/pc is now available: %q", PC_DIR);
  std::vector<std::string> mine;
  for (const std::string& l : logs.Lines())
    if (l.find("/pc is") != std::string::npos) mine.push_back(l);
  EXPECT_EQ(mine, (std::vector<std::string>{disabled, back, disabled}));
}

TEST_F(PcService, HandleRpcQueuesOneReplyAndLogsTraffic) {
  WriteFile(root_ / "f", "data");
  for (bool logUsb : {false, true}) {
    CORDEL_LOG_USB = logUsb;
    ToPico ch(4);
    RpcRequest q;
    q.Method = "stat";
    q.Serial = 77;
    q.Path = "f";
    LogCapture logs;
    std::string out;
    uint64_t before = cordelLogUsbSerial.load();
    {
      FdCapture stdoutCap(1);
      HandleRpc(EncodeRpcRequest(q), ch);
      out = stdoutCap.Text();
    }
    CORDEL_LOG_USB = false;
    auto msg = ch.TryRecv();
    ASSERT_TRUE(msg.has_value());
    EXPECT_FALSE(ch.TryRecv().has_value()) << "exactly one reply";
    ASSERT_FALSE(msg->empty());
    EXPECT_EQ((*msg)[0], T_RPC);
    RpcResponse r = DecodeRpcResponse(std::span<const uint8_t>(*msg).subspan(1));
    EXPECT_EQ(r.Serial, 77);
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.Size, 4);
    EXPECT_EQ(Text(r.Data), "f");
    std::vector<std::string> rpcLines;
    for (const std::string& l : logs.Lines())
      if (l.find(" RPC ") != std::string::npos) rpcLines.push_back(l);
    if (!logUsb) {
      EXPECT_TRUE(rpcLines.empty());
      EXPECT_EQ(out, "");
      continue;
    }
    uint64_t n = before + 1;
    EXPECT_EQ(rpcLines, (std::vector<std::string>{
                            core::Format("_%d RPC IN: serial=77, method=stat, path=\"f\", handle=0, offset=0, len=0", n),
                            core::Format("_%d RPC OUT: serial=77, status=0, handle=0, size=4, is_dir=0, data_len=1",
                                         n + 1)}));
    EXPECT_EQ(out, core::Format("(_%d  _%d)", n, n + 1));
  }
}

TEST_F(PcService, TheTrafficLogShowsTheBoardsMethodEscaped) {
  CORDEL_LOG_USB = true;
  ToPico ch(4);
  RpcRequest q;
  q.Method = "st\x1b]0;x\x07";
  LogCapture logs;
  {
    FdCapture stdoutCap(1);
    HandleRpc(EncodeRpcRequest(q), ch);
  }
  CORDEL_LOG_USB = false;
  bool seen = false;
  for (const std::string& l : logs.Lines()) {
    if (l.find(" RPC IN: ") != std::string::npos) {
      EXPECT_NE(l.find("method=st\\x1b]0;x\\x07, "), std::string::npos) << l;
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
}

TEST_F(PcService, GarbagePayloadsAreAnsweredNotCrashed) {
  const std::vector<core::Bytes> payloads = {{}, {0x0A, 0xFF}, {0x1A, 0x7F, 'x'}, {0xFF, 0xFF, 0xFF, 0xFF}};
  for (const core::Bytes& p : payloads) {
    ToPico ch(2);
    HandleRpc(p, ch);
    auto msg = ch.TryRecv();
    ASSERT_TRUE(msg.has_value());
    RpcResponse r = DecodeRpcResponse(std::span<const uint8_t>(*msg).subspan(1));
    EXPECT_EQ(r.Status, 1);
    EXPECT_TRUE(r.Message.starts_with("Unknown RPC method: ")) << r.Message;
  }
}

}  // namespace
