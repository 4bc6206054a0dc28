// Session information: what other consoles' session listing reads.
#pragma once

#include <string>

#include "web/web_config.h"
#include "web/web_http.h"

struct SessionInfo {
  bool Cordel = true;
  int Port = 0;
  std::string Session, Board, Version, BoardID, BoardName, Bind, Wire, Label;
  int Pid = 0;
};

// The keys in their fixed order; bytes that are not UTF-8 are replaced.
std::string EncodeSessionInfo(const SessionInfo& info);

std::string computeConsoleTitle(const std::string& session, const std::string& board, const std::string& version,
                                const std::string& id, const std::string& name);

HttpResponse serveSession(const WebConsoleConfig& config, const HttpRequest& req);
