// For tests: the simulated board on a real exec: wire, published as the
// session's channel, with its RAM image given and read back.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/task.h"
#include "core/testing/wait.h"
#include "link/active_wire.h"
#include "link/board_channel.h"
#include "link/message_types.h"
#include "link/roderov.h"

namespace boardtest {

class BoardLink {
 public:
  // ram: the board's RAM from address 0 (at most 64K).
  explicit BoardLink(const core::Bytes& ram) {
    static int n = 0;
    dir_ = std::filesystem::temp_directory_path() / ("cordel-board-" + std::to_string(getpid()) + "-" + std::to_string(++n));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "ram", std::ios::binary).write(reinterpret_cast<const char*>(ram.data()), ram.size());
    std::filesystem::path sim = std::filesystem::path(CORDEL_FIXTURES_DIR).parent_path().parent_path() / "tools" / "boardsim";
    OpenSerialOptions o = SerialOptionsTemplate();
    o.PortName = "exec:/usr/bin/python3 " + sim.string() + " stdio --ram " + (dir_ / "ram").string() + " --log " +
                 (dir_ / "log").string();
    wire_ = NewActiveSerial(o);
    auto msgs = std::make_shared<MessageChan>(100);
    msgs_ = msgs;
    core::GoOrExit("deframer", [out = wire_->Out, msgs] { RunDeframer(out, msgs); });
    // The main loop's part: hand each verb reply to its caller.
    core::GoOrExit("replies", [msgs] {
      while (auto m = msgs->Recv()) {
        if (!m->empty() && (*m)[0] == T_PICO_RPC) HandleRodeRovResponse(std::span<const uint8_t>(*m).subspan(1));
      }
    });
    currentChannelToPico.store(wire_->In);
  }
  ~BoardLink() {
    currentChannelToPico.store(nullptr);
    wire_->StopQuietly();
    EXPECT_TRUE(wire_->WaitEnded(core::testing::Scaled(std::chrono::seconds(10)))) << "the wire loop never ended";
    msgs_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ToPico& ch() { return *wire_->In; }
  // The board's RAM as it is now.
  core::Bytes Ram() {
    auto got = fetchRamRange(ch(), 0, 65536);
    EXPECT_TRUE(got.ok()) << got.error().Message();
    return got.ok() ? got.value() : core::Bytes();
  }
  // The board's log lines so far, once it has taken every message sent before.
  std::vector<std::string> Log() {
    EXPECT_FALSE(RodeRovPing(ch(), 1));
    std::ifstream f(dir_ / "log");
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    return lines;
  }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<ActiveSerial> wire_;
  std::shared_ptr<MessageChan> msgs_;
};

}  // namespace boardtest
