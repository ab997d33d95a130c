#pragma once
#include <string>

#include "base/error.hpp"
#include "run/loop.hpp"
