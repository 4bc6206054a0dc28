// Calls to the board's named verbs (RodeROV): a request record sent as a
// T_PICO_RPC message, matched by serial with the board's reply. Also the verbs'
// shared helpers: ping check, chunked board RAM transfer, typing speed.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "link/active_wire.h"
#include "core/chan.h"
#include "core/error.h"
#include "core/format.h"
#include "link/rpc_record.h"

// Verbs.
inline constexpr const char* kVerbPing = "ping";
inline constexpr const char* kVerbRestart = "restart";
inline constexpr const char* kVerbGetLabel = "get-label";
inline constexpr const char* kVerbSetLabel = "set-label";
inline constexpr const char* kVerbReformat = "reformat";
inline constexpr const char* kVerbReflash = "reflash";
inline constexpr const char* kVerbBootPak = "boot-pak";
inline constexpr const char* kVerbGetRam = "get-ram";
inline constexpr const char* kVerbPutRam = "put-ram";
inline constexpr const char* kVerbGetStatus = "get-status";
inline constexpr const char* kVerbGetCycles = "get-cycles";
inline constexpr const char* kVerbInject = "inject";
inline constexpr const char* kVerbType = "type";
inline constexpr const char* kVerbGetCoco2Video = "get-coco2-video";
inline constexpr const char* kVerbGetVideoState = "get-video-state";

// The restart boot mode that returns the firmware to its Tcl prompt.
inline constexpr uint32_t kBootModeTclPrompt = 27;
// "inject" answers this when the command left the Tcl prompt.
inline constexpr int32_t kStatusTclBye = 9;

// Board RAM moves in chunks of at most this many bytes; screen memory in
// chunks of kCoco2VideoChunkLength.
inline constexpr int32_t kRamChunkSize = 256;
inline constexpr int32_t kCoco2VideoChunkLength = 1024;

// Time-outs, one per call site.
using RodeRovTimeout = std::chrono::milliseconds;
inline constexpr RodeRovTimeout kPingTimeout = std::chrono::seconds(5);
inline constexpr RodeRovTimeout kRestartTimeout = std::chrono::seconds(5);
// get-label: one-shot label get; before a restart or boot-pak at start-up;
// board diagnosis; session label fetch and initial sync; web session information.
inline constexpr RodeRovTimeout kGetLabelTimeout = std::chrono::seconds(5);
inline constexpr RodeRovTimeout kGetLabelStartupTimeout = std::chrono::seconds(1);
inline constexpr RodeRovTimeout kGetLabelDiagnoseTimeout = std::chrono::seconds(3);
inline constexpr RodeRovTimeout kGetLabelSessionTimeout = std::chrono::milliseconds(1200);
inline constexpr RodeRovTimeout kGetLabelWebTimeout = std::chrono::milliseconds(800);
inline constexpr RodeRovTimeout kSetLabelTimeout = std::chrono::seconds(5);
inline constexpr RodeRovTimeout kSetLabelColdInitTimeout = std::chrono::seconds(10);
inline constexpr RodeRovTimeout kReformatTimeout = std::chrono::seconds(5);
inline constexpr RodeRovTimeout kReformatColdInitTimeout = std::chrono::seconds(15);
inline constexpr RodeRovTimeout kReflashTimeout = std::chrono::seconds(5);
inline constexpr RodeRovTimeout kBootPakTimeout = std::chrono::seconds(5);
// get-ram and put-ram, per chunk.
inline constexpr RodeRovTimeout kRamChunkTimeout = std::chrono::seconds(5);
inline constexpr RodeRovTimeout kGetStatusTimeout = std::chrono::seconds(3);
inline constexpr RodeRovTimeout kGetCyclesTimeout = std::chrono::seconds(3);
// inject: just-inject, tcl_input and the web bridge; the boot task; board
// cold-init checks and launches; FujiNet hat status, ping, Wi-Fi set-up and
// diagnosis; the board's GPIO diagnosis.
inline constexpr RodeRovTimeout kInjectTimeout = std::chrono::seconds(60);
inline constexpr RodeRovTimeout kInjectBootTimeout = std::chrono::hours(24);
inline constexpr RodeRovTimeout kInjectColdInitCheckTimeout = std::chrono::seconds(5);
inline constexpr RodeRovTimeout kInjectColdInitLaunchTimeout = std::chrono::seconds(10);
inline constexpr RodeRovTimeout kInjectHatStatusTimeout = std::chrono::seconds(10);
inline constexpr RodeRovTimeout kInjectHatPingTimeout = std::chrono::seconds(15);
inline constexpr RodeRovTimeout kInjectHatWifiTimeout = std::chrono::seconds(20);
inline constexpr RodeRovTimeout kInjectHatDiagTimeout = std::chrono::seconds(25);
inline constexpr RodeRovTimeout kInjectBoardDiagTimeout = std::chrono::seconds(20);
// type: just-type and the web bridge; pak hooks.
inline constexpr RodeRovTimeout kTypeTimeout = std::chrono::seconds(60);
inline constexpr RodeRovTimeout kTypePakHookTimeout = std::chrono::seconds(5);
// get-coco2-video, per chunk.
inline constexpr RodeRovTimeout kCoco2VideoChunkTimeout = std::chrono::milliseconds(1500);
inline constexpr RodeRovTimeout kVideoStateTimeout = std::chrono::milliseconds(1500);
// Any other verb passed through by the web bridge.
inline constexpr RodeRovTimeout kPassThroughTimeout = std::chrono::seconds(30);

