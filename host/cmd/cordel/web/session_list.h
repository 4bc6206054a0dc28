// Listing the consoles running on this host.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How much of each answer is read.
inline constexpr size_t kSessionTextReadCap = 4096;
inline constexpr size_t kSessionJsonReadCap = 8192;
inline constexpr std::chrono::milliseconds kListSessionsTimeout{1500};

// The listing line of a console on port: "port session board version id
// name", each value "." when empty or unusable.
std::string SessionListLine(int port, const std::string& session, const std::string& board,
                            const std::string& version, const std::string& id, const std::string& name);

// The line from a "/session" text of at least six fields; nullopt for fewer.
std::optional<std::string> SessionLineFromText(int port, std::string_view body);
// The line from a "/session.json" record whose "cordel" is true (the label's
// own fields, not the record's copies of them); nullopt otherwise.
std::optional<std::string> SessionLineFromJson(int port, std::string_view body);

// Asks every port of first..last on host for its session information, all
// at once, each request within timeout; the lines of the consoles that
// answer, in port order.
std::vector<std::string> ProbeSessions(const std::string& host, int first, int last,
                                       std::chrono::milliseconds timeout);

// The just-list-sessions mode: prints one line per console that answers.
void RunJustListSessions();
