#pragma once

#include "session/SessionServices.h"

// The session services of the application's tests: its stored designs, its
// four registered pages and the controller's page settings, as the running
// server has them.
const TSessionServices& AppServices();
