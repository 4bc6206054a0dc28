/*
 * Sends requests through handleRpcReq against paks that are really mounted, and checks the
 * answers, the handle tables and the bytes on disk. The fixture builds an archive or a directory
 * pak in a scratch directory, mounts it, and offers Call to send one request and get its response.
 * Handles returned by one call are fed into later reads, writes and listings, so the order of
 * calls within a test matters. The active mount and the handle tables are global, and the fixture
 * resets them around each test.
 */
#include "services/pak_service.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "services/pak.h"
#include "services/pc_service.h"
#include "services/testing/pak_archives.h"

namespace {

using namespace paktest;

// These repeat the bit values that the service tests for, so a change on either side shows up
// here. kReadWrite is kRead and kWrite together.
constexpr int32_t kRead = 1, kWrite = 2, kReadWrite = 3, kCreate = 0x100, kExcl = 0x200, kTrunc = 0x400,
                  kAppend = 0x800;

std::string Text(const core::Bytes& b) { return std::string(b.begin(), b.end()); }

class PakService : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mount is set aside and cleared, so a test that mounts nothing really runs without a pak.
    saved_ = activePak;
    activePak.reset();
  }
  void TearDown() override {
    // Handles left open by one test would otherwise still be in the tables for the next.
    cordelHandles.clear();
    cordelDirHandles.clear();
    pakVirtualDirs.clear();
    activePak = saved_;
  }

  // A zip pak at x/Game.pak; with rw, boot.dsk gets a writable copy beneath s/.
  std::shared_ptr<PakMount> MountZip(bool rw) {
    fs::create_directories(dir_.path() / "x");
    zip_ = dir_.path() / "x" / "Game.pak";
    // Without an rw line the mount has no writable directory, so one builder serves both
    // situations.
    MakeZip(zip_, {{"manifest.txt", rw ? "rw = boot.dsk\n" : "name = plain\n"}, {"boot.dsk", "BOOT DISK"}});
    return Mount(zip_);
  }
  // A directory pak at Game/ holding disks/a.bin, a link and a pipe.
  std::shared_ptr<PakMount> MountDir() {
    fs::path pak = dir_.path() / "Game";
    fs::create_directories(pak / "disks");
    WriteFile(pak / "disks" / "a.bin", "ABIN");
    // The link's target exists and is readable, so a refusal can only come from its being a link.
    WriteFile(dir_.path() / "secret", "HOST SECRET");
    fs::create_symlink(dir_.path() / "secret", pak / "link");
    EXPECT_EQ(mkfifo((pak / "pipe").c_str(), 0644), 0);
    return Mount(pak);
  }
  std::shared_ptr<PakMount> Mount(const fs::path& p) {
    // Holds the mount's log lines while it is in scope; no test in this class looks at them.
    LogCapture quiet;
    auto m = MountPak(p.string(), (dir_.path() / "s").string());
    EXPECT_TRUE(m.ok()) << m.error().Message();
    // ASSERT macros return void and cannot be used in a function with a result, so a failed mount
    // gives null and each test asserts on the pointer.
    return m.ok() ? m.value() : nullptr;
  }

  // Gives each request a fresh serial and checks that the response carries the same one.
  RpcResponse Call(RpcRequest q) {
    q.Serial = ++serial_;
    RpcResponse r = handleRpcReq(q);
    EXPECT_EQ(r.Serial, q.Serial);
    return r;
  }
  // For requests without data. Calls that work on a handle pass an empty path, since a path naming
  // the pak would send them to the pak service, which does not know those verbs.
  RpcResponse Call(std::string method, std::string path, int32_t flags = 0, int32_t handle = 0) {
    RpcRequest q;
    q.Method = std::move(method);
    q.Path = std::move(path);
    q.Flags = flags;
    q.Handle = handle;
    return Call(std::move(q));
  }

  ScratchDir dir_;
  fs::path zip_;
  std::shared_ptr<PakMount> saved_;
  int32_t serial_ = 0;
};

// The first four cases need the path resolved and so meet the missing mount; the one with a
// backslash shows that the mount is checked before the path. The others are decided by the verb
// alone.
TEST_F(PakService, WithoutAPakOnlyTheVerbsThatResolveNothingAnswerOtherwise) {
  struct Case {
    std::string method, path, message;
  };
  const std::vector<Case> cases = {
      {"open", "@pak", "no /pak mounted"},
      {"stat", "@pak", "no /pak mounted"},
      {"dir_open", "@pak/", "no /pak mounted"},
      {"open", "@pak/a\\b", "no /pak mounted"},
      {"mkdir", "@pak/rw/x", "read-only /pak filesystem"},
      {"remove", "@pak", "read-only /pak filesystem"},
      {"rename", "@pak/rw/a", "read-only /pak filesystem"},
      {"read", "@pak/x", "unsupported /pak RPC method: read"},
      {"frob", "@pak", "unsupported /pak RPC method: frob"},
  };
  for (const Case& c : cases) {
    RpcResponse r = Call(c.method, c.path);
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Message, c.message) << c.method << " " << c.path;
  }
}

