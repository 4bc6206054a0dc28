#include "ram.h"

std::atomic<std::shared_ptr<Rammer>> the_ram;
