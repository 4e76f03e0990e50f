// json: the project's strict JSON. It owns the generic value (insertion-ordered
// objects, unsigned/signed/floating numbers kept apart), the strict text reader
// with line/column errors and a nesting limit, the reader over values with the
// same pull interface, record descriptions from which reading, writing and
// debug texts follow, the compact and pretty writers, and debug-text helpers.
#pragma once

#include "json/debug.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"