TEST_F(PakService, ResolvesTheNamespace) {
  auto m = MountZip(true);
  ASSERT_TRUE(m);
  const std::string rw = m->RwDir;
  // Planted after the mount and pointing at a real file, so it fails for being a link and not for
  // a missing target.
  fs::create_symlink(zip_, rw + "/link");
  struct Case {
    std::string path;
    pcFinal final;
    std::string host;  // empty for the root; "!" + message for a failure
    bool readOnly;
  };
  // The length is given because the literal holds a NUL: "@pak/a", the NUL and "b" make 8 bytes,
  // where the plain constructor would stop after 6.
  const std::string nul("@pak/a\0b", 8);
  const std::vector<Case> cases = {
      {"@pak", pcMustExist, "", true},
      {"@pak/", pcMustExist, "", true},
      {"@pak/rw/../..", pcMustExist, "", true},
      {"@pak/rw", pcMustExist, rw, false},
      {"@pak//rw/./", pcMustExist, rw, false},
      {"@pak/rw/boot.dsk", pcMustExist, rw + "/boot.dsk", false},
      {"@pak/../rw/boot.dsk", pcMustExist, rw + "/boot.dsk", false},
      {"@pak/rw/new.dsk", pcMayCreate, rw + "/new.dsk", false},
      {"@pak/rw/new.dsk", pcMustExist, "!lstat " + rw + "/new.dsk: no such file or directory", false},
      {"@pak/rw/sub/new.dsk", pcMayCreate, "!lstat " + rw + "/sub: no such file or directory", false},
      {"@pak/rw/boot.dsk/x", pcMayCreate, "!lstat " + rw + "/boot.dsk/x: not a directory", false},
      {"@pak/rw/link", pcMustExist, "!file does not exist", false},
      {"@pak/RW", pcMustExist, "!file does not exist", false},
      {"@pak/Game.pak", pcMustExist, zip_.string(), true},
      {"@pak/GAME.PAK", pcMayCreate, zip_.string(), true},
      {"@pak/Game.pak/manifest.txt", pcMustExist, "!file does not exist", true},
      {"@pak/Game", pcMustExist, "!file does not exist", true},
      {"@pak/a\\b", pcMustExist, "!pak @pak/a\\b: invalid argument", true},
      {nul, pcMustExist, "!pak " + nul + ": invalid argument", true},
  };
  for (const Case& c : cases) {
    auto p = pakResolve(c.path, c.final);
    // Host paths here are absolute, so a leading "!" cannot be mistaken for one.
    if (c.host.rfind("!", 0) == 0) {
      ASSERT_FALSE(p.ok()) << c.path;
      EXPECT_EQ(p.error().Message(), c.host.substr(1)) << c.path;
      continue;
    }
    ASSERT_TRUE(p.ok()) << c.path << ": " << p.error().Message();
    EXPECT_EQ(p->isRoot, c.host.empty()) << c.path;
    EXPECT_EQ(p->path.host, c.host) << c.path;
    EXPECT_EQ(p->readOnly, c.readOnly) << c.path;
  }
}

TEST_F(PakService, WithoutWritableMembersThereIsNoRw) {
  auto m = MountZip(false);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->RwDir, "");
  EXPECT_EQ(Call("stat", "@pak/rw").Message, "file does not exist");
  RpcResponse d = Call("dir_open", "@pak/");
  ASSERT_EQ(d.Status, 0);
  RpcResponse first = Call("dir_read", "", 0, d.Handle);
  EXPECT_EQ(Text(first.Data), "Game.pak");
  // An empty name with no error marks the end of a listing, so the pak was the only entry.
  EXPECT_EQ(Call("dir_read", "", 0, d.Handle).Data, core::Bytes{});
}

