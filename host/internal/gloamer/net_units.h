// The network units ("N:" devices): TCP connections and HTTP/HTTPS
// resources driven by the guest through opcode 0xE3.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "core/format.h"
#include "gloamer/json_query.h"
#include "gloamer/netio.h"

namespace gloamer {

constexpr uint8_t ndevStatusSuccess = 1;
constexpr uint8_t ndevStatusNotConnected = 128;
constexpr uint8_t ndevStatusEOF = 136;
constexpr uint8_t ndevStatusGeneralErr = 144;
constexpr uint8_t ndevStatusInvalidSpec = 165;

constexpr uint8_t parserNone = 0;
constexpr uint8_t parserJSON = 1;

constexpr uint8_t httpChanBody = 0;
constexpr uint8_t httpChanCollectHeaders = 1;
constexpr uint8_t httpChanGetHeaders = 2;
constexpr uint8_t httpChanSetHeaders = 3;
constexpr uint8_t httpChanPostSetData = 4;

constexpr auto tcpDialTimeout = std::chrono::seconds(10);
constexpr auto tcpReadWait = std::chrono::seconds(2);
// A peer that stops reading must not hold the guest's requests for ever.
constexpr auto tcpWriteTimeout = std::chrono::seconds(10);
// The reader stops reading while this much waits for the guest.
constexpr size_t tcpMaxBuffered = 1 << 20;
constexpr size_t httpMaxBody = 4194304;
// A request body the guest writes is held to the same size as a response.
constexpr size_t httpMaxPostBody = httpMaxBody;
// What the parsed JSON documents of all units may hold together.
constexpr size_t jsonMaxHeld = size_t{64} << 20;
constexpr const char* httpUserAgent = "FujiNet/gloamer-1.0";

// The memory the parsed documents of all units share; a parse gets what is
// left. Taken and given back on Serve's task, given back by Close too.
class jsonPool {
 public:
  explicit jsonPool(size_t max) : max_(max) {}
  size_t left() const {
    const size_t h = held_.load();
    return h < max_ ? max_ - h : 0;
  }
  void take(size_t n) { held_ += n; }
  void give(size_t n) { held_ -= n; }
  size_t held() const { return held_.load(); }

 private:
  const size_t max_;
  std::atomic<size_t> held_{0};
};

struct netUnit {
  explicit netUnit(uint8_t id, std::shared_ptr<jsonPool> pool = nullptr) : id(id), pool(std::move(pool)) {}
  ~netUnit();

  // Held by each command and by closeConn; only Close at shutdown contends,
  // and it wakes the command until it gets the lock.
  std::mutex mu;

  const uint8_t id;
  std::string prefix;
  std::string login, password;
  uint8_t transMode = 0;
  uint8_t parserMode = parserNone;
  std::string lineEnding = "\n";
  std::string kind;  // "", "tcp" or "http"
  std::string httpURL, httpMethod;
  uint8_t httpChanMode = httpChanBody;
  std::map<std::string, std::string> httpHeaders;
  core::Bytes httpPostBody;
  bool httpPostFull = false;  // a write was refused at the cap (and logged)
  bool httpFetched = false;
  core::Bytes httpBody;
  size_t httpPos = 0;
  bool jsonParsed = false;
  JSONDoc jsonDoc;
  size_t jsonBytes = 0;  // jsonDoc's share of the pool
  core::Bytes jsonBuf;
  size_t jsonPos = 0;
  const std::shared_ptr<jsonPool> pool;

  std::mutex tcpMu;
  std::condition_variable tcpCv;       // bytes arrived, the connection ended, or room was made
  std::shared_ptr<Socket> tcpConn;     // tcpMu
  core::Bytes tcpBuf;                  // tcpMu
  bool tcpClosed = false;              // tcpMu
  std::thread tcpReader;               // joined by whoever replaces tcpConn

  // Bumped to abort the command in progress (an HTTP fetch).
  std::atomic<uint64_t> wakeGen{0};

  uint8_t lastErr = ndevStatusSuccess;
  core::Bytes lastResp;

  // Ends the connection and its reader; under mu.
  void closeTCPLocked();
  // Drops the parsed document and its query result; under mu.
  void dropJSONLocked();
};

struct deviceSpec {
  std::string scheme;  // "tcp", "http" or "https"
  std::string target;  // host:port for tcp, the URL otherwise
};
core::Result<deviceSpec> normalizeDeviceSpec(std::string_view spec, std::string_view prefix);
// Up to the first 0, CR or LF, without surrounding white space.
std::string trimDeviceSpec(std::span<const uint8_t> arg);
core::Bytes applyEOLTranslation(core::Bytes data, uint8_t mode);
// Header names as HTTP writes them: "content-type" becomes "Content-Type".
std::string canonicalHeaderKey(std::string_view name);

}  // namespace gloamer
