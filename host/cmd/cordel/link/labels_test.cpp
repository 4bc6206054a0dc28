/*
 * Exercises the label helpers, device discovery and the process-wide label cache. The label tests
 * are tables of inputs and expected outputs, while discovery runs against a directory tree built
 * for the test, reached by pointing serialDevDir at it for one call. The cache scenarios play the
 * board themselves: a thread takes requests off a ToPico channel and hands replies to
 * HandleRodeRovResponse. Those scenarios report through their exit status, 0 for success, because
 * they run in child processes.
 */
#include "link/labels.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "link/label_cache.h"
#include "base/options.h"
#include "link/roderov.h"
#include "link/rpc_record.h"
#include "link/wire_serial.h"

namespace {

// An accepted label yields an error with an empty message, so one comparison covers both outcomes.
// An empty value, as in k=, passes here, although the strict selector parser below refuses it.
TEST(Labels, ValidateLabelStringRulesInOrder) {
  struct Case {
    std::string label, err;
  };
  // The 257-byte row is 6 bytes of prefix plus 251 control bytes, so it breaks two rules and pins
  // that the length is reported before the unprintable byte. Indexes count from 0 over the whole
  // label: the tab after p=1,b=a is at 7.
  const Case cases[] = {
      {"p=1,b=vexa,v=42m", ""},
      {"p=1,k=", ""},
      {"p=1,", "Invalid key=value segment in label: \"\""},
      {"p=1,a==b", "Invalid key=value segment in label: \"a==b\""},
      {"p=1,=x", "Invalid key=value segment in label: \"=x\""},
      {"p=2,b=x", "Label must begin with \"p=1,\" but is \"p=2,b=x\""},
      {"p=1,b=" + std::string(251, '\x01'), "Label is 257 bytes, max is 256"},
      {"p=1,b=a\tb", "Label contains non-printable ASCII byte 0x09 at index 7"},
      {"p=1,b=\xc3\xa9", "Label contains non-printable ASCII byte 0xC3 at index 6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateLabelString(c.label).Message(), c.err) << c.label;
  }
}

TEST(Labels, ShownLabelEscapesWhatATerminalWouldActOnAndStopsAt256Bytes) {
  struct Case {
    std::string label, shown;
  };
  const std::string rules = "p=1,b=vexa,name=a b~\\{}";
  // The limit counts label bytes, not printed characters: in the last row byte 256 is the ESC, so
  // 255 letters plus a four-character escape come out and zz is dropped. The row with a NUL passes
  // its length of 10, since a plain literal would end at the NUL.
  const Case cases[] = {
      {rules, rules},
      {"", ""},
      {"p=1,n=\x1b[2J", "p=1,n=\\x1b[2J"},
      {"p=1,n=\x1b]0;owned\x07", "p=1,n=\\x1b]0;owned\\x07"},
      {std::string("p=1,\0\r\n\x7f\x80\xff", 10), "p=1,\\x00\\x0d\\x0a\\x7f\\x80\\xff"},
      {"p=1,n=\xc3\xa9", "p=1,n=\\xc3\\xa9"},  // UTF-8 is bytes above 0x7E too
      {std::string(256, 'a'), std::string(256, 'a')},
      {std::string(7000, 'a'), std::string(256, 'a')},
      {std::string(255, 'a') + "\x1b" + "zz", std::string(255, 'a') + "\\x1b"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShownLabel(c.label), c.shown) << c.label.size();
}

TEST(Labels, SelectorsParsingAndMatching) {
  struct Sel {
    std::string wire;
    bool selector;
  };
  // An equals sign alone does not make a selector: the exec:, tcp: and backslash rows contain one
  // and are still taken as wires.
  const Sel sels[] = {{"b=vexa", true},         {"/dev/ttyACM0", false}, {"exec:x=y", false},
                      {"tcp://h=1:2", false},   {"id=a b", true},        {"ttyACM0", false},
                      {"a\\b=c", false},        {"", false}};
  for (const auto& s : sels) EXPECT_EQ(isLabelSelector(s.wire), s.selector) << s.wire;

  // Blanks go from around keys and values, and each clause splits at its first equals sign, so
  // x=a=b gives the value a=b.
  auto kv = parseLabelKV("  b = vexa , id= 7 ,x=a=b\r\n", true);
  ASSERT_TRUE(kv.ok());
  EXPECT_EQ(kv.value(), (std::map<std::string, std::string>{{"b", "vexa"}, {"id", "7"}, {"x", "a=b"}}));
  struct Bad {
    std::string text, err;
  };
  const Bad bad[] = {
      {"", "empty label selector"},
      {"b=1,,c=2", "empty clause in label selector \"b=1,,c=2\""},
      {"b=1,c", "invalid label clause \"c\" (expected key=value)"},
      {"b=1,=c", "invalid label clause \"=c\" (expected key=value)"},
      {"b=", "invalid label clause \"b=\" (expected key=value)"},
  };
  for (const auto& b : bad) {
    auto r = parseLabelKV(b.text, true);
    ASSERT_FALSE(r.ok()) << b.text;
    EXPECT_EQ(r.error().Message(), b.err);
  }
  // Lenient parsing drops clauses that strict parsing refuses, and a repeated key keeps its last
  // value, here b=3.
  auto lenient = parseLabelKV("p=1,,c,=d,b=2,b=3", false);
  EXPECT_EQ(lenient.value(), (std::map<std::string, std::string>{{"p", "1"}, {"b", "3"}}));

  // Matching ignores clause order and extra label keys but respects case. An empty selector
  // matches nothing, so a missing selector cannot pick an arbitrary board.
  auto sel = parseLabelKV("b=vexa", true).value();
  EXPECT_TRUE(labelMatchesSelector("p=1,b=vexa,v=42m,id=7", sel));
  EXPECT_FALSE(labelMatchesSelector("p=1,b=Vexa", sel));
  EXPECT_TRUE(labelMatchesSelector("p=1,id=7,b=vexa", parseLabelKV("id=7,b=vexa", true).value()));
  EXPECT_FALSE(labelMatchesSelector("p=1,b=vexa", {}));
}

// Each real file is reachable by two names. real1 is expected under its by-id link and not again
// as ttyACM1; real0 is expected as ttyACM0, because the by-id link of the other device is not
// listed.
TEST(Labels, DiscoveryListsEachRealDeviceOnceUnderItsByIdName) {
  // The process id keeps test runs going on at the same time out of each other's tree.
  auto dir = std::filesystem::temp_directory_path() / ("cordel-disc-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "serial/by-id");
  std::ofstream(dir / "real0").put('x');
  std::ofstream(dir / "real1").put('x');
  std::filesystem::create_symlink(dir / "real0", dir / "ttyACM0");
  std::filesystem::create_symlink(dir / "real1", dir / "ttyACM1");
  std::filesystem::create_symlink(dir / "real1", dir / "serial/by-id/usb-Raspberry_Pi_Pico_E66-if00");
  std::filesystem::create_symlink(dir / "real0", dir / "serial/by-id/usb-Other_Thing-if00");
  std::string saved = serialDevDir;
  serialDevDir = dir.string();
  auto got = discoverCandidateWires();
  // The global goes back before the check, so later tests see the usual directory whatever the
  // result.
  serialDevDir = saved;
  std::filesystem::remove_all(dir);
  EXPECT_EQ(got, (std::vector<std::string>{(dir / "serial/by-id/usb-Raspberry_Pi_Pico_E66-if00").string(),
                                           (dir / "ttyACM0").string()}));
}

TEST(LabelCache, FieldsAndValues) {
  struct V {
    std::string in, out;
    bool ok;
  };
  // A refused value comes back as a single dot with false, and a dot given as input is itself
  // refused.
  const V vals[] = {{"  lab1  ", "lab1", true}, {" . ", ".", false}, {"", ".", false},
                    {"a b", ".", false},        {"a\x7f", ".", false}, {"a\xc3", ".", false}};
  for (const auto& v : vals) {
    EXPECT_EQ(validLabelOrSessionValue(v.in), std::make_pair(v.out, v.ok)) << v.in;
  }
  struct F {
    std::string label;
    std::string b, v, id, name;
  };
  // An empty name neither counts as the first one nor replaces an earlier one, so both orders give
  // x. Without the leading p=1 clause no field is filled.
  const F fields[] = {
      {"p=1,b=vexa,v=42m,id=7,name=bench", "vexa", "42m", "7", "bench"},
      {"p=1,name=,name=x", "", "", "", "x"},
      {"p=1,name=x,name=", "", "", "", "x"},
      {"b=vexa", "", "", "", ""},
      {"  p=1,b=vexa  ", "vexa", "", "", ""},
  };
  for (const auto& f : fields) {
    LabelFields got = parseLabelFields(f.label);
    EXPECT_EQ(got.Board, f.b) << f.label;
    EXPECT_EQ(got.Version, f.v) << f.label;
    EXPECT_EQ(got.ID, f.id) << f.label;
    EXPECT_EQ(got.Name, f.name) << f.label;
  }
  // The 13 bytes take in the written NUL and the literal's own terminator, so the tail to trim is
  // CR, LF and two NULs. The blank inside the value must survive.
  setBoardLabel(std::string("p=1,b=x y\r\n\0", 13));
  EXPECT_EQ(getBoardLabel(), "p=1,b=x y");
  EXPECT_TRUE(isBoardLabelQueried());
}

}  // namespace

namespace {

// The cache is process-wide, so each scenario runs in a child process of its own.
int OneFetchForManyCallers() {
  WIRE = "/dev/ttyACM0";
  auto ch = std::make_shared<ToPico>(16);
  std::atomic<int> calls{0};
  std::thread board([&] {
    while (auto msg = ch->Recv()) {
      ++calls;
      // The first byte is the message type; the request record starts after it.
      RpcRequest req = DecodeRpcRequest(std::span<const uint8_t>(*msg).subspan(1));
      // The delay holds the first fetch open long enough for the other callers to arrive while it
      // is in flight.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      RpcResponse resp;
      // Replies are matched by serial, so the request's serial has to be echoed or the caller
      // would wait until its time-out.
      resp.Serial = req.Serial;
      resp.Data = core::Bytes{'p', '=', '1', ',', 'i', 'd', '=', 'x'};
      HandleRodeRovResponse(EncodeRpcResponse(resp));
    }
  });
  std::vector<std::thread> callers;
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] { SyncBoardLabelFromPico(ch, std::chrono::seconds(10)); });
  }
  for (auto& t : callers) t.join();
  // Closing ends the board thread's receive loop. It must come after the callers have finished,
  // who still need answers, and before the join, which would otherwise wait forever.
  ch->Close();
  board.join();
  return calls == 1 && getBoardLabel() == "p=1,id=x" ? 0 : 1;
}

int ExecWireIsNeverAsked() {
  WIRE = "exec:/bin/cat";
  auto ch = std::make_shared<ToPico>(16);
  SyncBoardLabelFromPico(ch, std::chrono::milliseconds(100));
  ensureBoardLabelLoaded();
  // Nothing reads this channel, so a request sent by either call would still be queued and show up
  // in Len.
  return ch->Len() == 0 && !isBoardLabelQueried() ? 0 : 1;
}

// GoogleTest runs suites whose names end in DeathTest first, so in the default order the children
// start before LabelCache has set a label. _Exit ends a child with the scenario's result without
// running static destructors.
TEST(LabelCacheDeathTest, OneFetchInFlight) {
  EXPECT_EXIT(std::_Exit(OneFetchForManyCallers()), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(std::_Exit(ExecWireIsNeverAsked()), testing::ExitedWithCode(0), "");
}

}  // namespace