TEST_F(PakService, StatAndListTheVirtualRoot) {
  auto m = MountZip(true);
  ASSERT_TRUE(m);
  RpcResponse root = Call("stat", "@pak");
  // The virtual root has no host file behind it, so its size stays 0.
  EXPECT_EQ((std::vector<int32_t>{root.Status, root.IsDir, root.Size}), (std::vector<int32_t>{0, 1, 0}));
  EXPECT_EQ(Text(root.Data), "pak");
  RpcResponse rw = Call("stat", "@pak/rw");
  EXPECT_EQ(rw.IsDir, 1);
  // The writable directory answers with its host name, which is the pak's name without ".pak", and
  // not with "rw".
  EXPECT_EQ(Text(rw.Data), "Game");
  RpcResponse pak = Call("stat", "@pak/game.PAK");
  EXPECT_EQ(pak.IsDir, 0);
  EXPECT_EQ(pak.Size, static_cast<int32_t>(fs::file_size(zip_)));
  EXPECT_EQ(Text(pak.Data), "Game.pak");
  RpcResponse disk = Call("stat", "@pak/rw/boot.dsk");
  // "BOOT DISK" is 9 bytes long.
  EXPECT_EQ(disk.Size, 9);
  EXPECT_EQ(Text(disk.Data), "boot.dsk");

  RpcResponse d = Call("dir_open", "@pak/");
  ASSERT_EQ(d.Status, 0);
  // The virtual root's listing is kept apart from real directory streams, yet dir_read and
  // dir_close take its handle just the same.
  EXPECT_EQ(pakVirtualDirs.count(d.Handle), 1u);
  RpcResponse a = Call("dir_read", "", 0, d.Handle);
  RpcResponse b = Call("dir_read", "", 0, d.Handle);
  // The order is fixed: the pak comes first, then rw.
  EXPECT_EQ((std::vector<std::string>{Text(a.Data), Text(b.Data)}), (std::vector<std::string>{"Game.pak", "rw"}));
  EXPECT_EQ((std::vector<int32_t>{a.IsDir, a.Size, b.IsDir, b.Size}),
            (std::vector<int32_t>{0, static_cast<int32_t>(fs::file_size(zip_)), 1, 0}));
  // Reading past the end must keep giving the end, not an error.
  for (int i = 0; i < 2; i++) {
    RpcResponse end = Call("dir_read", "", 0, d.Handle);
    EXPECT_EQ(end.Status, 0);
    EXPECT_EQ(end.Data, core::Bytes{});
  }
  EXPECT_EQ(Call("dir_close", "", 0, d.Handle).Status, 0);
  EXPECT_EQ(pakVirtualDirs.count(d.Handle), 0u);

  EXPECT_EQ(Call("dir_open", "@pak/GAME.PAK").Message, "not a directory");
  RpcResponse rwList = Call("dir_open", "@pak/rw");
  ASSERT_EQ(rwList.Status, 0);
  EXPECT_EQ(Text(Call("dir_read", "", 0, rwList.Handle).Data), "boot.dsk");
}

