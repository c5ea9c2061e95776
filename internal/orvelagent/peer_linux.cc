// Placeholder until the peer check lands.
#include "orvelagent/peer_linux.h"
namespace orvelagent {
Status peerAllowed(int) { return Status::Error("peer credentials unavailable"); }
}
