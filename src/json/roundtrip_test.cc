#include "json/test_allocator.h"
