#include "agent/json.h"

#include <gtest/gtest.h>
