#include "personality.h"