// One waiting call's reply queue (capacity 1, so delivery never blocks).
using RodeRovReplyQueue = core::Chan<RpcResponse>;

// Guards rodeRovSerial and rodeRovPending; never held while sending or waiting.
extern std::mutex rodeRovMu;
// The last serial handed out; the first call gets 1.
extern int32_t rodeRovSerial;
// Serial -> reply queue of the call waiting for it.
extern std::unordered_map<int32_t, std::shared_ptr<RodeRovReplyQueue>> rodeRovPending;

// Asked again and again while a call waits: true when nobody wants the
// answer any more (the web client that asked has gone).
using CallAbandoned = std::function<bool()>;
// How often a waiting call asks.
inline constexpr std::chrono::milliseconds kCallAbandonedPoll{50};
// The cause of the error of a call given up that way.
const core::Error& ErrCallAbandoned();

// Calls one verb and waits up to timeout for its reply; req.Serial is
// replaced. The only errors are the time-out and, when abandoned is given
// and turns true, ErrCallAbandoned (then Status is -1); a board failure is
// a non-zero Status with no error. ch must be a live channel.
std::pair<RpcResponse, core::Error> RodeRovCallReq(ToPico& ch, RpcRequest req, std::chrono::nanoseconds timeout,
                                                   const CallAbandoned& abandoned = {});

// The same, with the traffic logs showing shownData in place of req.Data.
std::pair<RpcResponse, core::Error> RodeRovCallReqShown(ToPico& ch, RpcRequest req, const core::Bytes& shownData,
                                                        std::chrono::nanoseconds timeout);

// The same with a request of only Method and Data.
std::pair<RpcResponse, core::Error> RodeRovCall(ToPico& ch, std::string method, core::Bytes data,
                                                std::chrono::nanoseconds timeout, const CallAbandoned& abandoned = {});

// Delivers one reply (the payload after the T_PICO_RPC type byte) to its
// caller. Never blocks; callable from any thread.
void HandleRodeRovResponse(std::span<const uint8_t> payload);

// Pings the board with value and checks that it comes back.
core::Error RodeRovPing(ToPico& ch, uint32_t value, std::chrono::nanoseconds timeout = kPingTimeout);

// Reads length bytes of board RAM from offset. The result may be shorter
// (the board sent no more) or longer (a chunk came back longer than asked)
// than length: size copies from the result, never from length.
core::Result<core::Bytes> fetchRamRange(ToPico& ch, int32_t offset, int32_t length,
                                        std::chrono::nanoseconds chunkTimeout = kRamChunkTimeout,
                                        const CallAbandoned& abandoned = {});

// Writes data to board RAM from offset; chunks written before a failure stay written.
core::Error WriteRamRange(ToPico& ch, int32_t offset, std::span<const uint8_t> data,
                          std::chrono::nanoseconds chunkTimeout = kRamChunkTimeout);

// What a typing speed that is not above 0 (or not a number) counts as.
inline constexpr double kFallbackCps = 5;

// Typing speed in characters per second -> (key-down ticks, key-up ticks);
// a speed that is not above 0 counts as kFallbackCps, and an infinite one is
// the fastest there is (1 down, 1 up).
std::pair<int32_t, int32_t> CpsToTicks(double cps);

// backslash-r, backslash-n and backslash-t become CR, LF and TAB, in that order.
std::string UnescapeTypeText(const std::string& text);
