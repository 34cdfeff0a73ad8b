// What the disc-copy tests share: a controller that grants the drive.
#pragma once

#include "tests/support/granting_doubles.h"

namespace tesvintest {

using GrantingController = quvtest::GrantingController;

}  // namespace tesvintest
