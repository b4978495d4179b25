#include "audio/channel_order.h"
