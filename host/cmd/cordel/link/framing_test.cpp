/*
 * Checks the framing by running byte streams through a real deframer and comparing what comes out.
 */
#include "link/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/log_capture.h"

namespace {

// The frames a deframer delivers for a byte stream, as hex text ("err" for a decode error).
std::vector<std::string> Deliver(Deframer& d, const core::Bytes& in) {
  std::vector<std::string> out;
  d.Feed(in.data(), in.size(), [&](core::Result<core::Bytes> m) {
    // Payload bytes are kept as they are, so 41 42 reads as "AB".
    out.push_back(m.ok() ? std::string(m.value().begin(), m.value().end()) : "err");
  });
  return out;
}

TEST(Framing, GreetingIsABareZeroThenTheFramedHello) {
  core::Bytes want{0};
  // The type byte is a plain number, so a changed T_HELLO value fails here.
  core::Bytes hello = FrameMessage(core::Bytes{0xB2, 0x81, 0x00});
  want.insert(want.end(), hello.begin(), hello.end());
  EXPECT_EQ(Greeting(), want);
  EXPECT_EQ(hello.back(), 0);
}

TEST(Framing, DeframerPoliciesAtTheLimit) {
  const core::Bytes good = FrameMessage(core::Bytes{0x41, 0x42});
  core::Bytes longFrame(10, 0x07);
  struct Case {
    FrameOverflow policy;
    size_t wantFrames;  // frames delivered for: an over-long frame, then a good one
    bool logs;
  } cases[] = {
      {FrameOverflow::DropLogged, 1, true},
      {FrameOverflow::DropSilent, 1, false},
      {FrameOverflow::Restart, 2, false},  // the tail of the long frame is gathered again and delivered
  };
  for (const auto& c : cases) {
    LogCapture logs;
    Deframer d(8, c.policy);
    // Ten bytes meet a limit of 8. The drop policies deliver nothing for them; Restart clears at
    // the ninth and still holds 07 07 at the delimiter, which counts as one more delivery.
    core::Bytes in = longFrame;
    in.push_back(0);
    in.insert(in.end(), good.begin(), good.end());
    auto got = Deliver(d, in);
    ASSERT_EQ(got.size(), c.wantFrames) << static_cast<int>(c.policy);
    EXPECT_EQ(got.back(), "AB");
    std::string text;
    for (const auto& l : logs.Lines()) text += l + "\n";
    EXPECT_EQ(text.find("frame longer than 8 bytes dropped") != std::string::npos, c.logs);
  }
}

TEST(Framing, ResetDropsAPartialFrameAndEmptyFramesAreSkipped) {
  const core::Bytes good = FrameMessage(core::Bytes{0x41});
  Deframer d(1 << 20, FrameOverflow::DropLogged);
  // The frame is 02 41 00, so this is all but its delimiter. Without the Reset, the first zero
  // below would deliver an extra "A".
  core::Bytes half(good.begin(), good.begin() + 2);
  EXPECT_TRUE(Deliver(d, half).empty());
  d.Reset();
  core::Bytes in{0, 0};
  in.insert(in.end(), good.begin(), good.end());
  auto got = Deliver(d, in);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "A");
}

}  // namespace
