#include "engine/result_text.h"
