#include "core/pipe.h"

#include <gtest/gtest.h>

#include <thread>

namespace core {
namespace {

TEST(Pipe, WriteWaitsUntilTheReaderTookEveryByte) {
  auto ends = NewPipe();
  std::string got;
  std::thread reader([&] {
    uint8_t buf[3];
    for (;;) {
      auto n = ends.reader->Read(buf, sizeof buf);
      if (!n.ok()) {
        EXPECT_EQ(n.error(), ErrEOF());
        break;
      }
      got.append(reinterpret_cast<char*>(buf), n.value());
    }
  });
  const std::string msg = "hello, pipe";
  EXPECT_FALSE(ends.writer->Write(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  EXPECT_FALSE(ends.writer->Write(reinterpret_cast<const uint8_t*>("!"), 1));
  ends.writer->Close();
  reader.join();
  EXPECT_EQ(got, "hello, pipe!");
  EXPECT_EQ(ends.writer->Write(reinterpret_cast<const uint8_t*>("x"), 1), ErrClosedPipe());
}

TEST(Pipe, ClosingTheReaderFailsAPendingWrite) {
  auto ends = NewPipe();
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ends.reader->Close();
  });
  EXPECT_EQ(ends.writer->Write(reinterpret_cast<const uint8_t*>("abc"), 3), ErrClosedPipe());
  closer.join();
}

}  // namespace
}  // namespace core
