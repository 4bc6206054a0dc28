/*
 * Exercises RequestClient on a connected socket pair: when Gone turns true, how the peer's close
 * cuts a pause short, and what a RequestClient built without a connection answers. PauseUnlessGone
 * is expected to return true when the peer has gone and false when the pause ran its whole length.
 */
#include "web/request_client.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "core/testing/wait.h"
#include "web/testing/loopback_pair.h"

namespace {

using std::chrono::seconds;

TEST(RequestClient, GoneOnlyOnceThePeerClosed) {
  LoopbackPair c;
  RequestClient rc(c.server);
  EXPECT_FALSE(rc.Gone());
  // Bytes of a next request are no hang-up.
  ASSERT_EQ(::write(c.client, "GET / HTTP/1.1\r\n", 16), 16);
  EXPECT_FALSE(rc.PauseUnlessGone(std::chrono::milliseconds(20)));
  EXPECT_FALSE(rc.Gone());
  c.CloseClient();
  EXPECT_TRUE(core::testing::WaitFor([&] { return rc.Gone(); }));
  EXPECT_TRUE(rc.PauseUnlessGone(seconds(10))) << "a pause after the hang-up ends at once";
  ASSERT_TRUE(rc.GoneCheck());
  EXPECT_TRUE(rc.GoneCheck()());
}

TEST(RequestClient, APauseEndsWhenTheClientGoes) {
  LoopbackPair c;
  RequestClient rc(c.server);
  // Runs on its own thread so that the close can come in the middle of the pause; the 50 ms wait
  // below first shows that it blocks.
  auto pause = std::async(std::launch::async, [&] { return rc.PauseUnlessGone(seconds(60)); });
  EXPECT_EQ(pause.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  c.CloseClient();
  ASSERT_EQ(pause.wait_for(core::testing::Scaled(std::chrono::milliseconds(5000))), std::future_status::ready);
  EXPECT_TRUE(pause.get());
}

TEST(RequestClient, WithoutAConnectionNobodyGoesAndAPauseIsWholeLength) {
  RequestClient rc;
  EXPECT_FALSE(rc.Gone());
  EXPECT_FALSE(rc.GoneCheck());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(rc.PauseUnlessGone(std::chrono::milliseconds(30)));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
}

}  // namespace
