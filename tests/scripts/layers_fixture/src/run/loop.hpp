#pragma once
#include "base/text.hpp"
#include "llama.h"
