// For tests: a scratch directory and real zip archives made by the pak fixtures' script.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/process.h"

namespace paktest {

namespace fs = std::filesystem;

inline void WriteFile(const fs::path& p, std::string_view content) {
  std::ofstream f(p, std::ios::binary);
  f << content;
}

inline std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A new directory under /tmp, removed with all it holds.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/paktestXXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Members as (name, content); a content "zeros:MIB" or "zeros:MIB:SIZE" is generated, and "same:OTHER"
// names the member OTHER once more (see make_zip.py).
using Members = std::vector<std::pair<std::string, std::string>>;

inline void MakeZip(const fs::path& out, const Members& members) {
  fs::path sources = out.parent_path() / (out.filename().string() + ".src");
  fs::create_directories(sources);
  std::vector<std::string> args = {"python3", std::string(CORDEL_FIXTURES_DIR) + "/paks/make_zip.py", out.string()};
  for (size_t i = 0; i < members.size(); i++) {
    args.push_back(members[i].first);
    if (members[i].second.rfind("zeros:", 0) == 0 || members[i].second.rfind("same:", 0) == 0) {
      args.push_back(members[i].second);
      continue;
    }
    fs::path src = sources / std::to_string(i);
    WriteFile(src, members[i].second);
    args.push_back(src.string());
  }
  auto r = RunProgram("/usr/bin/python3", args, false, std::chrono::seconds(60), true);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->status, 0) << "make_zip.py failed";
  fs::remove_all(sources);
}

}  // namespace paktest
