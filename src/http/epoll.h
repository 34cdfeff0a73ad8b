// Event handles of non-blocking mode: what the rest of the library calls besides the
// registrations that http_internal.h declares.
//
// Locks: a handle's lock "QuvLibHttpEh" serialises registration changes and the abort; its list
// lock "QuvLibHttpEhList" guards the listeners. A request's lock may be held while they are
// taken, never the other way round: the wait takes a request's lock with no handle lock held.
// Handles are known to the library while they live (under the global lock), so that a handle
// pointer left in a request's settings after the handle was destroyed is refused, not followed.
#pragma once

#include "http/http_internal.h"

// Registers the request's socket for events under its id, unless it is registered so already.
int32_t _quvHttpEpollWatchSocket(QuvHttpRequest* req, uint32_t events);
// Removes the registrations of a request in non-blocking mode: its connection's socket (while
// it holds the lease and connects, tunnels or runs), its resolver and its ICM socket.
void _quvHttpUnbindAllIdsFromReq(QuvHttpRequest* req);
// A request is detached or deleted: its registrations go, and so does its listener record, so
// that a handle that serves request after request does not grow.
void _quvHttpEpollForgetRequest(QuvHttpRequest* req);
// A request takes a kept-alive connection: the connection's own registration as an idle
// connection (made when its last transaction finished) goes.
void _quvHttpEpollForgetIdle(QuvHttpConnection* conn, const QuvHttpRequest* req);
// The context ends: every handle made in it is destroyed.
int32_t _quvHttpEndEpollOnCtx(int ctxId);
