#include <setup/flow.hpp>
#include <run/loop.hpp>
#include "run/loop.hpp"
