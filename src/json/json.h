// The whole JSON library: set-up, values, parser and writer.
#pragma once

#include "json/allocator.h"
#include "json/parser.h"
#include "json/result.h"
#include "json/value.h"
