#include "relay/server.h"

#include "relay/session.h"
