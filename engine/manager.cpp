#include "engine/manager.h"
