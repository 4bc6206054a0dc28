/*
 * Holds the shared mirror pointer, null until a mirror is stored.
 */
#include "ram.h"

std::atomic<std::shared_ptr<Rammer>> the_ram;

std::shared_ptr<Rammer> NewCoco1Ram() { return nullptr; }
std::shared_ptr<Rammer> NewCoco3Ram() { return nullptr; }
