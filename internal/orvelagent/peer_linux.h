// Placeholder until the peer check lands.
#ifndef ORVELAGENT_PEER_LINUX_H_
#define ORVELAGENT_PEER_LINUX_H_
#include "orvelagent/status.h"
namespace orvelagent {
Status peerAllowed(int fd);
}
#endif
