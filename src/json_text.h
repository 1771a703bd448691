#pragma once

// JSON as the tool writes and reads it: the value (json_value.h), the writer
// (json_writer.h) and the reader (json_reader.h), for code that needs all.

#include "json_reader.h"
#include "json_value.h"
#include "json_writer.h"
