// Every unlinkat(2) and mkdirat(2) of a test program linked with "LINKER:--wrap=unlinkat" and
// "LINKER:--wrap=mkdirat" passes through here, so that a test can act at a chosen step of the
// code under test, on its own thread: hold a removal there while it checks what others can do
// meanwhile, put new entries into a folder as its entries go, or rename another folder in at the
// name of one just made. Without a hook, or in a program linked without the options, the call is
// made as it is.
#pragma once

#include <functional>

namespace quvtest {

// Called before each unlinkat with its arguments; an empty hook removes it. The hook's own
// unlinkat calls pass it by.
using UnlinkHook = std::function<void(int dirfd, const char* name, int flags)>;
void SetUnlinkHook(UnlinkHook hook);

// Called after each mkdirat that made its folder, with its arguments; an empty hook removes it.
// The hook's own mkdirat calls pass it by.
using MkdirHook = std::function<void(int dirfd, const char* name)>;
void SetMkdirHook(MkdirHook hook);

}  // namespace quvtest
