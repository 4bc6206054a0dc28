/*
 * OnEvent returns at once, leaving pending and person as they were.
 */
#include "os9_events.h"

void OnEvent(const core::Bytes& payload, std::map<std::string, EventRec>& pending, Personality& person) {}
