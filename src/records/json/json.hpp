// The JSON core in one include: generic values, the pull reader, the two writers and the
// declarative record descriptions.
#pragma once

#include "records/json/error.hpp"
#include "records/json/format.hpp"
#include "records/json/reader.hpp"
#include "records/json/record.hpp"
#include "records/json/value.hpp"
#include "records/json/writer.hpp"
