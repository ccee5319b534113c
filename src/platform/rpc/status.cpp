#include "platform/rpc/status.h"
