// The engine tests' helpers live in tests/support; this name stays for the files that still use it.
#pragma once

#include "tests/support/engine_test_helpers.h"
