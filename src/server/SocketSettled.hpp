#pragma once
// Whether a TCP connection can be closed at once without a reset: the peer has sent nothing beyond
// what was read, and everything written has been acknowledged. Closing with unread bytes makes the
// kernel reset the connection and drop what is still queued to send; closing once all is acknowledged
// leaves nothing to lose, even if the peer sends more afterwards.
#include <cstdint>

namespace tarnwick {

bool socketSettled(int fd, uint64_t bytesRead);

}  // namespace tarnwick
