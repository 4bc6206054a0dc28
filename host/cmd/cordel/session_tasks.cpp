/*
 * Defines four task starters with empty bodies, which ignore their argument.
 */
#include "session_tasks.h"

void StartJustInjectTask(std::shared_ptr<ToPico> toPico) {}
void StartTclInputTask(std::shared_ptr<ToPico> toPico) {}
void StartJustTypeTask(std::shared_ptr<ToPico> toPico) {}
void StartBootTask(std::shared_ptr<ToPico> toPico) {}
