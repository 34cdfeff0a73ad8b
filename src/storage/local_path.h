// The confinement of the local back end's paths: which paths and names its operations accept.
#pragma once

#include "storage/abs_alloc.h"

namespace AbstractStorage {

// The roots of the local storages, in the order the service lists them.
inline constexpr const char* kLocalRoots[] = {"/user", "/hostfs"};

// True when `path`, normalised (runs of "/" made one, a closing "/" dropped), is `root` or lies
// under it ("/user" and "/user/..."), holds no "." or ".." component and no NUL; *out (when
// not null) then receives the normalised path.
bool ConfineLocalPath(const string& path, const string& root, string* out);
// The same against either local root; *root (when not null) receives the one it lies under.
bool ConfineLocalPath(const string& path, string* out, string* root = nullptr);
// One path component: not empty, not "." or "..", without "/" or NUL.
bool IsLocalName(const string& name);

}  // namespace AbstractStorage
