#pragma once
// Moved to the test-support library; kept so that includes written before
// the move still build.
#include "tests/support/temp_dir.h"
