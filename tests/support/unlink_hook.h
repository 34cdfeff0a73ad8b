// Every unlinkat(2) of a test program linked with "LINKER:--wrap=unlinkat" passes through here
// first, so that a test can act at a chosen removal of the code under test, on the removing
// thread: hold it there while it checks what others can do meanwhile, or put new entries into a
// folder as its entries go. Without a hook, or in a program linked without the option, unlinkat is
// called as it is.
#pragma once

#include <functional>

namespace quvtest {

// Called before each unlinkat with its arguments; an empty hook removes it. The hook may call
// unlinkat itself (that call passes the hook by).
using UnlinkHook = std::function<void(int dirfd, const char* name, int flags)>;
void SetUnlinkHook(UnlinkHook hook);

}  // namespace quvtest
