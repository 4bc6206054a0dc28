#include "session/gloamer_pump.h"

#include <gtest/gtest.h>

#include <string>

#include "base/testing/log_capture.h"

namespace {

// What a run of P_GLOAMER payloads leaves for the server, and the log lines
// the drops give, with room for 8 bytes.
TEST(GloamerFeed, AMessageThatDoesNotFitIsDroppedWholeWithOneLineARun) {
  LogCapture log;
  Gloamer g;
  g.toServer = std::make_shared<core::BufferedPipe>(8);
  auto feed = [&](std::string_view s) { g.Feed({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); };
  auto take = [&](size_t n) {
    std::string out(n, '\0');
    auto got = g.toServer->Read(reinterpret_cast<uint8_t*>(out.data()), n);
    out.resize(got.ok() ? got.value() : 0);
    return out;
  };

  feed("abcde");
  feed("fgh");
  feed("XY");  // full: dropped, one line
  feed("Z");   // still full: dropped, no more lines
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "gloamer: 2 bytes from the board dropped: the adapter has 8 bytes not yet read"});
  EXPECT_EQ(take(6), "abcdef");
  feed("ij");        // taken again: the run of drops is over
  feed("klmnopq");   // a new run, a new line
  EXPECT_EQ(take(100), "ghij");
  ASSERT_EQ(log.Lines().size(), 2u);
  EXPECT_EQ(log.Lines()[1], "gloamer: 7 bytes from the board dropped: the adapter has 4 bytes not yet read");
}

}  // namespace
