// The media path of a session. For now the downlink task only waits: it
// holds the session's place in the run and ends with the session or the
// run. The console pump and the paced, FEC-protected downlink replace it.
#include "relay/server.h"
#include "relay/session.h"

namespace ombrix::relay {

void RelayServer::sessionDownlinkLoop(std::stop_token stop, std::shared_ptr<sessionState> s) {
  while (!stop.stop_requested() && !s->downlink.stopped()) {
    (void)s->downlink.wait(stop, std::nullopt);
  }
}

}  // namespace ombrix::relay
