// Board verbs against the simulated board, over a real exec: wire.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "link/active_wire.h"
#include "core/task.h"
#include "core/testing/wait.h"
#include "link/message_types.h"
#include "link/roderov.h"

namespace {

// Goes two levels up from the fixtures directory: with /a/b/fixtures the simulator is
// /a/tools/boardsim.
std::filesystem::path Boardsim() {
  return std::filesystem::path(CORDEL_FIXTURES_DIR).parent_path().parent_path() / "tools" / "boardsim";
}

TEST(RodeRovAgainstTheSimulatedBoard, FetchAndWriteWholeRam) {
  // The process id in the name keeps test processes running at the same time from sharing an image
  // file.
  auto image = std::filesystem::temp_directory_path() / ("cordel-ram-" + std::to_string(getpid()));
  core::Bytes ram(65536);
  std::mt19937 rng(7);
  for (auto& b : ram) b = static_cast<uint8_t>(rng());
  std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(ram.data()), ram.size());

  OpenSerialOptions o = SerialOptionsTemplate();
  o.PortName = "exec:/usr/bin/python3 " + Boardsim().string() + " stdio --ram " + image.string();
  auto wire = NewActiveSerial(o);
  auto msgs = std::make_shared<MessageChan>(100);
  core::GoOrExit("deframer", [out = wire->Out, msgs] { RunDeframer(out, msgs); });
  // The main loop's part: hand each verb reply to its caller.
  core::GoOrExit("replies", [msgs] {
    while (auto m = msgs->Recv()) {
      // The first byte is the message type; the reply handler takes only the record after it.
      if (!m->empty() && (*m)[0] == T_PICO_RPC) HandleRodeRovResponse(std::span<const uint8_t>(*m).subspan(1));
    }
  });

  auto got = fetchRamRange(*wire->In, 0, 65536);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got.value(), ram);

  core::Bytes patch(300, 0xA5);
  ASSERT_FALSE(WriteRamRange(*wire->In, 0x1000, patch));
  // Reads more than was written to show that the neighbours stayed: 128 bytes before the patch,
  // its 300, and 84 after it, 512 in all.
  auto back = fetchRamRange(*wire->In, 0x0F80, 512);
  ASSERT_TRUE(back.ok());
  std::copy(patch.begin(), patch.end(), ram.begin() + 0x1000);
  EXPECT_EQ(back.value(), core::Bytes(ram.begin() + 0x0F80, ram.begin() + 0x0F80 + 512));

  wire->StopQuietly();
  EXPECT_TRUE(wire->WaitEnded(core::testing::Scaled(std::chrono::seconds(10)))) << "the wire loop never ended";
  // The replies loop runs until Recv yields nothing, so closing the channel is what lets it end.
  msgs->Close();
  std::filesystem::remove(image);
}

}  // namespace
