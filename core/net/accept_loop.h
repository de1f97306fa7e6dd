// The one accept loop of every TCP server here (DNS over TCP, the block page): connections from
// outside the local network are closed at accept, the rest handed over; an accept error on an open
// listener costs a short pause and is otherwise ignored, so a full descriptor table does not spin;
// a closed listener ends the loop.
#pragma once

#include <functional>

#include "core/base/netaddr.h"
#include "core/net/socket_listener.h"

namespace brelvane {

// The pause after a read or accept error on an open socket.
inline constexpr int kSocketErrorPauseMS = 5;

// Waits kSocketErrorPauseMS after a socket error, unless the call was merely interrupted (errnum
// EINTR), which is tried again at once.
void PauseAfterSocketError(int errnum);

// Accepts connections until the listener is closed. Each one from a local-network client goes to
// serve with its descriptor, which serve must close (now or on a thread of its own).
void AcceptLoop(SocketListener& listener,
                const std::function<void(int fd, const IPAddr& client)>& serve);

}  // namespace brelvane
