// The board-label cache: one copy per process, fetched at most once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "link/active_wire.h"

struct LabelFields {
  std::string Board, Version, ID, Name;
};

void setBoardLabel(const std::string& label);
std::string getBoardLabel();
bool isBoardLabelQueried();

// Fills the cache from the board if it is still empty (one fetch at a time).
void SyncBoardLabelFromPico(std::shared_ptr<ToPico> toPico, std::chrono::milliseconds timeout);
// Used by the web console before it shows the label.
void ensureBoardLabelLoaded();

// (trimmed value, true) when usable as a label field or session name, else (".", false).
std::pair<std::string, bool> validLabelOrSessionValue(const std::string& s);
std::string dotOrValidToken(const std::string& s);
LabelFields parseLabelFields(const std::string& label);