// Only reading is allowed on the archive, and flags of 0 do not count as reading. kExcl without
// kCreate changes nothing, so that case opens. The missing new.dsk fails in the lookup because
// kCreate is not set.
TEST_F(PakService, OpenTheArchiveReadOnlyAndTheCopiesForWriting) {
  auto m = MountZip(true);
  ASSERT_TRUE(m);
  struct Case {
    std::string path;
    int32_t flags;
    std::string message;  // empty for success
  };
  const std::vector<Case> cases = {
      {"@pak/GAME.PAK", kRead, ""},
      {"@pak/GAME.PAK", kRead | kExcl, ""},
      {"@pak/GAME.PAK", 0, "read-only /pak filesystem"},
      {"@pak/GAME.PAK", kWrite, "read-only /pak filesystem"},
      {"@pak/GAME.PAK", kReadWrite, "read-only /pak filesystem"},
      {"@pak/GAME.PAK", kRead | kCreate, "read-only /pak filesystem"},
      {"@pak/GAME.PAK", kRead | kTrunc, "read-only /pak filesystem"},
      {"@pak/GAME.PAK", kRead | kAppend, "read-only /pak filesystem"},
      {"@pak", kRead, "is a directory"},
      {"@pak/", kWrite, "is a directory"},
      {"@pak/rw/boot.dsk", kReadWrite, ""},
      {"@pak/rw/new.dsk", kWrite, "lstat " + m->RwDir + "/new.dsk: no such file or directory"},
  };
  for (const Case& c : cases) {
    RpcResponse r = Call("open", c.path, c.flags);
    EXPECT_EQ(r.Message, c.message) << c.path << " " << c.flags;
    EXPECT_EQ(r.Status, c.message.empty() ? 0 : 1);
    if (c.message.empty()) {
      EXPECT_EQ(cordelHandles.count(r.Handle), 1u);
    }
  }

  // The archive is read whole, byte for byte.
  RpcResponse pak = Call("open", "@pak/game.pak", kRead);
  RpcRequest rd;
  rd.Method = "read";
  rd.Handle = pak.Handle;
  // Far more than the small archive holds, so a single read returns all of it.
  rd.Length = 65536;
  EXPECT_EQ(Text(Call(rd).Data), ReadFile(zip_));

  // A copy opened read-write is written in place.
  RpcResponse disk = Call("open", "@pak/rw/boot.dsk", kReadWrite);
  RpcRequest wr;
  wr.Method = "write";
  wr.Handle = disk.Handle;
  // Five bytes replace "BOOT " at the start and leave "DISK" in place, which also proves that
  // opening did not truncate the copy.
  wr.Data = {'G', 'U', 'E', 'S', 'T'};
  EXPECT_EQ(Call(wr).Status, 0);
  EXPECT_EQ(ReadFile(m->RwDir + "/boot.dsk"), "GUESTDISK");

  RpcResponse created = Call("open", "@pak/rw/new.dsk", kWrite | kCreate);
  ASSERT_EQ(created.Status, 0);
  struct stat st;
  ASSERT_EQ(stat((m->RwDir + "/new.dsk").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The earlier file is still open, so its handle must not be given out again.
  EXPECT_NE(created.Handle, disk.Handle);
}

TEST_F(PakService, NothingIsMadeOrRemovedEvenUnderRw) {
  auto m = MountZip(true);
  ASSERT_TRUE(m);
  for (const char* verb : {"mkdir", "remove", "rename"}) {
    RpcRequest q;
    q.Method = verb;
    q.Path = "@pak/rw/boot.dsk";
    q.Path2 = "@pak/rw/other.dsk";
    EXPECT_EQ(Call(q).Message, "read-only /pak filesystem") << verb;
  }
  EXPECT_TRUE(fs::exists(m->RwDir + "/boot.dsk"));
  // These verbs are valid when they go by handle, but not when the path names the pak.
  for (const char* verb : {"read", "write", "seek", "close", "dir_read", "dir_close"})
    EXPECT_EQ(Call(verb, "@pak/rw/boot.dsk").Message, std::string("unsupported /pak RPC method: ") + verb);
}

// The link is refused during the walk, while the pipe passes the walk and is refused on opening,
// hence the two forms of message. Only the pak's own name ignores case; names beneath it are
// matched exactly, so A.BIN is missing.
TEST_F(PakService, ADirectoryPakIsATreeWithoutLinksOrPipes) {
  auto m = MountDir();
  ASSERT_TRUE(m);
  const std::string root = m->HostPath;
  struct Case {
    std::string path;
    std::string message;  // empty for success
  };
  const std::vector<Case> opens = {
      {"@pak/game/disks/a.bin", ""},
      {"@pak/Game/disks/../disks/a.bin", ""},
      {"@pak/Game/link", "file does not exist"},
      {"@pak/Game/pipe", "pak " + root + "/pipe: file does not exist"},
      {"@pak/Game/missing", "lstat " + root + "/missing: no such file or directory"},
      {"@pak/Game/disks/A.BIN", "lstat " + root + "/disks/A.BIN: no such file or directory"},
  };
  for (const Case& c : opens) {
    RpcResponse r = Call("open", c.path, kRead);
    EXPECT_EQ(r.Message, c.message) << c.path;
  }
  // No may-create allowance inside the pak: the missing name fails first.
  EXPECT_EQ(Call("open", "@pak/Game/new", kRead | kCreate).Message,
            "lstat " + root + "/new: no such file or directory");
  // Here the file exists, so the lookup succeeds and the refusal comes from the read-only check.
  EXPECT_EQ(Call("open", "@pak/Game/disks/a.bin", kReadWrite).Message, "read-only /pak filesystem");
  EXPECT_EQ(Call("dir_open", "@pak/Game/pipe").Message, "pak " + root + "/pipe: file does not exist");
  EXPECT_EQ(Call("dir_open", "@pak/Game/disks/a.bin").Message, "not a directory");

  RpcResponse d = Call("dir_open", "@pak/GAME/disks");
  ASSERT_EQ(d.Status, 0);
  EXPECT_EQ(cordelDirHandles.count(d.Handle), 1u);
  EXPECT_EQ(Text(Call("dir_read", "", 0, d.Handle).Data), "a.bin");
  RpcResponse top = Call("dir_open", "@pak/Game");
  ASSERT_EQ(top.Status, 0);
  std::vector<std::string> names;
  for (;;) {
    RpcResponse e = Call("dir_read", "", 0, top.Handle);
    if (e.Data.empty()) break;
    names.push_back(Text(e.Data));
  }
  EXPECT_EQ(names, std::vector<std::string>{"disks"});  // the link and the pipe are not listed

  RpcResponse st = Call("stat", "@pak/game");
  EXPECT_EQ(st.IsDir, 1);
  // The spelling comes from the host and not from the request.
  EXPECT_EQ(Text(st.Data), "Game");
  RpcResponse v = Call("dir_open", "@pak");
  RpcResponse e = Call("dir_read", "", 0, v.Handle);
  EXPECT_EQ(Text(e.Data), "Game");
  EXPECT_EQ(e.IsDir, 1);
  // This pak has no manifest and so no writable files, and the root lists the pak alone.
  EXPECT_EQ(Call("dir_read", "", 0, v.Handle).Data, core::Bytes{});
}

}  // namespace
