/*
 * SyncBoardLabelFromPico returns at once, with no request sent and no wait.
 */
#include "label_cache.h"

void SyncBoardLabelFromPico(std::shared_ptr<ToPico> toPico, std::chrono::milliseconds timeout) {}
