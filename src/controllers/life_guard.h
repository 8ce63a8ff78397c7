#pragma once

// The guard lives with the platform code so that the services use the same one.
#include "platform/life_guard.h"
