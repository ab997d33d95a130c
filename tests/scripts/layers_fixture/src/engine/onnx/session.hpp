#pragma once
#include "engine/model_record.hpp"
